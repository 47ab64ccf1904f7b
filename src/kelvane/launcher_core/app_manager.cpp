// kelvane.launcher_core.app_manager: the installed app versions (which one
// may run, which one to ask the server for), preparing a version once,
// loading one into this process, removing versions, and downloading and
// installing a new version from its link.
//
// Neighbours are bound as module attributes when the module loads
// (app_archive, settings, _with_app, latest_app_version, ApiError,
// server_api, http_client) and reached through those attributes at each
// call, so that replacing one takes effect. Disk work runs without the GIL.
#include <fcntl.h>
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_files.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/tree_ops.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"
#include "python/text.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace core = kelvane::core;
namespace kp = kelvane::python;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "kelvane.launcher_core.app_manager";
constexpr const char* kAppDirEnv = "KELVANE_APP_DIR";
constexpr const char* kReadyMarker = ".ready";
constexpr const char* kProbeModule = "kelvane.app_probe";
constexpr const char* kLibFolder = "lib";
constexpr const char* kArchiveSuffix = ".tar.zst";
constexpr const char* kPartSuffix = ".tar.zst.part";
// The app's two packages whose native libraries are loaded ahead.
const std::vector<std::string> kNativePackages{"kelvane", "kelvane_core"};

constexpr const char* kNotFitting = "This app does not fit this installer; download the latest installer.";
constexpr const char* kCouldNotInstall = "Could not install the app: ";
constexpr const char* kBadLink = "The download link is not acceptable.";
constexpr const char* kDidNotFinish = "The app download did not finish; try again.";
constexpr const char* kDamaged = "The downloaded app is damaged; try again.";

// Made once at import and kept for the life of the process.
PyObject* g_app_install_error = nullptr;

// A neighbour bound on this module at load, looked up at the call.
kp::Callable bound(const char* name) { return kp::module_attr(kModule, name); }
// Called through kp::call as written: the archive module's functions run
// Python code (the settings' data folder, paths).
kp::Callable archive_attr(const char* name) { return kp::get_attr(bound("app_archive"), name); }

// A version key: 64 lower-case hex characters, as the archive module names
// its versions. Only a key may name something in the apps folder, so "",
// "..", "/" or a path can never reach the apps folder itself or anything
// outside.
bool is_key(py::handle value) { return kp::is_sha256_text(value); }

[[noreturn]] void raise_app_install_error(const std::string& text) { kp::raise_error(g_app_install_error, text); }

bool fits(py::handle manifest) {
  kp::Ref wanted = kp::get_attr(bound("settings"), "LAUNCHER_VERSION");
  return kp::equal(kp::get_item(manifest, py::str("min_launcher")), wanted);
}

// ---------------------------------------------------------------------------
// Installed versions, preparation and loading

bool app_present() {
  return !kp::call_method(kp::import_module("importlib.util"), "find_spec", kProbeModule).is_none();
}

void load_app(py::handle folder) {
  kp::Ref os = kp::import_module("os");
  kp::Ref sys = kp::import_module("sys");
  // A path's str() and os.environ's item assignment are Python code.
  py::str lib = kp::str_of(kp::join_path(kp::to_path(folder), py::str(kLibFolder)));
  kp::call_method(kp::get_attr(os, "environ"), "__setitem__", kAppDirEnv, lib);
  // For the rest of the process: a cache written below the lib folder would
  // be an extra file that fails the next verification of the version.
  kp::set_attr(sys, "dont_write_bytecode", py::bool_(true));
  kp::Ref path = kp::get_attr(sys, "path");
  if (!kp::call_method(path, "__contains__", lib).cast<bool>()) kp::call_method(path, "append", lib);
  kp::Callable with_app = bound("_with_app");
  // A snapshot: _with_app may import, and what it imports is not walked. It
  // may also take modules out of sys.modules: the snapshot may then hold
  // the last reference to one, and lets go of it through the parking core.
  kp::Ref snapshot = kp::call(reinterpret_cast<PyObject*>(&PyList_Type),
                              kp::call_method(kp::get_attr(sys, "modules"), "items"));
  // Our own list, changed by nobody: its items stay while it lives.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.ptr()); ++i) {
    py::handle item = PyList_GET_ITEM(snapshot.ptr(), i);
    kp::Ref name = kp::get_item(item, py::int_(0));
    // Compared as text: a module name need not encode to UTF-8 (lone
    // surrogates from an undecodable file name).
    if (!PyUnicode_Check(name.ptr())) continue;
    if (PyUnicode_CompareWithASCIIString(name.ptr(), "kelvane") != 0 &&
        !kp::call_method(name, "startswith", "kelvane.").cast<bool>())
      continue;
    // Only a missing attribute means "no search path": any other failure of
    // the look-up (a module-level __getattr__ that raises) propagates.
    kp::Ref search_path = kp::get_attr_if_any(kp::get_item(item, py::int_(1)), "__path__");
    if (search_path && PyList_Check(search_path.ptr())) with_app(search_path, name);
  }
  kp::call_method(kp::import_module("importlib"), "invalidate_caches");
}

