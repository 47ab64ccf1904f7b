// kelvane.gui.launcher_ui: the launcher's start-up road, from
// ensure_app_loaded() to an importable app version.
//
// Every function here runs on the GUI thread except the jobs of the progress
// runner, which run on its "app-setup" thread, and the early check of the
// installed version, which runs on its "app-check" thread. Both are daemon
// threads that the interpreter's exit may end in any Python code they run,
// the drop of an object included: what they hold is a Ref, a CaughtError or
// a GilSafeObject, and they call Python only through the parking core.
//
// The Qt objects are the ones the start script's PyQt6 application uses (one
// Qt library per process), taken as module attributes at load; the module's
// own functions and its neighbours are reached through this module's
// attributes at each call, so that a test or a caller that replaces one sees
// it used.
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
#include "python/paths.hpp"
#include "python/qt_face.hpp"
#include "python/text.hpp"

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

// obj.outer.inner: a member of a nested enum (Qt.WindowModality.ApplicationModal).
kp::Ref member(py::handle obj, const char* outer, const char* inner) {
  return kp::get_attr(kp::get_attr(obj, outer), inner);
}

bool is_nonempty_text(py::handle value) { return py::isinstance<py::str>(value) && py::len(value) > 0; }

// Also called on the app-setup thread (its progress reports).
double monotonic() { return kp::call_method(kp::import_module("time"), "monotonic").cast<double>(); }

// text(parent, key, **fields) of the translation package, as bound here.
template <class... Fields>
kp::Ref tr(py::handle parent, const char* key, Fields&&... fields) {
  return g("text")(parent, key, std::forward<Fields>(fields)...);
}

// Runs `body`, then `cleanup` on every way out. When both fail, the body's
// exception goes on and the clean-up's is reported as unraisable. The
// clean-up runs once the body's catch handler has ended (it runs Python
// code); the unwind of a thread ended at interpreter exit passes untouched.
template <class Body, class Cleanup>
kp::Ref with_cleanup(Body&& body, Cleanup&& cleanup) {
  kp::Ref result;
  std::exception_ptr failure;
  try {
    result = body();
  }
  KELVANE_PASS_FORCED_UNWIND
  catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    kp::python_error(cleanup).discard_as_unraisable(kModule);
    std::rethrow_exception(failure);
  }
  cleanup();
  return result;
}

// ---------------------------------------------------------------------------
// Message boxes and start failures

void error_box(py::object parent, py::object message) {
  kp::Ref shown = message;
  if (kp::contains(g("EN_MESSAGES"), message)) shown = tr(parent, message.cast<std::string>().c_str());
  kp::call_method(g("QMessageBox"), "warning", py::none(), tr(parent, kProductName), shown);
}

void app_did_not_start() {
  kLog.error("Kelvane could not start", "exc_info"_a = true);
  g("_error")(g("_context")(), g("_START_FAILED"));
}

void drop_app_that_cannot_start() {
  kp::Ref value = kp::call_method(kp::get_attr(kp::import_module("os"), "environ"), "get", g("APP_DIR_ENV"));
  bool packaged = false;
  if (is_nonempty_text(value)) {
    kp::Ref frozen = kp::get_attr_if_any(kp::import_module("sys"), "frozen");
    packaged = frozen && kp::truthy(frozen);
  }
  bool inside_apps = false;
  kp::Ref path;
  if (packaged) {
    path = kp::to_path(value);
    kp::Ref resolved = kp::call_method(path, "resolve");
    kp::Ref grandparent = kp::get_attr(kp::get_attr(resolved, "parent"), "parent");
    kp::Ref apps = kp::call_method(kp::to_path(g("apps_dir")()), "resolve");
    inside_apps = kp::equal(grandparent, apps);
  }
  if (!inside_apps) {
    g("app_did_not_start")();
    return;
  }
  // Removed before anything tells of it: a version that stays gets the
  // plain start failure, which claims nothing, and the log says why.
  if (kp::CaughtError kept = kp::python_error([&] { g("remove_app")(kp::get_attr(path, "parent")); })) {
    if (!kept.matches(PyExc_Exception)) kept.raise();
    kLog.error("the downloaded app does not import and could not be removed", "exc_info"_a = kept.value());
    g("app_did_not_start")();
    return;
  }
  kLog.error("the downloaded app does not import: removed, the next start downloads the current one",
             "exc_info"_a = true);
  g("_error")(g("_context")(), g("APP_REMOVED_TEXT"));
}

