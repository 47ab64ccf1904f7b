/*
 * Writes a Python value as canonical JSON through a recursive walk. value picks the JSON form from
 * the object's type and hands integers, strings and dicts to helpers, while separate and close
 * place commas, newlines and indentation as the layout asks. Each list, tuple or dict level counts
 * against the interpreter's recursion limit, and any failure raises a Python exception, dropping
 * the partial text.
 */
#include "python/canonical_json.hpp"

#include <openssl/bn.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "python/errors.hpp"
#include "python/gil.hpp"

namespace kelvane::python {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xf]);
}

// Returns false when `c` is not one of the characters with a short escape
// or a plain form; appends it otherwise.
bool append_common(std::string& out, Py_UCS4 c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    default:
      if (c >= 0x20 && c <= 0x7e) {
        out.push_back(static_cast<char>(c));
        return true;
      }
      return false;
  }
}

class Writer {
 public:
  explicit Writer(const JsonLayout& layout) : layout_(layout) {}

  void value(py::handle v, int level) {
    PyObject* p = v.ptr();
    // None, True and False are matched by identity before PyLong_Check, since bool subclasses int
    // and True would otherwise come out as 1.
    if (p == Py_None) {
      out += "null";
    } else if (p == Py_True) {
      out += "true";
    } else if (p == Py_False) {
      out += "false";
    } else if (PyLong_Check(p)) {
      integer(v);
    } else if (PyFloat_Check(p)) {
      double d = PyFloat_AS_DOUBLE(p);
      // NaN and the infinities are refused, since JSON has no form for them.
      if (!std::isfinite(d)) raise_error(PyExc_ValueError, "Out of range float values are not JSON compliant");
      // The runtime's float repr: the shortest text that reads back the same,
      // plain between 1e-4 and 1e16 and in exponent form outside.
      char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
      // With Py_DTSF_ADD_DOT_0 a whole float keeps its point, so 3.0 stays 3.0; the text is PyMem
      // memory, freed once copied.
      if (!text) throw py::error_already_set();
      out += text;
      PyMem_Free(text);
    } else if (PyUnicode_Check(p)) {
      string(v);
    } else if (PyList_Check(p) || PyTuple_Check(p)) {
      Nest nest;
      py::sequence seq = py::reinterpret_borrow<py::sequence>(v);
      if (py::len(seq) == 0) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (py::handle item : seq) {
        // Items sit one level below their bracket: with indent 2, [1, 2] at level 0 puts each
        // number on its own line after two spaces.
        separate(first, level + 1);
        value(item, level + 1);
      }
      close(']', level);
    } else if (PyDict_Check(p)) {
      Nest nest;
      object(p, level);
    } else {
      raise_error(PyExc_TypeError, std::string("Object of type ") + Py_TYPE(p)->tp_name + " is not JSON serializable");
    }
  }

  std::string out;

 private:
  struct Nest {
    // Past the interpreter's limit this raises RecursionError; the destructor leaves the level on
    // every way out, an exception included.
    Nest() {
      if (Py_EnterRecursiveCall(" while encoding canonical JSON")) throw py::error_already_set();
    }
    ~Nest() { Py_LeaveRecursiveCall(); }
  };

  // A comma before every item but the first, then, when indenting, a new line with level times
  // indent spaces: level 2 with indent 4 gives eight.
  void separate(bool& first, int level) {
    if (!first) out.push_back(',');
    first = false;
    if (layout_.indent >= 0) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(level * layout_.indent), ' ');
    }
  }

  void close(char bracket, int level) {
    if (layout_.indent >= 0) {
      out.push_back('\n');
      out.append(static_cast<std::size_t>(level * layout_.indent), ' ');
    }
    out.push_back(bracket);
  }

  void object(PyObject* dict, int level) {
    if (PyDict_Size(dict) == 0) {
      out += "{}";
      return;
    }
    // Sorted by the keys' code points (not by their escaped form, where a
    // backslash would move a quote or a control character out of place).
    std::vector<std::pair<std::u32string, std::pair<PyObject*, PyObject*>>> members;
    members.reserve(static_cast<std::size_t>(PyDict_Size(dict)));
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &item)) {
      // A key that is not a str (subclasses pass) raises TypeError before any member is written.
      if (!PyUnicode_Check(key))
        raise_error(PyExc_TypeError, std::string("keys must be str, not ") + Py_TYPE(key)->tp_name);
      Py_ssize_t n = PyUnicode_GET_LENGTH(key);
      std::u32string points(static_cast<std::size_t>(n), U'\0');
      // Copied as code points so that std::u32string compares them: "B" (U+0042) sorts before "a"
      // (U+0061), and "é" (U+00E9) after both.
      for (Py_ssize_t i = 0; i < n; ++i) points[static_cast<std::size_t>(i)] = PyUnicode_READ_CHAR(key, i);
      members.push_back({std::move(points), {key, item}});
    }
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The dict is borrowed from: hold the members while writing them, in
    // case a value's conversion runs code that changes the dict.
    std::vector<py::object> hold;
    // Key then value for each member, so member i's key is hold[2*i] and its value hold[2*i+1].
    hold.reserve(members.size() * 2);
    for (auto& m : members) {
      hold.push_back(py::reinterpret_borrow<py::object>(m.second.first));
      hold.push_back(py::reinterpret_borrow<py::object>(m.second.second));
    }
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      separate(first, level + 1);
      string(hold[2 * i]);
      out += layout_.indent >= 0 ? ": " : ":";
      value(hold[2 * i + 1], level + 1);
    }
    close('}', level);
  }

  void string(py::handle text) {
    out.push_back('"');
    if (layout_.ascii_only) {
      PyObject* s = text.ptr();
      Py_ssize_t n = PyUnicode_GET_LENGTH(s);
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        if (append_common(out, c)) continue;
        if (c > 0xffff) {
          c -= 0x10000;
          append_u_escape(out, 0xd800 + (c >> 10));
          append_u_escape(out, 0xdc00 + (c & 0x3ff));
        } else {
          append_u_escape(out, c);
        }
      }
    } else {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);  // strict: lone surrogates fail
      if (!utf8) throw py::error_already_set();
      for (Py_ssize_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // Bytes from 0x80 up belong to multi-byte UTF-8 sequences and are copied unchanged; below
        // that the common forms are tried first.
        if (c < 0x80 && append_common(out, c)) continue;
        if (c < 0x20)
          append_u_escape(out, c);
        else
          out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('"');
  }

  void integer(py::handle v) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
      out += std::to_string(n);
      return;
    }
    py::int_ value = py::reinterpret_borrow<py::int_>(v);
    bool negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1;
    // The magnitude goes through OpenSSL as big-endian bytes, so the runtime's int-to-str digit
    // limit is never involved; the sign is added by hand.
    Ref magnitude = Ref::steal(PyNumber_Absolute(value.ptr()));
    if (!magnitude) throw py::error_already_set();
    std::size_t bits = call_method(magnitude, "bit_length").cast<std::size_t>();
    // Rounded up to whole bytes: 2**64 has bit_length 65, so 9 bytes.
    std::string bytes = call_method(magnitude, "to_bytes", (bits + 7) / 8, "big").cast<std::string>();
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

  JsonLayout layout_;
};

}  // namespace

std::string canonical_json(py::handle value, const JsonLayout& layout) {
  Writer w(layout);
  w.value(value, 0);
  return std::move(w.out);
}

}  // namespace kelvane::python
