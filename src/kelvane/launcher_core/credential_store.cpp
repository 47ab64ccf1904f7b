// kelvane.launcher_core.credential_store: the two values that outlive a run in
// the system credential store, the refresh token of the sign-in (through
// KeyringKeyStore) and the installation id of this computer.
#include <openssl/rand.h>

#include <pybind11/pybind11.h>

#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/secret_store.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/held_lock.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/text.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;
namespace store = kelvane::core::secret_store;

namespace {

constexpr const char* kModule = "kelvane.launcher_core.credential_store";
constexpr const char* kRefreshEntry = "refresh-token";
constexpr const char* kLegacyEntry = "api-key";
constexpr const char* kInstallIdEntry = "install-id";

constexpr const char* kReadFailed = "Could not read the system credential store.";
constexpr const char* kSaveFailed = "Could not save the key in the system credential store.";
constexpr const char* kRemoveFailed = "Could not remove sign-in from the system credential store.";
constexpr const char* kIdFailed = "Could not read this computer's identity.";

const kp::Logger kLog(kModule);

// Module attributes are looked up at each call: the store functions and the
// time limit are replaced by tests, and STORAGE_NAME may change at run time.
kp::Callable attr(const char* name) { return kp::module_attr(kModule, name); }

kp::Ref storage_name() { return kp::get_attr(attr("settings"), "STORAGE_NAME"); }

// The error classes are module attributes, and looking them up may run
// Python code: neither of these two runs inside a catch handler (a Python
// failure is taken out of its handler with kp::python_error first).
bool is_store_error(const kp::CaughtError& e) { return e.matches(attr("CredentialStoreError")); }

// A new AuthStorageError with one of the fixed texts. The store's own error
// is deliberately not attached: its text may name keyring internals that
// mean nothing to the user. (The caller's CaughtError lets go of it through
// the parking core as this unwinds.)
[[noreturn]] void raise_storage_error(const char* text) { kp::raise_error(attr("AuthStorageError"), text); }

// Runs the exchange `work` with the GIL released; a failure of the store
// becomes the module's error class `error_class` with the store's text,
// raised once the handler that caught it has ended.
template <class F>
auto store_exchange(const char* error_class, F&& work) {
  std::string failure;
  try {
    return kp::without_gil(std::forward<F>(work));
  } catch (const store::StoreError& e) {
    failure = e.what();
  }
  kp::raise_error(attr(error_class), failure);
}

// ---------------------------------------------------------------------------
// The store functions: the only place that talks to the credential store.
// Each releases the GIL for the whole exchange.

std::chrono::milliseconds store_limit() {
  double seconds = attr("_STORE_TIMEOUT").cast<double>();
  if (!(seconds > 0) || !std::isfinite(seconds)) throw py::value_error("_STORE_TIMEOUT must be a positive number of seconds");
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

// The attribute values of libsecret are C strings: a NUL would cut the name
// short and address another entry.
std::string entry_name(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " contains a NUL character");
  return text;
}

py::object get_password(const std::string& service, const std::string& username) {
  std::string s = entry_name(service, "service name"), u = entry_name(username, "entry name");
  auto limit = store_limit();
  std::optional<std::string> value =
      store_exchange("CredentialStoreError", [&] { return store::get(s, u, limit); });
  if (!value) return py::none();
  PyObject* text = PyUnicode_DecodeUTF8(value->data(), static_cast<Py_ssize_t>(value->size()), "strict");
  if (!text) {
    PyErr_Clear();
    kp::raise_error(attr("CredentialStoreError"), "the stored value is not UTF-8 text");
  }
  return py::reinterpret_steal<py::object>(text);
}

// The value arrives as a str and is encoded here: pybind11's own conversion
// would refuse text with a lone surrogate by quoting every argument in its
// error, the secret included.
std::string utf8_value(const py::str& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    throw py::value_error("the value cannot be written as UTF-8 text");
  }
  return std::string(data, static_cast<std::size_t>(size));
}

void set_password(const std::string& service, const std::string& username, const py::str& password) {
  std::string s = entry_name(service, "service name"), u = entry_name(username, "entry name");
  std::string value = utf8_value(password);
  auto limit = store_limit();
  store_exchange("CredentialStoreError", [&] { store::set(s, u, value, limit); });
}

