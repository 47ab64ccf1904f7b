// kelvane.gui.single_instance: one launcher per user. A lock file in the
// user's runtime folder names the primary launcher, which also listens on a
// local server; a later launcher that cannot take the lock connects to that
// server (the connection alone is the request) and stops, and the primary
// brings its window to the front.
#include <pybind11/pybind11.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QStandardPaths>
#include <QString>
#include <QWidget>
#include <memory>
#include <string>

#include "core/sha256.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/qt_face.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;
namespace kq = kelvane::python::qt;

namespace kelvane::gui {

namespace {

constexpr const char* kModule = "kelvane.gui.single_instance";
constexpr const char* kLockName = "instance.lock";

// The local server name of Windows, where it is a pipe name rather than a
// path: a fixed prefix and a digest of the folder. Kept off the #ifdef so it
// is built and tested everywhere.
std::string windows_server_name(const std::string& resolved_path_utf8) {
  core::Sha256 digest;
  digest.update(resolved_path_utf8.data(), resolved_path_utf8.size());
  return "kelvane-" + digest.hex_digest().substr(0, 24);
}

// A path object as Qt reads file names (bytes of the file-system encoding).
QString qt_path(py::handle path) {
  kp::Ref raw = kp::call_method(kp::import_module("os"), "fsencode", path);
  return QFile::decodeName(QByteArray::fromStdString(raw.cast<std::string>()));
}

kp::Ref base_directory(py::handle runtime_directory) {
  kp::Ref os = kp::import_module("os");
  if (!runtime_directory.is_none()) return kp::call_method(os, "fsdecode", runtime_directory);
#if defined(Q_OS_LINUX)
  QString location = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (location.isEmpty()) kp::raise_error(PyExc_RuntimeError, "Could not locate the user runtime directory.");
  return kp::call_method(kp::get_attr(os, "path"), "join", py::str(location.toStdString()), "kelvane");
#else
  return kp::call_method(os, "fsdecode", kp::call_method(kp::import_module("kelvane.settings"), "user_data_dir"));
#endif
}

class SingleInstance : public QObject, public kq::Face {
  Q_OBJECT

 public:
  SingleInstance(QString name, QString lock_path) : name_(std::move(name)), lock_(lock_path) {
    lock_.setStaleLockTime(0);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this,
            [this] { kq::run_python(kModule, "SingleInstance activation", [this] { activate(); }); });
  }

  bool start_or_activate() {
    if (primary_) return true;
    // The lock, the stale-socket removal and the connection wait all touch
    // the disk or wait: other Python threads run meanwhile.
    bool locked = kp::without_gil([this] { return lock_.tryLock(0); });
    if (locked) {
      bool listening = kp::without_gil([this] {
        QLocalServer::removeServer(name_);
        return server_->listen(name_);
      });
      if (listening) {
        primary_ = true;
        return true;
      }
      lock_.unlock();
      kp::raise_error(PyExc_RuntimeError,
                      "Could not listen for Kelvane window activation: " + server_->errorString().toStdString());
    }
    bool connected = kp::without_gil([this] {
      QLocalSocket socket;
      socket.connectToServer(name_);
      if (!socket.waitForConnected(1000)) return false;
      socket.disconnectFromServer();
      return true;
    });
    if (connected) return false;
    kp::raise_error(PyExc_RuntimeError,
                    "Another Kelvane window is open or still starting. Close it and try again.");
  }

  void bind_window(py::object window) {
    window_ = window.is_none() ? kp::GilSafeObject() : kp::GilSafeObject(window);
    window_guard_ = window.is_none() ? nullptr : kq::unwrap(window);
    if (pending_activation_) raise_window();
  }

  void raise_window() {
    // A window that Qt has destroyed counts as none bound.
    if (window_.empty() || !window_guard_) {
      // Before the app's window exists the launcher shows its own windows
      // (sign-in, progress, a message): the request brings the one on top
      // to the front, or the user of the second start would see nothing.
      // With none shown, the request waits for a bound window.
      if (QWidget* current = current_window()) {
        pending_activation_ = false;
        current->isMinimized() ? current->showNormal() : current->show();
        current->raise();
        current->activateWindow();
      }
      return;
    }
    pending_activation_ = false;
    kp::Ref window = window_.get();
    if (kp::truthy(kp::call_method(window, "isMinimized"))) {
      kp::call_method(window, "showNormal");
    } else {
      kp::call_method(window, "show");
    }
    kp::call_method(window, "raise_");
    kp::call_method(window, "activateWindow");
  }

  void close() {
    if (!primary_) return;
    server_->close();
    lock_.unlock();
    primary_ = false;
  }

