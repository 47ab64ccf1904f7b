// ISO 8601 time stamps read into the runtime's own `datetime` values, so
// that callers get exactly the objects Python code would make. The grammar is
// ours rather than datetime.fromisoformat's, which accepts more forms in each
// runtime release: the same text must mean the same on every runtime.
// Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

#include <string_view>

namespace kelvane::python {

namespace py = pybind11;

// Reads a calendar date with a time of day in the extended form:
//   YYYY-MM-DD ("T" | "t" | " ") hh:mm [":" ss [("." | ",") fraction]] [zone]
//   zone: "Z" | "z" | ("+" | "-") hh [[":"] mm]
// A fraction longer than microseconds is cut, not rounded. With a zone the
// result is an aware datetime (datetime.timezone.utc for offset zero); without
// one it is naive. Returns None for any other text and for impossible dates,
// times and offsets (February 30, 24:00, second 60, minute offset 60).
Ref parse_iso_datetime(std::string_view text);

}  // namespace kelvane::python
