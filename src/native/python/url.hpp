// URL splitting through the host runtime: the five generic components of
// RFC 3986, matched with the runtime's `re` and the regular expression of
// RFC 3986 Appendix B. Every text splits (the expression matches anything),
// so callers that only take URLs apart have no failure path. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "python/gil.hpp"

namespace kelvane::python {

namespace py = pybind11;

// Each component is a str, or None when the URL does not have it (an
// authority that is present but empty, as in "file:///x", is "").
struct UrlParts {
  Ref scheme;
  Ref authority;
  Ref path;  // always a str
  Ref query;
  Ref fragment;
};

UrlParts split_url(py::handle url);

}  // namespace kelvane::python
