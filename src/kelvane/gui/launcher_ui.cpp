// kelvane.gui.launcher_ui: the launcher's start-up road, from
// ensure_app_loaded() to an importable app version.
//
// Every function here runs on the GUI thread except the jobs of the progress
// runner, which run on its "app-setup" thread. The Qt objects are the ones the
// start script's PyQt6 application uses (one Qt library per process), taken
// as module attributes at load; the module's own functions and its neighbours
// are reached through this module's attributes at each call, so that a test
// or a caller that replaces one sees it used.
//
// Waiting happens only in nested Qt event loops (the progress runner's, the
// sign-in wait's and the message boxes'); PyQt releases the GIL inside each
// exec() and takes it again for every slot, so the app-setup thread and the
// sign-in workers run Python meanwhile.

#include <pybind11/pybind11.h>

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/qt_face.hpp"
#include "python/text.hpp"
#include "python/gil.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;
namespace kq = kelvane::python::qt;
using namespace pybind11::literals;

namespace {

constexpr const char* kModule = "kelvane.gui.launcher_ui";
const kp::Logger kLog(kModule);

constexpr const char* kDownloadFailedText = "The app download failed. Sign in again.";
constexpr const char* kOfflineText = "Connect to the internet to get this version of the app.";
constexpr const char* kAppRemovedText =
    "This version of Kelvane could not start, so it was removed. Start Kelvane again: it downloads the current "
    "version.";
constexpr const char* kStartFailed = "Kelvane could not start. The details are in the log.";
constexpr const char* kNotAvailableText = "This version of the app is not available.";
constexpr const char* kProductName = "Kelvane";
constexpr const char* kDownloadingText = "Downloading the app...";
constexpr const char* kDownloadLabel = "Downloading the app: {done} of {total} MB, {left} left";
constexpr const char* kPrepareLabel = "Preparing the app (first start only): {done} of {total} MB, {left} left";

constexpr int kRefreshMs = 200;
constexpr int kBarMaximum = 1000;
constexpr long long kBytesPerMb = 1048576;
constexpr int kDialogMinWidth = 460;

// This module's attribute `name`, looked up now.
kp::Callable g(const char* name) { return kp::module_attr(kModule, name); }

bool is_nonempty_text(py::handle value) { return py::isinstance<py::str>(value) && py::len(value) > 0; }

// Also called on the app-setup thread (its progress reports).
double monotonic() { return kp::call_method(kp::import_module("time"), "monotonic").cast<double>(); }

// text(parent, key, **fields) of the translation package, as bound here.
template <class... Fields>
py::object tr(py::handle parent, const char* key, Fields&&... fields) {
  return g("text")(parent, key, std::forward<Fields>(fields)...);
}

// Runs `body`, then `cleanup` on every way out. When both fail, the body's
// exception goes on and the clean-up's is reported as unraisable.
template <class Body, class Cleanup>
py::object with_cleanup(Body&& body, Cleanup&& cleanup) {
  py::object result;
  try {
    result = body();
  } catch (...) {
    try {
      cleanup();
    } catch (py::error_already_set& late) {
      late.discard_as_unraisable(kModule);
    }
    throw;
  }
  cleanup();
  return result;
}

// Calls `fn` while `error` is the exception being handled, so that logging's
// exc_info and sys.exc_info() see it as they would inside an except block.
template <class Fn>
void while_handling(py::error_already_set& error, Fn&& fn) {
  PyObject* before = PyErr_GetHandledException();
  PyErr_SetHandledException(error.value().ptr());
  try {
    fn();
  } catch (...) {
    PyErr_SetHandledException(before);
    Py_XDECREF(before);
    throw;
  }
  PyErr_SetHandledException(before);
  Py_XDECREF(before);
}

// ---------------------------------------------------------------------------
// Message boxes and start failures

void error_box(py::object parent, py::object message) {
  py::object shown = message;
  if (g("EN_MESSAGES").contains(message)) shown = tr(parent, message.cast<std::string>().c_str());
  g("QMessageBox").attr("warning")(py::none(), tr(parent, kProductName), shown);
}

void app_did_not_start() {
  kLog.error("Kelvane could not start", "exc_info"_a = true);
  g("_error")(g("_context")(), g("_START_FAILED"));
}

void drop_app_that_cannot_start() {
  py::object os = py::module_::import("os");
  py::object value = os.attr("environ").attr("get")(g("APP_DIR_ENV"));
  bool packaged = false;
  if (is_nonempty_text(value)) {
    py::object sys = py::module_::import("sys");
    packaged = kp::truthy(py::getattr(sys, "frozen", py::bool_(false)));
  }
  py::object Path = py::module_::import("pathlib").attr("Path");
  bool inside_apps = false;
  if (packaged) {
    py::object grandparent = Path(value).attr("resolve")().attr("parent").attr("parent");
    py::object apps = Path(g("apps_dir")()).attr("resolve")();
    inside_apps = grandparent.equal(apps);
  }
  if (!inside_apps) {
    g("app_did_not_start")();
    return;
  }
  // Removed before anything tells of it: a version that stays gets the
  // plain start failure, which claims nothing, and the log says why.
  try {
    g("remove_app")(Path(value).attr("parent"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    kLog.error("the downloaded app does not import and could not be removed", "exc_info"_a = e.value());
    g("app_did_not_start")();
    return;
  }
  kLog.error("the downloaded app does not import: removed, the next start downloads the current one",
             "exc_info"_a = true);
  g("_error")(g("_context")(), g("APP_REMOVED_TEXT"));
}

// ---------------------------------------------------------------------------
// Holder widget and loading

py::object context() {
  py::object widget = g("QWidget")();
  widget.attr("translations") = g("TranslationManager")(widget);
  return widget;
}

bool load(py::object folder) {
  g("load_app")(folder);
  if (kp::truthy(g("app_present")())) {
    kLog.debug("I74 %s", folder);
    g("remove_other_apps")(folder);
    return true;
  }
  try {
    g("remove_app")(folder);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_Exception)) kLog.error("app in %s does not load and could not be removed", folder);
    throw;
  }
  kLog.error("app in %s does not load; removed", folder);
  return false;
}

bool load_installed_app(py::object holder, py::object folder) {
  if (!kp::truthy(g("app_ready")(folder))) {
    py::object prepared = g("run_with_progress")(holder, g("preparation_job")(folder));
    if (prepared.is_none()) {
      g("remove_app")(folder);
      return false;
    }
  }
  return kp::truthy(g("_load")(folder));
}

// ---------------------------------------------------------------------------
// Progress runner

// The values that the job reports and the GUI thread shows. Both threads
// touch it only while holding the GIL, so every field is read and written
// whole; no step needs two fields to agree.
struct ProgressRecord {
  kp::GilSafeObject phase;
  kp::GilSafeObject done;
  kp::GilSafeObject total;
  double started = 0.0;
  kp::GilSafeObject folder;
  bool has_folder = false;
  std::optional<std::string> error;
};

py::object format_time_left(py::object parent, double seconds) {
  // Round half to even, as the estimate's contract asks (2.5 -> 2, 59.5 -> 60);
  // nearbyint follows the default rounding mode, which is exactly that.
  double rounded = std::nearbyint(seconds);
  long long s = 1;
  if (rounded > 1.0) s = rounded >= 9.0e18 ? static_cast<long long>(9.0e18) : static_cast<long long>(rounded);
  if (s < 60) return tr(parent, "about {seconds} s", "seconds"_a = s);
  return tr(parent, "about {minutes} min {seconds} s", "minutes"_a = s / 60, "seconds"_a = s % 60);
}

long long as_whole(py::handle value) {
  // int() truncates a fractional value toward zero, as the display wants.
  return py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>();
}

// Keeps the progress dialog on screen while its job runs. The job cannot be
// cancelled, so Escape (QDialog's reject, which hides the dialog) and the
// window's close button would only hide a download that goes on.
class KeepOpen : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      event->ignore();  // an accepted close event would still hide the window
      return true;
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
    return QObject::eventFilter(watched, event);
  }
};

