// kelvane.log_setup: one log file per run, named by its start time, in a
// folder per program; old files are swept by age and the run's file becomes a
// sink of the root logger.
#include <pybind11/pybind11.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"

namespace py = pybind11;
namespace core = kelvane::core;
namespace kp = kelvane::python;

namespace {

constexpr const char* kModule = "kelvane.log_setup";
constexpr const char* kDevFormat = "%(asctime)s [%(levelname)s] %(name)s: %(message)s";
constexpr const char* kPackagedFormat = "%(asctime)s [%(levelname)s] %(message)s";
constexpr const char* kDateFormat = "%Y-%m-%d %H:%M:%S";
constexpr const char* kNamePattern = R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}(-\d+)?\.log$)";
constexpr const char* kStampFormat = "%Y-%m-%d_%H-%M-%S";
constexpr const char* kLogDirEnv = "KELVANE_LOG_DIR";
constexpr double kSecondsPerDay = 86400.0;

const kp::Logger kLog(kModule);

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A full match of LOG_NAME_PATTERN. The pattern is fixed and tiny, so it is
// matched by hand here, without the GIL, while the folder is listed. Digits
// are ASCII only: a name with other digits was not made by this module, and
// the sweep must never delete what it did not make.
bool is_log_name(std::string_view name) {
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  static constexpr std::string_view kExt = ".log";
  if (name.size() < kShape.size() + kExt.size() || !name.ends_with(kExt)) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? !is_digit(name[i]) : name[i] != kShape[i]) return false;
  std::string_view suffix = name.substr(kShape.size(), name.size() - kShape.size() - kExt.size());
  if (suffix.empty()) return true;
  return suffix.size() >= 2 && suffix[0] == '-' && std::all_of(suffix.begin() + 1, suffix.end(), is_digit);
}

