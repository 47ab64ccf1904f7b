#include "python/datetime.hpp"

#include "python/gil.hpp"

namespace kelvane::python {

py::object utc_now() {
  py::module_ dt = import_module("datetime");
  return call_method(dt.attr("datetime"), "now", dt.attr("timezone").attr("utc"));
}

py::str iso_text(py::handle moment) { return call_method(moment, "isoformat"); }

}  // namespace kelvane::python
