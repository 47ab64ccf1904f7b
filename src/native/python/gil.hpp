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
//   - get_attr, get_attr_if_any, has_attr, set_attr, str_of, repr_of,
//     equal, contains, truthy, is_instance, get_item, add, iterator_of,
//     next_item and for_each: Python's generic operations, which run
//     Python code of the object's class (a property, __getattr__, an Enum's
//     __hash__, a dataclass's __eq__, __str__, __bool__, a generator's
//     __next__, a path's __truediv__, a __del__).
// Module code uses these operations; only this core calls detail::parking.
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
// Letting go of a Python object runs Python code too: a __del__, the weakref
// callback that `threading` keeps for every Thread, a generator's finally
// blocks, the frames (and their locals) of a traceback. A py::object lets go
// with a plain decref in its destructor, so a temporary, a by-value
// parameter, a local at the end of its scope or a member would meet the end
// of the thread unguarded, inside a noexcept destructor (an abort), and so
// would pybind11's error_already_set, whose destructor lets go of the
// error's traceback. A destructor that lets go through the parking core is
// sound, on a normal exit from a scope and in the unwind of a C++ exception
// alike: the thread parks inside it, and the unwind never reaches the
// noexcept frame. So:
//   - every operation above that gives an object gives a Ref: an owned
//     reference whose destructor lets go through the parking core. A Ref
//     is no py::object and does not turn into one by itself: it passes as a
//     py::handle (borrowed) to whatever takes one, and as an argument or a
//     result of a bound function; code that wants to keep it keeps a Ref;
//   - for_each hands its body a py::handle: the loop keeps the item;
//   - python_error gives a CaughtError, which keeps the error's type, value
//     and traceback as Refs and lets them go the same way (reset() drops
//     it now; a restored, raised or reported error holds nothing more);
//     on_failure keeps a failed work's error in one while its cleanup runs.
//     A py::error_already_set is caught nowhere else unless it is rethrown
//     or restored in the handler;
//   - objects held beyond one thread's scope go in a GilSafeObject.
// So on a thread that may be ended, a Python object that our code did not
// make itself from C++ values (a str, an int, a dict of such) lives in a
// Ref, a CaughtError or a GilSafeObject, never in a py::object. Code that
// runs only on the main thread may still use py::object and the sugar.
//
// A Python thread that native code starts from a thread other than the
// main one (a QThread, say) goes through start_thread. CPython prepares a
// new thread's state in the starting thread and hands it to the new one;
// CPython before 3.11.6 (gh-108987) frees that state with every other
// thread's as it finalizes, and a thread that had not yet run then reads and
// writes freed memory. The main thread cannot meet this: it waits in
// start() until the new thread runs, and it is the one that finalizes. Any
// other thread can, if the main thread ends meanwhile. So the interpreter's
// exit (the exit gate's atexit callback, before the gate closes) refuses new
// starts from such threads and waits, without the GIL and for at most 5 s,
// until those under way have returned: by then each new thread runs.
//
// A thread ended while a catch handler is active cannot park: the C++
// runtime terminates the process as soon as the unwind is caught while
// another exception is being handled. So no catch handler of ours runs
// anything that may run Python code or take or release the GIL: it copies
// what it needs (python_error() takes a Python error out), and the work is
// done once the handler has ended. Nor does a Ref go out of scope inside one.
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
// ends inside. The core of every operation of this file; module code uses
// those operations, not this.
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

// Py_DECREF(ref) inside the parking core, with the GIL held; a reference
// let go by a thread that does not hold the GIL leaks instead (touching
// Python then would be a crash: an unwind past the point where the GIL was
// released, a static destroyed after the interpreter).
void let_go(PyObject* ref) noexcept;
}  // namespace detail

