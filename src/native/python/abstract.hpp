// Interfaces as `abc` classes made at module init, so that Python fakes can
// subclass them and C++ implementations can be registered as virtual
// subclasses. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

namespace kelvane::python {

namespace py = pybind11;

// One parameter of an interface operation (after the instance).
struct Param {
  const char* name;
  py::object default_value = py::object();  // empty: required
  bool kw_only = false;
};

// The abstract operation `name` of the interface `owner`, for its class
// namespace. It binds like a method, ABCMeta counts it as abstract, and
// inspect.signature and help() see `params`. Calling
// it binds the arguments against that signature (TypeError when they do not
// fit, as on a Python method) and then raises NotImplementedError.
py::object abstract_operation(const char* owner, const char* name, const std::vector<Param>& params,
                              const char* doc);

// A class with metaclass abc.ABCMeta, set as module.<name>.
py::object make_abc(py::module_& module, const char* name, py::dict ns, py::tuple bases = py::tuple(),
                    const char* doc = nullptr);

}  // namespace kelvane::python
