// Times that end up as Python objects come from the runtime's `datetime`, so
// that their text form is the one Python callers produce and parse. Needs the
// GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

namespace kelvane::python {

namespace py = pybind11;

// datetime.now(timezone.utc): an aware datetime in UTC.
Ref utc_now();

// The ISO 8601 text of an aware or naive datetime (its isoformat()):
// "2026-03-01T14:05:09.123456+00:00", the fraction left out when it is zero.
py::str iso_text(py::handle moment);

}  // namespace kelvane::python
