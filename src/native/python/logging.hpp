// Python logging from C++: records go to the logger named by the module's
// dotted path, with the format string and its arguments kept apart (not
// pre-formatted) so that handlers and tests see them as Python code would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace kelvane::python {

namespace py = pybind11;

enum LogLevel : int { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40, kCritical = 50 };

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // The logging.Logger object (looked up by name each time; logging keeps
  // one object per name). Needs the GIL.
  py::object get() const { return py::module_::import("logging").attr("getLogger")(name_); }

  // Takes the GIL itself, so it may be called from threads that do not hold
  // it. Keyword arguments such as py::arg("exc_info") = true pass through.
  template <class... Args>
  void log(int level, const char* fmt, Args&&... args) const {
    py::gil_scoped_acquire gil;
    py::object logger = get();
    if (!logger.attr("isEnabledFor")(level).template cast<bool>()) return;
    logger.attr("log")(level, fmt, std::forward<Args>(args)...);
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
  std::string name_;
};

}  // namespace kelvane::python
