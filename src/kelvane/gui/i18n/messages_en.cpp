// kelvane.gui.i18n.messages_en: the English message catalog. Its texts live
// in data/messages_en.json; this module only offers them as MESSAGES.
#include "catalog.hpp"

PYBIND11_MODULE(messages_en, m) {
  m.doc() = "The English message catalog: MESSAGES maps each English source text to the text shown.";
  kelvane::i18n::define_catalog(m);
}