bool app_ready(py::handle folder) {
  const std::string marker = core::join_path(kp::fs_path(folder), kReadyMarker);
  return kp::without_gil_os([&] { return core::path_is(marker, S_IFREG); });
}

// Creates the empty marker, or refreshes its time when it exists.
void touch(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) core::throw_errno(path);
  if (::futimens(fd.get(), nullptr) != 0) core::throw_errno(path);
  if (int err = fd.close()) throw core::OsError(err, path);
}

void prepare_app(py::handle folder, py::handle progress) {
  const std::string root = kp::fs_path(folder);
  const std::string lib = core::join_path(root, kLibFolder);
  // Every size is read before the first load, so the first report already
  // carries the final total.
  auto libraries = kp::without_gil_os([&] { return core::list_native_libraries(lib, kNativePackages); });
  std::int64_t total = 0;
  for (const auto& entry : libraries) total += entry.second;

  kp::Ref os = kp::import_module("os");
  kp::Ref flags = py::int_(0);
  if (kp::has_attr(os, "RTLD_LAZY")) {
    // Two ints: no Python code runs.
    flags = kp::Ref::steal(PyNumber_Or(kp::get_attr(os, "RTLD_LAZY").ptr(), kp::get_attr(os, "RTLD_LOCAL").ptr()));
    if (!flags) throw py::error_already_set();
  }
  // CDLL's __init__ is Python code.
  kp::Ref load = kp::get_attr(kp::import_module("ctypes"), "CDLL");
  std::int64_t done = 0;
  for (const auto& [path, size] : libraries) {
    // The handle is dropped at once; the library is never unloaded. A
    // library that does not load is passed over: its OSError (and the
    // frames of its traceback) is let go through the parking core.
    if (auto failure = kp::python_error([&] { kp::call(load, kp::fs_decode(path), "mode"_a = flags); })) {
      if (!failure.matches(PyExc_OSError)) failure.raise();
    }
    done += size;
    kp::call(progress, done, total);
  }
  const std::string marker = core::join_path(root, kReadyMarker);
  kp::without_gil_os([&] { touch(marker); });
}

kp::Ref read_installed_manifest(py::handle folder) {
  const std::string path = core::join_path(kp::fs_path(folder), kp::fs_path(archive_attr("MANIFEST_NAME")));
  std::string data;
  bool regular = true;
  kp::without_gil_os([&] {
    try {
      core::read_file(path, data, std::string().max_size());
    } catch (const core::NotRegularFile&) {
      regular = false;
    }
  });
  // A FIFO or device in its place is a damaged manifest, as unreadable
  // content is.
  if (!regular) kp::raise_error(archive_attr("InstallError"), "Invalid manifest: not a regular file");
  return archive_attr("loads")(py::bytes(data));
}

kp::Ref installed_app_version(py::handle sha256) {
  if (!is_key(sha256)) return py::none();
  kp::Ref manifest;
  // The archive module's class is looked up with no catch handler active. A
  // failure that means "no such version" is let go through the parking
  // core.
  if (auto failure = kp::python_error(
          [&] { manifest = read_installed_manifest(kp::join_path(archive_attr("apps_dir")(), sha256)); })) {
    if (failure.matches(PyExc_OSError) || failure.matches(archive_attr("InstallError"))) return py::none();
    failure.raise();
  }
  if (!fits(manifest)) return py::none();
  return kp::get_item(manifest, py::str("version"));
}

// Removes a version folder of the apps folder and its kept archive. Refuses
// anything else: a path whose last part is not a key, or whose parent is
// not the apps folder, is never removed. When the folder cannot be removed
// whole, its OSError names the first entry that stayed and the kept archive
// is left as well: callers must not take a version for gone when it is not.
void remove_app(py::handle folder) {
  kp::Ref path = kp::to_path(folder);
  // A path's name and parent, realpath and repr() are Python code.
  kp::Ref name = kp::get_attr(path, "name");
  kp::Ref realpath = kp::get_attr(kp::import_module("os.path"), "realpath");
  if (!is_key(name) ||
      !kp::equal(kp::call(realpath, kp::get_attr(path, "parent")), kp::call(realpath, archive_attr("apps_dir")())))
    kp::raise_error(PyExc_ValueError, "not a version folder of the apps folder: " + kp::repr_of(folder));
  const std::string tree = kp::fs_path(path);
  const std::string kept = tree + kArchiveSuffix;
  kp::without_gil_os([&] {
    core::remove_entry(tree);
    if (::unlink(kept.c_str()) != 0 && errno != ENOENT) core::throw_errno(kept);
  });
}

