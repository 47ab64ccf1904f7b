// kelvane.account_access.file_tools: canonical JSON bytes, file hashing and
// crash-safe file replacement.
#include <pybind11/pybind11.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"
#include "python/canonical_json.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"

namespace py = pybind11;
namespace core = kelvane::core;
namespace kp = kelvane::python;

namespace {

constexpr const char* kModule = "kelvane.account_access.file_tools";
constexpr int kDefaultAttempts = 5;
constexpr double kDefaultPause = 0.1;

py::bytes canonical_json_bytes(py::handle value) { return py::bytes(kp::canonical_json(value)); }

// ---------------------------------------------------------------------------

std::string file_sha256(py::object path) {
  std::string p = kp::fs_path(path);
  return kp::without_gil_on(path, [&] { return core::sha256_file_hex(p); });
}

// The replacing rename behind replace_file; a module attribute so that tests
// can stand in a rename that fails (root ignores permission bits).
void rename_file(py::object source, py::object destination) {
  std::string src = kp::fs_path(source), dst = kp::fs_path(destination);
  kp::without_gil_on(source, destination, [&] { core::rename_replace(src, dst); });
}

// Forces a file's data onto the disk; a module attribute so that tests can
// see which writes are synced.
void sync_file(int fd, py::object path) {
  int err = kp::without_gil([&] { return ::fsync(fd) == 0 ? 0 : errno; });
  if (err != 0) kp::raise_os_error(err, path);
}

void replace_file(py::handle source, py::handle destination, int attempts, double pause) {
  for (int attempt = 0;; ++attempt) {
    kp::CaughtError failure = kp::python_error([&] { kp::module_attr(kModule, "_rename")(source, destination); });
    if (!failure) return;
    // Windows also reports a file held open by another process this way.
    if (!failure.matches(PyExc_PermissionError) || attempt >= attempts - 1) failure.raise();
    kp::module_attr(kModule, "_sleep")(pause);
  }
}

// ---------------------------------------------------------------------------

class AtomicWrite {
 public:
  AtomicWrite(py::object path, std::string mode, py::object encoding, bool fsync, py::object prefix,
              py::object suffix)
      : target_(std::move(path)),
        mode_(std::move(mode)),
        encoding_(std::move(encoding)),
        fsync_(fsync),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)) {
    if (mode_ != "wb" && mode_ != "w")
      kp::raise_error(PyExc_ValueError, "atomic_write mode must be 'wb' or 'w', not '" + mode_ + "'");
  }

  kp::Ref enter() {
    if (entered_) kp::raise_error(PyExc_RuntimeError, "atomic_write is not re-entrant");
    entered_ = true;
    std::string target = kp::fs_path(target_);
    std::string prefix = prefix_.is_none() ? "." + core::base_name(target) + "." : kp::fs_path(prefix_);
    std::string suffix = kp::fs_path(suffix_);
    // The temporary file's identity tells below whether a failed stream has
    // closed the descriptor already.
    struct stat made {};
    core::UniqueFd fd = kp::without_gil([&] {
      core::UniqueFd created = core::create_temp_file(core::parent_dir(target), prefix, suffix, temp_);
      if (::fstat(created.get(), &made) != 0) {
        const int err = errno;
        ::unlink(temp_.c_str());
        throw core::OsError(err, temp_);
      }
      return created;
    });
    temp_obj_ = kp::fs_decode(temp_);
    // The stream owns the descriptor from here on (closefd). On failure the
    // temporary file goes once the catch handler has ended (the removal
    // releases the GIL).
    stream_ = kp::on_failure(
        [&] {
          return kp::call_method(kp::import_module("io"), "open", fd.get(), mode_, py::arg("encoding") = encoding_,
                                 py::arg("closefd") = true);
        },
        [&] {
          // A stream that failed after taking the descriptor (a text layer
          // refusing its encoding) has closed it already, and its number may
          // be another file's by now: closed again only while it still is
          // the temporary file.
          kp::without_gil([&] {
            struct stat now {};
            if (::fstat(fd.get(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
              fd.close();
            else
              fd.release();
          });
          discard();
        });
    fd.release();
    return stream_;
  }

  bool exit(py::handle exc_type, py::handle, py::handle) {
    if (!stream_) return false;
    if (!exc_type.is_none()) {
      discard();
      return false;  // the caller's failure passes on unchanged
    }
    // On failure the stream is closed and the temporary file removed once the
    // catch handler has ended: both release the GIL, and a stream's close
    // may be Python code.
    kp::on_failure([&] {
      if (fsync_) {
        kp::Callable sync = kp::module_attr(kModule, "_fsync");
        if (!kp::get_attr(stream_, "closed").cast<bool>()) {
          kp::call_method(stream_, "flush");
          sync(kp::call_method(stream_, "fileno"), temp_obj_);
        } else {
          // The caller closed the stream in its scope, so its descriptor is
          // gone; one of our own reaches the same data.
          int err = 0;
          core::UniqueFd fd = kp::without_gil([&] {
            core::UniqueFd opened(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC));
            if (!opened) err = errno;
            return opened;
          });
          if (!fd) kp::raise_os_error(err, temp_obj_);
          sync(fd.get(), temp_obj_);
        }
      }
      kp::call_method(stream_, "close");
      replace_file(temp_obj_, target_, kDefaultAttempts, kDefaultPause);
      stream_.reset();
    }, [&] { discard(); });
    return false;
  }

 private:
  // Closes the stream and removes the temporary file, ignoring failures of
  // both so that they never hide the failure that led here.
  void discard() {
    if (stream_) {
      kp::python_error([&] { kp::call_method(stream_, "close"); }).reset();
      // A stream whose close failed may still be open: letting go of it
      // closes it, before the temporary file is removed.
      stream_.reset();
    }
    if (!temp_.empty()) kp::without_gil([&] { ::unlink(temp_.c_str()); });
  }

  // The caller's objects and the stream (of a caller's own class when
  // io.open is replaced) go through the parking core, on whichever thread
  // the writer is let go.
  kp::Ref target_;
  std::string mode_;
  kp::Ref encoding_;
  bool fsync_;
  kp::Ref prefix_;
  kp::Ref suffix_;
  bool entered_ = false;
  std::string temp_;
  kp::Ref temp_obj_;
  kp::Ref stream_;
};

}  // namespace

