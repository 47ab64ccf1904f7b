// kelvane.gui.worker_lifecycle: WorkerLifecycleOwner runs background work as
// pairs of a QThread and a worker object, one active pair at a time, and
// holds the Qt objects of each pair until they may go. It decides nothing
// itself: every step is an event for the pure reducer of kelvane.gui.lifecycle
// (reached through that module's attributes at each call), whose ordered
// actions the owner performs.
//
// The owner's Python-visible fields (_state, _pairs, _retired, _failed_pairs,
// _generation_by_thread) live in its wrapper's attributes. A thread's
// identity is id() of its wrapper: the owner holds that wrapper in _pairs for
// as long as the identity is a key anywhere, so no other object can get the
// same id meanwhile (a C++ address could be reused as soon as Qt frees it).
// Beside each wrapper the owner keeps a QPointer, so that a pair whose
// objects Qt has destroyed reads as None instead of being touched.
#include <pybind11/pybind11.h>

#include <QObject>
#include <QPointer>
#include <QThread>
#include <unordered_map>
#include <utility>

#include "python/errors.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/qt_face.hpp"
#include "python/gil.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;
namespace kq = kelvane::python::qt;

namespace kelvane::gui {

namespace {

constexpr const char* kModule = "kelvane.gui.worker_lifecycle";
constexpr const char* kReducer = "kelvane.gui.lifecycle";

const kp::Logger kLog(kModule);

kp::Callable reducer(const char* name) { return kp::module_attr(kReducer, name); }
kp::Ref event_kind(const char* name) { return kp::get_attr(reducer("LifecycleEventKind"), name); }

// LifecycleEvent(kind) or LifecycleEvent(kind, generation), with keywords.
kp::Ref make_event(const char* kind, py::kwargs fields = py::kwargs()) {
  return reducer("LifecycleEvent")(event_kind(kind), **fields);
}
kp::Ref make_event(const char* kind, py::handle generation, py::kwargs fields = py::kwargs()) {
  return reducer("LifecycleEvent")(event_kind(kind), generation, **fields);
}

// The action kinds of a result, in order, as the reducer's enum members.
py::list action_kinds(py::handle result) {
  py::list kinds;
  for (py::handle action : result.attr("actions")) kinds.append(action.attr("kind"));
  return kinds;
}

bool is_action(py::handle kind, const char* name) {
  return kp::get_attr(reducer("LifecycleActionKind"), name).is(kind);
}

bool lists_action(py::handle result, const char* name) {
  kp::Ref wanted = kp::get_attr(reducer("LifecycleActionKind"), name);
  for (py::handle action : result.attr("actions")) {
    if (action.attr("kind").ptr() == wanted.ptr()) return true;
  }
  return false;
}

py::object identity(py::handle obj) {
  return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(obj.ptr()));
}

// A pybind11 C++ error thrown inside an action, made a Python error so that
// the failed-start path sees one kind of error.
template <class F>
void as_python_error(F&& work) {
  try {
    work();
  } catch (py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception& e) {
    e.set_error();
    throw py::error_already_set();
  }
}

class WorkerLifecycleOwner : public QObject, public kq::Face {
  Q_OBJECT

 public:
  using QObject::QObject;

  struct Guard {
    QPointer<QObject> thread;
    QPointer<QObject> worker;
  };

  // By thread identity: the objects behind the wrappers of _pairs/_retired.
  std::unordered_map<std::uintptr_t, Guard> guards;

  void report_destroyed(long long generation, const char* object_kind) {
    kq::run_python("WorkerLifecycleOwner destroyed callback",
                   [&] { kp::call_method(self(), "on_object_destroyed", generation, object_kind); });
  }