// One tick's figures from the record onto the dialog.
void show_progress(const ProgressRecord& record, py::object parent, py::object dialog) {
  py::object phase = record.phase.get();
  long long done = as_whole(record.done.get());
  long long total = as_whole(record.total.get());
  if (total != 0) {
    dialog.attr("setMaximum")(kBarMaximum);
    // The product is exact; the quotient is truncated toward zero.
    long double quotient =
        static_cast<long double>(static_cast<__int128>(done) * kBarMaximum) / static_cast<long double>(total);
    dialog.attr("setValue")(static_cast<long long>(std::trunc(quotient)));
    double elapsed = monotonic() - record.started;
    py::object left = py::str("...");
    if (done != 0 && elapsed > 1.0) {
      double seconds = elapsed / static_cast<double>(done) * static_cast<double>(total - done);
      left = g("format_time_left")(parent, seconds);
    }
    auto floor_div = [](long long a, long long b) {
      long long q = a / b;
      return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
    };
    long long done_mb = floor_div(done, kBytesPerMb);
    long long total_mb = std::max<long long>(1, floor_div(total, kBytesPerMb));
    const char* key = phase.equal(py::str("download")) ? kDownloadLabel : kPrepareLabel;
    dialog.attr("setLabelText")(tr(parent, key, "done"_a = done_mb, "total"_a = total_mb, "left"_a = left));
  }
}

