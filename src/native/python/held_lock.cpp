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
  try {
    call_method(lock_, "release");
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(lock_);
  }
}

}  // namespace kelvane::python
