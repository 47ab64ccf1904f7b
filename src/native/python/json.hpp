// JSON through the host runtime's `json` module, so that decoded values are
// exactly what Python callers expect (key order, big integers, floats).
// Strict: NaN and Infinity are refused, and so is a number too large for a
// float (1e999 would read as infinity); text must be valid UTF-8, and a
// nesting too deep for the decoder is bad input (ValueError), not a crash.
// Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

#include <string>
#include <string_view>

namespace kelvane::python {

namespace py = pybind11;

// What a reader accepts beyond the strict default.
enum class JsonText {
  // "\ud800" escapes read as lone surrogates, as the json module reads them.
  AllowLoneSurrogates,
  // A lone surrogate anywhere (key or value) is bad input: such text cannot
  // be written back as UTF-8 later.
  RefuseLoneSurrogates,
};

// Decodes UTF-8 bytes. Raises ValueError (json.JSONDecodeError,
// UnicodeDecodeError or a plain ValueError) on any bad input.
Ref json_loads(std::string_view utf8, JsonText text = JsonText::AllowLoneSurrogates);
// Same for a str or bytes object.
Ref json_loads_obj(py::handle text, JsonText mode = JsonText::AllowLoneSurrogates);

// Compact JSON text (",", ":"; non-ASCII kept) as UTF-8. NaN/Infinity raise
// ValueError. `indent` < 0 means compact.
std::string json_dumps(py::handle value, bool sort_keys = false, int indent = -1);

}  // namespace kelvane::python
