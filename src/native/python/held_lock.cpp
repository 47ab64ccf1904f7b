#include "python/held_lock.hpp"

#include <utility>

#include "python/gil.hpp"

namespace kelvane::python {

HeldLock::HeldLock(py::object lock) : lock_(std::move(lock)) { call_method(lock_, "acquire"); }

HeldLock::~HeldLock() {
  if (!holds_gil()) {
    lock_.release();  // leaks the reference: no Python without the GIL
    return;
  }
  // A failed release is reported once the catch handler has ended: the
  // report runs sys.unraisablehook, which may be Python code.
  if (auto failure = python_error([&] { call_method(lock_, "release"); })) {
    failure->restore();
    detail::parking([&] { PyErr_WriteUnraisable(lock_.ptr()); });
  }
}

}  // namespace kelvane::python
