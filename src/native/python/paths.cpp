#include "python/paths.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"

namespace kelvane::python {

std::string fs_path(py::handle path) {
  PyObject* out = nullptr;
  // os.fspath may run Python code (a path object's __fspath__).
  if (!detail::parking([&] { return PyUnicode_FSConverter(path.ptr(), &out); })) throw py::error_already_set();
  Ref bytes = Ref::steal(out);
  return std::string(PyBytes_AS_STRING(out), static_cast<std::size_t>(PyBytes_GET_SIZE(out)));
}

Ref to_path(const std::string& path) { return to_path(fs_decode(path)); }

Ref to_path(py::handle path) { return call_method(import_module("pathlib"), "Path", path); }

Ref join_path(py::handle folder, py::handle name) {
  // A path's `/` is Python code (PurePath.__truediv__): parks as call() does.
  PyObject* r = detail::parking([&] { return PyNumber_TrueDivide(folder.ptr(), name.ptr()); });
  if (!r) throw py::error_already_set();
  return Ref::steal(r);
}

void make_dirs(py::handle folder) {
  std::string p = fs_path(folder);
  // Not every module that uses this registers the core translators.
  without_gil_os([&] { core::make_dirs(p); });
}

}  // namespace kelvane::python
