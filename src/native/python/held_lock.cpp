#include "python/held_lock.hpp"

#include <utility>

#include "python/gil.hpp"

namespace kelvane::python {

HeldLock::HeldLock(py::handle lock) : lock_(Ref::borrow(lock)) { call_method(lock_, "acquire"); }

HeldLock::~HeldLock() {
  // Without the GIL the lock is left as it is, and the Ref leaks: no Python
  // then.
  if (!holds_gil()) return;
  // A failed release is reported once the catch handler has ended: the
  // report runs sys.unraisablehook, which may be Python code. The error and
  // the lock go through the parking core as the Refs that hold them end.
  CaughtError failure = python_error([&] { call_method(lock_, "release"); });
  failure.discard_as_unraisable(lock_);
}

}  // namespace kelvane::python
