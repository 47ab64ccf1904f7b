// Interfaces as `abc` classes made at module init, so that Python fakes can
// subclass them and C++ implementations can be registered as virtual
// subclasses. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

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

namespace detail {
template <std::size_t I>
using AnyArg = py::object;

template <std::size_t... I, class... Extra>
py::cpp_function operation_stub(const char* name, std::index_sequence<I...>, const Extra&... extra) {
  return py::cpp_function([name](py::object self, AnyArg<I>...) -> py::object { not_implemented(self, name); },
                          py::name(name), py::arg("self"), extra...);
}
}  // namespace detail

// The abstract operation `name` of the interface `owner`, taking `Arity`
// arguments after the instance. `extra` holds their py::arg declarations
// (with py::kw_only() where they go by name only) and the docstring; pybind11
// checks at compile time that their count matches `Arity`.
template <std::size_t Arity, class... Extra>
py::object abstract_operation(const char* owner, const char* name, const Extra&... extra) {
  return abstract_method(detail::operation_stub(name, std::make_index_sequence<Arity>(), extra...), owner);
}

}  // namespace kelvane::python
