#include "python/text.hpp"

#include <string>
#include <string_view>

#include "core/sha256.hpp"
#include "python/gil.hpp"

namespace kelvane::python {

namespace {

bool is_control(Py_UCS4 c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029;
}

void append_escape(std::u32string& out, Py_UCS4 c) {
  static const char digits[] = "0123456789abcdef";
  auto hex = [&](int width) {
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(digits[(c >> shift) & 0xf]);
  };
  out.push_back('\\');
  switch (c) {
    case '\n': out.push_back('n'); return;
    case '\r': out.push_back('r'); return;
    case '\t': out.push_back('t'); return;
    default: break;
  }
  if (c <= 0xff) {
    out.push_back('x');
    hex(2);
  } else {
    out.push_back('u');
    hex(4);
  }
}

}  // namespace

py::str escape_controls(py::handle text) {
  // str() of anything but an exact str runs its class's __str__.
  py::str original = str_of(text);
  PyObject* s = original.ptr();
  Py_ssize_t size = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_ssize_t i = 0;
  while (i < size && !is_control(PyUnicode_READ(kind, data, i))) ++i;
  if (i == size) return original;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(size) + 16);
  for (Py_ssize_t j = 0; j < size; ++j) {
    Py_UCS4 c = PyUnicode_READ(kind, data, j);
    if (is_control(c)) {
      append_escape(out, c);
    } else {
      out.push_back(c);
    }
  }
  PyObject* result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(result);
}

std::string exception_text(py::handle exception) {
  // An exception class of Python code may have its own __str__.
  PyObject* text = detail::parking([&] { return PyObject_Str(exception.ptr()); });
  if (!text) {
    // Only a failure of the object itself; an exit request goes on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return "<exception str() failed>";
  }
  py::str escaped = escape_controls(py::reinterpret_steal<py::str>(text));
  PyObject* utf8 = PyUnicode_AsEncodedString(escaped.ptr(), "utf-8", "backslashreplace");
  if (!utf8) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(utf8);
  return std::string(bytes);
}

bool is_sha256_text(py::handle value) {
  // Anything beyond ASCII cannot be hex; an ASCII str keeps one byte a
  // character.
  PyObject* s = value.ptr();
  if (!PyUnicode_Check(s) || !PyUnicode_IS_ASCII(s)) return false;
  return core::is_sha256_hex(
      std::string_view(static_cast<const char*>(PyUnicode_DATA(s)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(s))));
}

}  // namespace kelvane::python
