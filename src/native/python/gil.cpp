#include "python/gil.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/in_flight.hpp"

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

bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* current = PyThreadState_GetUnchecked();
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
  // This thread's own state is none once the interpreter is gone.
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

void park_ended_thread() noexcept {
  // The thread holds no lock and no GIL; the process ends it at its exit.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

namespace detail {

namespace {

// The way in for threads that do not hold the GIL. Held while such a
// thread takes the GIL (PyGILState_Ensure may make a thread state for it),
// and closed by an atexit callback, which runs on the finalizing thread
// before CPython starts to finalize: after that, only that thread takes the
// GIL. Never waited for while holding the GIL.
std::mutex g_gate;
bool g_closed = false;                // under g_gate
std::thread::id g_finalizer;          // under g_gate: the thread that closed it
std::atomic<bool> g_armed{false};     // the atexit callback is registered

// Python threads being started by threads other than the main one
// (start_thread). Their starters hold the GIL; the exit waits for them
// without it, so no mutex.
constinit core::InFlight g_starts;

// A start returns as soon as the new thread has run its first lines of
// Python, which takes the GIL that the waiting exit has let go: this bounds
// only a start held up for another reason. Past it the exit goes on, and such
// a start may meet the end it was waited for to miss.
constexpr auto kLongestStart = std::chrono::seconds(5);

void close_gate() {
  // Closed while this thread still holds the GIL: no thread that takes it
  // from here on starts one.
  g_starts.close();
  // Without the GIL: a thread in GilEntry holds the gate while it waits for
  // the GIL, and a thread start under way needs the GIL to get going.
  without_gil([] {
    g_starts.wait(kLongestStart);
    std::lock_guard lock(g_gate);
    g_closed = true;
    g_finalizer = std::this_thread::get_id();
  });
}

// Whether this thread, which does not hold the GIL, may take it now. Called
// with g_gate held.
bool may_enter() {
  if (g_closed && std::this_thread::get_id() != g_finalizer) return false;
  // Past the gate: the finalizing thread, or a process whose interpreter
  // never armed it. Neither takes the GIL once the interpreter is gone (its
  // thread state for this thread is gone with it).
  if (!g_closed && !interpreter_alive()) return false;
  return PyGILState_GetThisThreadState() != nullptr || !g_closed;
}

}  // namespace

void arm_exit_gate() {
  if (g_armed.load(std::memory_order_acquire) || !interpreter_alive()) return;
  // The GIL is held: no other thread arms meanwhile.
  g_armed.store(true, std::memory_order_release);
  call_method(import_module("atexit"), "register", py::cpp_function(&close_gate));
}

GilEntry::GilEntry(bool park_when_closed) {
  std::unique_lock lock(g_gate);
  if (!may_enter()) {
    lock.unlock();
    if (park_when_closed) park_ended_thread();
    return;
  }
  // Nothing to destroy inside the block: a thread ended in there parks with
  // this frame untouched, the gate let go first.
#if defined(__GLIBCXX__)
  try {
    state_ = PyGILState_Ensure();
  } catch (abi::__forced_unwind&) {
    lock.unlock();
    park_ended_thread();
  }
#else
  state_ = PyGILState_Ensure();
#endif
  taken_ = true;
}

GilEntry::~GilEntry() {
  if (taken_) PyGILState_Release(state_);
}

void let_go(PyObject* ref) noexcept {
  if (!ref || !holds_gil()) return;
  parking([&] { Py_DECREF(ref); });
}

Ref call_parking(PyObject* target, const char* method, PyObject* args, PyObject* kwargs) {
  // Plain C calls only: an ended thread leaves nothing to destroy behind it
  // (a method found and not yet released leaks).
  PyObject* result = parking([&]() -> PyObject* {
    if (!method) return PyObject_Call(target, args, kwargs);
    PyObject* bound = PyObject_GetAttrString(target, method);
    if (!bound) return nullptr;
    PyObject* out = PyObject_Call(bound, args, kwargs);
    Py_DECREF(bound);
    return out;
  });
  if (!result) throw py::error_already_set();
  return Ref::steal(result);
}

}  // namespace detail

bool start_thread(py::handle thread) {
  if (_PyOS_IsMainThread()) {
    call_method(thread, "start");
    return true;
  }
  // The exit's callback must be there to wait for this start.
  detail::arm_exit_gate();
  if (!detail::g_starts.enter()) return false;
  struct Counted {
    ~Counted() { detail::g_starts.leave(); }
  } counted;
  if (!interpreter_alive()) return false;
  call_method(thread, "start");
  return true;
}

namespace {
Ref new_ref_or_raise(PyObject* result) {
  if (!result) throw py::error_already_set();
  return Ref::steal(result);
}
}  // namespace

Ref get_attr(py::handle obj, const char* name) {
  return new_ref_or_raise(detail::parking([&] { return PyObject_GetAttrString(obj.ptr(), name); }));
}

Ref get_attr_if_any(py::handle obj, const char* name) {
  PyObject* result = detail::parking([&] { return PyObject_GetAttrString(obj.ptr(), name); });
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The AttributeError's traceback holds the frames of a __getattr__.
    detail::parking([] { PyErr_Clear(); });
  }
  return Ref::steal(result);
}

