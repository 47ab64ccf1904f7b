#include "python/qt_face.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include "python/types.hpp"

namespace kelvane::python::qt {

namespace {
Ref sip() { return import_module("PyQt6.sip"); }
}  // namespace

Ref pyqt_class(const char* qt_module, const char* name) {
  return get_attr(import_module((std::string("PyQt6.") + qt_module).c_str()), name);
}

QObject* unwrap(py::handle wrapper) {
  if (!py::isinstance(wrapper, pyqt_class("QtCore", "QObject"))) {
    throw py::type_error(std::string("expected a QObject, not ") +
                         py::str(py::type::handle_of(wrapper).attr("__name__")).cast<std::string>());
  }
  // unwrapinstance raises RuntimeError for a wrapper whose object is gone.
  auto address = call_method(sip(), "unwrapinstance", wrapper).cast<std::uintptr_t>();
  return reinterpret_cast<QObject*>(address);
}

Ref wrap(QObject* object) {
  if (!object) return py::none();
  return call_method(sip(), "wrapinstance", reinterpret_cast<std::uintptr_t>(object), pyqt_class("QtCore", "QObject"));
}

QObject* parent_arg(py::handle parent) {
  if (parent.is_none()) return nullptr;
  return unwrap(parent);
}

Face::~Face() {
  if (wrapper_.empty()) return;
  // Once the interpreter exits, the GilSafeObject leaks the wrapper.
  try_with_gil([&] {
    // Keep the Python error state of whoever triggered the deletion (a
    // deleteLater run from Python code, a parent deleted by a dealloc).
    py::error_scope keep_error;
    Ref wrapper = wrapper_.get();
    // The C++ object is going: a wrapper that Python still holds must read
    // as deleted, and sip must not hand it out for a new object that later
    // gets this address.
    CaughtError failure = python_error([&] {
      if (!call_method(sip(), "isdeleted", wrapper).cast<bool>()) call_method(sip(), "setdeleted", wrapper);
    });
    failure.discard_as_unraisable("deleting a Qt face object");
    wrapper_.reset();
  });
}

Ref adopt_object(QObject* object, Face* face, py::handle cls) {
  std::exception_ptr failure;
  try {
    Ref wrapper = wrap(object);
    // Held before the class changes, so that a refused class still leaves a
    // wrapper that ~Face marks deleted.
    face->wrapper_ = GilSafeObject(wrapper);
    set_attr(wrapper, "__class__", cls);
    return wrapper;
  }
  KELVANE_PASS_FORCED_UNWIND
  catch (...) {
    failure = std::current_exception();
  }
  // Deleted once the handler has ended: ~Face calls into sip.
  delete object;
  std::rethrow_exception(failure);
}

void log_slot_error(const char* logger, const char* where) {
  // Taken out of the indicator as a CaughtError: whichever way this ends,
  // the error (and the frames of its traceback) goes through the parking
  // core, never a destructor of pybind11's.
  CaughtError error = CaughtError::fetch();
  CaughtError late;
  bool logged = false;
  try {
    late = python_error([&] {
      // An error raised from C++ (a failed cast) has no traceback.
      py::tuple exc_info = py::make_tuple(error.type(), error.value(), error.trace_or_none());
      Ref log = call_method(import_module("logging"), "getLogger", logger);
      call_method(log, "error", "unexpected error in %s", where, py::arg("exc_info") = exc_info);
    });
    logged = !late;
  } catch (const std::exception&) {
    // Only the slot's own error goes to the hook then.
  }
  // The hook runs once the handlers have ended (it is Python code).
  if (logged) return;
  error.discard_as_unraisable(where);
  late.discard_as_unraisable(where);
}

py::object make_face(py::module_& module, const char* name, py::handle base, py::dict ns,
                     py::cpp_function construct) {
  py::object ctor = construct;
  ns["__new__"] = py::staticmethod(py::cpp_function(
      [ctor](py::handle cls, py::args args, py::kwargs kwargs) { return call(ctor, cls, *args, **kwargs); },
      py::arg("cls")));
  // The C++ object is complete once __new__ returns. The PyQt base's
  // __init__ would build a second, unrelated C++ object, so the face's own
  // __init__ accepts whatever __new__ accepted and does nothing; a Python
  // subclass may still call super().__init__(...).
  if (!ns.contains("__init__")) {
    ns["__init__"] = method(py::cpp_function([](py::handle, py::args, py::kwargs) {}));
  }
  ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = name;
  py::object metatype = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(base.ptr())));
  // Kept by the module: never let go here.
  py::object cls = call(metatype, name, py::make_tuple(base), ns).unguarded();
  module.attr(name) = cls;
  return cls;
}

}  // namespace kelvane::python::qt
