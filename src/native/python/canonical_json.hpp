// The canonical byte form of a JSON value, written here rather than through
// json.dumps because the form must not depend on the runtime's options:
// integers of any length (json.dumps is bound by the runtime's digit limit),
// object members sorted strictly by the code points of their keys, and text
// keys only. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kelvane::python {

namespace py = pybind11;

struct JsonLayout {
  // < 0: everything on one line with "," and ":" between items. >= 0: one
  // member or element per line, indented by this many spaces per level,
  // with ": " after keys; an empty object or array stays "{}" / "[]".
  int indent = -1;
  // Every character outside U+0020..U+007E written as a \u escape (two for
  // a character above U+FFFF), so the output is plain ASCII. Otherwise text
  // is written as UTF-8 and only control characters are escaped.
  bool ascii_only = false;
};

// Raises TypeError for a value JSON cannot hold or a key that is not str,
// ValueError for NaN or Infinity, and (without ascii_only) UnicodeEncodeError
// for a lone surrogate.
std::string canonical_json(py::handle value, const JsonLayout& layout = {});

}  // namespace kelvane::python
