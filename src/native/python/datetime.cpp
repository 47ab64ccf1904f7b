#include "python/datetime.hpp"

namespace kelvane::python {

py::object utc_now() {
  py::module_ dt = py::module_::import("datetime");
  return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
}

py::str iso_text(py::handle moment) { return moment.attr("isoformat")(); }

}  // namespace kelvane::python
