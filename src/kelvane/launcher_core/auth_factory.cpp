// kelvane.launcher_core.auth_factory: which app version the installer server
// names as current for this platform and launcher.
#include <pybind11/pybind11.h>

#include "python/errors.hpp"
#include "python/module_attr.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

constexpr const char* kModule = "kelvane.launcher_core.auth_factory";

// Neighbours are reached through this module's own attributes at the moment
// of the call, so that a test replacing `server_api` or `settings` here, or a
// function inside them, is seen by the next call.
py::object neighbour(const char* name) { return kp::module_attr(kModule, name); }

// An answer of the versions query that cannot be read. Kept apart from the
// Python errors of the query itself, so that only the reading of the answer
// becomes the "invalid_answer" error.
struct Unreadable {
  PyObject* type;
  py::object detail;
};

py::object read_entry(py::handle entry) {
  if (entry.is_none()) return py::none();
  if (!PyDict_Check(entry.ptr()))
    throw Unreadable{PyExc_TypeError,
                     py::str("an app version entry must be an object or None, not {}").format(
                         py::type::of(entry).attr("__name__"))};
  PyObject* version = PyDict_GetItemWithError(entry.ptr(), py::str("version").ptr());
  if (!version) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw Unreadable{PyExc_KeyError, py::str("version")};
  }
  if (!PyUnicode_Check(version)) return py::none();
  return py::reinterpret_borrow<py::object>(version);
}

py::object answer_member(py::handle answer, const char* key) {
  if (!PyDict_Check(answer.ptr()))
    throw Unreadable{PyExc_TypeError, py::str("the app versions answer must be an object, not {}").format(
                                          py::type::of(answer).attr("__name__"))};
  PyObject* value = PyDict_GetItemWithError(answer.ptr(), py::str(key).ptr());
  if (!value) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw Unreadable{PyExc_KeyError, py::str(key)};
  }
  return py::reinterpret_borrow<py::object>(value);
}

py::object entry_version(py::object entry) {
  try {
    return read_entry(entry);
  } catch (const Unreadable& e) {
    PyErr_SetObject(e.type, e.detail.ptr());
    throw py::error_already_set();
  }
}

py::tuple app_versions() {
  py::object client = neighbour("server_api").attr("current")();
  py::object settings = neighbour("settings");
  py::object platform = settings.attr("app_platform")();
  py::object launcher = settings.attr("LAUNCHER_VERSION");
  py::object answer = client.attr("app_versions")(platform, launcher);
  try {
    py::object current = read_entry(answer_member(answer, "current"));
    py::object newer = read_entry(answer_member(answer, "newer"));
    return py::make_tuple(current, newer);
  } catch (const Unreadable&) {
    // A well-formed exchange with an answer we cannot use: callers treat it
    // as a server that cannot be reached. Raised outside any Python handler,
    // so it carries neither a cause nor a context.
  }
  kp::raise_instance(neighbour("ApiError")(
      client.attr("api_name"), "GET", "functions/app-version", py::arg("status") = 200,
      py::arg("raw_code") = "invalid_answer", py::arg("failure") = neighbour("Failure").attr("UNREACHABLE")));
}

py::object latest_app_version() { return app_versions()[0]; }

}  // namespace

PYBIND11_MODULE(auth_factory, m) {
  m.doc() = "The app versions query of the installer server.";

  m.attr("settings") = py::module_::import("kelvane.settings");
  m.attr("app_settings") = py::module_::import("kelvane.launcher_core.settings_store");
  m.attr("server_api") = py::module_::import("kelvane.launcher_core.server_link");
  py::module_ contract = py::module_::import("kelvane.shared_contracts.server_contract");
  m.attr("ApiError") = contract.attr("ApiError");
  m.attr("Failure") = contract.attr("Failure");
  py::module_ auth_types = py::module_::import("kelvane.shared_contracts.auth_types");
  for (const char* name : {"AuthRequired", "AuthState", "AuthStorageError"}) m.attr(name) = auth_types.attr(name);

  m.def("app_versions", &app_versions,
        "Asks the installer server for the (current, newer) app versions of this platform and launcher.");
  m.def("entry_version", &entry_version, py::arg("entry"),
        "The version text of one entry of the app versions answer, or None.");
  m.def("latest_app_version", &latest_app_version,
        "The app version that the installer server names as current, or None.");
}