py::object run_with_progress(py::object parent, py::object job) {
  py::object dialog = g("QProgressDialog")(tr(parent, kDownloadingText), "", 0, 0);
  dialog.attr("setWindowTitle")(tr(parent, kProductName));
  dialog.attr("setCancelButton")(py::none());
  dialog.attr("setWindowModality")(g("Qt").attr("WindowModality").attr("ApplicationModal"));
  dialog.attr("setMinimumDuration")(0);
  dialog.attr("setMinimumWidth")(kDialogMinWidth);
  // Qt would reset the bar and hide the dialog when the value reaches the
  // maximum; the dialog must stay until the job has ended.
  dialog.attr("setAutoReset")(false);
  dialog.attr("setAutoClose")(false);
  QPointer<QObject> keep_open;
  if (auto* widget = qobject_cast<QWidget*>(kq::unwrap(dialog))) {
    keep_open = new KeepOpen(widget);
    widget->installEventFilter(keep_open);
  }

  auto record = std::make_shared<ProgressRecord>();
  record->phase = kp::GilSafeObject(py::str(""));
  record->done = kp::GilSafeObject(py::int_(0));
  record->total = kp::GilSafeObject(py::int_(0));

  py::cpp_function report_progress(
      [record](py::object phase, py::object done, py::object total) {
        // On the app-setup thread: the job's phase may be any object, and
        // its __eq__ Python code.
        if (!kp::equal(phase, record->phase.get())) {
          record->phase = kp::GilSafeObject(phase);
          record->started = monotonic();
        }
        record->done = kp::GilSafeObject(done);
        record->total = kp::GilSafeObject(total);
      },
      py::name("report_progress"), "phase"_a, "done"_a, "total"_a);

  kp::GilSafeObject job_ref(job);
  kp::GilSafeObject report_ref(report_progress);
  py::cpp_function run_job_thread(
      [record, job_ref, report_ref]() {
        py::object folder;
        auto failure = kp::python_error([&] { folder = kp::call(job_ref.get(), report_ref.get()); });
        if (!failure) {
          record->folder = kp::GilSafeObject(folder);
          record->has_folder = true;
          return;
        }
        // Sorted out once the catch handler has ended: the class look-up,
        // the text and the log line run Python code, and this daemon thread
        // may be ended inside it at interpreter exit.
        if (failure->matches(g("AppInstallError"))) {
          record->error = kp::exception_text(failure->value());
        } else if (failure->matches(PyExc_Exception)) {
          kLog.error("app setup failed", "exc_info"_a = failure->value());
          record->error = "unexpected error";
        } else {
          // An exit request (SystemExit, KeyboardInterrupt) ends the thread
          // with neither a folder nor an error.
          throw *failure;
        }
        // The caller's job may be Python code: the traceback keeps its
        // frames, whose locals may run Python code as they go.
        kp::drop(failure);
      },
      py::name("run_job_thread"));

  py::object threading = py::module_::import("threading");
  py::object thread = threading.attr("Thread")("target"_a = run_job_thread, "name"_a = "app-setup", "daemon"_a = true);
  py::object loop = g("QEventLoop")();
  py::object timer = g("QTimer")();
  timer.attr("setInterval")(kRefreshMs);

  kp::GilSafeObject parent_ref(parent), dialog_ref(dialog), thread_ref(thread), loop_ref(loop);
  py::cpp_function refresh_progress(
      [record, parent_ref, dialog_ref, thread_ref, loop_ref](py::args) {
        // A slot: a figure that cannot be shown is logged and the dialog
        // keeps its last label; the wait always goes on to the job's end.
        kq::guard_slot(kModule, "refresh_progress", [&] { show_progress(*record, parent_ref.get(), dialog_ref.get()); });
        kq::guard_slot(kModule, "refresh_progress", [&] {
          if (!kp::truthy(thread_ref.get().attr("is_alive")())) loop_ref.get().attr("quit")();
        });
      },
      py::name("refresh_progress"));
  timer.attr("timeout").attr("connect")(refresh_progress);

  thread.attr("start")();
  dialog.attr("show")();
  timer.attr("start")();
  loop.attr("exec")();
  timer.attr("stop")();
  delete keep_open.data();  // the job has ended: the dialog may close now
  dialog.attr("close")();
  // Drop the connection now: the slot's captures keep the dialog and loop.
  timer.attr("timeout").attr("disconnect")();

  if (record->error) {
    kLog.error("app setup failed: %s", *record->error);
    return py::none();
  }
  kLog.debug("I71");
  return record->has_folder ? record->folder.get() : py::none();
}

