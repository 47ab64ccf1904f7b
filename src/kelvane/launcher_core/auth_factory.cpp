// kelvane.launcher_core.auth_factory: the one place where the process's
// sign-in service is built, the settings-backed store of its state, the
// request headers of the downloaded app, and which app version the installer
// server names as current for this platform and launcher.
#include <pybind11/pybind11.h>

#include <optional>

#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/held_lock.hpp"
#include "python/module_attr.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

constexpr const char* kModule = "kelvane.launcher_core.auth_factory";
constexpr const char* kAppManager = "kelvane.launcher_core.app_manager";
constexpr const char* kCredentialStore = "kelvane.launcher_core.credential_store";

constexpr const char* kEmailKey = "auth_email";
// Where the SHA-256 of the last app-link answer is kept between runs, beside
// the e-mail; absent when none is kept.
constexpr const char* kAppSha256Key = "app_sha256";
constexpr const char* kSettingsSaveFailed = "Could not save sign-in settings.";
constexpr const char* kSignInNeeded = "Sign in to register images or export results.";
constexpr const char* kModeConflict = "this process already has its sign-in service";

// Neighbours are reached through this module's own attributes at the moment
// of the call, so that a test replacing `server_api` or `settings` here, or a
// function inside them, is seen by the next call.
kp::Callable neighbour(const char* name) { return kp::module_attr(kModule, name); }

// An answer of the versions query that cannot be read. Kept apart from the
// Python errors of the query itself, so that only the reading of the answer
// becomes the "invalid_answer" error. `detail` is a str made here, which
// has no finalizer: it may go as the handler that caught it ends.
struct Unreadable {
  PyObject* type;
  py::object detail;
};

// "<text><name of value's type>", for an Unreadable.
py::object type_text(const char* text, py::handle value) {
  // The name of a class may be a property of its metaclass: Python code.
  kp::Ref name = kp::get_attr(py::type::of(value), "__name__");
  return std::move(kp::call_method(py::str(text), "format", name)).unguarded();
}

kp::Ref read_entry(py::handle entry) {
  if (entry.is_none()) return py::none();
  if (!PyDict_Check(entry.ptr()))
    throw Unreadable{PyExc_TypeError, type_text("an app version entry must be an object or None, not {}", entry)};
  PyObject* version = PyDict_GetItemWithError(entry.ptr(), py::str("version").ptr());
  if (!version) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw Unreadable{PyExc_KeyError, py::str("version")};
  }
  if (!PyUnicode_Check(version)) return py::none();
  return kp::Ref::borrow(version);
}

kp::Ref answer_member(py::handle answer, const char* key) {
  if (!PyDict_Check(answer.ptr()))
    throw Unreadable{PyExc_TypeError, type_text("the app versions answer must be an object, not {}", answer)};
  PyObject* value = PyDict_GetItemWithError(answer.ptr(), py::str(key).ptr());
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw Unreadable{PyExc_KeyError, py::str(key)};
  }
  return kp::Ref::borrow(value);
}

kp::Ref entry_version(py::object entry) {
  // The error is made once the handler has ended: making it allocates, and
  // a garbage collection that may start there runs finalizers.
  std::optional<Unreadable> unreadable;
  try {
    return read_entry(entry);
  } catch (const Unreadable& e) {
    unreadable = e;
  }
  PyErr_SetObject(unreadable->type, unreadable->detail.ptr());
  throw py::error_already_set();
}

kp::Ref app_versions() {
  kp::Ref client = kp::call_method(neighbour("server_api"), "current");
  kp::Ref settings = neighbour("settings");
  kp::Ref platform = kp::call_method(settings, "app_platform");
  kp::Ref launcher = kp::get_attr(settings, "LAUNCHER_VERSION");
  kp::Ref answer = kp::call_method(client, "app_versions", platform, launcher);
  try {
    kp::Ref current = read_entry(answer_member(answer, "current"));
    kp::Ref newer = read_entry(answer_member(answer, "newer"));
    return py::make_tuple(current, newer);
  } catch (const Unreadable&) {
    // A well-formed exchange with an answer we cannot use: callers treat it
    // as a server that cannot be reached. Raised outside any Python handler,
    // so it carries neither a cause nor a context.
  }
  // The client may be of a Python class, its name a property.
  kp::raise_instance(neighbour("ApiError")(kp::get_attr(client, "api_name"), "GET", "functions/app-version",
                                           py::arg("status") = 200, py::arg("raw_code") = "invalid_answer",
                                           py::arg("failure") = kp::get_attr(neighbour("Failure"), "UNREACHABLE")));
}