bool has_attr(py::handle obj, const char* name) {
  return detail::parking([&] { return PyObject_HasAttrString(obj.ptr(), name); }) == 1;
}

void set_attr(py::handle obj, const char* name, py::handle value) {
  if (detail::parking([&] { return PyObject_SetAttrString(obj.ptr(), name, value.ptr()); }) != 0)
    throw py::error_already_set();
}

py::str str_of(py::handle obj) {
  PyObject* result = detail::parking([&] { return PyObject_Str(obj.ptr()); });
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(result);
}

std::string repr_of(py::handle obj) {
  Ref shown = new_ref_or_raise(detail::parking([&] { return PyObject_Repr(obj.ptr()); }));
  return utf8_of(shown);
}

std::string utf8_of(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("a str is needed");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

bool equal(py::handle a, py::handle b) {
  int answer = detail::parking([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ); });
  if (answer < 0) throw py::error_already_set();
  return answer == 1;
}

bool contains(py::handle container, py::handle item) {
  int answer = detail::parking([&] { return PySequence_Contains(container.ptr(), item.ptr()); });
  if (answer < 0) throw py::error_already_set();
  return answer == 1;
}

bool truthy(py::handle obj) {
  int answer = detail::parking([&] { return PyObject_IsTrue(obj.ptr()); });
  if (answer < 0) throw py::error_already_set();
  return answer == 1;
}

bool is_instance(py::handle obj, py::handle cls) {
  int answer = detail::parking([&] { return PyObject_IsInstance(obj.ptr(), cls.ptr()); });
  if (answer < 0) throw py::error_already_set();
  return answer == 1;
}

Ref get_item(py::handle obj, py::handle key) {
  return new_ref_or_raise(detail::parking([&] { return PyObject_GetItem(obj.ptr(), key.ptr()); }));
}

Ref add(py::handle a, py::handle b) {
  return new_ref_or_raise(detail::parking([&] { return PyNumber_Add(a.ptr(), b.ptr()); }));
}

Ref iterator_of(py::handle iterable) {
  return new_ref_or_raise(detail::parking([&] { return PyObject_GetIter(iterable.ptr()); }));
}

Ref next_item(py::handle iterator) {
  PyObject* result = detail::parking([&] { return PyIter_Next(iterator.ptr()); });
  if (!result && PyErr_Occurred()) throw py::error_already_set();
  return Ref::steal(result);
}

Ref import_module(const char* name) {
  return new_ref_or_raise(detail::parking([&] { return PyImport_ImportModule(name); }));
}

// ---------------------------------------------------------------------------
// Caught errors

