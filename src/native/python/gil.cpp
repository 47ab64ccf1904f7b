#include "python/gil.hpp"

#include <chrono>
#include <thread>

namespace kelvane::python {

// The private _Py_IsFinalizing() became the public Py_IsFinalizing() in 3.13,
// which also removed the private name.
bool interpreter_alive() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

void park_ended_thread() noexcept {
  // The thread holds no lock and no GIL; the process ends it at its exit.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace {
void release_object(py::object* obj) noexcept {
  if (interpreter_alive()) {
    PyGILState_STATE st = PyGILState_Ensure();
    delete obj;
    PyGILState_Release(st);
  } else {
    // Leak the reference: the interpreter is gone or going.
    obj->release();
    delete obj;
  }
}
}  // namespace

GilSafeObject::GilSafeObject(py::object obj)
    : ptr_(new py::object(std::move(obj)), &release_object) {}

py::object GilSafeObject::get() const { return ptr_ ? *ptr_ : py::none(); }

}  // namespace kelvane::python
