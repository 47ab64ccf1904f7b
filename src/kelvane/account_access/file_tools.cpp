// kelvane.account_access.file_tools: canonical JSON bytes, file hashing and
// crash-safe file replacement.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <openssl/bn.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"
#include "python/errors.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"

namespace py = pybind11;
namespace core = kelvane::core;
namespace kp = kelvane::python;

namespace {

constexpr const char* kModule = "kelvane.account_access.file_tools";
constexpr int kDefaultAttempts = 5;
constexpr double kDefaultPause = 0.1;

// ---------------------------------------------------------------------------
// Canonical JSON. Written here rather than through json.dumps because the
// form must not depend on the runtime's options: integers of any length
// (json.dumps is bound by the runtime's digit limit), keys compared strictly
// by code point, and text keys only.

void append_string(std::string& out, py::handle text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // strict: lone surrogates fail
  if (!utf8) throw py::error_already_set();
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (Py_ssize_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void append_big_int(std::string& out, py::handle value) {
  py::int_ v = py::reinterpret_borrow<py::int_>(value);
  bool negative = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_LT) == 1;
  py::object magnitude = py::reinterpret_steal<py::object>(PyNumber_Absolute(v.ptr()));
  if (!magnitude) throw py::error_already_set();
  std::size_t bits = magnitude.attr("bit_length")().cast<std::size_t>();
  py::bytes raw = magnitude.attr("to_bytes")((bits + 7) / 8, "big");
  std::string bytes = raw;
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
      &BN_free);
  if (!bn) throw std::bad_alloc();
  char* dec = BN_bn2dec(bn.get());
  if (!dec) throw std::bad_alloc();
  if (negative) out.push_back('-');
  out += dec;
  OPENSSL_free(dec);
}

void append_value(std::string& out, py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None) {
    out += "null";
  } else if (v == Py_True) {
    out += "true";
  } else if (v == Py_False) {
    out += "false";
  } else if (PyLong_Check(v)) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow)
      append_big_int(out, value);
    else
      out += std::to_string(n);
  } else if (PyFloat_Check(v)) {
    double d = PyFloat_AS_DOUBLE(v);
    if (!std::isfinite(d))
      kp::raise_error(PyExc_ValueError, "Out of range float values are not JSON compliant");
    // The runtime's float repr: the shortest text that reads back the same,
    // plain between 1e-4 and 1e16 and in exponent form outside.
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw py::error_already_set();
    out += text;
    PyMem_Free(text);
  } else if (PyUnicode_Check(v)) {
    append_string(out, value);
  } else if (PyList_Check(v) || PyTuple_Check(v)) {
    if (Py_EnterRecursiveCall(" while encoding canonical JSON")) throw py::error_already_set();
    struct Leave { ~Leave() { Py_LeaveRecursiveCall(); } } leave;
    py::sequence seq = py::reinterpret_borrow<py::sequence>(value);
    out.push_back('[');
    bool first = true;
    for (py::handle item : seq) {
      if (!first) out.push_back(',');
      first = false;
      append_value(out, item);
    }
    out.push_back(']');
  } else if (PyDict_Check(v)) {
    if (Py_EnterRecursiveCall(" while encoding canonical JSON")) throw py::error_already_set();
    struct Leave { ~Leave() { Py_LeaveRecursiveCall(); } } leave;
    // UTF-8 byte order is code-point order, so the encoded keys sort right.
    std::vector<std::pair<std::string, py::object>> members;
    members.reserve(static_cast<std::size_t>(PyDict_Size(v)));
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(v, &pos, &key, &item)) {
      if (!PyUnicode_Check(key))
        kp::raise_error(PyExc_TypeError, std::string("keys must be str, not ") + Py_TYPE(key)->tp_name);
      std::string encoded;
      append_string(encoded, key);
      members.emplace_back(std::move(encoded), py::reinterpret_borrow<py::object>(item));
    }
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto& [k, item_value] : members) {
      if (!first) out.push_back(',');
      first = false;
      out += k;
      out.push_back(':');
      append_value(out, item_value);
    }
    out.push_back('}');
  } else {
    kp::raise_error(PyExc_TypeError,
                    std::string("Object of type ") + Py_TYPE(v)->tp_name + " is not JSON serializable");
  }
}

