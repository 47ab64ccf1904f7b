#include "python/url.hpp"

namespace kelvane::python {

UrlParts split_url(py::handle url) {
  static constexpr const char* kGeneric = R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)";
  py::module_ re = py::module_::import("re");
  py::object m = re.attr("match")(kGeneric, url, re.attr("DOTALL"));
  return {m.attr("group")(2), m.attr("group")(4), m.attr("group")(5), m.attr("group")(7), m.attr("group")(9)};
}

}  // namespace kelvane::python