  void activate() {
    // One raise per connection; nothing is read from it.
    while (server_->hasPendingConnections()) {
      QLocalSocket* connection = server_->nextPendingConnection();
      connection->disconnectFromServer();
      connection->deleteLater();
      pending_activation_ = true;
      raise_window();
    }
  }

  // The launcher's window on top: the active modal dialog, else the active
  // window, else a shown top-level window.
  static QWidget* current_window() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    if (QWidget* modal = QApplication::activeModalWidget()) return modal;
    if (QWidget* active = QApplication::activeWindow()) return active;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->isVisible() && widget->isWindow() && !(widget->windowType() == Qt::Popup) &&
          !(widget->windowType() == Qt::ToolTip))
        return widget;
    }
    return nullptr;
  }

  const QString name_;
  QLockFile lock_;
  QLocalServer* server_ = nullptr;
  bool primary_ = false;
  kp::GilSafeObject window_;
  QPointer<QObject> window_guard_;
  bool pending_activation_ = false;
};

SingleInstance* instance(py::handle self) { return kq::face_cast<SingleInstance>(self); }

kp::Ref construct(py::handle cls, py::object runtime_directory) {
  kp::Ref base = base_directory(runtime_directory);
  kp::Ref os = kp::import_module("os");
  kp::Ref os_path = kp::get_attr(os, "path");
#if defined(Q_OS_WIN)
  const int mode = 0777;
#else
  const int mode = 0700;
#endif
  // Missing parents get the default mode; an existing folder keeps its own.
  kp::call_method(os, "makedirs", base, py::arg("mode") = mode, py::arg("exist_ok") = true);

  QString name;
#if defined(Q_OS_WIN)
  kp::Ref resolved = kp::call_method(kp::call_method(kp::import_module("pathlib"), "Path", base), "resolve");
  name = QString::fromStdString(windows_server_name(kp::str_of(resolved).cast<std::string>()));
#else
  name = qt_path(kp::call_method(os_path, "join", base, "s"));
#endif
  QString lock_path = qt_path(kp::call_method(os_path, "join", base, kLockName));
  return kq::adopt(new SingleInstance(name, lock_path), cls);
}

}  // namespace

}  // namespace kelvane::gui

PYBIND11_MODULE(single_instance, m) {
  using namespace kelvane::gui;
  m.doc() = "SingleInstance: one launcher per user; a second start brings the first one's window to the front.";
  kp::import_module("PyQt6.QtCore");
  kp::import_module("PyQt6.QtNetwork");  // so that _server is shown as a QLocalServer
  kp::import_module("kelvane.settings");

  py::dict ns;
  ns["__doc__"] = "The lock and the local server that keep one launcher per user.";
  ns["start_or_activate"] = kp::method(py::cpp_function(
      [](py::handle self) { return instance(self)->start_or_activate(); }, py::arg("self")));
  ns["bind_window"] = kp::method(py::cpp_function(
      [](py::handle self, py::object window) { instance(self)->bind_window(window); }, py::arg("self"),
      py::arg("window")));
  ns["raise_window"] = kp::method(
      py::cpp_function([](py::handle self) { instance(self)->raise_window(); }, py::arg("self")));
  ns["close"] = kp::method(py::cpp_function([](py::handle self) { instance(self)->close(); }, py::arg("self")));
  ns["_activate"] = kp::method(
      py::cpp_function([](py::handle self) { instance(self)->activate(); }, py::arg("self")));
  ns["_name"] = kp::property(
      py::cpp_function([](py::handle self) { return py::str(instance(self)->name_.toStdString()); }));
  ns["_primary"] = kp::property(py::cpp_function([](py::handle self) { return instance(self)->primary_; }));
  ns["_pending_activation"] = kp::property(
      py::cpp_function([](py::handle self) { return instance(self)->pending_activation_; }));
  ns["_window"] = kp::property(py::cpp_function([](py::handle self) {
    SingleInstance* s = instance(self);
    return s->window_guard_ ? s->window_.get() : kp::Ref(py::none());
  }));
  ns["_server"] = kp::property(py::cpp_function([](py::handle self) { return kq::wrap(instance(self)->server_); }));

  kq::make_face(m, "SingleInstance", kq::pyqt_class("QtCore", "QObject"), ns,
                py::cpp_function(construct, py::arg("cls"), py::kw_only(),
                                 py::arg("runtime_directory") = py::none()));

  m.def("_windows_server_name", &windows_server_name, py::arg("resolved_path"),
        "The local server name used on Windows for a base folder's resolved path.");
}

#include "single_instance.moc"
