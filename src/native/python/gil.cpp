#include "python/gil.hpp"

namespace kelvane::python {

bool interpreter_alive() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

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