kp::Ref log_directory() {
  kp::Ref env = kp::call_method(kp::get_attr(kp::import_module("os"), "environ"), "get", kLogDirEnv);
  if (!env.is_none() && py::len(env) > 0) return kp::call_method(kp::to_path(env), "expanduser");
  kp::Ref own = kp::call_method(kp::to_path(kp::get_attr(kp::import_module(kModule), "__file__")), "resolve");
  // A path's parent is a property (Python code).
  kp::Ref root = kp::get_attr(kp::get_attr(kp::get_attr(own, "parent"), "parent"), "parent");
  std::string marker = kp::fs_path(kp::call_method(root, "joinpath", "pyproject.toml"));
  bool checkout = kp::without_gil([&] {
    struct stat st;
    return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
  if (checkout) return kp::call_method(root, "joinpath", "logs");
  return kp::call_method(kp::to_path(kp::setting("user_data_dir")()), "joinpath", "logs");
}

kp::Ref make_formatter() {
  bool packaged = kp::truthy(kp::setting("PACKAGED_BUILD"));
  return kp::call_method(kp::import_module("logging"), "Formatter", packaged ? kPackagedFormat : kDevFormat,
                         kDateFormat);
}

kp::Ref remove_old_logs(py::handle directory, double now) {
  double days = kp::setting("LOG_RETENTION_DAYS").cast<py::float_>();
  double cutoff = now - days * kSecondsPerDay;
  std::string dir = kp::fs_path(directory);
  std::vector<std::string> old;
  kp::without_gil_on(directory, [&] {
    for (const std::string& name : core::list_folder(dir)) {
      if (!is_log_name(name)) continue;
      // stat, not lstat: a link counts as what it points to. A failure skips
      // this entry only.
      struct stat st;
      if (::stat(core::join_path(dir, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // The runtime's float form of the modification time, so that a time
      // set from Python to exactly the cutoff compares equal.
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
      if (mtime < cutoff) old.emplace_back(name);
    }
  });
  std::sort(old.begin(), old.end());
  kp::Ref base = kp::to_path(directory);
  kp::Ref removed = py::list();
  for (const std::string& name : old) {
    kp::Ref path = kp::call_method(base, "joinpath", kp::fs_decode(name));
    // Through the module attribute, so that tests can stand in a deletion
    // that fails (a file held open on Windows).
    if (auto failure = kp::python_error([&] { kp::module_attr(kModule, "_unlink")(path); })) {
      if (!failure.matches(PyExc_OSError)) failure.raise();
      continue;
    }
    if (PyList_Append(removed.ptr(), path.ptr()) != 0) throw py::error_already_set();
  }
  return removed;
}

kp::Ref create_log_file(py::handle directory) {
  std::string dir = kp::fs_path(directory);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, kStampFormat, &local);
  std::string name;
  kp::without_gil([&] {
    for (unsigned long long n = 0;; ++n) {
      name = std::string(stamp) + (n == 0 ? "" : "-" + std::to_string(n)) + ".log";
      std::string path = core::join_path(dir, name);
      core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd) {
        if (int err = fd.close()) throw core::OsError(err, path);
        break;
      }
      if (errno != EEXIST) core::throw_errno(path);
    }
  });
  return kp::call_method(kp::to_path(directory), "joinpath", kp::fs_decode(name));
}

double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

kp::Ref platform_text() {
  kp::Ref platform = kp::import_module("platform");
  kp::Ref text = kp::call_method(py::str("{} {} {}"), "format", kp::call_method(platform, "system"),
                                 kp::call_method(platform, "release"), kp::call_method(platform, "version"));
  return kp::call_method(text, "replace", "\n", " ");
}

kp::Ref configure_logging(py::object app) {
  kp::Ref logging = kp::import_module("logging");
  // Worked out once: it resolves this module's path and looks for the
  // checkout's marker file, and the start line names the same folder.
  kp::Ref base = log_directory();
  kp::Ref directory = kp::call_method(base, "joinpath", app);
  kp::Ref removed, path, sink;
  if (auto failure = kp::python_error([&] {
        kp::make_dirs(directory);
        removed = remove_old_logs(directory, unix_now());
        path = create_log_file(directory);
        sink = kp::call_method(logging, "FileHandler", path, py::arg("mode") = "a", py::arg("encoding") = "utf-8");
      })) {
    if (!failure.matches(PyExc_OSError)) failure.raise();
    // Nothing is attached yet, so this reaches only sinks set up earlier;
    // written once the handler has ended (handlers are Python code).
    kLog.warning("Application log unavailable in %s: %s", directory, failure.value());
    return py::none();
  }
  kp::call_method(sink, "setFormatter", make_formatter());
  kp::call_method(sink, "setLevel", int{kp::kDebug});
  kp::set_attr(sink, "kelvane_app_log", Py_True);
  kp::Ref root = kp::call_method(logging, "getLogger");
  kp::call_method(root, "addHandler", sink);
  int level = kp::get_attr(root, "level").cast<int>();
  if (level == 0 || level > kp::kInfo) kp::call_method(root, "setLevel", int{kp::kInfo});
  kp::call_method(kp::call_method(logging, "getLogger", "kelvane"), "setLevel", int{kp::kDebug});

  kLog.info("Kelvane launcher %s (compatibility %d) started (%s), Python %s on %s; logs in %s",
            kp::setting("APP_VERSION"), kp::setting("LAUNCHER_VERSION"), app,
            kp::call_method(kp::import_module("platform"), "python_version"), platform_text(), base);
  // The list of removed paths is this call's own: read without Python code.
  if (const Py_ssize_t count = PyList_GET_SIZE(removed.ptr()); count > 0) {
    kLog.debug("I87 %d | %d | %s | %s", count, kp::setting("LOG_RETENTION_DAYS"),
               kp::get_attr(PyList_GET_ITEM(removed.ptr(), 0), "name"),
               kp::get_attr(PyList_GET_ITEM(removed.ptr(), count - 1), "name"));
  }
  return path;
}

}  // namespace

PYBIND11_MODULE(log_setup, m) {
  kp::register_core_translators();
  m.doc() = "Log files: one per run, dated, swept by age, attached to the root logger.";

  m.attr("DEV_LOG_FORMAT") = kDevFormat;
  m.attr("PACKAGED_LOG_FORMAT") = kPackagedFormat;
  m.attr("DATE_FORMAT") = kDateFormat;
  m.attr("LOG_NAME_PATTERN") = kNamePattern;
  m.attr("_unlink") = kp::get_attr(kp::import_module("os"), "unlink");

  m.def("log_directory", &log_directory, "The base log folder.");
  m.def("make_formatter", &make_formatter, "The formatter of log lines for this build.");
  m.def("remove_old_logs", &remove_old_logs, py::arg("directory"), py::arg("now"),
        "Deletes log files older than the retention period; returns their paths in ascending order.");
  m.def("create_log_file", &create_log_file, py::arg("directory"),
        "Creates the run's empty log file, named by the local time, and returns its path.");
  m.def("configure_logging", &configure_logging, py::arg("app"),
        "Sets up the run's log file for program app; returns its path, or None without one.");
}
