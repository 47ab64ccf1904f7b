#include "catalog.hpp"

#include <string>

#include "python/errors.hpp"
#include "python/json.hpp"

namespace kp = kelvane::python;

namespace kelvane::i18n {

namespace {

[[noreturn]] void bad_entry(size_t number, const std::string& why) {
  kp::raise_error(PyExc_ValueError, "message catalog entry " + std::to_string(number) + ": " + why);
}

}  // namespace

void define_catalog(py::module_& m) {
  kp::Ref data = kp::json_loads(catalog_data());
  if (!PyList_Check(data.ptr())) kp::raise_error(PyExc_ValueError, "message catalog: the data is not a JSON array");
  // Lists and texts that json made from our own data, walked at module init.
  py::list rows = py::reinterpret_borrow<py::list>(data);

  // A plain dict keeps insertion order, so a walk over MESSAGES meets the
  // entries in file order; the proxy below keeps callers from changing it.
  py::dict messages;
  size_t number = 0;
  for (py::handle row : rows) {
    ++number;
    if (!PyList_Check(row.ptr())) bad_entry(number, "not a JSON array");
    py::list items = py::reinterpret_borrow<py::list>(row);
    if (items.size() != 1 && items.size() != 2) bad_entry(number, "needs a key and at most one value");
    for (py::handle item : items)
      if (!PyUnicode_Check(item.ptr())) bad_entry(number, "holds something other than text");
    py::handle key = items[0];
    if (PyUnicode_GetLength(key.ptr()) == 0) bad_entry(number, "the key is empty");
    if (messages.contains(key)) bad_entry(number, "repeats the key " + py::repr(key).cast<std::string>());
    messages[key] = items[items.size() - 1];
  }
  m.attr("MESSAGES") = py::module_::import("types").attr("MappingProxyType")(messages);
}

}  // namespace kelvane::i18n
