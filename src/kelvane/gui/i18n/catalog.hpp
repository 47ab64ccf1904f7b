// The module face shared by the message catalogs. A catalog module is its
// data file (data/<module>.json) compiled in by the build, plus this face,
// which turns those bytes into the read-only mapping `MESSAGES`.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace kelvane::i18n {

namespace py = pybind11;

// The bytes of the catalog's data file. Each catalog module links its own
// generated definition (see embed_catalog.cmake).
std::string_view catalog_data();

// Sets `MESSAGES` on the module: the entries of catalog_data() in file order.
// A data file that breaks the format raises ValueError naming the entry, so a
// faulty catalog fails at import and never shows half its texts.
void define_catalog(py::module_& m);

}  // namespace kelvane::i18n
