// kelvane.launcher_core.server_link.http_errors: turns an error answer of the
// installer server, or a request that got no answer, into an ApiError, and
// reduces URLs to scheme, host and path for every text that names them.
// Stateless: every function may run on any thread.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <string>

#include "python/errors.hpp"
#include "python/json.hpp"
#include "python/module_attr.hpp"
#include "python/text.hpp"
#include "python/url.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

constexpr const char* kContract = "kelvane.shared_contracts.server_contract";
constexpr const char* kHttpClient = "kelvane.launcher_core.server_link.http_client";

// Members of the error body that may hold the error code, in the order they
// are tried.
constexpr const char* kCodeCandidates[] = {"error", "error_code", "code", "msg"};

py::str redact_url(py::handle url) {
  // A URL object's __str__ may be Python code.
  kp::Ref text = PyUnicode_Check(url.ptr()) ? kp::Ref::borrow(url) : kp::Ref(kp::str_of(url));
  kp::UrlParts parts = kp::split_url(text);
  py::list pieces;
  if (!parts.scheme.is_none()) {
    pieces.append(parts.scheme);
    pieces.append(":");
  }
  if (!parts.authority.is_none()) {
    // The host part follows the last "@": user name and password go, the
    // port stays.
    pieces.append("//");
    pieces.append(kp::get_item(kp::call_method(parts.authority, "rpartition", "@"), py::int_(2)));
  }
  pieces.append(parts.path);
  return kp::call_method(py::str(""), "join", pieces).cast<py::str>();
}

bool counts_as_code(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = PyUnicode_GetLength(value.ptr());
  if (size == 0) return false;
  return PyUnicode_CompareWithASCIIString(value.ptr(), "unknown") != 0;
}

// The ErrorCode member whose value is exactly `raw`, or None.
kp::Ref error_code_for(py::handle raw) {
  kp::Callable error_code = kp::module_attr(kContract, "ErrorCode");
  kp::Ref found = py::none();
  // A code that is no member is told by its ValueError once the handler
  // has ended, and that error is let go through the parking core.
  kp::CaughtError failure = kp::python_error([&] {
    kp::Ref member = error_code(raw);
    // The enumeration finds members by value; a look-up that maps other
    // spellings onto a member would not be an exact match.
    // An enum member's `value` is a property: Python code.
    if (kp::equal(kp::str_of(kp::get_attr(member, "value")), raw)) found = std::move(member);
  });
  if (failure && !failure.matches(PyExc_ValueError)) failure.raise();
  return found;
}

py::tuple parse_error_body(py::handle body) {
  if (!PyDict_Check(body.ptr())) return py::make_tuple(py::none(), py::none(), py::dict());
  py::dict object = py::reinterpret_borrow<py::dict>(body);

  py::object raw = py::none();
  for (const char* key : kCodeCandidates) {
    PyObject* value = PyDict_GetItemString(object.ptr(), key);  // borrowed
    if (value && counts_as_code(value)) {
      // The code goes into the error's text and from there into log lines:
      // a CR or LF of the server must not start a line of its own.
      raw = kp::escape_controls(value);
      break;
    }
  }

  kp::Ref details = py::none();
  if (PyObject* d = PyDict_GetItemString(object.ptr(), "details")) details = kp::Ref::borrow(d);
  if (PyUnicode_Check(details.ptr())) {
    kp::Ref decoded;
    kp::CaughtError failure = kp::python_error([&] { decoded = kp::json_loads_obj(details); });
    // Malformed text (also nesting too deep for the decoder) is no
    // details; any other failure, such as running out of memory, is not
    // about the content and goes to the caller.
    if (failure && !failure.matches(PyExc_ValueError)) failure.raise();
    details = std::move(decoded);
  }
  if (!details || !PyDict_Check(details.ptr())) details = py::dict();

  kp::Ref error = raw.is_none() ? kp::Ref(py::none()) : error_code_for(raw);
  return py::make_tuple(error, raw, details);
}

