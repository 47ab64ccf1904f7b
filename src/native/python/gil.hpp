// Holding Python objects from C++ code that may run or be destroyed without
// the GIL (lambdas, Qt connections, threads, static objects).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace kelvane::python {

namespace py = pybind11;

// True while the interpreter runs and is not finalizing: only then may a
// thread take the GIL.
bool interpreter_alive() noexcept;

// A shared reference to a Python object that may be copied and dropped
// without the GIL: the last owner takes the GIL to release the reference, or
// leaks it once the interpreter is finalizing (taking the GIL then would
// abort the process).
class GilSafeObject {
 public:
  GilSafeObject() = default;
  // Needs the GIL (it takes a new reference).
  explicit GilSafeObject(py::object obj);

  // Needs the GIL.
  py::object get() const;
  bool empty() const noexcept { return !ptr_; }
  explicit operator bool() const noexcept { return static_cast<bool>(ptr_); }
  // Drops this owner's share; safe without the GIL.
  void reset() noexcept { ptr_.reset(); }

 private:
  std::shared_ptr<py::object> ptr_;
};

// Drops a native object whose destructor may block (closing a connection,
// flushing a file) without the GIL when this thread holds it, so that other
// Python threads run meanwhile. Safe to call without the GIL.
template <class T>
void reset_without_gil(std::shared_ptr<T>& ptr) noexcept {
  if (!ptr) return;
  if (interpreter_alive() && PyGILState_Check()) {
    py::gil_scoped_release nogil;
    ptr.reset();
  } else {
    ptr.reset();
  }
}

}  // namespace kelvane::python