PYBIND11_MODULE(file_tools, m) {
  kp::register_core_translators();
  m.doc() = "Canonical JSON bytes, file hashing and crash-safe file replacement.";

  m.def("canonical_json_bytes", &canonical_json_bytes, py::arg("value"),
        "The one byte form of a JSON value: sorted keys, no whitespace, UTF-8.");
  m.def("file_sha256", &file_sha256, py::arg("path"),
        "SHA-256 of a file's content as 64 lower-case hex characters.");
  m.def("replace_file", &replace_file, py::arg("source"), py::arg("destination"), py::kw_only(),
        py::arg("attempts") = kDefaultAttempts, py::arg("pause") = kDefaultPause,
        "Moves source over destination in one step, retrying permission failures.");
  m.def("_rename", &rename_file, py::arg("source"), py::arg("destination"));
  m.def("_fsync", &sync_file, py::arg("fd"), py::arg("path"));
  m.attr("_sleep") = kp::get_attr(kp::import_module("time"), "sleep");

  py::class_<AtomicWrite>(m, "AtomicWrite")
      .def("__enter__", &AtomicWrite::enter)
      .def("__exit__", &AtomicWrite::exit);
  m.def(
      "atomic_write",
      [](py::object path, std::string mode, py::object encoding, bool fsync, py::object prefix,
         py::object suffix) {
        return AtomicWrite(std::move(path), std::move(mode), std::move(encoding), fsync, std::move(prefix),
                           std::move(suffix));
      },
      py::arg("path"), py::arg("mode") = "wb", py::kw_only(), py::arg("encoding") = py::none(),
      py::arg("fsync") = false, py::arg("prefix") = py::none(), py::arg("suffix") = ".tmp",
      "Scoped writer: the stream's content replaces path only when the scope ends normally.");
}
