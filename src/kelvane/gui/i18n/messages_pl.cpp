// kelvane.gui.i18n.messages_pl: the Polish message catalog. Its texts live
// in data/messages_pl.json; this module only offers them as MESSAGES.
#include "catalog.hpp"

PYBIND11_MODULE(messages_pl, m) {
  m.doc() = "The Polish message catalog: MESSAGES maps each English source text to the Polish text shown.";
  kelvane::i18n::define_catalog(m);
}