py::bytes canonical_json_bytes(py::handle value) {
  std::string out;
  append_value(out, value);
  return py::bytes(out);
}

// ---------------------------------------------------------------------------

std::string file_sha256(py::object path) {
  std::string p = kp::fs_path(path);
  try {
    py::gil_scoped_release nogil;
    return core::sha256_file_hex(p);
  } catch (const core::OsError& e) {
    kp::raise_os_error(e.error_number(), path);
  }
}

// The replacing rename behind replace_file; a module attribute so that tests
// can stand in a rename that fails (root ignores permission bits).
void rename_file(py::object source, py::object destination) {
  std::string src = kp::fs_path(source), dst = kp::fs_path(destination);
  try {
    py::gil_scoped_release nogil;
    core::rename_replace(src, dst);
  } catch (const core::OsError& e) {
    kp::raise_os_error(e.error_number(), source, destination);
  }
}

void replace_file(py::object source, py::object destination, int attempts, double pause) {
  for (int attempt = 0;; ++attempt) {
    try {
      kp::module_attr(kModule, "_rename")(source, destination);
      return;
    } catch (py::error_already_set& e) {
      // Windows also reports a file held open by another process this way.
      if (!e.matches(PyExc_PermissionError) || attempt >= attempts - 1) throw;
    }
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

  py::object enter() {
    if (entered_) kp::raise_error(PyExc_RuntimeError, "atomic_write is not re-entrant");
    entered_ = true;
    std::string target = kp::fs_path(target_);
    std::string prefix = prefix_.is_none() ? "." + core::base_name(target) + "." : kp::fs_path(prefix_);
    std::string suffix = kp::fs_path(suffix_);
    core::UniqueFd fd;
    try {
      py::gil_scoped_release nogil;
      fd = core::create_temp_file(core::parent_dir(target), prefix, suffix, temp_);
    } catch (const core::OsError& e) {
      kp::raise_os_error(e);
    }
    temp_obj_ = kp::fs_decode(temp_);
    try {
      // The stream owns the descriptor from here on (closefd).
      stream_ = py::module_::import("io").attr("open")(fd.get(), mode_, py::arg("encoding") = encoding_,
                                                       py::arg("closefd") = true);
      fd.release();
    } catch (py::error_already_set&) {
      fd.close();
      discard();
      throw;
    }
    return stream_;
  }

  bool exit(py::handle exc_type, py::handle, py::handle) {
    if (!stream_) return false;
    if (!exc_type.is_none()) {
      discard();
      return false;  // the caller's failure passes on unchanged
    }
    try {
      if (fsync_ && !stream_.attr("closed").cast<bool>()) {
        stream_.attr("flush")();
        int fd = stream_.attr("fileno")().cast<int>();
        int rc, err = 0;
        {
          py::gil_scoped_release nogil;
          rc = ::fsync(fd);
          err = rc == 0 ? 0 : errno;
        }
        if (rc != 0) kp::raise_os_error(err, temp_obj_);
      }
      stream_.attr("close")();
      replace_file(temp_obj_, target_, kDefaultAttempts, kDefaultPause);
      stream_ = py::object();
    } catch (py::error_already_set&) {
      discard();
      throw;
    }
    return false;
  }

 private:
  // Closes the stream and removes the temporary file, ignoring failures of
  // both so that they never hide the failure that led here.
  void discard() {
    if (stream_) {
      try {
        stream_.attr("close")();
      } catch (py::error_already_set&) {
      }
      stream_ = py::object();
    }
    if (!temp_.empty()) {
      py::gil_scoped_release nogil;
      ::unlink(temp_.c_str());
    }
  }

  py::object target_;
  std::string mode_;
  py::object encoding_;
  bool fsync_;
  py::object prefix_;
  py::object suffix_;
  bool entered_ = false;
  std::string temp_;
  py::object temp_obj_;
  py::object stream_;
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
  m.attr("_sleep") = py::module_::import("time").attr("sleep");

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