kp::Ref latest_app_version() { return kp::Ref::borrow(PyTuple_GET_ITEM(app_versions().ptr(), 0)); }

// ---------------------------------------------------------------------------
// SettingsStateStore: the signed-in e-mail (and the kept SHA-256 of the last
// app-link answer) in settings.json. Caches nothing.

kp::Ref settings_member(const char* key) {
  kp::Ref current = kp::call_method(neighbour("app_settings"), "read_settings");
  return kp::call_method(current, "get", key);
}

// One read-modify-write of settings.json; a file-system or value error
// becomes the one storage error of the sign-in settings, without its cause
// (the sign-in service only needs to know that the save failed). Its class
// is a module attribute, looked up (Python code) with no catch handler
// active; the failure it replaces is let go through the parking core.
void save_sign_in_settings(py::handle updates, py::handle remove) {
  auto failure = kp::python_error(
      [&] { kp::call_method(neighbour("app_settings"), "save_settings", updates, py::arg("remove") = remove); });
  if (!failure) return;
  if (!failure.matches(PyExc_OSError) && !failure.matches(PyExc_ValueError)) failure.raise();
  kp::raise_error(neighbour("AuthStorageError"), kSettingsSaveFailed);
}

kp::Ref state_load(py::object self) {
  kp::Ref email = settings_member(kEmailKey);
  if (!PyUnicode_Check(email.ptr())) email = py::str("");
  return neighbour("AuthState")(email);
}

void state_save(py::object self, py::object state) {
  py::dict updates;
  // The state's e-mail may be a property: Python code.
  updates[kEmailKey] = kp::get_attr(state, "email");
  save_sign_in_settings(updates, py::make_tuple("auth_verified", "auth_expires_at"));
}

// Handed back as stored: the sign-in service decides what counts as a key.
kp::Ref state_load_app_sha256(py::object self) { return settings_member(kAppSha256Key); }

void state_save_app_sha256(py::object self, py::object sha256) {
  if (sha256.is_none()) {
    save_sign_in_settings(py::dict(), py::make_tuple(kAppSha256Key));
  } else {
    py::dict updates;
    updates[kAppSha256Key] = sha256;
    save_sign_in_settings(updates, py::tuple());
  }
}

// ---------------------------------------------------------------------------
// The sign-in service factory.

// The body of _default_authentication; the memo around it is the
// functools cache that the module attribute wraps it in, which records a
// service only when the build returns.
kp::Ref build_authentication(py::object sign_in_required) {
  // Reached now, not when this module loads: app_manager binds
  // latest_app_version from this module when it loads, so binding it here
  // at load would make each module's loading depend on the other's.
  kp::Ref requested_app_version = kp::module_attr(kAppManager, "requested_app_version");
  kp::Ref install_id = kp::module_attr(kCredentialStore, "install_id");
  kp::Ref server = kp::call_method(neighbour("server_api"), "current");
  kp::Ref states = neighbour("SettingsStateStore")();
  return neighbour("SignInService")(server, states, py::arg("sign_in_required") = sign_in_required,
                                    py::arg("install_id") = install_id,
                                    py::arg("requested_app_version") = requested_app_version);
}

kp::Ref create_authentication(py::handle sign_in_required) {
  // The module's _CREATE_LOCK is waited for with the GIL released, so the
  // thread that builds the service (and needs the GIL for it) is never
  // blocked by a waiting one.
  kp::HeldLock lock(neighbour("_CREATE_LOCK"));
  // A one-item list: the mode, changed in place.
  kp::Ref mode = neighbour("_SIGN_IN_REQUIRED");
  kp::Ref memoised = neighbour("_default_authentication");
  if (!sign_in_required.is_none() && !kp::equal(sign_in_required, kp::get_item(mode, py::int_(0)))) {
    if (kp::get_attr(kp::call_method(memoised, "cache_info"), "currsize").cast<Py_ssize_t>() > 0)
      kp::raise_error(PyExc_RuntimeError, kModeConflict);
    // The mode it replaces (a caller's object) is let go inside the call.
    kp::call_method(mode, "__setitem__", 0, sign_in_required);
  }
  return kp::call(memoised, kp::get_item(mode, py::int_(0)));
}

// ---------------------------------------------------------------------------
// AuthHeaders: the bearer header of the downloaded app's own requests.

void headers_init(py::object self, py::object authentication) {
  kp::set_attr(self, "_authentication", authentication);
}