 signals:
  void retired_drained();
};

WorkerLifecycleOwner* owner_of(py::handle self) { return kq::face_cast<WorkerLifecycleOwner>(self); }

std::uintptr_t guard_key(py::handle thread) { return reinterpret_cast<std::uintptr_t>(thread.ptr()); }

void assert_owner_thread(py::handle self) {
  if (QThread::currentThread() != owner_of(self)->thread()) {
    kp::raise_error(PyExc_RuntimeError, "Qt lifecycle ownership must run on its QObject thread");
  }
}

kp::Ref reduce(py::handle self, py::handle event) {
  return reducer("reduce_lifecycle")(self.attr("_state"), event);
}

bool accepted(py::handle result) { return kp::truthy(result.attr("accepted")); }

// The generation that _generation_by_thread holds for `thread`, when it is
// the active one; else an empty object.
py::object active_generation(py::handle self, py::handle thread) {
  py::dict by_thread = self.attr("_generation_by_thread");
  py::object key = identity(thread);
  if (!by_thread.contains(key)) return py::object();
  py::object generation = by_thread[key];
  if (generation.not_equal(self.attr("_state").attr("generation"))) return py::object();
  return generation;
}

void connect_destroyed(WorkerLifecycleOwner* owner, QObject* object, long long generation, const char* kind) {
  // The owner is the context: the callback runs on the owner's thread (queued
  // when the object dies elsewhere) and is dropped with the owner. The
  // generation is bound now, so a late report names the pair's own one.
  QObject::connect(object, &QObject::destroyed, owner,
                   [owner, generation, kind]() { owner->report_destroyed(generation, kind); });
}

// A worker that lives in its joined thread never sees its deleteLater():
// the deferred delete waits for that thread's event loop, which has ended.
// Once the thread object is gone the worker has no thread at all, and Qt
// lets the owner's thread pull it in; its pending deferred delete comes
// along and runs in the owner's event loop.
void deliver_deferred_delete(WorkerLifecycleOwner* owner, QObject* thread, QObject* worker) {
  if (worker->thread() == owner->thread()) return;
  QPointer<QObject> guarded(worker);
  QObject::connect(thread, &QObject::destroyed, owner, [owner, guarded]() {
    if (guarded && guarded->thread() == nullptr) guarded->moveToThread(owner->thread());
  });
}

kp::Ref start_pair(py::handle self, py::object thread, py::object worker, py::object job_kind,
                   py::object done_signal, py::object wire) {
  assert_owner_thread(self);
  WorkerLifecycleOwner* owner = owner_of(self);
  QObject* thread_object = kq::unwrap(thread);
  QObject* worker_object = kq::unwrap(worker);
  const bool worker_is_thread = worker.is(thread);

  py::kwargs fields;
  fields["job_kind"] = job_kind;
  fields["worker_is_thread"] = worker_is_thread;
  fields["has_done_signal"] = !done_signal.is_none();
  kp::Ref begun = reduce(self, make_event("BEGIN", fields));
  kp::Ref begun_state = kp::get_attr(begun, "state");
  kp::Ref generation = kp::get_attr(begun_state, "generation");
  if (!accepted(begun) || generation.is_none()) {
    kp::raise_error(PyExc_RuntimeError, "Cannot start a worker after lifecycle shutdown or overlap");
  }
  const long long generation_number = generation.cast<long long>();
  self.attr("_state") = begun_state;
  self.attr("_pairs")[generation] = py::make_tuple(thread, worker);
  self.attr("_generation_by_thread")[identity(thread)] = generation;
  owner->guards[guard_key(thread)] = {thread_object, worker_object};

  kp::CaughtError failure = kp::python_error([&] {
    as_python_error([&] {
      for (py::handle kind : action_kinds(begun)) {
        if (is_action(kind, "REGISTER_CLEANUP")) {
          if (worker_is_thread) {
            connect_destroyed(owner, thread_object, generation_number, "pair");
          } else {
            connect_destroyed(owner, worker_object, generation_number, "worker");
            connect_destroyed(owner, thread_object, generation_number, "thread");
          }
          if (!wire.is_none()) kp::call(wire, thread, worker);
        } else if (is_action(kind, "MOVE_WORKER")) {
          kp::call_method(worker, "moveToThread", thread);
        } else if (is_action(kind, "WIRE_DONE_TO_QUIT")) {
          if (done_signal.is_none()) {
            kp::raise_error(PyExc_RuntimeError, "Lifecycle reducer requested a missing done signal");
          }
          // Direct: quit() runs in the thread that emits the done signal,
          // without waiting for the owner's event loop.
          kp::Ref connection_type = kp::get_attr(kq::pyqt_class("QtCore", "Qt"), "ConnectionType");
          kp::call_method(done_signal, "connect", kp::get_attr(thread, "quit"),
                          kp::get_attr(connection_type, "DirectConnection"));
        } else if (is_action(kind, "START_THREAD")) {
          kp::call_method(thread, "start");
        }
      }
    });
  });
  if (failure) {
    // handle_failed_start logs "the error being handled": the start's error
    // is the handled exception while it runs, as in an except block. The
    // start's error then goes on, unless handle_failed_start raised its own.
    kp::while_handling(failure, [&] { kp::call_method(self, "handle_failed_start", generation, thread, worker); });
    failure.raise();
  }

  kp::Ref started = reduce(self, make_event("STARTED", generation));
  if (!accepted(started)) {
    kp::raise_error(PyExc_RuntimeError, "Lifecycle reducer rejected a successfully started worker");
  }
  self.attr("_state") = kp::get_attr(started, "state");
  return generation;
}

void handle_failed_start(py::handle self, py::object generation, py::object thread, py::object worker) {
  assert_owner_thread(self);
  const bool worker_is_thread = worker.is(thread);
  py::object job_kind = self.attr("_state").attr("job_kind");
  py::object label = (job_kind.is_none() || !kp::truthy(job_kind))
                         ? py::object(py::type::handle_of(worker).attr("__name__"))
                         : job_kind;

  py::kwargs fields;
  fields["worker_is_thread"] = worker_is_thread;
  kp::Ref result = reduce(self, make_event("FAILED_START", generation, fields));
  if (!accepted(result)) kp::raise_error(PyExc_RuntimeError, "Lifecycle reducer rejected a failed worker start");
  self.attr("_state") = kp::get_attr(result, "state");
  kp::call_method(self.attr("_pairs"), "pop", generation, py::none());
  kp::call_method(self.attr("_generation_by_thread"), "pop", identity(thread), py::none());
  owner_of(self)->guards.erase(guard_key(thread));

  for (py::handle kind : action_kinds(result)) {
    if (is_action(kind, "RETAIN_FAILED_PAIR")) {
      py::tuple pair = py::make_tuple(thread, worker);
      self.attr("_failed_pairs")[generation] = pair;
      kp::call_method(kp::module_attr(kModule, "_FAILED_QOBJECT_PAIRS"), "append", pair);
    } else if (is_action(kind, "RELEASE_UNSTARTED_THREAD")) {
      kp::call_method(thread, "deleteLater");
    }
  }
  kLog.log(kp::kError, "Failed to start GUI worker %s in lifecycle generation %d", label, generation,
           py::arg("exc_info") = true);
}

void request_stop(py::handle self, py::object execute_stop) {
  py::object generation = self.attr("_state").attr("generation");
  if (generation.is_none()) return;
  kp::Ref result = reduce(self, make_event("CANCEL", generation));
  self.attr("_state") = kp::get_attr(result, "state");
  if (lists_action(result, "REQUEST_STOP")) kp::call(execute_stop);
}

void request_shutdown(py::handle self, py::object execute_stop, py::object stop_active) {
  py::kwargs fields;
  fields["stop_active"] = stop_active;
  kp::Ref result = reduce(self, make_event("SHUTDOWN", fields));
  self.attr("_state") = kp::get_attr(result, "state");
  if (lists_action(result, "REQUEST_STOP")) {
    if (execute_stop.is_none()) {
      kp::raise_error(PyExc_RuntimeError, "Cancellable worker shutdown requires a stop executor");
    }
    kp::call(execute_stop);
  }
}

bool on_thread_finished(py::handle self, py::handle thread) {
  py::object generation = active_generation(self, thread);
  if (!generation) return false;
  const char* kind = kp::truthy(self.attr("_state").attr("thread_finished")) ? "JOIN_RETRY" : "THREAD_FINISHED";
  kp::Ref result = reduce(self, make_event(kind, generation));
  if (!accepted(result)) return false;
  self.attr("_state") = kp::get_attr(result, "state");
  return lists_action(result, "JOIN_THREAD");
}

bool retire_joined(py::handle self, py::object thread, py::object worker) {
  assert_owner_thread(self);
  py::object generation = active_generation(self, thread);
  if (!generation) return false;
  kp::Ref finished = reduce(self, make_event("THREAD_FINISHED", generation));
  if (accepted(finished)) self.attr("_state") = kp::get_attr(finished, "state");
  kp::Ref joined = reduce(self, make_event("JOIN_SUCCEEDED", generation));
  if (!accepted(joined)) return false;
  self.attr("_state") = kp::get_attr(joined, "state");

  // The registered objects are read through their guards: a worker that
  // deleted itself in its thread when done (deleteLater on its done signal)
  // is gone by the time the join succeeds, and must not be touched.
  WorkerLifecycleOwner* owner = owner_of(self);
  WorkerLifecycleOwner::Guard guard = owner->guards[guard_key(thread)];
  py::object registered_worker = self.attr("_pairs")[generation][py::int_(1)];
  if (!worker.is(registered_worker)) guard.worker = kq::unwrap(worker);
  for (py::handle kind : action_kinds(joined)) {
    if (is_action(kind, "RETAIN_PAIR")) {
      self.attr("_retired")[identity(thread)] = py::make_tuple(thread, worker);
      owner->guards[guard_key(thread)] = guard;
    } else if (is_action(kind, "DELETE_WORKER")) {
      if (!worker.is(thread) && guard.worker) {
        kp::call_method(worker, "deleteLater");
        if (guard.thread) deliver_deferred_delete(owner, guard.thread, guard.worker);
      }
    } else if (is_action(kind, "DELETE_THREAD")) {
      if (guard.thread) kp::call_method(thread, "deleteLater");
    }
  }
  return true;
}

void on_join_failed(py::handle self, py::handle thread) {
  py::object generation = active_generation(self, thread);
  if (!generation) return;
  if (!kp::truthy(self.attr("_state").attr("thread_finished"))) {
    kp::Ref finished = reduce(self, make_event("THREAD_FINISHED", generation));
    if (accepted(finished)) self.attr("_state") = kp::get_attr(finished, "state");
  }
  kp::Ref result = reduce(self, make_event("JOIN_FAILED", generation));
  if (!accepted(result)) return;
  self.attr("_state") = kp::get_attr(result, "state");
  for (py::handle kind : action_kinds(result)) {
    if (is_action(kind, "RETAIN_PAIR")) {
      self.attr("_retired")[identity(thread)] = self.attr("_pairs")[generation];
    }
  }
}

bool has_retired_pairs(py::handle self) { return py::len(self.attr("_retired")) > 0; }

void on_object_destroyed(py::handle self, py::object generation, py::object object_kind) {
  py::kwargs fields;
  fields["object_kind"] = object_kind;
  kp::Ref result = reduce(self, make_event("OBJECT_DESTROYED", generation, fields));
  if (!accepted(result)) return;
  kp::Ref state = kp::get_attr(result, "state");
  self.attr("_state") = state;
  bool pair_retired = false;
  kp::for_each(kp::get_attr(state, "retired"), [&](py::handle entry) {
    pair_retired = kp::equal(generation, kp::get_attr(entry, "generation"));
    return !pair_retired;
  });
  if (pair_retired) return;  // objects of the pair are still alive
  kp::Ref pair = kp::call_method(self.attr("_pairs"), "pop", generation, py::none());
  if (pair.is_none()) return;
  kp::Ref thread = kp::get_item(pair, py::int_(0));
  kp::call_method(self.attr("_generation_by_thread"), "pop", identity(thread), py::none());
  kp::call_method(self.attr("_retired"), "pop", identity(thread), py::none());
  WorkerLifecycleOwner* owner = owner_of(self);
  owner->guards.erase(guard_key(thread));
  if (!kp::truthy(kp::get_attr(state, "retired")) && !has_retired_pairs(self)) emit owner->retired_drained();
}

py::list retired_pairs(py::handle self) {
  WorkerLifecycleOwner* owner = owner_of(self);
  py::list pairs;
  for (auto item : py::dict(self.attr("_retired"))) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item.second);
    auto found = owner->guards.find(guard_key(pair[0]));
    // An object that Qt has destroyed reads as None.
    bool thread_alive = found != owner->guards.end() && found->second.thread;
    bool worker_alive = found != owner->guards.end() && found->second.worker;
    pairs.append(py::make_tuple(thread_alive ? py::object(pair[0]) : py::none(),
                                worker_alive ? py::object(pair[1]) : py::none()));
  }
  return pairs;
}