// ---------------------------------------------------------------------------
// Install and preparation jobs

py::object path_name(py::handle folder) {
  return kp::get_attr(kp::call_method(kp::import_module("pathlib"), "Path", folder), "name");
}

// A progress callback that hands (done, total) on to `report` under `phase`.
py::cpp_function stage_progress(py::object report, const char* phase) {
  kp::GilSafeObject report_ref(report);
  std::string name(phase);
  return py::cpp_function([report_ref, name](py::object done, py::object total) {
    kp::call(report_ref.get(), name, done, total);
  });
}

py::object install_from_link(py::object link, py::object report) {
  py::object sha = kp::get_attr(link, "sha256");
  py::object folder = g("usable_app")(sha);
  if (!folder.is_none()) {
    kLog.debug("I76 %s", path_name(folder));
  } else {
    kLog.debug("I77");
    folder = g("install_app")(sha, kp::get_attr(link, "url"), stage_progress(report, "download"));
  }
  if (!kp::truthy(g("app_ready")(folder))) g("prepare_app")(folder, stage_progress(report, "prepare"));
  return folder;
}

py::object install_with_progress(py::object parent, py::object link) {
  kp::GilSafeObject link_ref(link);
  py::cpp_function job([link_ref](py::object report) { return g("install_from_link")(link_ref.get(), report); },
                       py::name("install_job"));
  return g("run_with_progress")(parent, job);
}

py::object preparation_job(py::object folder) {
  kp::GilSafeObject folder_ref(folder);
  return py::cpp_function(
      [folder_ref](py::object report) {
        py::object folder = folder_ref.get();
        g("prepare_app")(folder, stage_progress(report, "prepare"));
        return folder;
      },
      py::name("prepare_folder_job"));
}

// ---------------------------------------------------------------------------
// Silent attempt

[[noreturn]] void raise_install_error(const char* text) { kp::raise_error(g("AppInstallError"), text); }