// ---------------------------------------------------------------------------
// Holder widget and loading

kp::Ref context() {
  kp::Ref widget = g("QWidget")();
  kp::set_attr(widget, "translations", g("TranslationManager")(widget));
  return widget;
}

bool load(py::object folder) {
  g("load_app")(folder);
  if (kp::truthy(g("app_present")())) {
    kLog.debug("I74 %s", folder);
    g("remove_other_apps")(folder);
    return true;
  }
  if (kp::CaughtError kept = kp::python_error([&] { g("remove_app")(folder); })) {
    if (kept.matches(PyExc_Exception)) kLog.error("app in %s does not load and could not be removed", folder);
    kept.raise();
  }
  kLog.error("app in %s does not load; removed", folder);
  return false;
}

bool load_installed_app(py::object holder, py::object folder) {
  if (!kp::truthy(g("app_ready")(folder))) {
    kp::Ref prepared = g("run_with_progress")(holder, g("preparation_job")(folder));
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

kp::Ref format_time_left(py::object parent, double seconds) {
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
void show_progress(const ProgressRecord& record, py::handle parent, py::handle dialog) {
  kp::Ref phase = record.phase.get();
  long long done = as_whole(record.done.get());
  long long total = as_whole(record.total.get());
  if (total != 0) {
    kp::call_method(dialog, "setMaximum", kBarMaximum);
    // The product is exact; the quotient is truncated toward zero.
    long double quotient =
        static_cast<long double>(static_cast<__int128>(done) * kBarMaximum) / static_cast<long double>(total);
    kp::call_method(dialog, "setValue", static_cast<long long>(std::trunc(quotient)));
    double elapsed = monotonic() - record.started;
    kp::Ref left = py::str("...");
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
    const char* key = kp::equal(phase, py::str("download")) ? kDownloadLabel : kPrepareLabel;
    kp::call_method(dialog, "setLabelText", tr(parent, key, "done"_a = done_mb, "total"_a = total_mb, "left"_a = left));
  }
}

kp::Ref run_with_progress(py::object parent, py::object job) {
  kp::Ref dialog = g("QProgressDialog")(tr(parent, kDownloadingText), "", 0, 0);
  kp::call_method(dialog, "setWindowTitle", tr(parent, kProductName));
  kp::call_method(dialog, "setCancelButton", py::none());
  kp::call_method(dialog, "setWindowModality", member(g("Qt"), "WindowModality", "ApplicationModal"));
  kp::call_method(dialog, "setMinimumDuration", 0);
  kp::call_method(dialog, "setMinimumWidth", kDialogMinWidth);
  // Qt would reset the bar and hide the dialog when the value reaches the
  // maximum; the dialog must stay until the job has ended.
  kp::call_method(dialog, "setAutoReset", false);
  kp::call_method(dialog, "setAutoClose", false);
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
        // The app-setup thread, which the interpreter's exit may end in any
        // Python code it runs, letting go of an object included: the folder
        // and the failure are a Ref and a CaughtError, whose drops park it.
        kp::Ref folder;
        kp::CaughtError failure = kp::python_error([&] { folder = kp::call(job_ref.get(), report_ref.get()); });
        if (!failure) {
          record->folder = kp::GilSafeObject(folder);
          record->has_folder = true;
          return;
        }
        // Sorted out once the catch handler has ended: the class look-up,
        // the text and the log line run Python code, and this daemon thread
        // may be ended inside it at interpreter exit.
        if (failure.matches(g("AppInstallError"))) {
          record->error = kp::exception_text(failure.value());
        } else if (failure.matches(PyExc_Exception)) {
          kLog.error("app setup failed", "exc_info"_a = failure.value());
          record->error = "unexpected error";
        } else {
          // An exit request (SystemExit, KeyboardInterrupt) ends the thread
          // with neither a folder nor an error.
          failure.raise();
        }
        // The caller's job may be Python code: the traceback keeps its
        // frames, whose locals may run Python code as they go.
        failure.reset();
      },
      py::name("run_job_thread"));

  kp::Ref thread = kp::call_method(kp::import_module("threading"), "Thread", "target"_a = run_job_thread,
                                   "name"_a = "app-setup", "daemon"_a = true);
  kp::Ref loop = g("QEventLoop")();
  kp::Ref timer = g("QTimer")();
  kp::call_method(timer, "setInterval", kRefreshMs);

  kp::GilSafeObject parent_ref(parent), dialog_ref(dialog), thread_ref(thread), loop_ref(loop);
  py::cpp_function refresh_progress(
      [record, parent_ref, dialog_ref, thread_ref, loop_ref](py::args) {
        // A slot: a figure that cannot be shown is logged and the dialog
        // keeps its last label; the wait always goes on to the job's end.
        kq::guard_slot(kModule, "refresh_progress",
                       [&] { show_progress(*record, parent_ref.get(), dialog_ref.get()); });
        kq::guard_slot(kModule, "refresh_progress", [&] {
          if (!kp::truthy(kp::call_method(thread_ref.get(), "is_alive"))) kp::call_method(loop_ref.get(), "quit");
        });
      },
      py::name("refresh_progress"));
  kp::Ref timeout = kp::get_attr(timer, "timeout");
  kp::call_method(timeout, "connect", refresh_progress);

  kp::call_method(thread, "start");
  kp::call_method(dialog, "show");
  kp::call_method(timer, "start");
  kp::call_method(loop, "exec");
  kp::call_method(timer, "stop");
  delete keep_open.data();  // the job has ended: the dialog may close now
  kp::call_method(dialog, "close");
  // Drop the connection now: the slot's captures keep the dialog and loop.
  kp::call_method(timeout, "disconnect");

  if (record->error) {
    kLog.error("app setup failed: %s", *record->error);
    return py::none();
  }
  kLog.debug("I71");
  return record->has_folder ? record->folder.get() : kp::Ref(py::none());
}

// ---------------------------------------------------------------------------
// Install and preparation jobs
//
// What runs here, but for the two makers of jobs, runs on the app-setup
// thread: every object it gets is a Ref, let go through the parking core.

kp::Ref path_name(py::handle folder) {
  return kp::get_attr(kp::to_path(folder), "name");
}

// A progress callback that hands (done, total) on to `report` under `phase`.
kp::Ref stage_progress(py::handle report, const char* phase) {
  kp::GilSafeObject report_ref(report);
  std::string name(phase);
  return py::cpp_function([report_ref, name](py::object done, py::object total) {
    kp::call(report_ref.get(), name, done, total);
  });
}

kp::Ref install_from_link(py::object link, py::object report) {
  kp::Ref sha = kp::get_attr(link, "sha256");
  kp::Ref folder = g("usable_app")(sha);
  if (!folder.is_none()) {
    kLog.debug("I76 %s", path_name(folder));
  } else {
    kLog.debug("I77");
    folder = g("install_app")(sha, kp::get_attr(link, "url"), stage_progress(report, "download"));
  }
  if (!kp::truthy(g("app_ready")(folder))) g("prepare_app")(folder, stage_progress(report, "prepare"));
  return folder;
}

kp::Ref install_with_progress(py::object parent, py::object link) {
  kp::GilSafeObject link_ref(link);
  py::cpp_function job([link_ref](py::object report) { return g("install_from_link")(link_ref.get(), report); },
                       py::name("install_job"));
  return g("run_with_progress")(parent, job);
}

py::object preparation_job(py::object folder) {
  kp::GilSafeObject folder_ref(folder);
  return py::cpp_function(
      [folder_ref](py::object report) {
        kp::Ref folder = folder_ref.get();
        g("prepare_app")(folder, stage_progress(report, "prepare"));
        return folder;
      },
      py::name("prepare_folder_job"));
}

// ---------------------------------------------------------------------------
// Silent attempt

[[noreturn]] void raise_install_error(const char* text) { kp::raise_error(g("AppInstallError"), text); }

kp::Ref fetch_and_load_app(py::object holder, py::object service) {
  py::dict record;
  kp::GilSafeObject service_ref(service), record_ref(record);
  py::cpp_function fetch_job(
      [service_ref, record_ref](py::object report) -> kp::Ref {
        // On the app-setup thread: the service is the caller's, and each
        // call, read and comparison of its answers may run Python code. The
        // record is stored into through the parking core too: a value it
        // replaces would go there.
        kp::Ref service = service_ref.get();
        kp::Ref record = record_ref.get();
        kp::Ref status = kp::get_attr(kp::call_method(service, "recheck"), "status");
        kp::Ref statuses = g("SignInStatus");
        if (kp::equal(status, kp::get_attr(statuses, "UNREACHABLE"))) {
          kp::call_method(record, "__setitem__", "quit", g("OFFLINE_TEXT"));
          raise_install_error("offline");
        }
        if (!kp::equal(status, kp::get_attr(statuses, "ACCEPTED"))) raise_install_error("stored sign-in not usable");
        kp::Ref link;
        // Looked at once the catch handler has ended, as the class look-up
        // runs Python code; the AppUnknown is let go before the new error is
        // raised, and is neither its cause nor its context.
        if (kp::CaughtError failure = kp::python_error([&] { link = kp::call_method(service, "app_link"); })) {
          if (!failure.matches(g("AppUnknown"))) failure.raise();
          kp::call_method(record, "__setitem__", "quit", g("OFFLINE_TEXT"));
        }
        if (!link) raise_install_error("offline");
        if (link.is_none()) {
          kp::call_method(record, "__setitem__", "failure", kNotAvailableText);
          raise_install_error("no app published");
        }
        kp::call_method(record, "__setitem__", "tried", "yes");
        return g("install_from_link")(link, report);
      },
      py::name("fetch_job"), "report"_a);

  kp::Ref folder = g("run_with_progress")(holder, fetch_job);
  if (!folder.is_none() && kp::truthy(g("_load")(folder))) return py::bool_(true);
  if (record.contains("quit")) {
    g("_error")(holder, record["quit"]);
    return py::bool_(false);
  }
  if (record.contains("failure")) return py::object(record["failure"]);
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
  kp::CaughtError error;

  void finish(py::handle result) {
    value = kp::GilSafeObject(result);
    has_value = true;
    kp::call_method(loop.get(), "quit");
  }

  template <class F>
  void slot(F&& body) {
    if (has_value || kq::call_catching(std::forward<F>(body))) return;
    error = kp::CaughtError::fetch();
    finish(py::none());
  }
};

kp::Ref wait_for_sign_in(py::object service, py::object controller) {
  auto wait = std::make_shared<SignInWait>();
  wait->loop = kp::GilSafeObject(g("QEventLoop")());
  wait->service = kp::GilSafeObject(service);
  wait->controller = kp::GilSafeObject(controller);

  py::cpp_function on_access_changed(
      [wait](py::args) {
        wait->slot([&] {
          kp::Ref controller = wait->controller.get();
          if (kp::truthy(kp::get_attr(controller, "is_running"))) return;
          kp::Ref service = wait->service.get();
          if (!kp::truthy(kp::get_attr(service, "has_usable_sign_in"))) return;
          kp::Ref value;
          kp::CaughtError unknown = kp::python_error([&] {
            kp::Ref link = kp::call_method(service, "app_link");
            if (link.is_none()) {
              kLog.warning("server names no app for this app version and platform");
              value = py::str(kNotAvailableText);
            } else {
              value = link;
            }
          });
          if (unknown) {
            if (!unknown.matches(g("AppUnknown"))) unknown.raise();
            kLog.warning("the server gave no answer about the app, so no app is named");
            value = g("OFFLINE_TEXT");
          }
          wait->finish(value);
          kp::call_method(kp::get_attr(controller, "dialog"), "accept");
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
          kp::Ref running = kp::get_attr_if_any(wait->controller.get(), "active_thread");
          if (running && !running.is_none()) kp::call_method(running, "requestInterruption");
          kLog.debug("I75");
          wait->finish(py::none());
        });
      },
      py::name("on_dialog_rejected"));

  kp::call_method(kp::get_attr(controller, "idle"), "connect", on_access_changed);
  kp::call_method(kp::get_attr(controller, "access_changed"), "connect", on_access_changed);
  kp::call_method(member(controller, "dialog", "rejected"), "connect", on_dialog_rejected);
  kLog.debug("I70");
  kp::call_method(controller, "sign_out");
  // A slot that ran inside sign_out() may have ended the wait already; a
  // quit() before exec() would be lost.
  if (!wait->has_value) kp::call_method(wait->loop.get(), "exec");
  if (wait->error) wait->error.raise();
  return wait->has_value ? wait->value.get() : kp::Ref(py::none());
}

bool retry_after_sign_in(py::object holder, py::object service, kp::Ref failure) {
  while (true) {
    if (is_nonempty_text(failure)) g("_error")(holder, failure);
    kp::Ref controller = g("AuthController")(service, holder);
    kp::Ref dialog = kp::get_attr(controller, "dialog");
    kp::call_method(dialog, "setParent", py::none(), member(g("Qt"), "WindowType", "Dialog"));
    kp::set_attr(dialog, "translations", kp::get_attr(holder, "translations"));

    std::optional<bool> outcome;
    with_cleanup(
        [&]() -> kp::Ref {
          kp::Ref link = g("wait_for_sign_in")(service, controller);
          if (link.is_none()) {
            kLog.debug("I82");
            outcome = false;
            return py::none();
          }
          if (py::isinstance<py::str>(link)) {
            failure = link;
            return py::none();
          }
          kLog.debug("I81 %s | %s", kp::get_attr(link, "sha256"), kp::get_attr(link, "expires_at"));
          kp::Ref folder = g("install_with_progress")(holder, link);
          if (!folder.is_none() && kp::truthy(g("_load")(folder))) {
            outcome = true;
            return py::none();
          }
          failure = g("DOWNLOAD_FAILED_TEXT");
          kLog.warning("app setup failed: signing out, sign-in again");
          return py::none();
        },
        [&] { kp::call_method(dialog, "deleteLater"); });
    if (outcome) return *outcome;
  }
}

// ---------------------------------------------------------------------------
// Start-up decision

// Waits until `thread` has ended. An exception raised on this thread meanwhile
// (Ctrl-C) goes on once it has, so that no check outlives the start-up step.
void join_to_the_end(py::handle thread) {
  kp::CaughtError interrupted;
  while (kp::truthy(kp::call_method(thread, "is_alive"))) {
    kp::CaughtError failure = kp::python_error([&] { kp::call_method(thread, "join"); });
    if (failure && !interrupted) interrupted = std::move(failure);
  }
  if (interrupted) interrupted.raise();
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
    kp::Ref sha;
    if (kp::CaughtError unread = kp::python_error([&] {
          kp::Ref settings = kp::get_attr(kp::import_module("kelvane.launcher_core.auth_factory"), "app_settings");
          sha = kp::call_method(kp::call_method(settings, "read_settings"), "get", "app_sha256");
        })) {
      if (!unread.matches(PyExc_Exception)) unread.raise();
      return std::nullopt;
    }
    if (!kp::is_sha256_text(sha)) return std::nullopt;
    auto outcome = std::make_shared<Outcome>();
    outcome->sha = sha;
    py::cpp_function run(
        [outcome] {
          // The app-check thread, which the interpreter's exit may end in
          // the check or as it lets go of what the check gave: the folder and
          // the error are a Ref and a CaughtError.
          outcome->error = kp::python_error([&] {
            outcome->folder = kp::call(kp::get_attr(kp::import_module(kModule), "usable_app"), outcome->sha);
          });
          outcome->ended = true;
        },
        py::name("check_installed_app"));
    kp::Ref thread = kp::call_method(kp::import_module("threading"), "Thread", "target"_a = run,
                                     "name"_a = "app-check", "daemon"_a = true);
    if (kp::CaughtError refused = kp::python_error([&] { kp::call_method(thread, "start"); })) {
      join_to_the_end(thread);
      if (!refused.matches(PyExc_Exception)) refused.raise();
      return std::nullopt;
    }
    return EarlyAppCheck(std::move(thread), std::move(outcome));
  }

  void wait() { join_to_the_end(thread_); }

  // usable_app(sha): the early outcome (its folder, or its exception raised
  // here) when it was for `sha`; otherwise a call made now.
  kp::Ref usable_app(py::handle sha) {
    wait();
    if (!outcome_->ended || !kp::equal(sha, outcome_->sha)) return g("usable_app")(sha);
    if (outcome_->error) {
      kp::CaughtError error = outcome_->error;  // raising empties it; the outcome keeps its own
      error.raise();
    }
    return outcome_->folder;
  }

 private:
  struct Outcome {
    kp::Ref sha;
    kp::Ref folder{py::none()};
    kp::CaughtError error;
    bool ended = false;
  };

  EarlyAppCheck(kp::Ref thread, std::shared_ptr<Outcome> outcome)
      : thread_(std::move(thread)), outcome_(std::move(outcome)) {}

  kp::Ref thread_;
  std::shared_ptr<Outcome> outcome_;
};

