// The GIL: releasing it around blocking work, taking it from threads that do
// not hold it, calling into Python, and holding Python objects from C++ code
// that may run or be destroyed without it (lambdas, Qt connections, threads,
// static objects).
//
// At interpreter exit CPython ends every daemon thread that asks for the GIL
// (in PyEval_RestoreThread, PyGILState_Ensure, or in the eval loop when it
// hands the GIL over) with pthread_exit. The unwind that follows would run
// the destructors of every C++ frame above: a noexcept one aborts the
// process, and a py::object one touches Python without the GIL (a crash).
// So each place where a thread can meet that end catches the unwind right
// there and parks the thread for good, its frames untouched, until the
// process ends (as newer CPython versions do for daemon threads themselves):
//   - without_gil, where the GIL is taken back after native work;
//   - with_gil / try_with_gil, where a thread that does not hold the GIL
//     takes it;
//   - call / call_method, every call from C++ into Python: Python code may
//     hand the GIL over or release it (I/O, sleeps) and be ended inside;
//   - get_attr, str_of, equal, contains, truthy, is_instance, get_item,
//     set_attr, for_each and drop: Python's generic operations, which run
//     Python code of the object's class (a property, __getattr__, an Enum's
//     __hash__, a dataclass's __eq__, __str__, __bool__, a generator's
//     __next__, a path's __truediv__, a __del__).
// Native code never calls a Python object with pybind11's call operator or
// takes the GIL with pybind11's guards. On an object that may be of a
// Python class (a record, an enum member, a path, a logger, anything a
// caller hands in), it uses the operations above instead of pybind11's
// sugar (obj.attr(), ==, .contains(), py::str(obj), bool(obj), range-for,
// py::isinstance, obj[key]): that sugar runs the same Python code unguarded.
// (Code that can only run on the main thread, such as the GUI's widgets and
// nested event loops, is safe either way: CPython never ends the thread that
// finalizes.)
//
// A thread ended while a catch handler is active cannot park: the C++
// runtime terminates the process as soon as the unwind is caught while
// another exception is being handled. So no catch handler of ours runs
// anything that may run Python code or take or release the GIL: it copies
// what it needs (python_error() moves a Python error out), and the work is
// done once the handler has ended.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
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
// thread other than the finalizing one take the GIL.
bool interpreter_alive() noexcept;

// Whether the calling thread holds the GIL now. Safe without it, also while
// and after the interpreter finalizes.
bool holds_gil() noexcept;

// Parks the calling thread for good. For a thread that CPython ended while
// it asked for the GIL at interpreter exit (see the top of this file).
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

// Called once the GIL is held: from then on the interpreter's exit closes
// the way in for threads that do not hold the GIL (see GilEntry).
void arm_exit_gate();

// The GIL taken for a thread that did not hold it, for one scope. At
// interpreter exit the way in closes before CPython starts to finalize:
// a thread that does not hold the GIL then may no longer take it (the
// thread state that PyGILState_Ensure would make for a thread that has none
// would belong to an interpreter being torn down). `taken()` is false then,
// or the thread parks (`park_when_closed`). A thread that CPython ends
// while it waits for the GIL parks too.
class GilEntry {
 public:
  explicit GilEntry(bool park_when_closed);
  ~GilEntry();
  GilEntry(const GilEntry&) = delete;
  GilEntry& operator=(const GilEntry&) = delete;
  bool taken() const noexcept { return taken_; }

 private:
  bool taken_ = false;
  PyGILState_STATE state_{};
};

// Runs `api()`, which makes plain calls of the Python C API only (no C++
// object with a destructor lives in it), and parks a thread that CPython
// ends inside. The core of call, call_method and get_attr; for a C API call
// that may run Python code (a conversion through a dunder method, say).
template <class F>
auto parking(F&& api) -> decltype(api()) {
#if defined(__GLIBCXX__)
  try {
    return api();
  } catch (abi::__forced_unwind&) {
    park_ended_thread();
  }
#else
  return api();
#endif
}

// PyObject_Call(target, args, kwargs), or of target's attribute `method`
// when given. A thread that CPython ends inside parks right here, so that
// no destructor of the caller's frames runs without the GIL.
py::object call_parking(PyObject* target, const char* method, PyObject* args, PyObject* kwargs);

