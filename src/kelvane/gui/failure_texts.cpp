// kelvane.gui.failure_texts: the sentence that the user reads for a failed
// server exchange. Two fixed tables of catalog keys, one by failure kind and
// one by server error code (a code's row wins), translated at display time
// through the translation package.
#include <pybind11/pybind11.h>

#include <unordered_set>

#include "python/module_attr.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

constexpr const char* kContract = "kelvane.shared_contracts.server_contract";
constexpr const char* kI18n = "kelvane.gui.i18n";

// The tables, built once at load; read-only views are what the module shows.
// Their keys are enum members, and Failure is a plain Enum whose __hash__ is
// Python code: a look-up goes through the parking forms (kp::contains,
// kp::get_item), as any caller's thread may be a daemon thread that the
// interpreter's exit ends inside it.
py::dict& failure_table() {
  static py::dict* table = new py::dict();  // lives as long as the module: never freed at exit
  return *table;
}
py::dict& error_table() {
  static py::dict* table = new py::dict();
  return *table;
}

kp::Ref translate(py::handle context, py::handle key, py::kwargs fields = py::kwargs()) {
  return kp::module_attr(kI18n, "text")(context, key, **fields);
}

kp::Ref failure_text(py::handle context, py::handle failure) {
  py::dict& table = failure_table();
  // A value that is no Failure member (None, the text "unreachable") is a
  // KeyError, as a plain mapping look-up gives.
  if (!kp::contains(table, failure)) {
    PyErr_SetObject(PyExc_KeyError, failure.ptr());
    throw py::error_already_set();
  }
  py::kwargs fields;
  fields["api"] = kp::setting("KELVANE_API_NAME");
  return translate(context, kp::get_item(table, failure), fields);
}

// The error is the caller's (an ApiError, or any object): its attributes
// may be properties, read through the parking forms.
kp::Ref api_error_text(py::handle context, py::handle error) {
  kp::Ref code = kp::get_attr(error, "error");
  py::dict& rows = error_table();
  if (!code.is_none() && kp::contains(rows, code)) return translate(context, kp::get_item(rows, code));
  return failure_text(context, kp::get_attr(error, "failure"));
}

kp::Ref refusal_text(py::handle code) {
  kp::Ref member;
  // A code the contract does not know is no error of this call: its
  // ValueError is let go once the catch handler has ended.
  if (kp::CaughtError unknown = kp::python_error([&] { member = kp::module_attr(kContract, "ErrorCode")(code); })) {
    if (!unknown.matches(PyExc_ValueError)) unknown.raise();
    return py::none();
  }
  py::dict& rows = error_table();
  return kp::contains(rows, member) ? kp::get_item(rows, member) : kp::Ref(py::none());
}

kp::Ref find_api_error(py::handle error) {
  kp::Ref api_error = kp::module_attr(kContract, "ApiError");
  // Identities of the objects seen: a cause chain that loops ends here.
  std::unordered_set<PyObject*> seen;
  kp::Ref current = kp::Ref::borrow(error);
  while (!current.is_none() && seen.insert(current.ptr()).second) {
    if (kp::is_instance(current, api_error)) return current;
    current = kp::get_attr(current, "__cause__");
  }
  return py::none();
}

}  // namespace

PYBIND11_MODULE(failure_texts, m) {
  m.doc() = "User texts of server failures: by failure kind and by server error code.";
  py::module_ contract = py::module_::import(kContract);
  py::module_::import("kelvane.settings");
  py::module_ i18n = py::module_::import(kI18n);

  py::object failure = contract.attr("Failure");
  py::dict& failures = failure_table();
  failures[failure.attr("UNREACHABLE")] = "The {api} cannot be reached. Check the internet connection and try again.";
  failures[failure.attr("SIGN_IN_REQUIRED")] = "Sign in again to continue.";
  // The catalogs hold this key too: one definition, kept by the translation package.
  failures[failure.attr("ACCESS_REFUSED")] = i18n.attr("ACCESS_REFUSED_KEY");
  failures[failure.attr("TRY_LATER")] = "The {api} cannot do this right now. Try again later.";
  failures[failure.attr("REJECTED")] = "The {api} did not accept the request.";
  error_table()[contract.attr("ErrorCode").attr("INVALID_CREDENTIALS")] = "The e-mail or the key was not accepted.";

  py::object read_only = py::module_::import("types").attr("MappingProxyType");
  m.attr("FAILURE_TEXT") = read_only(failures);
  m.attr("ERROR_TEXT") = read_only(error_table());

  m.def("api_error_text", &api_error_text, py::arg("context"), py::arg("error"),
        "The translated user text of a failed server exchange (an ApiError): its error code's row, else its "
        "failure kind's.");
  m.def("failure_text", &failure_text, py::arg("context"), py::arg("failure"),
        "The translated user text of a Failure member, with {api} filled from the settings.");
  m.def("refusal_text", &refusal_text, py::arg("code"),
        "The catalog key (untranslated) explaining a refused sign-in with the server's raw error code, or None.");
  m.def("find_api_error", &find_api_error, py::arg("error"),
        "The first ApiError on the explicit cause chain of `error` (itself included), or None.");
}
