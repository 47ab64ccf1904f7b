// The truth value of a Python object, as `if value:` sees it. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::python {

namespace py = pybind11;

// A failing __bool__ or __len__ raises its own error (never a SystemError
// from a result returned with an exception set).
inline bool truthy(py::handle value) {
  int answer = PyObject_IsTrue(value.ptr());
  if (answer < 0) throw py::error_already_set();
  return answer == 1;
}

}  // namespace kelvane::python
