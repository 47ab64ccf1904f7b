#include "python/abstract.hpp"

#include <string>

#include "python/errors.hpp"

namespace kelvane::python {

py::object abstract_method(py::cpp_function fn, const char* owner) {
  // A built-in function takes no attributes, so abc.abstractmethod cannot
  // mark it; a functools.partial around it can, and an instancemethod around
  // that binds the instance and forwards attribute reads (among them
  // __isabstractmethod__) to the partial.
  py::object wrapped = py::module_::import("functools").attr("partial")(fn);
  wrapped.attr("__isabstractmethod__") = true;
  wrapped.attr("__name__") = fn.attr("__name__");
  wrapped.attr("__qualname__") = py::str("{}.{}").format(owner, fn.attr("__name__"));
  wrapped.attr("__doc__") = fn.attr("__doc__");
  PyObject* m = PyInstanceMethod_New(wrapped.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object make_abc(py::module_& module, const char* name, py::dict ns, py::tuple bases, const char* doc) {
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  py::object cls = py::module_::import("abc").attr("ABCMeta")(name, bases, ns);
  module.attr(name) = cls;
  return cls;
}

void not_implemented(py::handle self, const char* name) {
  std::string owner = py::str(py::type::handle_of(self).attr("__qualname__"));
  raise_error(PyExc_NotImplementedError, owner + "." + name);
}

}  // namespace kelvane::python
