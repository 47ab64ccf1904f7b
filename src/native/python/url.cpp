/*
 * Splits a URL with the runtime's re.match and the Appendix B expression, taking groups 2, 4, 5, 7
 * and 9 as scheme, authority, path, query and fragment.
 */
#include "python/url.hpp"

#include "python/gil.hpp"

namespace kelvane::python {

UrlParts split_url(py::handle url) {
  static constexpr const char* kGeneric = R"(^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?)";
  Ref re = import_module("re");
  Ref m = call_method(re, "match", kGeneric, url, get_attr(re, "DOTALL"));
  return {call_method(m, "group", 2), call_method(m, "group", 4), call_method(m, "group", 5), call_method(m, "group", 7), call_method(m, "group", 9)};
}

}  // namespace kelvane::python