void delete_password(const std::string& service, const std::string& username) {
  std::string s = entry_name(service, "service name"), u = entry_name(username, "entry name");
  auto limit = store_limit();
  // Every failure of a removal is a deletion error (store::remove throws no
  // other kind), a special case of the general one.
  store_exchange("CredentialDeleteError", [&] { store::remove(s, u, limit); });
}

// ---------------------------------------------------------------------------
// KeyringKeyStore. Its two fields live in the instance dict: `_key` (the
// cached refresh token, None, or the _UNREAD sentinel) and `_legacy_removed`.

void delete_entry(py::handle username) {
  kp::Ref service = storage_name();
  if (!attr("_get_password")(service, username).is_none()) attr("_delete_password")(service, username);
}

void store_init(py::object self) {
  kp::set_attr(self, "_key", attr("_UNREAD"));
  kp::set_attr(self, "_legacy_removed", py::bool_(false));
}

kp::Ref read_key(py::object self) {
  kp::Ref cached = kp::get_attr(self, "_key");
  if (cached.is(attr("_UNREAD"))) {
    kp::Ref value;
    if (auto failure = kp::python_error([&] { value = attr("_get_password")(storage_name(), kRefreshEntry); })) {
      if (!is_store_error(failure)) failure.raise();
      raise_storage_error(kReadFailed);
    }
    kp::set_attr(self, "_key", value);
  }
  return kp::get_attr(self, "_key");
}

void write_key(py::object self, py::object key) {
  // Checked before anything changes: a key that is not text (or text that
  // has no UTF-8 form) could never be stored, and caching it would hand it
  // out as the refresh token.
  if (!PyUnicode_Check(key.ptr())) throw py::type_error("the key must be text");
  utf8_value(py::reinterpret_borrow<py::str>(key));
  // Cached first, so the sign-in goes on in memory when the store refuses
  // the write.
  kp::set_attr(self, "_key", key);
  if (auto failure = kp::python_error([&] { attr("_set_password")(storage_name(), kRefreshEntry, key); })) {
    if (!is_store_error(failure)) failure.raise();
    raise_storage_error(kSaveFailed);
  }
  if (kp::get_attr(self, "_legacy_removed").cast<bool>()) return;
  if (auto failure = kp::python_error([&] {
        delete_entry(py::str(kLegacyEntry));
        kp::set_attr(self, "_legacy_removed", py::bool_(true));
      })) {
    // The key is stored: failing the save now would make the sign-in forget
    // it. The old entry, never read, is tried again on the next write. The
    // store's error names no value (its calls never quote what they store);
    // its text comes from the store service and goes in escaped. Once told,
    // the error is let go through the parking core.
    if (!is_store_error(failure)) failure.raise();
    kLog.warning("Could not remove the old API key entry from the system credential store (%s); "
                 "it is tried again on the next save",
                 kp::exception_text(failure.value()));
  }
}

void delete_key(py::object self) {
  // Unread until both removals succeed: after a failure the next read asks
  // the store again instead of trusting a cache that may be wrong.
  kp::set_attr(self, "_key", attr("_UNREAD"));
  if (auto failure = kp::python_error([&] {
        delete_entry(py::str(kRefreshEntry));
        delete_entry(py::str(kLegacyEntry));
      })) {
    // CredentialDeleteError is a CredentialStoreError: both kinds end here.
    if (!is_store_error(failure)) failure.raise();
    raise_storage_error(kRemoveFailed);
  }
  kp::set_attr(self, "_key", py::none());
}

