/*
 * Wraps json.loads and json.dumps with extra checks. Hooks built here raise ValueError for NaN,
 * Infinity and numbers that overflow a float. A RecursionError from deep nesting becomes
 * ValueError, and an optional walk over the decoded value refuses strings that cannot be encoded
 * as UTF-8. Bytes are decoded strictly as UTF-8 first. dumps fixes the separators, keeps non-ASCII
 * text and refuses NaN.
 */
#include "python/json.hpp"

#include <cmath>

#include "python/errors.hpp"
#include "python/gil.hpp"

namespace kelvane::python {

namespace {
// Each call wraps the one static lambda in a new cpp_function; json passes it "NaN", "Infinity" or
// "-Infinity".
py::object refuse_constant() {
  static const auto refuse = [](py::str name) -> py::object {
    raise_error(PyExc_ValueError, "JSON constant " + std::string(name) + " is not allowed");
  };
  return py::cpp_function(refuse);
}

// The json module turns a number beyond the float range into infinity
// without a word; the value could then never be written back.
py::object finite_float() {
  static const auto parse = [](py::str text) -> py::object {
    // Parses with the runtime's own float rules, so each accepted value equals what json would
    // make; only the infinity check is added.
    PyObject* value = PyFloat_FromString(text.ptr());
    if (!value) throw py::error_already_set();
    py::object result = py::reinterpret_steal<py::object>(value);
    if (std::isinf(PyFloat_AS_DOUBLE(value))) {
      std::string shown(text);
      // Long number text is cut to 40 characters plus "..." to keep the message short.
      if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
      raise_error(PyExc_ValueError, "JSON number " + shown + " is out of range");
    }
    return result;
  };
  return py::cpp_function(parse);
}

bool is_encodable(PyObject* text) {
  // Encoding fails with UnicodeEncodeError for a lone surrogate; any other failure is raised.
  if (PyUnicode_AsUTF8AndSize(text, nullptr)) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

// Depth is bounded by the decoder's own nesting limit.
bool holds_lone_surrogate(PyObject* value) {
  if (PyUnicode_Check(value)) return !is_encodable(value);
  if (PyDict_Check(value)) {
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &item))
      if (holds_lone_surrogate(key) || holds_lone_surrogate(item)) return true;
    return false;
  }
  // With no object hook, json.loads yields only dicts, lists, str and scalars, so no other type
  // needs a walk.
  if (PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
      if (holds_lone_surrogate(PyList_GET_ITEM(value, i))) return true;
  }
  return false;
}
}  // namespace

Ref json_loads_obj(py::handle text, JsonText mode) {
  Ref str = Ref::borrow(text);
  // Decoding bytes here makes bad UTF-8 a UnicodeDecodeError and skips json's detection of UTF-16
  // and UTF-32.
  if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr()))
    str = call_method(str, "decode", "utf-8", "strict");
  Ref value;
  CaughtError refused = python_error([&] {
    value = call_method(import_module("json"), "loads", str, py::arg("parse_constant") = refuse_constant(),
                        py::arg("parse_float") = finite_float());
  });
  // The RecursionError is dropped and replaced, so callers see only ValueError for deep nesting.
  if (refused && refused.matches(PyExc_RecursionError)) {
    refused.reset();
    raise_error(PyExc_ValueError, "JSON nesting is too deep");
  }
  if (refused) refused.raise();
  // The walk runs only after a successful decode, and only when asked for.
  if (mode == JsonText::RefuseLoneSurrogates && holds_lone_surrogate(value.ptr()))
    raise_error(PyExc_ValueError, "JSON text holds a lone surrogate");
  return value;
}

Ref json_loads(std::string_view utf8, JsonText mode) {
  return json_loads_obj(py::bytes(utf8.data(), utf8.size()), mode);
}

std::string json_dumps(py::handle value, bool sort_keys, int indent) {
  // Only a negative indent is compact; indent 0 still breaks lines. An indent keeps ": " but drops
  // the space after commas, so no line ends in a space.
  py::object ind = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
  py::object seps = indent < 0 ? py::make_tuple(",", ":") : py::make_tuple(",", ": ");
  Ref text = call_method(import_module("json"), "dumps", value, py::arg("ensure_ascii") = false,
                         py::arg("allow_nan") = false, py::arg("sort_keys") = sort_keys, py::arg("indent") = ind,
                         py::arg("separators") = seps);
  // A lone surrogate in a key or a text is the encoder's UnicodeEncodeError.
  return utf8_of(text);
}

}  // namespace kelvane::python
