// Call-time binding between modules: a module reaches a neighbour's function
// through the neighbour's module attribute at the moment of the call, so that
// replacing that attribute (as tests do) takes effect. Needs the GIL. The
// result calls through python::call (gil.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

namespace kelvane::python {

namespace py = pybind11;

inline Callable module_attr(const char* module, const char* name) {
  return Callable(get_attr(import_module(module), name));
}

// A value or function of kelvane.settings, read at the call: the demo and
// tests change them there.
inline Callable setting(const char* name) { return module_attr("kelvane.settings", name); }

}  // namespace kelvane::python