bool remove_all_apps() {
  const std::string apps = kp::fs_path(archive_attr("apps_dir")());
  return kp::without_gil_os([&] {
    if (!core::entry_exists(apps)) return false;
    core::remove_tree(apps);
    return !core::entry_exists(apps);
  });
}

kp::Ref usable_app(py::handle sha256) {
  if (!is_key(sha256)) return py::none();
  kp::Ref apps = archive_attr("apps_dir")();
  kp::Ref folder = archive_attr("verified_app")(sha256);
  if (folder.is_none()) {
    kp::Ref entry = kp::join_path(apps, sha256);
    const std::string entry_path = kp::fs_path(entry);
    if (kp::without_gil_os([&] { return core::entry_exists(entry_path); })) remove_app(entry);
    return py::none();
  }
  if (!fits(read_installed_manifest(folder))) return py::none();
  return folder;
}

kp::Ref requested_app_version(py::handle sha256) {
  kp::Ref dir = kp::call_method(kp::get_attr(kp::import_module("os"), "environ"), "get", kAppDirEnv);
  if (!dir.is_none() && kp::truthy(dir)) {
    kp::Ref version = installed_app_version(kp::get_attr(kp::get_attr(kp::to_path(dir), "parent"), "name"));
    if (kp::truthy(version)) return version;
  }
  if (!sha256.is_none() && kp::truthy(sha256)) {
    kp::Ref version = installed_app_version(sha256);
    if (kp::truthy(version)) return version;
  }
  return bound("latest_app_version")();
}

// ---------------------------------------------------------------------------
// Download and install

std::string decimal(long long n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return std::string(buf, end);
}

void download(py::handle sha256, py::handle url, py::handle archive, py::handle progress) {
  kp::Ref digest;
  // The failure is sorted out with no catch handler active: the look-ups of
  // the neighbours' classes and the error's status may run Python code. A
  // failure replaced by another is let go through the parking core.
  if (auto failure = kp::python_error([&] {
        kp::Ref client = kp::call_method(bound("server_api"), "current");
        // The client reports an unknown length as None; the caller is promised
        // integers. The function (and with it the callback it holds) goes
        // when the client lets go of it, with the GIL held.
        py::cpp_function forward([callback = kp::Ref::borrow(progress)](py::object done, py::object total) {
          return kp::call(callback, done, total.is_none() ? py::int_(0) : total);
        });
        digest = kp::call_method(client, "download_app", url, archive, "progress"_a = forward);
      })) {
    if (failure.matches(PyExc_ValueError) || failure.matches(kp::get_attr(bound("http_client"), "InvalidURL")))
      raise_app_install_error(kBadLink);
    if (failure.matches(bound("ApiError"))) {
      kp::Ref status = kp::get_attr(failure.value(), "status");
      std::string text = kDidNotFinish;
      if (!status.is_none()) {
        long long s = status.cast<long long>();
        if (s == 400 || s == 401 || s == 403 || s == 404)
          text = "The download link was refused (" + decimal(s) + "); it may have expired.";
        else if (s < 500)
          text = "The server refused the download (" + decimal(s) + ").";
      }
      kp::raise_from(failure, g_app_install_error, text);
    }
    failure.raise();
  }
  if (!kp::equal(digest, sha256)) raise_app_install_error(kDamaged);
}