template <py::return_value_policy P>
PyObject* kwargs_of(const py::detail::simple_collector<P>&) noexcept {
  return nullptr;
}
template <py::return_value_policy P>
PyObject* kwargs_of(const py::detail::unpacking_collector<P>& collected) noexcept {
  return collected.kwargs().ptr();
}
}  // namespace detail

// Calls `callable(args...)` and returns its result. Needs the GIL. The
// arguments are given as to pybind11's call operator (C++ values, py::arg
// keywords, *args and **kwargs unpacking); a Python error is thrown as
// py::error_already_set.
//
// This is the one way our code calls Python: never pybind11's call
// operator (`obj(...)`, `obj.attr("f")(...)`). Python code may hand the GIL
// to another thread or release it, and a daemon thread that asks for it
// again at interpreter exit is ended by CPython; here it parks instead of
// unwinding through our frames (see the top of this file).
template <py::return_value_policy policy = py::return_value_policy::automatic_reference, class... Args>
py::object call(py::handle callable, Args&&... args) {
  auto collected = py::detail::collect_arguments<policy>(std::forward<Args>(args)...);
  return detail::call_parking(callable.ptr(), nullptr, collected.args().ptr(), detail::kwargs_of(collected));
}

// Calls the method `name` of `obj`: call(obj.attr(name), args...), with the
// attribute lookup (which may run Python code too) inside the guard.
template <py::return_value_policy policy = py::return_value_policy::automatic_reference, class... Args>
py::object call_method(py::handle obj, const char* name, Args&&... args) {
  auto collected = py::detail::collect_arguments<policy>(std::forward<Args>(args)...);
  return detail::call_parking(obj.ptr(), name, collected.args().ptr(), detail::kwargs_of(collected));
}

// obj.name. The lookup may run Python code (a property), so a thread ended
// inside parks as in call().
py::object get_attr(py::handle obj, const char* name);

// obj.name = value, through the object's own __setattr__ (a frozen record's
// refuses) and a property's setter.
void set_attr(py::handle obj, const char* name, py::handle value);

// str(obj).
py::str str_of(py::handle obj);

// a == b.
bool equal(py::handle a, py::handle b);

// item in container (for a set or a dict, through the item's __hash__).
bool contains(py::handle container, py::handle item);

// bool(obj); a failing __bool__ or __len__ raises its own error.
bool truthy(py::handle obj);

// isinstance(obj, cls) (an abc class answers through Python code).
bool is_instance(py::handle obj, py::handle cls);

// obj[key].
py::object get_item(py::handle obj, py::handle key);

// Calls body(item) for each item of `iterable`, each step of the iteration
// (a generator's code, say) guarded as call() is, and the iterator dropped
// as drop() does (closing a generator left early runs its code). `body` may
// end the loop early by returning false (a body returning void goes on).
template <class F>
void for_each(py::handle iterable, F&& body);
// The same for a temporary (the generator that a call has just returned),
// whose last reference is then dropped here, as drop() does, and not by the
// caller's temporary at the end of its statement.
template <class F>
void for_each(py::object&& iterable, F&& body);

// Drops the reference `obj` holds, running what the drop runs (a __del__, a
// weakref callback, a file's close) guarded as call() is, so that it never
// meets a noexcept destructor of ours. Leaves `obj` empty.
void drop(py::object& obj) noexcept;

// Lets go of a caught Python error that is not raised again, as drop()
// does: its value and traceback keep the frames that raised it alive, and
// their locals (an open answer, a suspended generator) run Python code as
// they go. Leaves `error` empty. A Python error that is pending meanwhile
// stays pending.
void drop(std::optional<py::error_already_set>& error) noexcept;

// The module `name`, imported if need be. Even a module already imported
// may run Python code of the import system, so this parks as call() does
// (never pybind11's module_::import).
py::module_ import_module(const char* name);

// A Python object whose call operator goes through call(): what
// module_attr() and setting() give, so that `module_attr(m, "f")(x)` is
// safe as written.
class Callable : public py::object {
 public:
  Callable() = default;
  Callable(py::object obj) : py::object(std::move(obj)) {}  // NOLINT: implicit on purpose
  template <py::return_value_policy policy = py::return_value_policy::automatic_reference, class... Args>
  py::object operator()(Args&&... args) const {
    return python::call<policy>(*this, std::forward<Args>(args)...);
  }
};

