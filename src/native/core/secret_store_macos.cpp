// The macOS Keychain: one generic password per entry (service = the service
// name, account = the entry name). The calls are local; the time limit is not
// needed here.
#ifdef __APPLE__

#include "core/secret_store.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <memory>
#include <string>
#include <type_traits>

namespace kelvane::core::secret_store {

namespace {

// CFRelease must not be given null, so this deleter skips null. An empty CFPtr, such as one
// holding a result the Keychain never set, can therefore be destroyed.
struct CFRelease_ {
  void operator()(CFTypeRef p) const noexcept {
    if (p) CFRelease(p);
  }
};
// T is a CF reference type, which is a pointer typedef. Removing the pointer makes unique_ptr
// store the same reference and release it exactly once.
template <class T>
using CFPtr = std::unique_ptr<std::remove_pointer_t<T>, CFRelease_>;

CFPtr<CFStringRef> cf_text(const std::string& text) {
  // The bytes are decoded as UTF-8. Invalid UTF-8 makes CFStringCreateWithBytes return null, which
  // becomes a StoreError, while an empty name gives an empty string.
  CFPtr<CFStringRef> out(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
  if (!out) throw StoreError("a credential store name is not UTF-8 text");
  return out;
}

// The query that names one entry; the caller adds what it asks for.
CFPtr<CFMutableDictionaryRef> query(const std::string& service, const std::string& entry) {
  // With the CFType callbacks the dictionary retains its keys and values. The temporary CFStrings
  // from cf_text on the two lines below can then be released at the end of each statement while
  // the query keeps its own references.
  CFPtr<CFMutableDictionaryRef> q(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!q) throw StoreError("out of memory");
  CFDictionarySetValue(q.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(q.get(), kSecAttrService, cf_text(service).get());
  CFDictionarySetValue(q.get(), kSecAttrAccount, cf_text(entry).get());
  return q;
}

template <class E>
[[noreturn]] void fail(const char* what, OSStatus status) {
  // The OSStatus is written as a signed decimal number after the message.
  throw E(std::string(what) + ": Keychain status " + std::to_string(static_cast<long>(status)));
}

}  // namespace

std::optional<std::string> get(const std::string& service, const std::string& entry, std::chrono::milliseconds) {
  auto q = query(service, entry);
  // kSecReturnData together with kSecMatchLimitOne asks for the stored bytes of a single matching
  // item, not a list of items.
  CFDictionarySetValue(q.get(), kSecReturnData, kCFBooleanTrue);
  CFDictionarySetValue(q.get(), kSecMatchLimit, kSecMatchLimitOne);
  CFTypeRef result = nullptr;
  OSStatus status = SecItemCopyMatching(q.get(), &result);
  // Ownership of result is taken before status is checked, so it is released on every return and
  // throw below.
  CFPtr<CFTypeRef> owned(result);
  // Only errSecItemNotFound means no entry; any other failure, such as a locked Keychain, is a
  // StoreError, as the header requires.
  if (status == errSecItemNotFound) return std::nullopt;
  if (status != errSecSuccess) fail<StoreError>("cannot read from the Keychain", status);
  // This type check guards the static_cast to CFDataRef below.
  if (!result || CFGetTypeID(result) != CFDataGetTypeID()) throw StoreError("the Keychain gave no value");
  CFDataRef data = static_cast<CFDataRef>(result);
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                     static_cast<std::size_t>(CFDataGetLength(data)));
}

void set(const std::string& service, const std::string& entry, const std::string& value,
         std::chrono::milliseconds) {
  CFPtr<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(value.data()),
                                     static_cast<CFIndex>(value.size())));
  if (!data) throw StoreError("out of memory");
  auto q = query(service, entry);
  CFPtr<CFMutableDictionaryRef> change(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  if (!change) throw StoreError("out of memory");
  CFDictionarySetValue(change.get(), kSecValueData, data.get());
  // An existing item is updated in place first. Only errSecItemNotFound leads to adding a new one,
  // so set both creates and replaces.
  OSStatus status = SecItemUpdate(q.get(), change.get());
  if (status == errSecItemNotFound) {
    // The item is added from the query itself (class, service and account) plus the value data.
    CFDictionarySetValue(q.get(), kSecValueData, data.get());
    status = SecItemAdd(q.get(), nullptr);
  }
  if (status != errSecSuccess) fail<StoreError>("cannot write to the Keychain", status);
}

void remove(const std::string& service, const std::string& entry, std::chrono::milliseconds) {
  CFPtr<CFMutableDictionaryRef> q;
  try {
    // query can fail on a name that is not UTF-8. That StoreError is rethrown as a DeleteError,
    // because the header says every failure of remove is a DeleteError.
    q = query(service, entry);
  } catch (const StoreError& e) {
    throw DeleteError(e.what());
  }
  OSStatus status = SecItemDelete(q.get());
  // A missing item counts as removed.
  if (status != errSecSuccess && status != errSecItemNotFound)
    fail<DeleteError>("cannot delete from the Keychain", status);
}

}  // namespace kelvane::core::secret_store

#endif
