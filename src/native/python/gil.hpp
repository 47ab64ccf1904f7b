// Holding Python objects from C++ code that may run or be destroyed without
// the GIL (lambdas, Qt connections, threads, static objects).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

// Runs `work()` with the GIL released and returns its result. The caller
// holds the GIL. Whatever `work` throws is rethrown once the GIL is back, so
// the usual exception translators turn it into a Python error.
//
// This is the one way our code releases the GIL. It saves and restores the
// thread state in a plain function rather than a destructor: when the
// interpreter finalizes while a daemon thread is inside `work`, CPython ends
// that thread inside PyEval_RestoreThread with pthread_exit, and the forced
// unwind must not meet a noexcept frame (a destructor), or the whole process
// aborts. `work` must not touch Python unless it takes the GIL itself.
template <class F, class Result = std::invoke_result_t<F&>>
Result without_gil(F&& work) {
  static_assert(!std::is_reference_v<Result>, "work must return a value");
  std::exception_ptr failure;
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Drops a native object whose destructor may block (closing a connection,
// flushing a file) without the GIL when this thread holds it, so that other
// Python threads run meanwhile. Safe to call without the GIL.
template <class T>
void reset_without_gil(std::shared_ptr<T>& ptr) noexcept {
  if (!ptr) return;
  if (interpreter_alive() && PyGILState_Check()) {
    without_gil([&] { ptr.reset(); });
  } else {
    ptr.reset();
  }
}

}  // namespace kelvane::python
