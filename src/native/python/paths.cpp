#include "python/paths.hpp"

#include "python/errors.hpp"

namespace kelvane::python {

std::string fs_path(py::handle path) {
  PyObject* out = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &out)) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(out);
  return std::string(PyBytes_AS_STRING(out), static_cast<std::size_t>(PyBytes_GET_SIZE(out)));
}

py::object to_path(const std::string& path) {
  return py::module_::import("pathlib").attr("Path")(fs_decode(path));
}

}  // namespace kelvane::python