py::object fetch_and_load_app(py::object holder, py::object service) {
  py::dict record;
  kp::GilSafeObject service_ref(service), record_ref(record);
  py::cpp_function fetch_job(
      [service_ref, record_ref](py::object report) -> py::object {
        // On the app-setup thread: the service is the caller's, and each
        // call, read and comparison of its answers may run Python code.
        py::object service = service_ref.get();
        py::object record = record_ref.get();
        py::object status = kp::get_attr(kp::call_method(service, "recheck"), "status");
        py::object statuses = g("SignInStatus");
        if (kp::equal(status, statuses.attr("UNREACHABLE"))) {
          record["quit"] = g("OFFLINE_TEXT");
          raise_install_error("offline");
        }
        if (!kp::equal(status, statuses.attr("ACCEPTED"))) raise_install_error("stored sign-in not usable");
        py::object link;
        // Looked at once the catch handler has ended, as the class look-up
        // runs Python code; the AppUnknown is neither cause nor context of
        // the new error.
        if (auto failure = kp::python_error([&] { link = kp::call_method(service, "app_link"); })) {
          if (!failure->matches(g("AppUnknown"))) throw *failure;
          record["quit"] = g("OFFLINE_TEXT");
        }
        if (!link) raise_install_error("offline");
        if (link.is_none()) {
          record["failure"] = py::str(kNotAvailableText);
          raise_install_error("no app published");
        }
        record["tried"] = py::str("yes");
        return g("install_from_link")(link, report);
      },
      py::name("fetch_job"), "report"_a);

  py::object folder = g("run_with_progress")(holder, fetch_job);
  if (!folder.is_none() && kp::truthy(g("_load")(folder))) return py::bool_(true);
  if (record.contains("quit")) {
    g("_error")(holder, record["quit"]);
    return py::bool_(false);
  }
  if (record.contains("failure")) return record["failure"];
  if (record.contains("tried") || !folder.is_none()) return g("DOWNLOAD_FAILED_TEXT");
  return py::none();
}

// ---------------------------------------------------------------------------
// Sign-in-again loop

// The wait of one pass, shared by its two slots.
struct SignInWait {
  kp::GilSafeObject loop;
  kp::GilSafeObject service;
  kp::GilSafeObject controller;
  kp::GilSafeObject value;
  bool has_value = false;
  // What a slot raised: a slot cannot raise into Qt, so the error ends the
  // wait and wait_for_sign_in raises it once its loop has returned.
  kp::GilSafeObject error_type, error_value, error_trace;
  bool failed = false;

  void finish(py::object result) {
    value = kp::GilSafeObject(result);
    has_value = true;
    loop.get().attr("quit")();
  }

  template <class F>
  void slot(F&& body) {
    if (has_value || kq::call_catching(std::forward<F>(body))) return;
    py::error_already_set e;
    error_type = kp::GilSafeObject(e.type());
    error_value = kp::GilSafeObject(e.value());
    error_trace = kp::GilSafeObject(e.trace());
    failed = true;
    finish(py::none());
  }
};

