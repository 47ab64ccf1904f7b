// kelvane.gui.sign_in_ui: the sign-in dialog, the worker thread that runs one
// sign-in operation, and AuthController, which runs one operation at a time
// through its WorkerLifecycleOwner and shows the outcome in the dialog.
//
// All three are C++ Qt classes shown to Python as faces (python/qt_face.hpp).
// Their Python-visible fields live in the wrappers' attributes and their
// child widgets and timer are made through PyQt, so sip learns when Qt
// deletes them. Neighbours (the translation package, the settings module,
// the failure texts, the lifecycle owner) are reached through their module
// attributes at each call.
#include <pybind11/pybind11.h>

#include <QAbstractButton>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "python/gil.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/qt_face.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;
namespace kq = kelvane::python::qt;
using namespace pybind11::literals;

namespace kelvane::gui {

namespace {

constexpr const char* kModule = "kelvane.gui.sign_in_ui";
constexpr const char* kAuthTypes = "kelvane.shared_contracts.auth_types";
constexpr const char* kI18n = "kelvane.gui.i18n";

constexpr const char* kTitleText = "Sign in to {name}";
constexpr const char* kExplanationText = "Sign in to register images or export results.";
constexpr const char* kEmailText = "Email";
constexpr const char* kKeyText = "API key";
constexpr const char* kSignInText = "Sign in";
constexpr const char* kCancelText = "Cancel";
constexpr const char* kEmptyFieldsText = "Enter your email and API key.";
constexpr const char* kBusyText = "Checking sign-in...";
constexpr const char* kRefusedText = "Email or key not accepted. Check both and try again.";
constexpr const char* kUnreachableText = "The server cannot be reached. Please try again later.";
constexpr const char* kStorageText = "The system credential store or sign-in settings could not be accessed.";

constexpr int kDialogMinWidth = 420;
constexpr int kReapIntervalMs = 10;
// How late a worker that may be abandoned notices an interruption request;
// a finished operation is noticed at once.
constexpr std::chrono::milliseconds kWaitSlice(100);

const kp::Logger kLog(kModule);

kp::Callable qt(const char* qt_module, const char* name) { return kq::pyqt_class(qt_module, name); }
kp::Callable i18n(const char* name) { return kp::module_attr(kI18n, name); }
kp::Ref status(const char* name) { return kp::get_attr(kp::module_attr(kAuthTypes, "SignInStatus"), name); }
// obj.outer.inner: a member of a nested enum (Qt.WindowModality.WindowModal).
kp::Ref member(py::handle obj, const char* outer, const char* inner) {
  return kp::get_attr(kp::get_attr(obj, outer), inner);
}

kp::Ref tr(py::handle widget, const char* key) { return i18n("text")(widget, key); }
void set_text(py::handle widget, py::handle key) { i18n("set_text")(widget, key); }
void set_text(py::handle widget, const char* key) { set_text(widget, py::str(key)); }

py::str qstring_to_py(const QString& value) { return py::str(value.toStdString()); }

// ---------------------------------------------------------------------------
// Sign-in dialog

class SignInDialog : public QDialog, public kq::Face {
  Q_OBJECT

 public:
  using QDialog::QDialog;

