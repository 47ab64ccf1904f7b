// Interfaces as `abc` classes made at module init, so that Python fakes can
// subclass them and C++ implementations can be registered as virtual
// subclasses. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::python {

namespace py = pybind11;

// An abstract method for a class namespace: calls of `fn` (whose first
// parameter receives the instance) bind like a method, and ABCMeta counts it
// as abstract. `fn` keeps the declared parameters, so a call with a wrong
// argument list fails the same way as on a Python method; its body is
// typically not_implemented(). `owner` names the class for the qualified name.
py::object abstract_method(py::cpp_function fn, const char* owner);

// A class with metaclass abc.ABCMeta, set as module.<name>.
py::object make_abc(py::module_& module, const char* name, py::dict ns, py::tuple bases = py::tuple(),
                    const char* doc = nullptr);

// The body of an abstract method: raises NotImplementedError naming it.
[[noreturn]] void not_implemented(py::handle self, const char* name);

}  // namespace kelvane::python
