// Real Python types made at module init: enums from the `enum` module,
// immutable records (frozen dataclasses) and exception classes. Every
// function here needs the GIL and registers the new type on the module.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace kelvane::python {

namespace py = pybind11;

enum class EnumKind { Enum, StrEnum, IntEnum };

// enum.<kind>(name, members, module=<module>, qualname=name), set as
// module.<name>. Members in the given order.
py::object make_enum(py::module_& module, const char* name, EnumKind kind,
                     const std::vector<std::pair<std::string, py::object>>& members);

// One field of a record.
struct Field {
  std::string name;
  py::object default_value = py::object();  // empty: required
  bool repr = true;                          // false for secrets
  bool kw_only = false;
};

// A frozen dataclass (value equality, hash, immutable) named `name`, set as
// module.<name>. `ns` adds class attributes and methods (see `method`);
// a "__post_init__" in it runs after the generated __init__.
py::object make_record(py::module_& module, const char* name, const std::vector<Field>& fields,
                       py::dict ns = py::dict(), py::tuple bases = py::tuple());

// An exception class with the given bases, set as module.<name>.
py::object make_exception(py::module_& module, const char* name, py::tuple bases,
                          py::dict ns = py::dict(), const char* doc = nullptr);

// A plain class built by type(name, bases, ns), set as module.<name>.
py::object make_class(py::module_& module, const char* name, py::tuple bases, py::dict ns);

// Wraps a C++ function so that it binds as a method when placed in a class
// namespace (the first parameter receives the instance).
py::object method(py::cpp_function fn);

// Wraps a getter into a read-only property.
py::object property(py::cpp_function getter);

}  // namespace kelvane::python
