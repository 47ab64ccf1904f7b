// Text from outside (a server's answer): made safe to show in a message or
// a log line, or checked for a shape.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::python {

namespace py = pybind11;

// `text` with every control character (C0, DEL, C1) and the Unicode line
// and paragraph separators written as a backslash escape ("\r", "\n",
// "\x1b", "\u2028"), so that it can neither break nor forge a log line.
// Other text comes back unchanged (the same object). Needs the GIL.
py::str escape_controls(py::handle text);

// Whether `value` is a str of 64 lower-case hex characters (a SHA-256 as
// the server and the archive module write it). Needs the GIL.
bool is_sha256_text(py::handle value);

}  // namespace kelvane::python