// ---------------------------------------------------------------------------
// The installation id.

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string uuid_text(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// The canonical text of a stored id: 32 hexadecimal digits in either case,
// plain or in the 8-4-4-4-12 hyphenated form. Written out here rather than
// through the runtime's uuid module, which also takes braces, "urn:uuid:"
// and stray hyphens, none of which this id is ever written with.
std::optional<std::string> canonical_uuid(std::string_view text) {
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    bytes[digit / 2] = static_cast<unsigned char>(bytes[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return uuid_text(bytes);
}

std::string random_uuid4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the secure random generator failed");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid_text(bytes);
}

kp::Ref install_id() {
  // _INSTALL_ID_LOCK is waited for with the GIL released, so a thread inside
  // a store call (which has released the GIL) can finish and let go.
  kp::HeldLock lock(attr("_INSTALL_ID_LOCK"));
  kp::Ref m = kp::import_module(kModule);
  kp::Ref known = kp::get_attr(m, "_install_id");
  if (!known.is_none()) return known;
  std::optional<std::string> canonical;
  auto failure = kp::python_error([&] {
    kp::Ref service = storage_name();
    kp::Ref stored = attr("_get_password")(service, kInstallIdEntry);
    if (stored.is_none()) {
      stored = py::str(random_uuid4());
      attr("_set_password")(service, kInstallIdEntry, stored);
    }
    // A stored value that is not an id is refused, never replaced: another
    // id would make this computer look like a new one to the server.
    if (PyUnicode_Check(stored.ptr())) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(stored.ptr(), &size);
      if (utf8) {
        canonical = canonical_uuid(std::string_view(utf8, static_cast<std::size_t>(size)));
      } else {
        PyErr_Clear();  // lone surrogates: not an id either
      }
    }
  });
  if (failure) {
    if (!is_store_error(failure)) failure.raise();
    raise_storage_error(kIdFailed);
  }
  if (!canonical) raise_storage_error(kIdFailed);
  kp::set_attr(m, "_install_id", py::str(*canonical));
  return kp::get_attr(m, "_install_id");
}

void define_key_store(py::module_& m) {
  py::dict ns;
  ns["__doc__"] =
      "The refresh token of the sign-in in the system credential store, cached after the first read.";
  ns["__init__"] = kp::method(py::cpp_function(&store_init, py::name("_init"), py::arg("self")));
  ns["read_key"] = kp::method(py::cpp_function(&read_key, py::name("read_key"), py::arg("self"),
                                               "The stored refresh token, or None when none is stored."));
  ns["write_key"] = kp::method(py::cpp_function(&write_key, py::name("write_key"), py::arg("self"),
                                                py::arg("key"), "Stores the refresh token."));
  ns["delete_key"] = kp::method(py::cpp_function(&delete_key, py::name("delete_key"), py::arg("self"),
                                                 "Removes the stored refresh token and the legacy API key entry."));
  ns["_delete_entry"] = kp::call_method(
      kp::import_module("builtins"), "staticmethod",
      py::cpp_function(&delete_entry, py::name("_delete_entry"), py::arg("username")));
  py::object cls = kp::make_class(m, "KeyringKeyStore",
                                  py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
  // No base class: registered as a virtual subclass of the interface.
  kp::call_method(m.attr("KeyStore"), "register", cls);
}

}  // namespace

PYBIND11_MODULE(credential_store, m) {
  m.doc() = "The refresh token and the installation id in the system credential store.";

  m.attr("settings") = kp::import_module("kelvane.settings");
  kp::Ref auth_types = kp::import_module("kelvane.shared_contracts.auth_types");
  m.attr("AuthStorageError") = kp::get_attr(auth_types, "AuthStorageError");
  m.attr("KeyStore") = kp::get_attr(auth_types, "KeyStore");

  py::object store_error = kp::make_exception(m, "CredentialStoreError", py::make_tuple(py::handle(PyExc_Exception)),
                                              py::dict(), "The system credential store failed.");
  kp::make_exception(m, "CredentialDeleteError", py::make_tuple(store_error), py::dict(),
                     "The system credential store could not delete an entry.");

  m.attr("_UNREAD") = kp::call_method(kp::import_module("builtins"), "object");
  // Seconds after which a call of the credential store gives up: a keyring
  // daemon that hangs must not hold the sign-in for the bus's 25 s or longer.
  m.attr("_STORE_TIMEOUT") = 10.0;
  m.attr("_install_id") = py::none();
  m.attr("_INSTALL_ID_LOCK") = kp::call_method(kp::import_module("threading"), "RLock");

  m.def("_get_password", &get_password, py::arg("service"), py::arg("username"),
        "The text of an entry, or None when there is no such entry.");
  m.def("_set_password", &set_password, py::arg("service"), py::arg("username"), py::arg("password"),
        "Creates an entry or replaces its text.");
  m.def("_delete_password", &delete_password, py::arg("service"), py::arg("username"), "Deletes an entry.");

  define_key_store(m);

  m.def("install_id", &install_id, "The installation id of this computer, created on first use.");
}
