// Raising Python exceptions from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "core/os_error.hpp"

namespace kelvane::python {

namespace py = pybind11;

// Raises the OSError subclass that matches `err` (FileNotFoundError for
// ENOENT, PermissionError for EACCES, ...) with errno, strerror and the file
// name(s) set, as the built-in file functions do. `filename` may be a str,
// bytes or path-like object, or empty.
[[noreturn]] void raise_os_error(int err, py::handle filename = {}, py::handle filename2 = {});
// Same, naming the path(s) kept in a core failure (decoded from the
// file-system encoding).
[[noreturn]] void raise_os_error(const core::OsError& e);

// Raises an exception object that is already built (its own type).
[[noreturn]] void raise_instance(py::handle exception);

// Raises `type` with one message argument.
[[noreturn]] void raise_error(py::handle type, const std::string& message);

// Lets every module turn core::OsError into OSError: call once in the module
// init. (A local translator, so modules do not step on each other.)
void register_core_translators();

// The Python text of a path in the file-system encoding (os.fsdecode).
py::object fs_decode(const std::string& path);

}  // namespace kelvane::python