py::dict headers(py::object self, py::object rejected) {
  kp::Ref service = kp::get_attr(self, "_authentication");
  // The process's service is asked for on every call and never kept here:
  // it belongs to the factory.
  if (service.is_none()) service = create_authentication(py::none());
  kp::Ref token;
  // A credential store or settings file that cannot be used means that the
  // app must ask the user to sign in; other failures keep their text. The
  // classes are module attributes, looked up with no catch handler active;
  // the failure replaced is let go through the parking core.
  if (auto failure = kp::python_error([&] { token = kp::call_method(service, "access_token", rejected); })) {
    if (!failure.matches(neighbour("AuthStorageError"))) failure.raise();
    kp::raise_error(neighbour("AuthRequired"), kSignInNeeded);
  }
  py::dict out;
  out["Authorization"] = kp::add(py::str("Bearer "), token);
  return out;
}

void define_classes(py::module_& m) {
  py::dict store;
  store["__doc__"] = "The sign-in state of the process's sign-in service, kept in settings.json.";
  store["load"] = kp::method(py::cpp_function(&state_load, py::name("load"), py::arg("self"),
                                              "The saved AuthState; an empty e-mail when none is saved."));
  store["save"] = kp::method(py::cpp_function(&state_save, py::name("save"), py::arg("self"), py::arg("state"),
                                              "Saves the state's e-mail in settings.json."));
  store["load_app_sha256"] =
      kp::method(py::cpp_function(&state_load_app_sha256, py::name("load_app_sha256"), py::arg("self"),
                                  "The kept SHA-256 of the last app-link answer, as stored, or None."));
  store["save_app_sha256"] =
      kp::method(py::cpp_function(&state_save_app_sha256, py::name("save_app_sha256"), py::arg("self"),
                                  py::arg("sha256"), "Keeps the SHA-256 of the last app-link answer; None forgets it."));
  kp::make_class(m, "SettingsStateStore", py::make_tuple(m.attr("StateStore")), store);

  py::dict headers_ns;
  headers_ns["__doc__"] = "The bearer header of the downloaded app's requests, from the sign-in service.";
  headers_ns["__init__"] = kp::method(py::cpp_function(&headers_init, py::name("_init"), py::arg("self"),
                                                       py::kw_only(), py::arg("authentication") = py::none()));
  headers_ns["headers"] = kp::method(py::cpp_function(
      &headers, py::name("headers"), py::arg("self"), py::kw_only(), py::arg("rejected") = py::none(),
      "The request header with the current access token; renewed first when `rejected` is the current one."));
  kp::make_class(m, "AuthHeaders", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
                 headers_ns);
}

}  // namespace

PYBIND11_MODULE(auth_factory, m) {
  m.doc() = "The process's sign-in service, its settings-backed state, request headers and the app versions query.";

  m.attr("settings") = kp::import_module("kelvane.settings");
  m.attr("app_settings") = kp::import_module("kelvane.launcher_core.settings_store");
  m.attr("server_api") = kp::import_module("kelvane.launcher_core.server_link");
  kp::Ref contract = kp::import_module("kelvane.shared_contracts.server_contract");
  m.attr("ApiError") = kp::get_attr(contract, "ApiError");
  m.attr("Failure") = kp::get_attr(contract, "Failure");
  kp::Ref auth_types = kp::import_module("kelvane.shared_contracts.auth_types");
  for (const char* name : {"AuthRequired", "AuthState", "AuthStorageError", "StateStore"})
    m.attr(name) = kp::get_attr(auth_types, name);
  m.attr("SignInService") = kp::get_attr(kp::import_module("kelvane.account_access.access_state"), "SignInService");

  m.attr("_CREATE_LOCK") = kp::call_method(kp::import_module("threading"), "RLock");
  // A list so that the mode is changed in place, by create_authentication only.
  py::list mode;
  mode.append(true);
  m.attr("_SIGN_IN_REQUIRED") = mode;

  define_classes(m);

  m.attr("_default_authentication") = kp::call_method(
      kp::import_module("functools"), "cache",
      py::cpp_function(&build_authentication, py::name("_default_authentication"), py::arg("sign_in_required"),
                       "The sign-in service built for one sign-in mode, memoised by the mode."));
  m.def("create_authentication", &create_authentication, py::kw_only(), py::arg("sign_in_required") = py::none(),
        "The process's one sign-in service, built on first use.");

  m.def("app_versions", &app_versions,
        "Asks the installer server for the (current, newer) app versions of this platform and launcher.");
  m.def("entry_version", &entry_version, py::arg("entry"),
        "The version text of one entry of the app versions answer, or None.");
  m.def("latest_app_version", &latest_app_version,
        "The app version that the installer server names as current, or None.");
}