// Runs `work()` with the GIL and returns its result, from any thread: one
// that holds the GIL runs it at once; one that does not takes the GIL for
// the call (this is the one way our code takes it: never pybind11's
// gil_scoped_acquire, never PyGILState_Ensure by hand). At interpreter exit
// a thread that may no longer take the GIL, or that CPython ends while it
// waits for it, parks for good. A Python error that `work` lets out is best
// handled inside `work`: outside, the GIL is already released again.
template <class F>
auto with_gil(F&& work) -> decltype(work()) {
  if (holds_gil()) return work();
  detail::GilEntry entry(true);
  return work();
}

// with_gil for work that may be skipped at interpreter exit (a report, a
// release): runs `work()` and returns true, or returns false without
// running it once the interpreter exits.
template <class F>
bool try_with_gil(F&& work) {
  if (holds_gil()) {
    work();
    return true;
  }
  detail::GilEntry entry(false);
  if (!entry.taken()) return false;
  work();
  return true;
}

// A shared reference to a Python object that may be copied and dropped
// without the GIL: the last owner takes the GIL (try_with_gil) to release
// the reference, or leaks it once the interpreter exits (taking the GIL then
// would end or abort the thread).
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
// This is the one way our code releases the GIL (never pybind11's scoped
// release guard, never in a destructor). When the interpreter finalizes
// while a daemon thread is inside `work`, CPython ends that thread as soon
// as it asks for the GIL again (here, or in a callback of `work` that takes
// it through with_gil); it parks instead. `work` must not touch Python
// unless it takes the GIL itself (with_gil).
template <class F, class Result = std::invoke_result_t<F&>>
Result without_gil(F&& work) {
  static_assert(!std::is_reference_v<Result>, "work must return a value");
  detail::arm_exit_gate();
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
// holds it) and lets the failure go on. The cleanup runs after the catch
// handler has ended (it may call Python, see the top of this file); if it
// fails itself, its failure goes on instead. The unwind of a thread that
// CPython ended at interpreter exit passes untouched: that thread does not
// hold the GIL, so the cleanup must not run then.
template <class F, class C>
auto on_failure(F&& work, C&& cleanup) -> decltype(work()) {
  std::exception_ptr failure;
  try {
    return work();
  }
  KELVANE_PASS_FORCED_UNWIND
  catch (...) {
    failure = std::current_exception();
  }
  cleanup();
  std::rethrow_exception(failure);
}

// Runs `work()` and returns the Python error it raised, moved out of the
// catch handler, instead of letting it go: the caller then looks at it
// (matches() against a class it looks up now, its value's attributes, a log
// line) and raises, replaces or drops it with no handler active. Other C++
// exceptions pass.
template <class F>
std::optional<py::error_already_set> python_error(F&& work) {
  std::optional<py::error_already_set> failure;
  try {
    work();
  } catch (py::error_already_set& e) {
    failure.emplace(std::move(e));
  }
  return failure;
}


namespace detail {
// One step of an iteration: the next item, or an empty object at the end.
py::object next_item(py::handle iterator);
py::object iterator_of(py::handle iterable);
}  // namespace detail

template <class F>
void for_each(py::object&& iterable, F&& body) {
  py::object held = std::move(iterable), iterator, item;
  // An iteration left early (the body's failure, or its false) leaves a
  // generator suspended: its last drop closes it, which runs its finally
  // blocks and context managers' __exit__. So the item, the iterator and the
  // iterable are dropped through drop() on every way out, once the catch
  // handler has ended, never by a destructor in an unwind.
  auto let_go = [&] {
    drop(item);
    drop(iterator);
    drop(held);
  };
  on_failure(
      [&] {
        iterator = detail::iterator_of(held);
        for (;;) {
          item = detail::next_item(iterator);
          if (!item) return;
          bool more = true;
          if constexpr (std::is_same_v<decltype(body(std::move(item))), bool>) {
            more = body(std::move(item));
          } else {
            body(std::move(item));
          }
          drop(item);
          if (!more) return;
        }
      },
      let_go);
  let_go();
}

template <class F>
void for_each(py::handle iterable, F&& body) {
  python::for_each(py::reinterpret_borrow<py::object>(iterable), std::forward<F>(body));
}

}  // namespace kelvane::python