 signals:
  void submitted(const QString& email, const QString& key);
};

SignInDialog* dialog_of(py::handle self) { return kq::face_cast<SignInDialog>(self); }

kp::Ref window_title(py::handle self) {
  return i18n("text")(self, kTitleText, "name"_a = kp::setting("APP_NAME"));
}

void retranslate_ui(py::handle self, py::object /*language*/) {
  kp::call_method(self, "setWindowTitle", window_title(self));
  set_text(self.attr("sign_in_button"), kSignInText);
  set_text(self.attr("email_label"), kEmailText);
  set_text(self.attr("key_label"), kKeyText);
  kp::call_method(self.attr("email_edit"), "setAccessibleName", tr(self, kEmailText));
  kp::call_method(self.attr("key_edit"), "setAccessibleName", tr(self, kKeyText));
  py::object cancel = self.attr("cancel_button");
  if (!cancel.is_none()) set_text(cancel, kCancelText);
}

void submit(py::handle self) {
  kp::Ref email = kp::call_method(kp::call_method(self.attr("email_edit"), "text"), "strip");
  kp::Ref key = kp::call_method(kp::call_method(self.attr("key_edit"), "text"), "strip");
  if (!kp::truthy(email) || !kp::truthy(key)) {
    set_text(self.attr("message_label"), kEmptyFieldsText);
    return;
  }
  emit dialog_of(self)->submitted(QString::fromStdString(email.cast<std::string>()),
                                  QString::fromStdString(key.cast<std::string>()));
}

void set_busy(py::handle self, py::object busy) {
  const bool is_busy = kp::truthy(busy);
  for (const char* name : {"email_edit", "key_edit", "sign_in_button"}) {
    kp::call_method(self.attr(name), "setEnabled", !is_busy);
  }
  if (is_busy) {
    set_text(self.attr("message_label"), kBusyText);
  } else if (kp::truthy(self.attr("_busy"))) {
    set_text(self.attr("message_label"), "");
  }
  self.attr("_busy") = busy;
}

void show_result(py::handle self, py::object result) {
  set_busy(self, py::bool_(false));
  kp::Ref result_status = kp::get_attr(result, "status");
  if (result_status.is(status("ACCEPTED"))) {
    kp::call_method(self.attr("key_edit"), "clear");
    kp::call_method(self, "accept");
    return;
  }
  py::object message_label = self.attr("message_label");
  if (result_status.is(status("REFUSED"))) {
    kp::Ref key = kp::module_attr("kelvane.gui.failure_texts", "refusal_text")(kp::get_attr(result, "reason"));
    if (!key.is_none() && kp::truthy(key)) {
      set_text(message_label, key);
      return;
    }
  }
  kp::Ref rows = kp::module_attr(kModule, "SIGN_IN_STATUS_TEXT");
  if (kp::contains(rows, result_status)) {
    set_text(message_label, kp::get_item(rows, result_status));
  } else {
    set_text(message_label, "");
  }
}

kp::Ref construct_dialog(py::handle cls, py::object parent) {
  QObject* parent_object = kq::parent_arg(parent);
  auto* parent_widget = qobject_cast<QWidget*>(parent_object);
  if (parent_object && !parent_widget) throw py::type_error("the parent of a SignInDialog must be a QWidget");
  auto* dialog = new SignInDialog(parent_widget);
  // The face keeps its wrapper for the dialog's life; the GUI thread only.
  py::object self = kq::adopt(dialog, cls).unguarded();
  kp::Ref qt_enums = qt("QtCore", "Qt");
  kp::Callable label_class = qt("QtWidgets", "QLabel");
  kp::Callable line_edit_class = qt("QtWidgets", "QLineEdit");
  kp::Callable button_box_class = qt("QtWidgets", "QDialogButtonBox");

  kp::call_method(self, "setWindowTitle", window_title(self));
  kp::call_method(self, "setWindowModality", member(qt_enums, "WindowModality", "WindowModal"));
  kp::call_method(self, "setMinimumWidth", kDialogMinWidth);
  kp::Ref layout = qt("QtWidgets", "QVBoxLayout")(self);

  kp::Ref explanation = label_class(self);
  kp::call_method(explanation, "setWordWrap", true);
  set_text(explanation, kExplanationText);
  kp::call_method(layout, "addWidget", explanation);
  self.attr("explanation") = explanation;

  kp::Ref form = qt("QtWidgets", "QFormLayout")();
  kp::Ref email_edit = line_edit_class(self);
  kp::Ref key_edit = line_edit_class(self);
  kp::call_method(key_edit, "setEchoMode", member(line_edit_class, "EchoMode", "Password"));
  kp::call_method(email_edit, "setAccessibleName", tr(self, kEmailText));
  kp::call_method(key_edit, "setAccessibleName", tr(self, kKeyText));
  self.attr("email_edit") = email_edit;
  self.attr("key_edit") = key_edit;
  kp::Ref email_label = label_class(self);
  kp::Ref key_label = label_class(self);
  self.attr("email_label") = email_label;
  self.attr("key_label") = key_label;
  kp::call_method(form, "addRow", email_label, email_edit);
  kp::call_method(form, "addRow", key_label, key_edit);
  kp::call_method(layout, "addLayout", form);

  kp::Ref message_label = label_class(self);
  kp::call_method(message_label, "setWordWrap", true);
  kp::call_method(message_label, "setTextFormat", member(qt_enums, "TextFormat", "PlainText"));
  kp::call_method(layout, "addWidget", message_label);
  self.attr("message_label") = message_label;

  kp::Ref cancel_kind = member(button_box_class, "StandardButton", "Cancel");
  kp::Ref box = button_box_class(cancel_kind, self);
  kp::Ref sign_in_button = qt("QtWidgets", "QPushButton")(tr(self, kSignInText), self);
  kp::call_method(sign_in_button, "setDefault", true);
  kp::call_method(box, "addButton", sign_in_button, member(button_box_class, "ButtonRole", "AcceptRole"));
  self.attr("sign_in_button") = sign_in_button;

  // The dialog is the context of both connections: they end with it.
  auto* button = qobject_cast<QAbstractButton*>(kq::unwrap(sign_in_button));
  QObject::connect(button, &QAbstractButton::clicked, dialog, [dialog]() {
    kq::run_python(kModule, "SignInDialog._submit", [&] { kp::call_method(dialog->self(), "_submit"); });
  });
  auto* button_box = qobject_cast<QDialogButtonBox*>(kq::unwrap(box));
  QObject::connect(button_box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  self.attr("cancel_button") = kp::call_method(box, "button", cancel_kind);
  kp::call_method(layout, "addWidget", box);

  kp::Ref manager = i18n("manager_for")(self);
  if (!manager.is_none()) {
    kp::call_method(kp::get_attr(manager, "languageChanged"), "connect", self.attr("retranslate_ui"));
  }
  kp::call_method(self, "retranslate_ui");
  return self;
}

// ---------------------------------------------------------------------------
// Sign-in worker

// The done event of one run: set once by the operation's thread, waited on
// by the worker's QThread. Neither side holds the GIL while it holds the
// mutex.
class DoneEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, slice, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// The worker's result, shared with the operation's thread so that an
// abandoned operation can still store it after Qt has deleted the worker.
// Read and replaced whole, always with the GIL held.
struct ResultBox {
  kp::GilSafeObject value;
};

class SignInWorker : public QThread, public kq::Face {
  Q_OBJECT

 public:
  using QThread::QThread;

  std::atomic<bool> abandonable{true};
  std::shared_ptr<ResultBox> result = std::make_shared<ResultBox>();

 protected:
  void run() override;

 private:
  bool start_operation(const std::shared_ptr<DoneEvent>& done);
};

SignInWorker* worker_of(py::handle self) { return kq::face_cast<SignInWorker>(self); }

// The operation's daemon thread: runs the operation, stores what it returns,
// then sets the done event. An exception leaves this thread only (the
// threading module reports it) after the event is set. This thread may be
// ended at interpreter exit wherever it runs Python code, letting go of an
// object included: the result and the error are held as a Ref and a
// CaughtError, whose drops park such a thread.
void run_operation(const kp::GilSafeObject& operation, const std::shared_ptr<ResultBox>& box,
                   const std::shared_ptr<DoneEvent>& done) {
  kp::Ref value;
  kp::CaughtError failure = kp::python_error([&] { value = kp::call(operation.get()); });
  if (!failure) box->value = kp::GilSafeObject(value);
  // Set with the GIL released, never inside a catch handler: this thread
  // may be ended as it takes the GIL back, and it parks only outside one.
  kp::without_gil([&] { done->set(); });
  // The error stays with this thread once the event is set.
  if (failure) failure.raise();
}

bool SignInWorker::start_operation(const std::shared_ptr<DoneEvent>& done) {
  // This QThread is no Python thread: it takes the GIL only to start the
  // operation's thread (start_thread: the interpreter's exit waits for the
  // start), and waits without it. From the exit gate's atexit callback on it
  // starts nothing (start_thread or the gate refuses), as if the sign-in had
  // been abandoned: no operation, no report.
  //
  // A failure is reported after its catch handler has ended (python_error):
  // the reports run Python code, in which this thread may be ended at
  // interpreter exit. So may every drop here: the operation's thread may have
  // ended before start() returns, and the Thread object let go then runs the
  // weakref callback that `threading` keeps for it (and whatever finalizer a
  // Thread subclass has). Every object is a Ref, a CaughtError or a
  // GilSafeObject, whose drops park this thread instead.
  bool started = false;
  kp::try_with_gil([&] {
    kp::Ref threading;
    kp::CaughtError refused;
    kp::CaughtError failure = kp::python_error([&] {
      threading = kp::import_module("threading");
      refused = kp::python_error([&] {
        kp::GilSafeObject operation(kp::get_attr(self(), "operation"));
        std::shared_ptr<ResultBox> box = result;
        kp::Ref body = py::cpp_function([operation, box, done]() { run_operation(operation, box, done); });
        kp::Ref thread = kp::call_method(threading, "Thread", "target"_a = body, "daemon"_a = true);
        started = kp::start_thread(thread);
      });
      if (refused) {
        // Reported as an uncaught exception of a background thread would be.
        // An error raised by C code alone has no traceback: None then.
        kp::Ref trace = refused.trace_or_none();
        kp::Ref fields = py::make_tuple(refused.type(), refused.value(), trace, py::none());
        kp::Ref args = kp::call_method(threading, "ExceptHookArgs", fields);
        kp::call_method(threading, "excepthook", args);
      }
    });
    if (failure) failure.discard_as_unraisable("SignInWorker.run");
  });
  return started;
}

void SignInWorker::run() {
  auto done = std::make_shared<DoneEvent>();
  if (!start_operation(done)) return;
  while (!done->wait_for(kWaitSlice)) {
    if (abandonable.load() && isInterruptionRequested()) return;
  }
}

kp::Ref construct_worker(py::handle cls, py::object operation, py::object parent, py::object abandonable) {
  auto* worker = new SignInWorker(kq::parent_arg(parent));
  kp::Ref self = kq::adopt(worker, cls);
  kp::set_attr(self, "operation", operation);
  worker->abandonable = kp::truthy(abandonable);
  worker->result->value = kp::GilSafeObject(kp::module_attr(kAuthTypes, "Verification")(status("UNREACHABLE")));
  return self;
}

// ---------------------------------------------------------------------------
// Sign-in controller

class AuthController : public QObject, public kq::Face {
  Q_OBJECT

 public:
  using QObject::QObject;

  // A worker whose QThread still runs must not be deleted with the
  // controller (Qt ends the process for that): it is let go and deletes
  // itself once its thread has finished.
  ~AuthController() override {
    for (SignInWorker* worker : findChildren<SignInWorker*>(Qt::FindDirectChildrenOnly)) {
      QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
      if (worker->isRunning()) worker->setParent(nullptr);
    }
  }

  // Set once the lifecycle owner has been asked to shut down.
  bool owner_shut_down = false;

  void reap() {
    kq::run_python(kModule, "AuthController.reap_worker", [&] { kp::call_method(self(), "reap_worker"); });
  }

 signals:
  void access_changed();
  void idle();
};

AuthController* controller_of(py::handle self) { return kq::face_cast<AuthController>(self); }

bool closing(py::handle self) { return kp::truthy(self.attr("_closing")); }
bool is_running(py::handle self) { return !self.attr("_active").is_none(); }

// The lifecycle owner refuses every start after its shutdown, the server
// sign-out of a closing controller included. So a closing controller asks
// for that shutdown only once nothing runs, no server sign-out waits and
// none can be asked for any more: while a usable sign-in exists, a later
// sign_out() still needs the owner to start its server sign-out.
void shut_owner_down_when_settled(py::handle self) {
  AuthController* controller = controller_of(self);
  if (controller->owner_shut_down || !closing(self) || is_running(self) ||
      kp::truthy(self.attr("_release_pending")) ||
      kp::truthy(self.attr("service").attr("has_usable_sign_in"))) {
    return;
  }
  controller->owner_shut_down = true;
  kp::call_method(self.attr("_lifecycle_owner"), "request_shutdown", "stop_active"_a = false);
}

void changed(py::handle self) { emit controller_of(self)->access_changed(); }

void show_sign_in(py::handle self) {
  if (closing(self)) return;
  py::object dialog = self.attr("dialog");
  if (!kp::truthy(kp::call_method(dialog, "isVisible"))) {
    kp::call_method(dialog.attr("email_edit"), "setText", self.attr("service").attr("state").attr("email"));
  }
  const bool running = is_running(self);
  kp::call_method(dialog, "set_busy", running);
  if (!running) set_text(dialog.attr("message_label"), "");
  kp::call_method(dialog, "open");
}

bool thread_was_started(py::handle worker) {
  return kp::truthy(kp::call_method(worker, "isRunning")) || kp::truthy(kp::call_method(worker, "isFinished"));
}

void start(py::handle self, py::handle operation, const std::string& kind) {
  const bool is_release = kind == "release";
  if (closing(self) && !is_release) return;
  if (is_running(self)) return;
  AuthController* controller = controller_of(self);
  kp::Ref worker = kp::module_attr(kModule, "SignInWorker")(operation, self, "abandonable"_a = !is_release);
  self.attr("_active") = worker;
  self.attr("_operation_kind") = kind;
  // A closing controller leaves its dialog alone.
  if (!closing(self)) kp::call_method(self.attr("dialog"), "set_busy", true);

  QPointer<QThread> thread = qobject_cast<QThread*>(kq::unwrap(worker));
  py::cpp_function wire_finished([controller, thread](py::handle, py::handle) {
    if (!thread) return;
    QObject::connect(thread, &QThread::finished, controller, [controller]() { controller->reap(); },
                     Qt::QueuedConnection);
  });
  kp::CaughtError refused = kp::python_error([&] {
    kp::call_method(self.attr("_lifecycle_owner"), "start_pair", worker, worker, "sign_in", "wire"_a = wire_finished);
  });
  if (!refused) return;
  // A start that went through before the owner raised (its reducer refused
  // to record it) is a broken lifecycle, not a refused start: the thread
  // runs and stays active, so it is still reaped, and the error reaches the
  // caller.
  if (thread_was_started(worker)) refused.raise();
  self.attr("_active") = py::none();
  if (is_release) {
    self.attr("_release_pending") = false;
  } else if (!closing(self)) {
    kp::call_method(self.attr("dialog"), "show_result",
                    kp::module_attr(kAuthTypes, "Verification")(status("UNREACHABLE")));
  }
  emit controller->idle();
  shut_owner_down_when_settled(self);
  // The owner's RuntimeError is the refusal itself, told through the
  // dialog; any other error reaches the caller.
  if (!refused.matches(PyExc_RuntimeError)) refused.raise();
}

void start_release(py::handle self) {
  if (kp::truthy(self.attr("_release_pending")) && !is_running(self)) {
    start(self, self.attr("service").attr("release"), "release");
  }
}

void startup(py::handle self) {
  if (closing(self)) return;
  py::object service = self.attr("service");
  if (!kp::truthy(service.attr("has_usable_sign_in"))) show_sign_in(self);
  if (kp::truthy(service.attr("state").attr("email"))) start(self, service.attr("recheck"), "startup");
}

void sign_in(py::handle self, py::object email, py::object key) {
  kp::Ref operation =
      kp::call_method(kp::import_module("functools"), "partial", self.attr("service").attr("sign_in"), email, key);
  start(self, operation, "sign_in");
}

void sign_out(py::handle self) {
  py::object service = self.attr("service");
  const bool had = kp::truthy(service.attr("has_usable_sign_in"));
  kp::Ref result = kp::call_method(service, "sign_out");
  changed(self);
  py::object dialog = self.attr("dialog");
  kp::call_method(dialog.attr("key_edit"), "clear");
  show_sign_in(self);
  kp::Ref storage_error = status("STORAGE_ERROR");
  if (kp::get_attr(result, "status").is(storage_error)) {
    if (is_running(self)) {
      // show_result would leave the busy state of the running operation.
      kp::Ref rows = kp::module_attr(kModule, "SIGN_IN_STATUS_TEXT");
      set_text(dialog.attr("message_label"), kp::get_item(rows, storage_error));
    } else {
      kp::call_method(dialog, "show_result", result);
    }
  }
  if (had) {
    self.attr("_release_pending") = true;
    start_release(self);
  }
}

void handle_result(py::handle self, py::object result) {
  if (!kp::truthy(self.attr("service").attr("has_usable_sign_in"))) show_sign_in(self);
  kp::call_method(self.attr("dialog"), "show_result", result);
}

void reap_worker(py::handle self) {
  py::object worker = self.attr("_active");
  if (worker.is_none() || !kp::truthy(kp::call_method(worker, "isFinished"))) return;
  py::object owner = self.attr("_lifecycle_owner");
  py::object timer = self.attr("_reap_timer");
  if (!kp::truthy(kp::call_method(owner, "on_thread_finished", worker)) ||
      !kp::truthy(kp::call_method(worker, "wait", 0))) {
    kp::call_method(timer, "start");
    return;
  }
  kp::call_method(timer, "stop");
  py::object result = worker.attr("result");
  std::string kind = py::str(self.attr("_operation_kind")).cast<std::string>();
  if (kind == "startup") kLog.debug("I63 %s", result.attr("status").attr("value"));
  kp::call_method(owner, "retire_joined", worker, worker);
  self.attr("_active") = py::none();
  if (kind == "release") self.attr("_release_pending") = false;
  if (!closing(self)) {
    changed(self);
    if (kind == "release") {
      kp::call_method(self.attr("dialog"), "set_busy", false);
    } else if (!kp::truthy(self.attr("_release_pending"))) {
      handle_result(self, result);
    }
  }
  start_release(self);
  shut_owner_down_when_settled(self);
  emit controller_of(self)->idle();
}

void shutdown(py::handle self) {
  self.attr("_closing") = true;
  shut_owner_down_when_settled(self);
}

kp::Ref construct_controller(py::handle cls, py::object service, py::object parent) {
  auto* controller = new AuthController(kq::parent_arg(parent));
  // The face keeps its wrapper for the controller's life; the GUI thread only.
  py::object self = kq::adopt(controller, cls).unguarded();
  self.attr("service") = service;
  kp::Ref dialog = kp::module_attr(kModule, "SignInDialog")(parent);
  self.attr("dialog") = dialog;
  QObject::connect(dialog_of(dialog), &SignInDialog::submitted, controller,
                   [controller](const QString& email, const QString& key) {
                     kq::run_python(kModule, "AuthController.sign_in", [&] {
                       kp::call_method(controller->self(), "sign_in", qstring_to_py(email), qstring_to_py(key));
                     });
                   });
  self.attr("_active") = py::none();
  self.attr("_closing") = false;
  self.attr("_operation_kind") = "sign_in";
  self.attr("_release_pending") = false;
  self.attr("_lifecycle_owner") = kp::module_attr("kelvane.gui.worker_lifecycle", "WorkerLifecycleOwner")(self);
  kp::Ref timer = qt("QtCore", "QTimer")(self);
  kp::call_method(timer, "setInterval", kReapIntervalMs);
  QObject::connect(qobject_cast<QTimer*>(kq::unwrap(timer)), &QTimer::timeout, controller,
                   [controller]() { controller->reap(); });
  self.attr("_reap_timer") = timer;
  return self;
}

kp::Ref read_write_property(py::cpp_function getter, py::cpp_function setter) {
  return kp::call_method(kp::import_module("builtins"), "property", getter, setter);
}

}  // namespace

}  // namespace kelvane::gui

PYBIND11_MODULE(sign_in_ui, m) {
  using namespace kelvane::gui;
  m.doc() = "The sign-in dialog, the sign-in worker thread and AuthController.";
  kp::import_module("PyQt6.QtWidgets");
  kp::Ref auth_types = kp::import_module(kAuthTypes);
  kp::import_module("kelvane.gui.worker_lifecycle");
  kp::import_module(kI18n);
  m.attr("_LOGGER") = kLog.get();

  py::object Status = kp::get_attr(auth_types, "SignInStatus").unguarded();
  py::dict rows;
  rows[Status.attr("REFUSED")] = kRefusedText;
  rows[Status.attr("UNREACHABLE")] = kUnreachableText;
  rows[Status.attr("STORAGE_ERROR")] = kStorageText;
  m.attr("SIGN_IN_STATUS_TEXT") = kp::call_method(kp::import_module("types"), "MappingProxyType", rows);

  py::dict dialog_ns;
  dialog_ns["__doc__"] = "The form in which the user types the e-mail address and the API key.";
  dialog_ns["_busy"] = false;
  dialog_ns["retranslate_ui"] = kp::method(py::cpp_function(retranslate_ui, py::arg("self"),
                                                            py::arg("_language") = py::none()));
  dialog_ns["_submit"] = kp::method(py::cpp_function(submit, py::arg("self")));
  dialog_ns["set_busy"] = kp::method(py::cpp_function(set_busy, py::arg("self"), py::arg("busy")));
  dialog_ns["show_result"] = kp::method(py::cpp_function(show_result, py::arg("self"), py::arg("result")));
  kq::make_face(m, "SignInDialog", kq::pyqt_class("QtWidgets", "QDialog"), dialog_ns,
                py::cpp_function(construct_dialog, py::arg("cls"), py::arg("parent") = py::none()));

  py::dict worker_ns;
  worker_ns["__doc__"] = "A QThread that runs one sign-in operation on a daemon thread and holds its result.";
  worker_ns["result"] = read_write_property(
      py::cpp_function([](py::handle self) { return worker_of(self)->result->value.get(); }),
      py::cpp_function([](py::handle self, py::object value) {
        worker_of(self)->result->value = kp::GilSafeObject(value);
      }));
  worker_ns["abandonable"] = read_write_property(
      py::cpp_function([](py::handle self) { return worker_of(self)->abandonable.load(); }),
      py::cpp_function([](py::handle self, py::object value) {
        worker_of(self)->abandonable = kp::truthy(value);
      }));
  kq::make_face(m, "SignInWorker", kq::pyqt_class("QtCore", "QThread"), worker_ns,
                py::cpp_function(construct_worker, py::arg("cls"), py::arg("operation"), py::arg("parent"),
                                 py::kw_only(), py::arg("abandonable") = true));

  py::dict controller_ns;
  controller_ns["__doc__"] = "Runs one sign-in operation at a time and shows its outcome in the sign-in dialog.";
  controller_ns["startup"] = kp::method(py::cpp_function(startup, py::arg("self")));
  controller_ns["show_sign_in"] = kp::method(py::cpp_function(show_sign_in, py::arg("self")));
  controller_ns["sign_in"] = kp::method(py::cpp_function(sign_in, py::arg("self"), py::arg("email"),
                                                         py::arg("key"), py::pos_only()));
  controller_ns["sign_out"] = kp::method(py::cpp_function(sign_out, py::arg("self")));
  controller_ns["start_release"] = kp::method(py::cpp_function(start_release, py::arg("self")));
  controller_ns["_start"] = kp::method(py::cpp_function(
      [](py::handle self, py::object operation, std::string kind) { start(self, operation, kind); },
      py::arg("self"), py::arg("operation"), py::kw_only(), py::arg("kind") = "sign_in"));
  controller_ns["reap_worker"] = kp::method(py::cpp_function(reap_worker, py::arg("self")));
  controller_ns["handle_result"] = kp::method(py::cpp_function(handle_result, py::arg("self"), py::arg("result")));
  controller_ns["_changed"] = kp::method(py::cpp_function(changed, py::arg("self")));
  controller_ns["shutdown"] = kp::method(py::cpp_function(shutdown, py::arg("self")));
  controller_ns["_finalize_for_cleanup"] = kp::method(py::cpp_function(reap_worker, py::arg("self")));
  controller_ns["is_running"] = kp::property(py::cpp_function([](py::handle self) { return is_running(self); }));
  controller_ns["active_thread"] = kp::property(
      py::cpp_function([](py::handle self) { return py::object(self.attr("_active")); }));
  kq::make_face(m, "AuthController", kq::pyqt_class("QtCore", "QObject"), controller_ns,
                py::cpp_function(construct_controller, py::arg("cls"), py::arg("service"), py::arg("parent")));
}

#include "sign_in_ui.moc"