CaughtError CaughtError::of(const py::error_already_set& error) noexcept {
  CaughtError caught;
  caught.type_ = Ref::borrow(error.type());
  caught.value_ = Ref::borrow(error.value());
  caught.trace_ = Ref::borrow(error.trace());
  return caught;
}

CaughtError CaughtError::fetch() noexcept {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  if (!type) return {};
  // Normalizing may make the exception instance: its class's __init__.
  detail::parking([&] { PyErr_NormalizeException(&type, &value, &trace); });
  // Setting the traceback lets go of the one the exception knew before.
  if (trace && value) detail::parking([&] { PyException_SetTraceback(value, trace); });
  CaughtError caught;
  caught.type_ = Ref::steal(type);
  caught.value_ = Ref::steal(value);
  caught.trace_ = Ref::steal(trace);
  return caught;
}

bool CaughtError::matches(py::handle cls) const noexcept {
  // Exception classes match by their MROs: no Python code runs.
  return type_ && PyErr_GivenExceptionMatches(type_.ptr(), cls.ptr()) != 0;
}

void CaughtError::restore() noexcept {
  if (!type_) return;
  // The indicator takes the three references over.
  PyErr_Restore(type_.release(), value_.release(), trace_.release());
}

void CaughtError::raise() {
  restore();
  throw py::error_already_set();
}

void CaughtError::discard_as_unraisable(py::handle context) noexcept {
  if (!type_) return;
  restore();
  detail::parking([&] { PyErr_WriteUnraisable(context.ptr()); });
}

void CaughtError::discard_as_unraisable(const char* where) noexcept {
  if (!type_) return;
  PyObject* context = PyUnicode_FromString(where);
  discard_as_unraisable(py::handle(context ? context : Py_None));
  if (context) detail::let_go(context);
  // A failure to make the text leaves its MemoryError: it goes with the rest.
  if (!context) detail::parking([] { PyErr_Clear(); });
}

void raise_from(CaughtError& cause, py::handle type, const std::string& message) {
  // The new error is made through call() (its class may be Python code);
  // chaining it runs none. Each link takes a reference of its own.
  Ref error = call(type, message);
  if (cause.value()) {
    // The cause is shown with the frames it went through, as caught: the
    // exception object itself may only know those of the innermost Python
    // code that handled it. The traceback it knew goes through the parking
    // core (its frames' locals may run Python code as they go).
    if (cause.trace())
      detail::parking([&] { PyException_SetTraceback(cause.value().ptr(), cause.trace().ptr()); });
    PyException_SetCause(error.ptr(), Py_NewRef(cause.value().ptr()));
    PyException_SetContext(error.ptr(), Py_NewRef(cause.value().ptr()));
  }
  cause.reset();
  // Restored as it is: setting it anew would chain it to whatever exception
  // the caller is handling instead.
  PyObject* error_type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  PyErr_Restore(error_type, error.release(), nullptr);
  throw py::error_already_set();
}

void CaughtError::reset() noexcept {
  // Each goes through the parking core; an error set meanwhile stays set
  // (a Ref's drop touches no error indicator of its own).
  trace_.reset();
  value_.reset();
  type_.reset();
}

namespace {
void release_object(PyObject* ref) noexcept {
  if (!ref) return;
  // try_with_gil parks a thread that CPython ends as it takes the GIL. The
  // drop itself may run Python code (a __del__, a weakref callback) that
  // hands the GIL over and is ended inside: it parks there too, so no unwind
  // meets this noexcept frame. Once the interpreter exits, the reference
  // leaks.
  try_with_gil([&] { detail::let_go(ref); });
}
}  // namespace

GilSafeObject::GilSafeObject(py::handle obj) : ptr_(obj.inc_ref().ptr(), &release_object) {
  detail::arm_exit_gate();
}

Ref GilSafeObject::get() const { return ptr_ ? Ref::borrow(ptr_.get()) : Ref(py::none()); }

}  // namespace kelvane::python