py::object wait_for_sign_in(py::object service, py::object controller) {
  auto wait = std::make_shared<SignInWait>();
  wait->loop = kp::GilSafeObject(g("QEventLoop")());
  wait->service = kp::GilSafeObject(service);
  wait->controller = kp::GilSafeObject(controller);

  py::cpp_function on_access_changed(
      [wait](py::args) {
        wait->slot([&] {
          py::object controller = wait->controller.get();
          if (kp::truthy(controller.attr("is_running"))) return;
          py::object service = wait->service.get();
          if (!kp::truthy(service.attr("has_usable_sign_in"))) return;
          py::object value;
          try {
            py::object link = service.attr("app_link")();
            if (link.is_none()) {
              kLog.warning("server names no app for this app version and platform");
              value = py::str(kNotAvailableText);
            } else {
              value = link;
            }
          } catch (py::error_already_set& e) {
            if (!e.matches(g("AppUnknown"))) throw;
            kLog.warning("the server gave no answer about the app, so no app is named");
            value = g("OFFLINE_TEXT");
          }
          wait->finish(value);
          controller.attr("dialog").attr("accept")();
        });
      },
      py::name("on_access_changed"));

  py::cpp_function on_dialog_rejected(
      [wait](py::args) {
        wait->slot([&] {
          // The user gave up: the wait ends now, also while an operation
          // runs. A sign-in may wait long on a slow server, and the launcher
          // that lingers for it would hold the single-instance lock with no
          // window to show. The operation is let go (its daemon thread may
          // be left to the process's exit).
          py::object running = py::getattr(wait->controller.get(), "active_thread", py::none());
          if (!running.is_none()) running.attr("requestInterruption")();
          kLog.debug("I75");
          wait->finish(py::none());
        });
      },
      py::name("on_dialog_rejected"));

  controller.attr("idle").attr("connect")(on_access_changed);
  controller.attr("access_changed").attr("connect")(on_access_changed);
  controller.attr("dialog").attr("rejected").attr("connect")(on_dialog_rejected);
  kLog.debug("I70");
  controller.attr("sign_out")();
  // A slot that ran inside sign_out() may have ended the wait already; a
  // quit() before exec() would be lost.
  if (!wait->has_value) wait->loop.get().attr("exec")();
  if (wait->failed) {
    py::object trace = wait->error_trace.get();
    PyErr_Restore(wait->error_type.get().release().ptr(), wait->error_value.get().release().ptr(),
                  trace.is_none() ? nullptr : trace.release().ptr());
    throw py::error_already_set();
  }
  return wait->has_value ? wait->value.get() : py::none();
}

bool retry_after_sign_in(py::object holder, py::object service, py::object failure) {
  while (true) {
    if (is_nonempty_text(failure)) g("_error")(holder, failure);
    py::object controller = g("AuthController")(service, holder);
    py::object dialog = controller.attr("dialog");
    dialog.attr("setParent")(py::none(), g("Qt").attr("WindowType").attr("Dialog"));
    dialog.attr("translations") = holder.attr("translations");

    std::optional<bool> outcome;
    with_cleanup(
        [&]() -> py::object {
          py::object link = g("wait_for_sign_in")(service, controller);
          if (link.is_none()) {
            kLog.debug("I82");
            outcome = false;
            return py::none();
          }
          if (py::isinstance<py::str>(link)) {
            failure = link;
            return py::none();
          }
          kLog.debug("I81 %s | %s", link.attr("sha256"), link.attr("expires_at"));
          py::object folder = g("install_with_progress")(holder, link);
          if (!folder.is_none() && kp::truthy(g("_load")(folder))) {
            outcome = true;
            return py::none();
          }
          failure = g("DOWNLOAD_FAILED_TEXT");
          kLog.warning("app setup failed: signing out, sign-in again");
          return py::none();
        },
        [&] { dialog.attr("deleteLater")(); });
    if (outcome) return *outcome;
  }
}

// ---------------------------------------------------------------------------
// Start-up decision

// Waits until `thread` has ended. An exception raised on this thread meanwhile
// (Ctrl-C) goes on once it has, so that no check outlives the start-up step.
void join_to_the_end(py::handle thread) {
  std::optional<py::error_already_set> interrupted;
  while (kp::truthy(thread.attr("is_alive")())) {
    try {
      thread.attr("join")();
    } catch (py::error_already_set& e) {
      if (!interrupted) interrupted.emplace(std::move(e));
    }
  }
  if (interrupted) throw *interrupted;
}

