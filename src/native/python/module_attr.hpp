// Call-time binding between modules: a module reaches a neighbour's function
// through the neighbour's module attribute at the moment of the call, so that
// replacing that attribute (as tests do) takes effect. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::python {

namespace py = pybind11;

inline py::object module_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

}  // namespace kelvane::python
