/*
 * Builds Python classes at module init by calling the runtime itself: enum factories from `enum`,
 * frozen dataclasses through `dataclasses.make_dataclass`, and plain or exception classes through
 * three-argument type(). Each builder gives the class the module's __name__ and the given name as
 * its qualified name, then stores it as an attribute of the module. `method` and `property` wrap
 * pybind11 callables so that, placed in a namespace passed to these builders, they act as bound
 * methods or read-only properties.
 */
#include "python/types.hpp"

#include "python/gil.hpp"

namespace kelvane::python {

namespace {
// Maps the kind to the attribute name looked up on the `enum` module; EnumKind::Enum falls out of
// the switch to the plain "Enum" factory.
const char* enum_factory(EnumKind kind) {
  switch (kind) {
    case EnumKind::StrEnum: return "StrEnum";
    case EnumKind::IntEnum: return "IntEnum";
    case EnumKind::Enum: break;
  }
  return "Enum";
}

py::str module_name(py::module_& module) { return module.attr("__name__"); }
}  // namespace

py::object make_enum(py::module_& module, const char* name, EnumKind kind,
                     const std::vector<std::pair<std::string, py::object>>& members) {
  py::list items;
  for (const auto& [key, value] : members) items.append(py::make_tuple(key, value));
  // Classes are kept by their module: never let go here.
  py::object cls = call(get_attr(import_module("enum"), enum_factory(kind)), name, items,
                        py::arg("module") = module_name(module), py::arg("qualname") = name)
                       .unguarded();
  module.attr(name) = cls;
  return cls;
}

py::object make_record(py::module_& module, const char* name, const std::vector<Field>& fields,
                       py::dict ns, py::tuple bases) {
  Ref dc = import_module("dataclasses");
  py::list specs;
  for (const Field& f : fields) {
    py::dict opts;
    // An empty default_value leaves "default" out of the field() call, so the field is required.
    if (f.default_value) opts["default"] = f.default_value;
    opts["repr"] = f.repr;
    opts["kw_only"] = f.kw_only;
    specs.append(py::make_tuple(f.name, get_attr(import_module("typing"), "Any"),
                                call_method(dc, "field", **opts)));
  }
  // `ns` is the caller's dict object, not a copy, so this key is also written into the dict the
  // caller holds.
  ns["__module__"] = module_name(module);
  py::object cls = call_method(dc, "make_dataclass", name, specs, py::arg("bases") = bases,
                                             py::arg("namespace") = ns, py::arg("frozen") = true)
                       .unguarded();
  cls.attr("__qualname__") = name;
  module.attr(name) = cls;
  return cls;
}

py::object make_class(py::module_& module, const char* name, py::tuple bases, py::dict ns) {
  ns["__module__"] = module_name(module);
  ns["__qualname__"] = name;
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      name, bases, ns);
  module.attr(name) = cls;
  return cls;
}

py::object make_exception(py::module_& module, const char* name, py::tuple bases, py::dict ns,
                          const char* doc) {
  if (doc) ns["__doc__"] = doc;
  if (bases.empty()) bases = py::make_tuple(py::handle(PyExc_Exception));
  return make_class(module, name, bases, ns);
}

py::object method(py::cpp_function fn) {
  // A pybind11 function in a class dict does not bind to instances by itself; the instancemethod
  // wrapper supplies that binding, so the instance arrives as the first argument.
  PyObject* m = PyInstanceMethod_New(fn.ptr());
  if (!m) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(m);
}

py::object property(py::cpp_function getter) {
  // Only a getter is passed to property(), so assigning the attribute on an instance raises.
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(getter);
}

}  // namespace kelvane::python