// An owned reference to a Python object whose destructor lets go through
// the parking core (see the top of this file): what every operation here
// that gives an object returns. Not a py::object, and no implicit way to one
// (a py::object would let go unguarded): it passes as a py::handle, borrowed
// for as long as the Ref lives, to anything that takes one, and as an
// argument or result of pybind11 calls and bound functions (the caster
// below). A py::object turns into a Ref by itself. Needs the GIL, as a
// py::object does.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over `obj`'s reference (copies it for an lvalue).
  Ref(py::object obj) noexcept : ptr_(obj.release().ptr()) {}  // NOLINT: implicit on purpose
  // A new reference to what `obj` refers to.
  static Ref borrow(py::handle obj) { return Ref(py::reinterpret_borrow<py::object>(obj)); }
  // Takes over a new reference from a C API call; empty for nullptr.
  static Ref steal(PyObject* obj) noexcept {
    Ref r;
    r.ptr_ = obj;
    return r;
  }

  Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(const Ref& other) noexcept {
    Ref keep(other);
    swap(keep);
    return *this;
  }
  Ref& operator=(Ref&& other) noexcept {
    Ref keep(std::move(other));
    swap(keep);
    return *this;
  }
  ~Ref() { reset(); }

  // Lets go now, through the parking core; leaves the Ref empty.
  void reset() noexcept { detail::let_go(std::exchange(ptr_, nullptr)); }
  void swap(Ref& other) noexcept { std::swap(ptr_, other.ptr_); }
  // Hands the reference over to the caller (a C API call that steals it).
  PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

  PyObject* ptr() const noexcept { return ptr_; }
  py::handle handle() const noexcept { return ptr_; }
  operator py::handle() const noexcept { return ptr_; }  // NOLINT: implicit on purpose
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  bool is_none() const noexcept { return ptr_ == Py_None; }
  bool is(py::handle other) const noexcept { return ptr_ == other.ptr(); }
  // Hands the reference to a py::object, which lets go unguarded: only for
  // an object kept elsewhere anyway (a class or function of a module), or
  // in code that runs only on the main thread.
  py::object unguarded() && noexcept { return py::reinterpret_steal<py::object>(release()); }
  // The C++ value (py::cast); a failed conversion is py::cast_error.
  template <class T>
  T cast() const {
    return py::cast<T>(handle());
  }

 private:
  PyObject* ptr_ = nullptr;
};

