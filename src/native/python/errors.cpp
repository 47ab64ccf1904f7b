/*
 * Turns failures into Python exceptions: each raiser sets the interpreter's error indicator and
 * throws pybind11's error_already_set to carry it back. The OsError overload decodes its paths and
 * goes through the errno one, and the translator turns a core::OsError thrown out of a bound
 * function into the matching OSError.
 */
#include "python/errors.hpp"

#include <cerrno>

namespace kelvane::python {

[[noreturn]] void raise_os_error(int err, py::handle filename, py::handle filename2) {
  // PyErr_SetFromErrno* reads errno, so `err` is put there for the call and the caller's value is
  // restored after.
  int saved = errno;
  errno = err;
  if (filename2)
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename.ptr(), filename2.ptr());
  else
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename ? filename.ptr() : nullptr);
  errno = saved;
  throw py::error_already_set();
}

py::object fs_decode(const std::string& path) {
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

[[noreturn]] void raise_os_error(const core::OsError& e) {
  py::object f1 = e.path().empty() ? py::object() : fs_decode(e.path());
  py::object f2 = e.path2().empty() ? py::object() : fs_decode(e.path2());
  raise_os_error(e.error_number(), f1, f2);
}

[[noreturn]] void raise_instance(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_error(py::handle type, const std::string& message) {
  PyErr_SetString(type.ptr(), message.c_str());
  throw py::error_already_set();
}

void register_core_translators() {
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      // Anything other than a core::OsError passes through unhandled, for the next translator.
      if (p) std::rethrow_exception(p);
    } catch (const core::OsError& e) {
      try {
        raise_os_error(e);
      } catch (py::error_already_set& err) {
        // The indicator is set again so pybind11 raises the OSError in Python.
        err.restore();
      }
    }
  });
}

}  // namespace kelvane::python
