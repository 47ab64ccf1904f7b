#include "python/held_lock.hpp"

#include <utility>

#include "python/gil.hpp"

namespace kelvane::python {

HeldLock::HeldLock(py::object lock) : lock_(std::move(lock)) {
  // The plain C call: no C++ temporary whose destructor would touch Python
  // lies between acquire() and the park of an ended thread.
  PyObject* got = nullptr;
  try {
    got = PyObject_CallMethod(lock_.ptr(), "acquire", nullptr);
  }
  KELVANE_PARK_ENDED_THREAD
  if (!got) throw py::error_already_set();
  Py_DECREF(got);
}

HeldLock::~HeldLock() {
  if (!interpreter_alive() || !PyGILState_Check()) {
    lock_.release();  // leaks the reference: no Python without the GIL
    return;
  }
  try {
    lock_.attr("release")();
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable(lock_);
  }
}

}  // namespace kelvane::python
