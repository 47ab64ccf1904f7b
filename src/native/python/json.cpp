#include "python/json.hpp"

#include "python/errors.hpp"

namespace kelvane::python {

namespace {
py::object refuse_constant() {
  static const auto refuse = [](py::str name) -> py::object {
    raise_error(PyExc_ValueError, "JSON constant " + std::string(name) + " is not allowed");
  };
  return py::cpp_function(refuse);
}
}  // namespace

py::object json_loads_obj(py::handle text) {
  py::object str = py::reinterpret_borrow<py::object>(text);
  if (PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr()))
    str = str.attr("decode")("utf-8", "strict");
  try {
    return py::module_::import("json").attr("loads")(str, py::arg("parse_constant") = refuse_constant());
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_RecursionError)) raise_error(PyExc_ValueError, "JSON nesting is too deep");
    throw;
  }
}

py::object json_loads(std::string_view utf8) {
  return json_loads_obj(py::bytes(utf8.data(), utf8.size()));
}

std::string json_dumps(py::handle value, bool sort_keys, int indent) {
  py::object ind = indent < 0 ? py::object(py::none()) : py::object(py::int_(indent));
  py::object seps = indent < 0 ? py::make_tuple(",", ":") : py::make_tuple(",", ": ");
  py::str text = py::module_::import("json").attr("dumps")(
      value, py::arg("ensure_ascii") = false, py::arg("allow_nan") = false,
      py::arg("sort_keys") = sort_keys, py::arg("indent") = ind, py::arg("separators") = seps);
  return std::string(text);
}

}  // namespace kelvane::python
