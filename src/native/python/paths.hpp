// Paths between Python and the native core.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::python {

namespace py = pybind11;

// A str, bytes or path-like object as bytes in the file-system encoding
// (os.fspath, then os.fsencode). Raises TypeError for anything else.
std::string fs_path(py::handle path);

// pathlib.Path of bytes in the file-system encoding.
py::object to_path(const std::string& path);

}  // namespace kelvane::python
