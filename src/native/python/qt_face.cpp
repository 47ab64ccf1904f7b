#include "python/qt_face.hpp"

#include <cstdint>
#include <exception>
#include <optional>

#include "python/types.hpp"

namespace kelvane::python::qt {

namespace {
py::module_ sip() { return import_module("PyQt6.sip"); }
}  // namespace

py::object pyqt_class(const char* qt_module, const char* name) {
  return import_module((std::string("PyQt6.") + qt_module).c_str()).attr(name);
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

py::object wrap(QObject* object) {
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
    py::object wrapper = wrapper_.get();
    // The C++ object is going: a wrapper that Python still holds must read
    // as deleted, and sip must not hand it out for a new object that later
    // gets this address.
    auto failure = python_error([&] {
      if (!call_method(sip(), "isdeleted", wrapper).cast<bool>()) call_method(sip(), "setdeleted", wrapper);
    });
    if (failure) discard_as_unraisable(*failure, "deleting a Qt face object");
    wrapper_.reset();
  });
}

py::object adopt_object(QObject* object, Face* face, py::handle cls) {
  std::exception_ptr failure;
  try {
    py::object wrapper = wrap(object);
    // Held before the class changes, so that a refused class still leaves a
    // wrapper that ~Face marks deleted.
    face->wrapper_ = GilSafeObject(wrapper);
    wrapper.attr("__class__") = cls;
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

void discard_as_unraisable(py::error_already_set& error, const char* where) {
  py::str context(where);
  error.restore();
  python::detail::parking([&] { PyErr_WriteUnraisable(context.ptr()); });
}

void log_slot_error(const char* logger, const char* where) {
  py::error_already_set error;
  // An error raised from C++ (a failed cast) has no traceback.
  auto or_none = [](py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none()); };
  std::optional<py::error_already_set> late;
  bool logged = false;
  try {
    late = python_error([&] {
      py::tuple exc_info = py::make_tuple(or_none(error.type()), or_none(error.value()), or_none(error.trace()));
      py::object log = call_method(import_module("logging"), "getLogger", logger);
      call_method(log, "error", "unexpected error in %s", where, py::arg("exc_info") = exc_info);
    });
    logged = !late;
  } catch (const std::exception&) {
    // Only the slot's own error goes to the hook then.
  }
  // The hook runs once the handlers have ended (see discard_as_unraisable).
  if (logged) return;
  discard_as_unraisable(error, where);
  if (late) discard_as_unraisable(*late, where);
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
  py::object cls = call(metatype, name, py::make_tuple(base), ns);
  module.attr(name) = cls;
  return cls;
}

}  // namespace kelvane::python::qt