namespace detail {
// PyObject_Call(target, args, kwargs), or of target's attribute `method`
// when given. A thread that CPython ends inside parks right here, so that
// no destructor of the caller's frames runs without the GIL.
Ref call_parking(PyObject* target, const char* method, PyObject* args, PyObject* kwargs);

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
// unwinding through our frames (see the top of this file). The argument
// tuple is a temporary of this call; the caller holds the arguments.
template <py::return_value_policy policy = py::return_value_policy::automatic_reference, class... Args>
Ref call(py::handle callable, Args&&... args) {
  auto collected = py::detail::collect_arguments<policy>(std::forward<Args>(args)...);
  return detail::call_parking(callable.ptr(), nullptr, collected.args().ptr(), detail::kwargs_of(collected));
}

// Calls the method `name` of `obj`: call(obj.attr(name), args...), with the
// attribute lookup (which may run Python code too) inside the guard.
template <py::return_value_policy policy = py::return_value_policy::automatic_reference, class... Args>
Ref call_method(py::handle obj, const char* name, Args&&... args) {
  auto collected = py::detail::collect_arguments<policy>(std::forward<Args>(args)...);
  return detail::call_parking(obj.ptr(), name, collected.args().ptr(), detail::kwargs_of(collected));
}

// obj.name. The lookup may run Python code (a property), so a thread ended
// inside parks as in call().
Ref get_attr(py::handle obj, const char* name);

// obj.name, or an empty Ref when `obj` has no such attribute (only an
// AttributeError means that; any other failure of the lookup is raised).
Ref get_attr_if_any(py::handle obj, const char* name);

// hasattr(obj, name): an AttributeError of the lookup means no, any other
// failure is ignored as hasattr() does.
bool has_attr(py::handle obj, const char* name);

// obj.name = value, through the object's own __setattr__ (a frozen record's
// refuses) and a property's setter.
void set_attr(py::handle obj, const char* name, py::handle value);

// str(obj). The result is a str (a str subclass's own finalizer would be
// Python code of a __str__ of our own callers: none do that).
py::str str_of(py::handle obj);

// repr(obj), for a message.
std::string repr_of(py::handle obj);

// The UTF-8 bytes of the str `text`: a lone surrogate in it raises the
// codec's UnicodeEncodeError (a ValueError), as str.encode() would; not a
// str is TypeError.
std::string utf8_of(py::handle text);

// a == b.
bool equal(py::handle a, py::handle b);

// item in container (for a set or a dict, through the item's __hash__).
bool contains(py::handle container, py::handle item);

// bool(obj); a failing __bool__ or __len__ raises its own error.
bool truthy(py::handle obj);

// isinstance(obj, cls) (an abc class answers through Python code).
bool is_instance(py::handle obj, py::handle cls);

// obj[key].
Ref get_item(py::handle obj, py::handle key);

// a + b (a str subclass's own __add__ or __radd__ is Python code).
Ref add(py::handle a, py::handle b);

// iter(obj), and one step of an iteration: the next item, or an empty Ref
// at the end (a failing step raises its error). For an iteration spread
// over several calls; a loop in one place is for_each.
Ref iterator_of(py::handle iterable);
Ref next_item(py::handle iterator);

// Calls body(item) for each item of `iterable`, with each item as a
// py::handle that the loop owns (a body keeps one as a Ref), each step of
// the iteration (a generator's code, say) guarded as call() is. The items,
// the iterator and the iterable are Refs: whichever way the loop ends
// (closing a generator left early runs its code), they go through the
// parking core. `body` may end the loop early by returning false (a body
// returning void goes on).
template <class F>
void for_each(Ref iterable, F&& body) {
  Ref iterator = iterator_of(iterable);
  for (;;) {
    Ref item = next_item(iterator);
    if (!item) return;
    if constexpr (std::is_same_v<std::invoke_result_t<F&, py::handle>, bool>) {
      if (!body(item.handle())) return;
    } else {
      body(item.handle());
    }
  }
}

template <class F>
void for_each(py::handle iterable, F&& body) {
  python::for_each(Ref::borrow(iterable), std::forward<F>(body));
}

// The module `name`, imported if need be. Even a module already imported
// may run Python code of the import system, so this parks as call() does
// (never pybind11's module_::import).
Ref import_module(const char* name);

// Starts the Python thread `thread` (a threading.Thread: its start()): the
// one way our code starts one from a thread that may not be the main one
// (see the top of this file). From the main thread it is a plain start().
// From any other thread the start is counted until start() has returned (by
// then the new thread runs Python code), and it is refused from the moment
// the exit gate's atexit callback runs: false then, with nothing started and
// no error. A failed start() raises its error. Needs the GIL.
//
// The wait is the exit gate's atexit callback, which the module registers
// the first time it needs the gate (a without_gil, a GilSafeObject). A
// callback registered while the exit already runs them would never be
// called: so a module arms it before it starts threads that start threads
// (the sign-in worker does as it is made).
bool start_thread(py::handle thread);

// A Python error taken out of its catch handler (python_error): its type,
// value and traceback, held as Refs. The traceback keeps the frames that
// raised it alive, and their locals (an open answer, a suspended
// generator) run Python code as they go: so this lets go of them through the
// parking core too. Empty once restored, raised or reported.
class CaughtError {
 public:
  CaughtError() = default;
  // Takes new references to what `error` holds. Runs no Python code (so it
  // may be called inside the handler that caught `error`), and takes
  // nothing out of `error`, whose own references then go with it as the
  // handler ends without being the last ones.
  static CaughtError of(const py::error_already_set& error) noexcept;
  // Takes the Python error that is set out of the indicator (empty when
  // none is set).
  static CaughtError fetch() noexcept;

