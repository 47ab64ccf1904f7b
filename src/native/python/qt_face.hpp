// Qt objects of our own, shown to Python as PyQt objects ("faces").
//
// A GUI module writes its Qt classes in C++ (real QObject subclasses with moc
// signals) and shows each one to Python as a face class: a Python subclass of
// the PyQt base class (QObject, QThread, QDialog, QWidget, ...) made at module
// init. For Python code the object then is an ordinary PyQt object:
//   - calling the face class builds the C++ object (its __new__ runs the
//     module's constructor function and returns the object's wrapper);
//   - isinstance() against the PyQt base holds, and every PyQt method works;
//   - moc signals resolve by name through PyQt's QObject.__getattr__ (connect,
//     emit, QSignalSpy), because PyQt reads the C++ object's own metaObject();
//   - attributes set from Python stick, and Python subclasses of the face
//     work (super().__init__(...) is accepted and does nothing);
//   - sender(), parent(), children() and signal arguments give back the same
//     wrapper, as PyQt finds it by the object's address.
//
// How: right after construction, adopt() wraps the C++ object with
// sip.wrapinstance, sets the wrapper's __class__ to the face class and keeps a
// strong reference to the wrapper for the object's whole life (Python would
// otherwise drop the wrapper, and with it the face class and the attributes,
// as soon as nobody holds it). When the C++ object is destroyed, ~Face marks
// the wrapper deleted for sip (so no later object at the same address is
// handed that stale wrapper, and Python code that still holds it gets
// RuntimeError instead of a crash) and drops the reference.
//
// Ownership stays with Qt: the C++ object lives until its Qt parent deletes
// it or deleteLater() runs. Dropping every Python reference never deletes it,
// so an object made without a parent lives until deleteLater() (or to the end
// of the process). deleteLater() runs only inside an event loop or on
// QCoreApplication.sendPostedEvents(None, QEvent.Type.DeferredDelete).
//
// Minimal example (a module built with kelvane_module(... QT), AUTOMOC):
//
//   class Pinger : public QObject, public kelvane::python::qt::Face {
//     Q_OBJECT
//    public:
//     using QObject::QObject;
//    signals:
//     void pinged(int count);
//    public:
//     int count = 0;
//   };
//
//   PYBIND11_MODULE(pinger, m) {
//     namespace kq = kelvane::python::qt;
//     py::dict ns;
//     ns["ping"] = kp::method(py::cpp_function([](py::handle self) {
//       Pinger* p = kq::face_cast<Pinger>(self);  // TypeError / RuntimeError
//       emit p->pinged(++p->count);                // slots run now, GIL held
//     }));
//     kq::make_face(m, "Pinger", kq::pyqt_class("QtCore", "QObject"), ns,
//         py::cpp_function([](py::handle cls, py::object parent) {
//           return kq::adopt(new Pinger(kq::parent_arg(parent)), cls);
//         }, py::arg("cls"), py::arg("parent") = py::none()));
//   }
//   #include "pinger.moc"
//
//   >>> p = Pinger(); p.pinged.connect(print); p.ping()   # prints 1
//
// The same pattern serves QThread (derive from QThread; its run() is C++ and
// must take the GIL before it touches Python), QDialog, QWidget or a
// QProgressDialog-like class (pass the matching PyQt class as the base; make
// widgets only on the GUI thread, once the QApplication exists).
//
// Rules for face classes:
//   - Construction arguments are parsed by the constructor function given to
//     make_face (pybind11 names and defaults). A Python subclass with another
//     signature overrides __new__ too and calls super().__new__(cls, ...).
//   - Signals are declared in C++ (moc). A pyqtSignal declared on a Python
//     subclass is not part of the C++ object's metaObject and does not work.
//   - Qt calls C++ virtuals only: a Python subclass that overrides a Qt
//     virtual (run, event, closeEvent) is not called by Qt. Where a Python
//     override must win, call the operation through self() (the wrapper).
//   - Methods take the wrapper as `self` and reach the C++ object with
//     face_cast<T>(self). Keep per-object Python state either in the
//     wrapper's attributes (self.attr("_name")) or in GilSafeObject members.
//   - A C++ lambda connected to a Qt signal that keeps a Python object keeps
//     it in a GilSafeObject, and runs its Python code inside run_python(),
//     which takes the GIL (slots may run while PyQt has released it, inside
//     exec() or processEvents()) and logs what it raises. A py::cpp_function
//     connected from Python (PyQt calls it) runs its body in guard_slot():
//     PyQt aborts the process on an exception that leaves a slot.
//     Give such connections a context object (usually the face itself) so
//     that they end when it goes.
//   - Never wait on a Qt wait (QThread::wait, waitFor...) with the GIL held:
//     wrap it in without_gil().
#pragma once