kp::Ref install_app(py::handle sha256, py::handle url, py::handle progress) {
  // Checked before anything touches the disk: the key names the part file
  // and the folder that a failure removes.
  if (!is_key(sha256)) raise_app_install_error(std::string(kCouldNotInstall) + "Invalid archive checksum");
  kp::Ref apps = archive_attr("apps_dir")();
  kp::make_dirs(apps);
  kp::Ref version = kp::join_path(apps, sha256);
  kp::Ref part = kp::join_path(apps, py::str(sha256.cast<std::string>() + kPartSuffix));
  const std::string part_path = kp::fs_path(part);
  auto failure = kp::python_error([&] {
    download(sha256, url, part, progress);
    archive_attr("install")(part, sha256, py::cpp_function([](py::args) {}));
    kp::without_gil_os([&] {
      if (::unlink(part_path.c_str()) != 0) core::throw_errno(part_path);
    });
    if (!fits(read_installed_manifest(version))) raise_app_install_error(kNotFitting);
  });
  if (!failure) return version;
  // Sorted out and cleaned up with no catch handler active: the clean-up
  // releases the GIL and runs Python code (paths, realpath), and so may the
  // failure's text. A failure replaced by another is let go through the
  // parking core.
  const bool own = failure.matches(g_app_install_error);
  if (!own && !failure.matches(archive_attr("InstallError")) && !failure.matches(PyExc_OSError)) failure.raise();
  if (auto late = kp::python_error([&] {
        kp::without_gil_os([&] {
          if (::unlink(part_path.c_str()) != 0 && errno != ENOENT) core::throw_errno(part_path);
        });
        remove_app(version);
      })) {
    // A clean-up that fails takes the place of the failure that started it,
    // which stays attached as its context, as an except block would leave
    // it: the log then tells both.
    PyObject* late_value = late.value().ptr();
    kp::Ref context = kp::Ref::steal(PyException_GetContext(late_value));
    if (!context) PyException_SetContext(late_value, kp::Ref(failure.value()).release());
    late.raise();
  }
  if (own) failure.raise();
  kp::raise_error(g_app_install_error, kCouldNotInstall + kp::exception_text(failure.value()));
}

}  // namespace

PYBIND11_MODULE(app_manager, m) {
  kp::register_core_translators();
  m.doc() = "Installed app versions: choice, preparation, loading, removal, and download and install.";

  // `from kelvane import _with_app, settings`: the top-level package must
  // offer both, or this module does not load.
  py::object package = py::reinterpret_steal<py::object>(
      PyImport_ImportModuleLevel("kelvane", nullptr, nullptr, py::make_tuple("_with_app", "settings").ptr(), 0));
  if (!package) throw py::error_already_set();
  for (const char* name : {"_with_app", "settings"}) {
    if (!py::hasattr(package, name))
      kp::raise_error(PyExc_ImportError, std::string("cannot import name '") + name + "' from 'kelvane'");
    m.attr(name) = package.attr(name);
  }
  m.attr("app_archive") = kp::import_module("kelvane.launcher_core.archive_install");
  m.attr("server_api") = kp::import_module("kelvane.launcher_core.server_link");
  m.attr("http_client") = kp::import_module("kelvane.launcher_core.server_link.http_client");
  m.attr("ApiError") = kp::get_attr(kp::import_module("kelvane.shared_contracts.server_contract"), "ApiError");
  m.attr("latest_app_version") =
      kp::get_attr(kp::import_module("kelvane.launcher_core.auth_factory"), "latest_app_version");

  m.attr("APP_DIR_ENV") = kAppDirEnv;
  m.attr("READY_MARKER") = kReadyMarker;
  g_app_install_error =
      kp::make_exception(m, "AppInstallError", py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception)),
                         py::dict(), "A failed app download or install; its text may be shown to the user.")
          .release()
          .ptr();

  m.def("app_present", &app_present, "True when the app's probe module can be found (nothing is imported).");
  m.def("load_app", &load_app, py::arg("folder"), "Makes the version in `folder` importable in this process.");
  m.def("app_ready", &app_ready, py::arg("folder"), "True when the version in `folder` has been prepared.");
  m.def("prepare_app", &prepare_app, py::arg("folder"), py::arg("progress"),
        "Loads each native library of the version once, reporting bytes, then marks it prepared.");
  m.def("read_installed_manifest", &read_installed_manifest, py::arg("folder"),
        "The validated manifest of the installed version in `folder`.");
  m.def("installed_app_version", &installed_app_version, py::arg("sha256"),
        "The version text of an installed version that fits this launcher, else None.");
  m.def("usable_app", &usable_app, py::arg("sha256"),
        "The version folder when it verifies and fits, else None; a version that does not verify is removed.");
  m.def("requested_app_version", &requested_app_version, py::arg("sha256"),
        "The app version to ask the server for.");
  m.def("remove_app", &remove_app, py::arg("folder"), "Removes a version folder and its kept archive.");
  m.def("remove_all_apps", &remove_all_apps, "Removes the apps folder; True when it existed and is gone.");
  m.def("install_app", &install_app, py::arg("sha256"), py::arg("url"), py::arg("progress"),
        "Downloads, installs and checks the version; failures become AppInstallError.");
  m.def("_download", &download, py::arg("sha256"), py::arg("url"), py::arg("archive"), py::arg("progress"),
        "Fills `archive` from `url` and checks its SHA-256; failures become AppInstallError.");
}
