// Python logging from C++: records go to the logger named by the module's
// dotted path, with the format string and its arguments kept apart (not
// pre-formatted) so that handlers and tests see them as Python code would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "python/gil.hpp"

namespace kelvane::python {

namespace py = pybind11;

enum LogLevel : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // The logging.Logger object (looked up by name each time; logging keeps
  // one object per name). Needs the GIL.
  Ref get() const { return call_method(logging_module(), "getLogger", name_); }

  // What logger.isEnabledFor(level) answers, read from the loggers'
  // attributes without calling into the logging module in the usual case
  // (the logger exists): a line that is off costs a few look-ups. Each
  // look-up goes through get_attr: some are properties (Manager.disable), and
  // a daemon thread may be ended inside their code at interpreter exit.
  // Needs the GIL.
  bool enabled(int level) const {
    Ref logging = logging_module();
    Ref loggers = get_attr(get_attr(get_attr(logging, "root"), "manager"), "loggerDict");
    Ref logger;
    if (PyDict_Check(loggers.ptr())) {
      // Keys are str: the look-up runs no Python code.
      PyObject* found = PyDict_GetItemWithError(loggers.ptr(), py::str(name_).ptr());  // borrowed
      if (!found && PyErr_Occurred()) throw py::error_already_set();
      if (found) logger = Ref::borrow(found);
    }
    if (!logger || !is_instance(logger, get_attr(logging, "Logger")))
      return truthy(call_method(get(), "isEnabledFor", level));
    if (truthy(get_attr(logger, "disabled"))) return false;
    if (get_attr(get_attr(logger, "manager"), "disable").template cast<int>() >= level) return false;
    for (Ref l = logger; !l.is_none(); l = get_attr(l, "parent")) {
      int own = get_attr(l, "level").template cast<int>();
      if (own != 0) return level >= own;
    }
    return true;
  }

  // Takes the GIL itself (with_gil), so it may be called from threads that
  // do not hold it. Keyword arguments such as py::arg("exc_info") = true pass
  // through.
  template <class... Args>
  void log(int level, const char* fmt, Args&&... args) const {
    with_gil([&] {
      if (enabled(level)) call_method(get(), "log", level, fmt, std::forward<Args>(args)...);
    });
  }
  template <class... Args>
  void debug(const char* fmt, Args&&... args) const { log(kDebug, fmt, std::forward<Args>(args)...); }
  template <class... Args>
  void info(const char* fmt, Args&&... args) const { log(kInfo, fmt, std::forward<Args>(args)...); }
  template <class... Args>
  void warning(const char* fmt, Args&&... args) const { log(kWarning, fmt, std::forward<Args>(args)...); }
  template <class... Args>
  void error(const char* fmt, Args&&... args) const { log(kError, fmt, std::forward<Args>(args)...); }

 private:
  // Straight from sys.modules: importing (even PyImport_GetModule) may run
  // Python code of the import system.
  static Ref logging_module() {
    PyObject* found = PyDict_GetItemString(PyImport_GetModuleDict(), "logging");  // borrowed
    // Not yet there, or being imported by another thread: the import system
    // waits for it.
    if (found && PyObject_HasAttrString(found, "Logger")) return Ref::borrow(found);
    return import_module("logging");
  }

  std::string name_;
};

}  // namespace kelvane::python