bool ensure_app_loaded() {
  if (kp::truthy(g("app_present")())) return true;
  std::optional<EarlyAppCheck> early = EarlyAppCheck::begin();
  kp::Ref holder;
  kp::Ref service;
  kp::Ref result = with_cleanup(
      [&]() -> kp::Ref {
        holder = g("_context")();
        service = g("create_authentication")();
        kp::Ref sha = kp::get_attr(service, "app_sha256");
        kp::Ref folder = py::none();
        if (is_nonempty_text(sha)) {
          kp::CaughtError failure =
              kp::python_error([&] { folder = early ? early->usable_app(sha) : g("usable_app")(sha); });
          if (failure) {
            if (!failure.matches(PyExc_OSError)) failure.raise();
            kp::while_handling(failure, [] { g("app_did_not_start")(); });
            return py::bool_(false);
          }
        }
        if (!folder.is_none()) {
          kLog.debug("I80 %s", path_name(folder));
          if (kp::truthy(g("load_installed_app")(holder, folder))) return py::bool_(true);
          kLog.warning("the installed app cannot be used");
          kp::call_method(service, "request_app_link", true);
          return g("retry_after_sign_in")(holder, service, "failure"_a = g("DOWNLOAD_FAILED_TEXT"));
        }
        kLog.debug("I73");
        kp::call_method(service, "request_app_link", true);
        kp::Ref fetched = g("fetch_and_load_app")(holder, service);
        if (py::isinstance<py::bool_>(fetched)) return fetched;
        return g("retry_after_sign_in")(holder, service, "failure"_a = fetched);
      },
      [&] {
        // Every step runs even when an earlier one fails; the first error
        // then goes on.
        with_cleanup(
            [&]() -> kp::Ref {
              if (early) early->wait();
              return py::none();
            },
            [&] {
              with_cleanup(
                  [&]() -> kp::Ref {
                    if (service) kp::call_method(service, "request_app_link", false);
                    return py::none();
                  },
                  [&] {
                    if (holder) kp::call_method(holder, "deleteLater");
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
