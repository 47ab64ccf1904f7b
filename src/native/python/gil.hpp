// The GIL: releasing it around blocking work, and holding Python objects
// from C++ code that may run or be destroyed without it (lambdas, Qt
// connections, threads, static objects).
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/errors.hpp"

// With glibc, a thread ended by pthread_exit unwinds with a special
// exception. A `catch (...)` that swallows it aborts the process, so such a
// block on a path that may end a thread lets it pass first
// (KELVANE_PASS_FORCED_UNWIND); without_gil stops it for good
// (KELVANE_PARK_ENDED_THREAD). Elsewhere both are empty.
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define KELVANE_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) {  \
    throw;                         \
  }
#define KELVANE_PARK_ENDED_THREAD                  \
  catch (abi::__forced_unwind&) {                  \
    ::kelvane::python::park_ended_thread();        \
  }
#else
#define KELVANE_PASS_FORCED_UNWIND
#define KELVANE_PARK_ENDED_THREAD
#endif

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

// Parks the calling thread for good. For a thread that CPython ended while
// it waited for the GIL at interpreter exit (see without_gil).
[[noreturn]] void park_ended_thread() noexcept;

namespace detail {
// Takes the GIL back; parks the thread when CPython ends it instead, or
// when the interpreter is already finalizing and this is not the main thread
// (the one that finalizes, and may run a __del__ or a close meanwhile: it
// takes the GIL as usual).
inline void restore_thread(PyThreadState* state, bool main_thread) {
  if (!main_thread && !interpreter_alive()) park_ended_thread();
  try {
    PyEval_RestoreThread(state);
  }
  KELVANE_PARK_ENDED_THREAD
}
}  // namespace detail

// Runs `work()` with the GIL released and returns its result. The caller
// holds the GIL. Whatever `work` throws is rethrown once the GIL is back, so
// the usual exception translators turn it into a Python error.
//
// This is the one way our code releases the GIL (never pybind11's scoped
// release guard, never in a destructor). When the interpreter
// finalizes while a daemon thread is inside `work`, CPython ends that thread
// with pthread_exit as soon as it asks for the GIL again (here, or in a
// callback of `work` that takes the GIL itself). The unwind that follows
// would run the destructors of every frame above: a noexcept one aborts the
// process, and a py::object one touches Python without the GIL (a crash).
// So the unwind is caught right here and the thread parks for good instead,
// its frames untouched, until the process ends (as newer CPython versions
// do for daemon threads themselves). `work` must not touch Python unless it
// takes the GIL itself.
template <class F, class Result = std::invoke_result_t<F&>>
Result without_gil(F&& work) {
  static_assert(!std::is_reference_v<Result>, "work must return a value");
  std::exception_ptr failure;
  // Asked while the GIL is held (it reads this thread's state).
  const bool main_thread = _PyOS_IsMainThread() != 0;
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<Result>) {
    try {
      work();
    }
    KELVANE_PARK_ENDED_THREAD
    catch (...) {
      failure = std::current_exception();
    }
    detail::restore_thread(state, main_thread);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    try {
      result.emplace(work());
    }
    KELVANE_PARK_ENDED_THREAD
    catch (...) {
      failure = std::current_exception();
    }
    detail::restore_thread(state, main_thread);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// without_gil for work on files named by the caller: a core::OsError of
// `work` becomes the OSError that names `filename` (and `filename2`) as the
// caller gave them (str, bytes or path-like), not the decoded paths kept in
// the core failure.
template <class F>
auto without_gil_on(py::handle filename, py::handle filename2, F&& work) {
  try {
    return python::without_gil(std::forward<F>(work));
  } catch (const core::OsError& e) {
    raise_os_error(e.error_number(), filename, filename2);
  }
}

template <class F>
auto without_gil_on(py::handle filename, F&& work) {
  return python::without_gil_on(filename, py::handle(), std::forward<F>(work));
}

// Runs `work()`; when it fails, runs `cleanup()` (with the GIL, as the caller
// holds it) and lets the failure go on. The unwind of a thread that CPython
// ended at interpreter exit passes untouched: that thread does not hold the
// GIL, so the cleanup must not run then.
template <class F, class C>
auto on_failure(F&& work, C&& cleanup) -> decltype(work()) {
  try {
    return work();
  }
  KELVANE_PASS_FORCED_UNWIND
  catch (...) {
    cleanup();
    throw;
  }
}

}  // namespace kelvane::python