// The check of the installed version (usable_app) for the SHA-256 kept in the
// settings, begun on a daemon thread before the sign-in service is built, so
// that the check of the version's files overlaps the credential store's first
// read. Its outcome counts only for that SHA-256; the thread is joined before
// the start-up step returns or raises.
class EarlyAppCheck {
 public:
  // Begins the check when the settings keep a version key (read as the
  // sign-in state store reads them); nothing when they do not, or when the
  // settings or a thread cannot be had.
  static std::optional<EarlyAppCheck> begin() {
    py::object sha;
    try {
      py::object settings = py::module_::import("kelvane.launcher_core.auth_factory").attr("app_settings");
      sha = settings.attr("read_settings")().attr("get")("app_sha256");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return std::nullopt;
    }
    if (!kp::is_sha256_text(sha)) return std::nullopt;
    auto outcome = std::make_shared<Outcome>();
    outcome->sha = sha;
    py::cpp_function run(
        [outcome] {
          try {
            outcome->folder = kp::call(kp::get_attr(kp::import_module(kModule), "usable_app"), outcome->sha);
          } catch (py::error_already_set& e) {
            outcome->error.emplace(std::move(e));
          }
          outcome->ended = true;
        },
        py::name("check_installed_app"));
    py::object thread =
        py::module_::import("threading").attr("Thread")("target"_a = run, "name"_a = "app-check", "daemon"_a = true);
    try {
      thread.attr("start")();
    } catch (py::error_already_set& e) {
      join_to_the_end(thread);
      if (!e.matches(PyExc_Exception)) throw;
      return std::nullopt;
    }
    return EarlyAppCheck(std::move(thread), std::move(outcome));
  }

  void wait() { join_to_the_end(thread_); }

  // usable_app(sha): the early outcome (its folder, or its exception raised
  // here) when it was for `sha`; otherwise a call made now.
  py::object usable_app(py::handle sha) {
    wait();
    if (!outcome_->ended || !sha.equal(outcome_->sha)) return g("usable_app")(sha);
    if (outcome_->error) throw *outcome_->error;
    return outcome_->folder;
  }

 private:
  struct Outcome {
    py::object sha;
    py::object folder = py::none();
    std::optional<py::error_already_set> error;
    bool ended = false;
  };

  EarlyAppCheck(py::object thread, std::shared_ptr<Outcome> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

  py::object thread_;
  std::shared_ptr<Outcome> outcome_;
};

bool ensure_app_loaded() {
  if (kp::truthy(g("app_present")())) return true;
  std::optional<EarlyAppCheck> early = EarlyAppCheck::begin();
  py::object holder;
  py::object service;
  py::object result = with_cleanup(
      [&]() -> py::object {
        holder = g("_context")();
        service = g("create_authentication")();
        py::object sha = service.attr("app_sha256");
        py::object folder = py::none();
        if (is_nonempty_text(sha)) {
          try {
            folder = early ? early->usable_app(sha) : g("usable_app")(sha);
          } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            while_handling(e, [] { g("app_did_not_start")(); });
            return py::bool_(false);
          }
        }
        if (!folder.is_none()) {
          kLog.debug("I80 %s", path_name(folder));
          if (kp::truthy(g("load_installed_app")(holder, folder))) return py::bool_(true);
          kLog.warning("the installed app cannot be used");
          service.attr("request_app_link")(true);
          return g("retry_after_sign_in")(holder, service, "failure"_a = g("DOWNLOAD_FAILED_TEXT"));
        }
        kLog.debug("I73");
        service.attr("request_app_link")(true);
        py::object fetched = g("fetch_and_load_app")(holder, service);
        if (py::isinstance<py::bool_>(fetched)) return fetched;
        return g("retry_after_sign_in")(holder, service, "failure"_a = fetched);
      },
      [&] {
        // Every step runs even when an earlier one fails; the first error
        // then goes on.
        with_cleanup(
            [&]() -> py::object {
              if (early) early->wait();
              return py::none();
            },
            [&] {
              with_cleanup(
                  [&]() -> py::object {
                    if (service) service.attr("request_app_link")(false);
                    return py::none();
                  },
                  [&] {
                    if (holder) holder.attr("deleteLater")();
                  });
            });
      });
  return kp::truthy(result);
}

}  // namespace

