/*
 * Reads the current UTC time and a datetime's ISO text through the runtime's datetime module.
 */
#include "python/datetime.hpp"

#include "python/gil.hpp"

namespace kelvane::python {

Ref utc_now() {
  Ref dt = import_module("datetime");
  return call_method(get_attr(dt, "datetime"), "now", get_attr(get_attr(dt, "timezone"), "utc"));
}

py::str iso_text(py::handle moment) { return str_of(call_method(moment, "isoformat")); }

}  // namespace kelvane::python
