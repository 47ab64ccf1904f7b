// The Windows Credential Manager: one generic credential per entry, named
// "<entry>@<service>", its value kept as UTF-8 bytes. The calls are local and
// do not hang, so the time limit is not needed here.
#ifdef _WIN32

#include "core/secret_store.hpp"

#include <windows.h>
#include <wincred.h>

#include <string>

namespace kelvane::core::secret_store {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The first call, with no buffer, returns the number of UTF-16 units needed; for "é", two UTF-8
  // bytes, that is 1. MB_ERR_INVALID_CHARS makes invalid UTF-8 return 0, and empty input is
  // handled above because it also returns 0.
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                 nullptr, 0);
  if (size <= 0) throw StoreError("a credential store name is not UTF-8 text");
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::wstring target_name(const std::string& service, const std::string& entry) {
  // For entry "alice" and service "mail" the credential is named "alice@mail".
  return widen(entry + "@" + service);
}

template <class E>
[[noreturn]] void fail(const char* what, DWORD code) {
  throw E(std::string(what) + ": Windows error " + std::to_string(code));
}

}  // namespace

std::optional<std::string> get(const std::string& service, const std::string& entry, std::chrono::milliseconds) {
  std::wstring target = target_name(service, entry);
  PCREDENTIALW credential = nullptr;
  // CredReadW allocates the credential, and CredFree below releases it.
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
    DWORD code = GetLastError();
    if (code == ERROR_NOT_FOUND) return std::nullopt;
    fail<StoreError>("cannot read from the Credential Manager", code);
  }
  // The blob is copied as raw bytes before CredFree, because it lives inside the credential's
  // allocation.
  std::string value(reinterpret_cast<const char*>(credential->CredentialBlob), credential->CredentialBlobSize);
  CredFree(credential);
  return value;
}

void set(const std::string& service, const std::string& entry, const std::string& value,
         std::chrono::milliseconds) {
  // The size is checked before the conversion to the DWORD field below.
  if (value.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) throw StoreError("the value is too long for the Credential Manager");
  std::wstring target = target_name(service, entry);
  std::wstring user = widen(entry);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // These pointers refer to target, user and value, which all outlive the CredWriteW call.
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.CredentialBlobSize = static_cast<DWORD>(value.size());
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
  // CredWriteW replaces any generic credential with the same target name, which is how set updates
  // an existing entry.
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!CredWriteW(&credential, 0)) fail<StoreError>("cannot write to the Credential Manager", GetLastError());
}

void remove(const std::string& service, const std::string& entry, std::chrono::milliseconds) {
  std::wstring target;
  try {
    // A target name that is not valid UTF-8 is rethrown as a DeleteError, so every failure of
    // remove is a DeleteError.
    target = target_name(service, entry);
  } catch (const StoreError& e) {
    throw DeleteError(e.what());
  }
  if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD code = GetLastError();
    // ERROR_NOT_FOUND means the entry was already gone, which is not a failure.
    if (code != ERROR_NOT_FOUND) fail<DeleteError>("cannot delete from the Credential Manager", code);
  }
}

}  // namespace kelvane::core::secret_store

#endif