kp::Ref construct(py::handle cls, py::object parent) {
  // The face keeps its wrapper for the owner's life; the owner's thread only.
  py::object self = kq::adopt(new WorkerLifecycleOwner(kq::parent_arg(parent)), cls).unguarded();
  self.attr("_state") = reducer("LifecycleState")();
  self.attr("_pairs") = py::dict();
  self.attr("_retired") = py::dict();
  self.attr("_failed_pairs") = py::dict();
  self.attr("_generation_by_thread") = py::dict();
  return self;
}

}  // namespace

}  // namespace kelvane::gui

PYBIND11_MODULE(worker_lifecycle, m) {
  using namespace kelvane::gui;
  m.doc() = "WorkerLifecycleOwner: QThread and worker pairs started and retired by lifecycle generation.";
  kp::import_module("PyQt6.QtCore");
  kp::import_module(kReducer);

  m.attr("_FAILED_QOBJECT_PAIRS") = py::list();
  m.attr("_LOGGER") = kLog.get();

  py::dict ns;
  ns["__doc__"] = "Runs background work as (thread, worker) pairs, one active pair at a time.";
  ns["start_pair"] = kp::method(py::cpp_function(
      start_pair, py::arg("self"), py::arg("thread"), py::arg("worker"), py::arg("job_kind"), py::kw_only(),
      py::arg("done_signal") = py::none(), py::arg("wire") = py::none()));
  ns["handle_failed_start"] = kp::method(py::cpp_function(handle_failed_start, py::arg("self"),
                                                          py::arg("generation"), py::arg("thread"),
                                                          py::arg("worker")));
  ns["assert_owner_thread"] = kp::method(py::cpp_function(assert_owner_thread, py::arg("self")));
  ns["request_stop"] = kp::method(py::cpp_function(request_stop, py::arg("self"), py::arg("execute_stop")));
  ns["request_shutdown"] = kp::method(py::cpp_function(request_shutdown, py::arg("self"),
                                                       py::arg("execute_stop") = py::none(), py::kw_only(),
                                                       py::arg("stop_active") = true));
  ns["on_thread_finished"] = kp::method(py::cpp_function(on_thread_finished, py::arg("self"), py::arg("thread")));
  ns["retire_joined"] = kp::method(py::cpp_function(retire_joined, py::arg("self"), py::arg("thread"),
                                                    py::arg("worker")));
  ns["on_join_failed"] = kp::method(py::cpp_function(on_join_failed, py::arg("self"), py::arg("thread")));
  ns["on_object_destroyed"] = kp::method(py::cpp_function(on_object_destroyed, py::arg("self"),
                                                          py::arg("generation"), py::arg("object_kind")));
  ns["retired_pairs"] = kp::method(py::cpp_function(retired_pairs, py::arg("self")));
  ns["has_retired_pairs"] = kp::method(py::cpp_function(has_retired_pairs, py::arg("self")));
  ns["is_retired"] = kp::method(py::cpp_function(
      [](py::handle self, py::handle thread) { return py::dict(self.attr("_retired")).contains(identity(thread)); },
      py::arg("self"), py::arg("thread")));
  ns["failed_pairs"] = kp::property(py::cpp_function([](py::handle self) { return self.attr("_failed_pairs"); }));
  ns["failed_generations"] = kp::property(
      py::cpp_function([](py::handle self) { return py::list(self.attr("_failed_pairs")); }));
  ns["state"] = kp::property(py::cpp_function([](py::handle self) { return self.attr("_state"); }));

  kq::make_face(m, "WorkerLifecycleOwner", kq::pyqt_class("QtCore", "QObject"), ns,
                py::cpp_function(construct, py::arg("cls"), py::arg("parent") = py::none()));
}

#include "worker_lifecycle.moc"
