#include "python/abstract.hpp"

#include <string>

#include "python/errors.hpp"
#include "python/gil.hpp"

namespace kelvane::python {

namespace {

Ref signature_of(const std::vector<Param>& params) {
  Callable parameter = get_attr(import_module("inspect"), "Parameter");
  py::list list;
  list.append(parameter("self", get_attr(parameter, "POSITIONAL_OR_KEYWORD")));
  for (const Param& p : params) {
    Ref kind = get_attr(parameter, p.kw_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
    list.append(p.default_value ? parameter(p.name, kind, py::arg("default") = p.default_value)
                                : parameter(p.name, kind));
  }
  return call_method(import_module("inspect"), "Signature", list);
}

}  // namespace

py::object abstract_operation(const char* owner, const char* name, const std::vector<Param>& params,
                              const char* doc) {
  Ref signature = signature_of(params);
  std::string qualname = std::string(owner) + "." + name;
  py::cpp_function body(
      [signature = GilSafeObject(signature), name](py::object self, py::args args, py::kwargs kwargs) {
        call_method(signature.get(), "bind", self, *args, **kwargs);
        std::string type = py::str(py::type::handle_of(self).attr("__qualname__"));
        raise_error(PyExc_NotImplementedError, type + "." + name);
      },
      py::name(name));
  // A built-in function takes no attributes, so abc.abstractmethod cannot
  // mark it; a functools.partial around it can, and an instancemethod around
  // that binds the instance and forwards attribute reads (among them
  // __isabstractmethod__ and __signature__) to the partial.
  Ref wrapped = call_method(import_module("functools"), "partial", body);
  set_attr(wrapped, "__isabstractmethod__", py::bool_(true));
  set_attr(wrapped, "__signature__", signature);
  set_attr(wrapped, "__name__", py::str(name));
  set_attr(wrapped, "__qualname__", py::str(qualname));
  set_attr(wrapped, "__doc__", doc ? py::object(py::str(doc)) : py::object(py::none()));
  PyObject* method = PyInstanceMethod_New(wrapped.ptr());
  if (!method) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

py::object make_abc(py::module_& module, const char* name, py::dict ns, py::tuple bases, const char* doc) {
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = name;
  if (doc) ns["__doc__"] = doc;
  // Kept by the module: never let go here.
  py::object cls = call_method(import_module("abc"), "ABCMeta", name, bases, ns).unguarded();
  module.attr(name) = cls;
  return cls;
}

}  // namespace kelvane::python
