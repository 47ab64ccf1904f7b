// Regular expressions through the host runtime's `re` module, so that a
// pattern handed to Python callers is the object they expect. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

namespace kelvane::python {

namespace py = pybind11;

// re.compile(pattern).
inline Ref re_compile(const char* pattern) {
  return call_method(import_module("re"), "compile", pattern);
}

}  // namespace kelvane::python
