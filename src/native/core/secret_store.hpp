// The system credential store: one text value per (service name, entry name).
// Linux: the Secret Service through libsecret; Windows: the Credential
// Manager; macOS: the Keychain. Each platform's file compiles only there.
//
// Every call blocks (D-Bus round trips, a daemon that may hang): callers
// release the GIL around it. No Python here.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvane::core::secret_store {

// Any failure of the credential store, also one that did not answer in time.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed deletion: a special case of StoreError.
class DeleteError : public StoreError {
 public:
  using StoreError::StoreError;
};

// The value of the entry, or none when there is no such entry. An entry that
// exists but cannot be read (a locked keyring) is a StoreError, never none:
// taking it for a missing entry would look like a lost sign-in.
std::optional<std::string> get(const std::string& service, const std::string& entry,
                               std::chrono::milliseconds limit);

// Creates the entry or replaces its value.
void set(const std::string& service, const std::string& entry, const std::string& value,
         std::chrono::milliseconds limit);

// Deletes the entry; any failure, including not reaching the store, is a
// DeleteError. Deleting an entry that does not exist is no failure.
void remove(const std::string& service, const std::string& entry, std::chrono::milliseconds limit);

}  // namespace kelvane::core::secret_store