// Retry-After in seconds when it is a plain ASCII digit string ("120"),
// else None: no sign, blank, fraction, HTTP date or non-ASCII digit.
py::object retry_after_seconds(py::handle header) {
  if (!PyUnicode_Check(header.ptr())) return py::none();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(header.ptr(), &size);
  if (!text) {
    PyErr_Clear();
    return py::none();
  }
  if (size == 0) return py::none();
  for (Py_ssize_t i = 0; i < size; ++i)
    if (text[i] < '0' || text[i] > '9') return py::none();
  // Digits only, so strtod reads them all; a number too large for a double
  // reads as infinity, which no retry policy waits for.
  return py::float_(std::strtod(std::string(text, static_cast<std::size_t>(size)).c_str(), nullptr));
}

kp::Ref decode_body(py::handle response) {
  kp::Ref body = py::none();
  // Not JSON, not UTF-8, empty, truncated or nested too deep: no body. The
  // decoder's error goes once its handler has ended, through the parking
  // core.
  kp::CaughtError failure = kp::python_error([&] { body = kp::call_method(response, "json"); });
  if (failure && !failure.matches(PyExc_ValueError)) failure.raise();
  return body;
}

kp::Ref error_from_response(py::handle api_name, py::handle request, py::handle response) {
  py::tuple parsed = parse_error_body(decode_body(response));
  py::object retry_after =
      retry_after_seconds(kp::call_method(kp::get_attr(response, "headers"), "get", "Retry-After", ""));
  kp::Callable api_error = kp::module_attr(kContract, "ApiError");
  return api_error(api_name, kp::get_attr(request, "method"), redact_url(kp::get_attr(request, "url")),
                   py::arg("status") = kp::get_attr(response, "status_code"),
                   py::arg("http_version") = kp::get_attr(response, "http_version"), py::arg("error") = parsed[0],
                   py::arg("raw_code") = parsed[1], py::arg("details") = parsed[2],
                   py::arg("retry_after") = retry_after);
}

kp::Ref transport_error(py::handle api_name, py::handle method, py::handle url, py::handle error) {
  py::tuple connect_kinds = py::make_tuple(kp::module_attr(kHttpClient, "ConnectError"),
                                           kp::module_attr(kHttpClient, "ConnectTimeout"));
  bool connect_failure = kp::is_instance(error, connect_kinds);
  // The failure's own name when it has one as text, else its class's name.
  // A failing look-up counts as none (as getattr with a default has it):
  // its error goes through the parking core.
  kp::Ref cause;
  kp::CaughtError unnamed = kp::python_error([&] { cause = kp::get_attr(error, "name"); });
  unnamed.reset();
  if (!cause || !PyUnicode_Check(cause.ptr())) cause = kp::get_attr(py::type::handle_of(error), "__name__");
  kp::Callable api_error = kp::module_attr(kContract, "ApiError");
  return api_error(api_name, method, redact_url(url), py::arg("sent") = !connect_failure,
                   py::arg("cause") = cause);
}

}  // namespace

PYBIND11_MODULE(http_errors, m) {
  m.doc() = "HTTP error answers and transport failures as ApiError records; URL redaction.";
  m.def("redact_url", &redact_url, py::arg("url"),
        "The URL without user information, query and fragment: scheme, host (with port) and path.");
  m.def("parse_error_body", &parse_error_body, py::arg("body"),
        "(ErrorCode or None, raw code or None, details map) of a decoded JSON error body.");
  m.def("error_from_response", &error_from_response, py::arg("api_name"), py::arg("request"), py::arg("response"),
        "A new ApiError for an answer whose body has been read.");
  m.def("transport_error", &transport_error, py::arg("api_name"), py::arg("method"), py::arg("url"),
        py::arg("error"), "A new ApiError for a request that got no answer.");
}
