// Paths between Python and the native core.
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

#include <string>

namespace kelvane::python {

namespace py = pybind11;

// A str, bytes or path-like object as bytes in the file-system encoding
// (os.fspath, then os.fsencode). Raises TypeError for anything else.
std::string fs_path(py::handle path);

// pathlib.Path of bytes in the file-system encoding.
Ref to_path(const std::string& path);
// pathlib.Path(path) of a str or path-like object.
Ref to_path(py::handle path);

// `folder / name` with the operator of the folder's own type (a path value
// joined by the runtime, so a str name follows the path's rules).
Ref join_path(py::handle folder, py::handle name);

// Creates the folder and every missing parent with the GIL released; an
// existing folder is no failure. Raises the OSError naming the folder that
// could not be made.
void make_dirs(py::handle folder);

}  // namespace kelvane::python