#include <pybind11/pybind11.h>

#include <QObject>
#include <QPointer>
#include <exception>
#include <utility>

#include "python/gil.hpp"

namespace kelvane::python::qt {

namespace py = pybind11;

// A PyQt class: pyqt_class("QtCore", "QThread") is PyQt6.QtCore.QThread.
Ref pyqt_class(const char* qt_module, const char* name);

// The C++ object behind a PyQt wrapper (sip.unwrapinstance). TypeError for
// an object that is not a QObject, RuntimeError for one whose C++ object is
// gone. QObject is the first base of every Qt class that has it, so the
// address of the wrapped object is the address of its QObject.
QObject* unwrap(py::handle wrapper);

// The wrapper of a C++ QObject: the one PyQt already has for it (a face
// keeps its own), else a new one of the most specific PyQt class. None for
// a null pointer.
Ref wrap(QObject* object);

// The Qt parent given to a face constructor: None or a QObject wrapper.
QObject* parent_arg(py::handle parent);

// Base of every C++ class shown to Python through make_face/adopt. Holds the
// object's wrapper strongly for the object's life.
class Face {
 public:
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // The object's wrapper. Needs the GIL. None before adopt().
  Ref self() const { return wrapper_.get(); }

 protected:
  Face() = default;
  // Marks the wrapper deleted for sip and drops it. Takes the GIL itself
  // (the object may be destroyed from Qt's event loop while PyQt has released
  // it); while the interpreter finalizes the reference is leaked instead.
  ~Face();

 private:
  friend Ref adopt_object(QObject* object, Face* face, py::handle cls);
  GilSafeObject wrapper_;
};

// Wraps a new C++ object and makes its wrapper an instance of `cls` (the face
// class or a Python subclass of it). Needs the GIL. On failure the object is
// deleted and the Python error passes on.
Ref adopt_object(QObject* object, Face* face, py::handle cls);

template <class T>
Ref adopt(T* object, py::handle cls) {
  static_assert(std::is_base_of_v<QObject, T> && std::is_base_of_v<Face, T>,
                "a face class derives from QObject (first) and from Face");
  return adopt_object(static_cast<QObject*>(object), static_cast<Face*>(object), cls);
}

// The C++ object of a face wrapper, checked with qobject_cast: TypeError when
// `self` is not a T, RuntimeError when its C++ object is gone.
template <class T>
T* face_cast(py::handle self) {
  T* object = qobject_cast<T*>(unwrap(self));
  if (!object) {
    throw py::type_error(std::string("expected a ") + T::staticMetaObject.className() + " object");
  }
  return object;
}

// Makes the face class `name` (bases: `base`, a PyQt class), sets it as
// module.<name> and returns it. `ns` holds the methods and properties
// (kp::method, kp::property) and class attributes. `construct` is called as
// construct(cls, *args, **kwargs) for every instantiation and returns
// adopt(new T(...), cls).
py::object make_face(py::module_& module, const char* name, py::handle base, py::dict ns,
                     py::cpp_function construct);

// Logs the Python error that is set (PyErr_Occurred) as an unexpected error
// of `where`, with its traceback, at ERROR on the logger `logger` ("unexpected
// error in %s"), and clears it. When logging fails too, both errors go to
// sys.unraisablehook. Needs the GIL.
void log_slot_error(const char* logger, const char* where);

// Runs `work` (GIL held); what it raises (a Python error, or a C++
// exception that pybind11 would turn into one) is left set as the Python
// error and the result is false. Anything else (the forced unwind of a thread
// that CPython ends at exit) passes on: it must not meet a noexcept frame.
template <class F>
bool call_catching(F&& work) {
  try {
    work();
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return false;
}

// Runs the body of a slot of ours while the GIL is held (a py::cpp_function
// that PyQt calls for a signal, or the inside of run_python). PyQt ends the
// process when an exception leaves a slot, and Qt has no caller to give it
// to: what `work` raises is logged by log_slot_error and the result is false.
template <class F>
bool guard_slot(const char* logger, const char* where, F&& work) {
  if (call_catching(std::forward<F>(work))) return true;
  log_slot_error(logger, where);
  return false;
}

// Runs Python work from a Qt slot, timer or destroyed handler of a C++
// connection: takes the GIL (try_with_gil; fine when the caller holds it)
// and runs `work` under guard_slot, logging on `logger`. Does nothing once
// the interpreter exits.
template <class F>
void run_python(const char* logger, const char* where, F&& work) {
  try_with_gil([&] { guard_slot(logger, where, work); });
}

// The same, logging on the package's logger "kelvane".
template <class F>
void run_python(const char* where, F&& work) {
  run_python("kelvane", where, std::forward<F>(work));
}

}  // namespace kelvane::python::qt