PYBIND11_MODULE(launcher_ui, m) {
  m.doc() = "The launcher's start-up road: from ensure_app_loaded() to an importable app.";

  // Neighbours, bound by dotted name when this module loads.
  py::module_ access_state = py::module_::import("kelvane.account_access.access_state");
  py::module_ auth_types = py::module_::import("kelvane.shared_contracts.auth_types");
  py::module_ server_contract = py::module_::import("kelvane.shared_contracts.server_contract");
  py::module_ archive_install = py::module_::import("kelvane.launcher_core.archive_install");
  py::module_ app_manager = py::module_::import("kelvane.launcher_core.app_manager");
  py::module_ auth_factory = py::module_::import("kelvane.launcher_core.auth_factory");
  py::module_ sign_in_ui = py::module_::import("kelvane.gui.sign_in_ui");
  py::module_ i18n = py::module_::import("kelvane.gui.i18n");
  py::module_ qt_core = py::module_::import("PyQt6.QtCore");
  py::module_ qt_widgets = py::module_::import("PyQt6.QtWidgets");

  m.attr("AppUnknown") = access_state.attr("AppUnknown");
  m.attr("SignInStatus") = auth_types.attr("SignInStatus");
  m.attr("AppLink") = server_contract.attr("AppLink");
  for (const char* name : {"apps_dir", "remove_other_apps"}) m.attr(name) = archive_install.attr(name);
  for (const char* name : {"APP_DIR_ENV", "AppInstallError", "app_present", "app_ready", "install_app", "load_app",
                           "prepare_app", "remove_app", "usable_app"})
    m.attr(name) = app_manager.attr(name);
  m.attr("create_authentication") = auth_factory.attr("create_authentication");
  m.attr("AuthController") = sign_in_ui.attr("AuthController");
  for (const char* name : {"EN_MESSAGES", "TranslationManager", "text"}) m.attr(name) = i18n.attr(name);
  for (const char* name : {"QEventLoop", "Qt", "QTimer"}) m.attr(name) = qt_core.attr(name);
  for (const char* name : {"QMessageBox", "QProgressDialog", "QWidget"}) m.attr(name) = qt_widgets.attr(name);

  m.attr("_LOGGER") = kLog.get();
  m.attr("DOWNLOAD_FAILED_TEXT") = kDownloadFailedText;
  m.attr("OFFLINE_TEXT") = kOfflineText;
  m.attr("APP_REMOVED_TEXT") = kAppRemovedText;
  m.attr("_START_FAILED") = kStartFailed;

  m.def("ensure_app_loaded", &ensure_app_loaded,
        "True once an app version is importable in this process; false when the start ends without one.");
  m.def("fetch_and_load_app", &fetch_and_load_app, "holder"_a, "service"_a,
        "The silent attempt: True, False, a catalog key to sign in again with, or None.");
  m.def("retry_after_sign_in", &retry_after_sign_in, "holder"_a, "service"_a, "failure"_a,
        "Signs the user in again until a version loads (True) or the user cancels (False).");
  m.def("wait_for_sign_in", &wait_for_sign_in, "service"_a, "controller"_a,
        "One pass's wait: an AppLink, a catalog key, or None after a cancel.");
  m.def("_error", &error_box, "parent"_a, "message"_a, "Shows one modal warning box titled with the product name.");
  m.def("app_did_not_start", &app_did_not_start, "Logs the exception being handled and tells the user.");
  m.def("drop_app_that_cannot_start", &drop_app_that_cannot_start,
        "Removes a downloaded version that does not import (packaged launcher), else as app_did_not_start.");
  m.def("run_with_progress", &run_with_progress, "parent"_a, "job"_a,
        "Runs job(report) on the app-setup thread behind the progress dialog; its folder, or None on failure.");
  m.def("format_time_left", &format_time_left, "parent"_a, "seconds"_a, "The translated time-left estimate.");
  m.def("install_from_link", &install_from_link, "link"_a, "report"_a,
        "The link's version folder, installed and prepared (runs on the app-setup thread).");
  m.def("install_with_progress", &install_with_progress, "parent"_a, "link"_a,
        "install_from_link behind the progress dialog; the folder, or None.");
  m.def("preparation_job", &preparation_job, "folder"_a, "A job that prepares `folder` and returns it.");
  m.def("_context", &context, "A new hidden holder widget with its own translation manager.");
  m.def("load_installed_app", &load_installed_app, "holder"_a, "folder"_a,
        "Prepares (when needed) and loads an installed version; False after removing it.");
  m.def("_load", &load, "folder"_a, "Loads a version and tests that it imports; removes it when it does not.");
}
