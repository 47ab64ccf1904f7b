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

py::str redact_url(py::object url) {
  // A URL object's __str__ may be Python code.
  if (!PyUnicode_Check(url.ptr())) url = kp::str_of(url);
  kp::UrlParts parts = kp::split_url(url);
  py::list pieces;
  if (!parts.scheme.is_none()) {
    pieces.append(parts.scheme);
    pieces.append(":");
  }
  if (!parts.authority.is_none()) {
    // The host part follows the last "@": user name and password go, the
    // port stays.
    pieces.append("//");
    pieces.append(kp::call_method(parts.authority, "rpartition", "@")[py::int_(2)]);
  }
  pieces.append(parts.path);
  return kp::call_method(py::str(""), "join", pieces);
}

bool counts_as_code(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = PyUnicode_GetLength(value.ptr());
  if (size == 0) return false;
  return PyUnicode_CompareWithASCIIString(value.ptr(), "unknown") != 0;
}

// The ErrorCode member whose value is exactly `raw`, or None.
py::object error_code_for(py::handle raw) {
  kp::Callable error_code = kp::module_attr(kContract, "ErrorCode");
  try {
    py::object member = error_code(raw);
    // The enumeration finds members by value; a look-up that maps other
    // spellings onto a member would not be an exact match.
    // An enum member's `value` is a property: Python code.
    if (kp::str_of(kp::get_attr(member, "value")).equal(py::reinterpret_borrow<py::object>(raw))) return member;
    return py::none();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
}

py::tuple parse_error_body(py::object body) {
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

  py::object details = py::none();
  if (PyObject* d = PyDict_GetItemString(object.ptr(), "details")) details = py::reinterpret_borrow<py::object>(d);
  if (PyUnicode_Check(details.ptr())) {
    try {
      details = kp::json_loads_obj(details);
    } catch (py::error_already_set& e) {
      // Malformed text (also nesting too deep for the decoder) is no
      // details; any other failure, such as running out of memory, is not
      // about the content and goes to the caller.
      if (!e.matches(PyExc_ValueError)) throw;
      details = py::none();
    }
  }
  if (!PyDict_Check(details.ptr())) details = py::dict();

  py::object error = raw.is_none() ? py::object(py::none()) : error_code_for(raw);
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

py::object decode_body(py::object response) {
  try {
    return kp::call_method(response, "json");
  } catch (py::error_already_set& e) {
    // Not JSON, not UTF-8, empty, truncated or nested too deep.
    if (e.matches(PyExc_ValueError)) return py::none();
    throw;
  }
}

py::object error_from_response(py::object api_name, py::object request, py::object response) {
  py::tuple parsed = parse_error_body(decode_body(response));
  py::object retry_after = retry_after_seconds(kp::call_method(response.attr("headers"), "get", "Retry-After", ""));
  kp::Callable api_error = kp::module_attr(kContract, "ApiError");
  return api_error(api_name, request.attr("method"), redact_url(request.attr("url")),
                   py::arg("status") = response.attr("status_code"),
                   py::arg("http_version") = response.attr("http_version"), py::arg("error") = parsed[0],
                   py::arg("raw_code") = parsed[1], py::arg("details") = parsed[2],
                   py::arg("retry_after") = retry_after);
}

py::object transport_error(py::object api_name, py::object method, py::object url, py::object error) {
  py::object connect_kinds = py::make_tuple(kp::module_attr(kHttpClient, "ConnectError"),
                                            kp::module_attr(kHttpClient, "ConnectTimeout"));
  bool connect_failure = PyObject_IsInstance(error.ptr(), connect_kinds.ptr()) == 1;
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object cause = py::getattr(error, "name", py::none());
  if (!PyUnicode_Check(cause.ptr())) cause = py::type::of(error).attr("__name__");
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