  explicit operator bool() const noexcept { return static_cast<bool>(type_); }
  // Whether the error is an instance of the exception class `cls` (or of
  // one in a tuple of them).
  bool matches(py::handle cls) const noexcept;
  const Ref& type() const noexcept { return type_; }
  const Ref& value() const noexcept { return value_; }
  const Ref& trace() const noexcept { return trace_; }
  // The traceback, or None for an error raised by C code alone (which has
  // none): what an __exit__ or an excepthook is given.
  Ref trace_or_none() const noexcept { return trace_ ? trace_ : Ref(py::none()); }

  // Raises it again (as py::error_already_set); leaves this empty.
  [[noreturn]] void raise();
  // Sets it as the Python error; leaves this empty.
  void restore() noexcept;
  // Gives it to sys.unraisablehook (Python code, guarded) with `where`
  // naming the context; leaves this empty.
  void discard_as_unraisable(const char* where) noexcept;
  void discard_as_unraisable(py::handle context) noexcept;
  // Lets go of it now; leaves this empty. A Python error that is set
  // meanwhile stays set.
  void reset() noexcept;

 private:
  Ref type_, value_, trace_;
};

// Raises a new `type`(message) with `cause` as its __cause__ (raise ... from
// cause); leaves `cause` empty.
[[noreturn]] void raise_from(CaughtError& cause, py::handle type, const std::string& message);

// A Python object whose call operator goes through call(): what
// module_attr() and setting() give, so that `module_attr(m, "f")(x)` is
// safe as written.
class Callable : public Ref {
 public:
  Callable() = default;
  Callable(Ref obj) noexcept : Ref(std::move(obj)) {}                // NOLINT: implicit on purpose
  Callable(py::object obj) noexcept : Ref(std::move(obj)) {}         // NOLINT: implicit on purpose
  template <py::return_value_policy policy = py::return_value_policy::automatic_reference, class... Args>
  Ref operator()(Args&&... args) const {
    return python::call<policy>(handle(), std::forward<Args>(args)...);
  }
};

namespace detail {
// What holds references that only the GIL lets go: a Ref (a Callable is
// one) or a CaughtError (three of them).
template <class T>
inline constexpr bool holds_refs_v =
    std::is_base_of_v<Ref, std::decay_t<T>> || std::is_same_v<std::decay_t<T>, CaughtError>;
}  // namespace detail

// Runs `work()` with the GIL and returns its result, from any thread: one
// that holds the GIL runs it at once; one that does not takes the GIL for
// the call (this is the one way our code takes it: never pybind11's
// gil_scoped_acquire, never PyGILState_Ensure by hand). At interpreter exit
// a thread that may no longer take the GIL, or that CPython ends while it
// waits for it, parks for good. A Python error that `work` lets out is best
// handled inside `work`: outside, the GIL is already released again. So is
// every Ref that `work` holds: none may leave it (nor a Callable or a
// CaughtError).
template <class F>
auto with_gil(F&& work) -> decltype(work()) {
  static_assert(!detail::holds_refs_v<decltype(work())>,
                "a Ref must not outlive the GIL: keep it in a GilSafeObject");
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
  explicit GilSafeObject(py::handle obj);

  // Needs the GIL. None when empty.
  Ref get() const;
  bool empty() const noexcept { return !ptr_; }
  explicit operator bool() const noexcept { return static_cast<bool>(ptr_); }
  // Drops this owner's share; safe without the GIL.
  void reset() noexcept { ptr_.reset(); }

 private:
  std::shared_ptr<PyObject> ptr_;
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
  static_assert(!detail::holds_refs_v<Result>, "a Ref is made and let go with the GIL held");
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
// The OSError is made once the handler has ended: making it may run Python
// code (a collection's finalizers), which no handler may.
template <class F>
auto without_gil_on(py::handle filename, py::handle filename2, F&& work) {
  int error_number = 0;
  try {
    return python::without_gil(std::forward<F>(work));
  } catch (const core::OsError& e) {
    error_number = e.error_number();
  }
  raise_os_error(error_number, filename, filename2);
}

template <class F>
auto without_gil_on(py::handle filename, F&& work) {
  return python::without_gil_on(filename, py::handle(), std::forward<F>(work));
}

// without_gil whose core::OsError becomes the OSError naming the paths the
// core failure names (a parent folder that could not be made, say), for
// modules that do not register the core translators. Made once the handler
// has ended, as above.
template <class F>
auto without_gil_os(F&& work) {
  std::optional<core::OsError> failure;
  try {
    return python::without_gil(std::forward<F>(work));
  } catch (const core::OsError& e) {
    failure.emplace(e);
  }
  raise_os_error(*failure);
}

// Runs `work()`; when it fails, runs `cleanup()` (with the GIL, as the caller
// holds it) and lets the failure go on. The cleanup runs after the catch
// handler has ended (it may call Python, see the top of this file); if it
// fails itself, its failure goes on instead. The unwind of a thread that
// CPython ended at interpreter exit passes untouched: that thread does not
// hold the GIL, so the cleanup must not run then.
//
// A Python error of `work` waits for the cleanup as a CaughtError, not in
// the exception_ptr: when the cleanup fails, the work's error is let go as
// the cleanup's failure unwinds this frame, and its traceback (the frames
// of the failed work and their locals) must go through the parking core
// then, not through pybind11's destructor.
template <class F, class C>
auto on_failure(F&& work, C&& cleanup) -> decltype(work()) {
  std::exception_ptr failure;
  CaughtError python_failure;
  try {
    return work();
  }
  KELVANE_PASS_FORCED_UNWIND
  catch (const py::error_already_set& e) {
    python_failure = CaughtError::of(e);
  }
  catch (...) {
    failure = std::current_exception();
  }
  cleanup();
  if (python_failure) python_failure.raise();
  std::rethrow_exception(failure);
}

// Runs `work()` and returns the Python error it raised, taken out of the
// catch handler, instead of letting it go: the caller then looks at it
// (matches() against a class it looks up now, its value's attributes, a log
// line) and raises, replaces or drops it with no handler active. Other C++
// exceptions pass. This is the one way our code catches a Python error that
// it does not let go on at once: a py::error_already_set caught and not
// rethrown would let go of the error in the handler.
template <class F>
[[nodiscard]] CaughtError python_error(F&& work);

// Runs `work()` while `error` is the exception being handled, so that
// logging's exc_info and sys.exc_info() see it as they would inside an
// except block. The handler below only puts the previous one back (C API
// calls that run no Python code: the thread state holds that exception again
// before our reference goes).
template <class F>
void while_handling(const CaughtError& error, F&& work) {
  PyObject* before = PyErr_GetHandledException();
  PyErr_SetHandledException(error.value().ptr());
  try {
    work();
  }
  KELVANE_PASS_FORCED_UNWIND
  catch (...) {
    PyErr_SetHandledException(before);
    Py_XDECREF(before);
    throw;
  }
  PyErr_SetHandledException(before);
  Py_XDECREF(before);
}

template <class F>
CaughtError python_error(F&& work) {
  try {
    work();
  } catch (const py::error_already_set& e) {
    return CaughtError::of(e);
  }
  return CaughtError();
}

}  // namespace kelvane::python

// A Ref passes to and from Python as the object it refers to: as an
// argument of call() and of pybind11's own calls, as a bound function's
// parameter or result.
namespace pybind11::detail {
// Loads any object (a new reference to it) and gives back the object
// itself (a new reference for the caller).
template <class T>
struct kelvane_ref_caster {
  PYBIND11_TYPE_CASTER(T, const_name("object"));
  bool load(handle src, bool) {
    if (!src) return false;
    value = kelvane::python::Ref::borrow(src);
    return true;
  }
  static handle cast(const T& src, return_value_policy, handle) { return handle(src.ptr()).inc_ref(); }
};
template <>
struct type_caster<kelvane::python::Ref> : kelvane_ref_caster<kelvane::python::Ref> {};
template <>
struct type_caster<kelvane::python::Callable> : kelvane_ref_caster<kelvane::python::Callable> {};
}  // namespace pybind11::detail
