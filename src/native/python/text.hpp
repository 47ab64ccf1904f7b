// Text from outside (a server's answer): made safe to show in a message or
// a log line, or checked for a shape.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::python {

namespace py = pybind11;

// `text` with every control character (C0, DEL, C1) and the Unicode line
// and paragraph separators written as a backslash escape ("\r", "\n",
// "\x1b", "\u2028"), so that it can neither break nor forge a log line.
// Other text comes back unchanged (the same object). Needs the GIL.
py::str escape_controls(py::handle text);

// The text of the Python exception `exception` (its str()) as UTF-8, fit
// for a message or a log line: control characters escaped as by
// escape_controls, and what has no UTF-8 form (a lone surrogate standing
// for an undecodable byte of a file or member name) written as a backslash
// escape ("\udcff"). When str() itself fails, "<exception str() failed>",
// as the traceback module writes. Needs the GIL.
std::string exception_text(py::handle exception);

// Whether `value` is a str of 64 lower-case hex characters (a SHA-256 as
// the server and the archive module write it). Needs the GIL.
bool is_sha256_text(py::handle value);

}  // namespace kelvane::python
