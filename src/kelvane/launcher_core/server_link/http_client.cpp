// kelvane.launcher_core.server_link.http_client: the Python face of the HTTP
// layer (src/native/core/http.hpp): Client, Request, Response, Headers,
// Timeout and the transport failure classes.
#include "http_client.hpp"

#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "python/errors.hpp"
#include "python/json.hpp"
#include "python/logging.hpp"
#include "python/module_attr.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace http = kelvane::core::http;
namespace kp = kelvane::python;
using kelvane::http_client::ClientBox;
using kelvane::http_client::kModule;
using kelvane::http_client::ResponseBox;

namespace {

const kp::Logger kRequestLog(kModule);
const kp::Logger kConnectionLog(std::string(kModule) + ".connection");

kp::Ref module_obj() { return kp::import_module(kModule); }

// A URL as every text of ours shows it: the one redactor of http_errors
// (scheme, host with port, path).
kp::Ref redacted(const std::string& url) {
  return kp::module_attr("kelvane.launcher_core.server_link.http_errors", "redact_url")(py::str(url));
}

// ---------------------------------------------------------------------------
// Failures

// InvalidURL and InvalidHeader take the message only; the transport
// failures also name their request.
[[noreturn]] void raise_with(const char* class_name, const std::string& message) {
  kp::raise_error(kp::get_attr(module_obj(), class_name), message);
}

[[noreturn]] void raise_transport(const http::TransportError& e, py::handle request) {
  kConnectionLog.debug("%s: %s", http::kind_name(e.kind()), e.what());
  kp::raise_instance(kelvane::http_client::transport_failure(e, request));
}

// Runs `fn` and turns the HTTP layer's failures into the Python classes,
// naming `request` on transport failures. The handlers only copy the
// failure: the log line and the new Python error are made after them.
template <class Fn>
auto translated(py::handle request, Fn&& fn) -> decltype(fn()) {
  std::optional<http::TransportError> transport;
  const char* class_name = nullptr;  // InvalidURL, InvalidHeader; none for RuntimeError
  std::string message;
  try {
    return fn();
  } catch (const http::TransportError& e) {
    transport.emplace(e);
  } catch (const http::InvalidURL& e) {
    class_name = "InvalidURL";
    message = e.what();
  } catch (const http::InvalidHeader& e) {
    class_name = "InvalidHeader";
    message = e.what();
  } catch (const std::logic_error& e) {  // ClientClosed, a body read twice
    message = e.what();
  }
  if (transport) raise_transport(*transport, request);
  if (class_name) raise_with(class_name, message);
  kp::raise_error(PyExc_RuntimeError, message);
}

// TransportError(message, *, request=None): `request` names the request
// whose exchange failed; `name` is the stable name of the kind (the class
// name, also for kinds derived outside this module).
void make_failure_classes(py::module_& m) {
  py::dict ns;
  ns["__init__"] = kp::method(py::cpp_function(
      [](py::object self, py::object message, py::object request) {
        kp::call_method(py::handle(PyExc_Exception), "__init__", self, message);
        kp::set_attr(self, "request", request);
      },
      py::arg("self"), py::arg("message") = "", py::kw_only(), py::arg("request") = py::none()));
  ns["__init_subclass__"] = py::reinterpret_steal<py::object>(PyClassMethod_New(
      py::cpp_function(
          [](py::object cls, py::kwargs kwargs) {
            // __dict__ is a mappingproxy: ask it through the mapping protocol.
            if (!kp::contains(kp::get_attr(cls, "__dict__"), py::str("name")))
              kp::set_attr(cls, "name", kp::get_attr(cls, "__name__"));
          },
          py::arg("cls"))
          .ptr()));
  ns["name"] = "TransportError";
  py::object base = kp::make_exception(m, "TransportError", py::make_tuple(py::handle(PyExc_Exception)), ns,
                                       "A failure of an HTTP exchange after the request was built.");
  auto sub = [&](const char* name, py::object parent, const char* doc) {
    return kp::make_exception(m, name, py::make_tuple(parent), py::dict(), doc);
  };
  py::object timeout = sub("TimeoutException", base, "A phase of the exchange took too long.");
  py::object network = sub("NetworkError", base, "The connection failed or broke.");
  py::object protocol = sub("ProtocolError", base, "The exchange broke HTTP.");
  sub("ConnectTimeout", timeout, "No connection within the connect time-out; the request was not sent.");
  sub("ReadTimeout", timeout, "The server sent nothing for the read time-out.");
  sub("WriteTimeout", timeout, "The request could not be sent within the write time-out.");
  sub("ConnectError", network, "No connection could be made (refused, DNS, TLS); the request was not sent.");
  sub("ReadError", network, "The connection broke while the answer was read.");
  sub("WriteError", network, "The connection broke while the request was sent.");
  sub("RemoteProtocolError", protocol, "The server's answer broke HTTP.");
  sub("DecodingError", base, "A body that cannot be decoded (or is too long for its reader).");
  kp::make_exception(m, "InvalidURL", py::make_tuple(py::handle(PyExc_Exception)), py::dict(),
                     "No request can be built from the URL.");
  kp::make_exception(m, "InvalidHeader", py::make_tuple(py::handle(PyExc_ValueError)), py::dict(),
                     "A header (or method) with CR, LF or NUL, or a name that is no HTTP token.");
}

// ---------------------------------------------------------------------------
// Conversions

std::string to_bytes(py::handle value, const char* what) {
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return std::string(utf8, static_cast<std::size_t>(size));
  }
  if (PyBytes_Check(value.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(value));
  if (PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr()))
    return std::string(py::bytes(py::reinterpret_borrow<py::object>(value)));
  throw py::type_error(std::string(what) + " must be str or bytes, not " + Py_TYPE(value.ptr())->tp_name);
}

// Header values from the network are text in whatever the server used:
// UTF-8 when it decodes, else Latin-1 (which every byte string is).
py::str header_text(const std::string& s) {
  PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (!u) {
    PyErr_Clear();
    u = PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    if (!u) throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(u);
}

// A caller's pair as a tuple. A pair that is not one is turned into one by
// tuple(), which iterates it (Python code of its class: so through call()),
// and the tuple, which may be all that holds the items, is a Ref.
kp::Ref pair_of(py::handle pair) {
  if (PyTuple_Check(pair.ptr())) return kp::Ref::borrow(pair);
  return kp::call(py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type)), pair);
}

http::Headers to_headers(py::handle value) {
  if (value.is_none()) return {};
  if (py::isinstance<http::Headers>(value)) return value.cast<http::Headers>();
  http::Headers out;
  // A caller's mapping or iterable of pairs: its items() and its iteration
  // (a generator, say) are Python code.
  kp::Ref items = kp::has_attr(value, "items") ? kp::call_method(value, "items") : kp::Ref::borrow(value);
  translated({}, [&] {
    kp::for_each(items, [&](py::handle pair) {
      kp::Ref t = pair_of(pair);
      if (PyTuple_GET_SIZE(t.ptr()) != 2) throw py::value_error("headers must be pairs of name and value");
      out.add(to_bytes(PyTuple_GET_ITEM(t.ptr(), 0), "a header name"),
              to_bytes(PyTuple_GET_ITEM(t.ptr(), 1), "a header value"));
    });
    return 0;
  });
  return out;
}

std::string param_text(py::handle v) {
  if (v.is_none()) return "";
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "true" : "false";
  if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return to_bytes(v, "a query value");
  return kp::str_of(v).cast<std::string>();
}

http::Params to_params(py::handle value) {
  http::Params out;
  if (value.is_none()) return out;
  kp::Ref items = kp::has_attr(value, "items") ? kp::call_method(value, "items") : kp::Ref::borrow(value);
  kp::for_each(items, [&](py::handle pair) {
    kp::Ref t = pair_of(pair);
    if (PyTuple_GET_SIZE(t.ptr()) != 2) throw py::value_error("params must be pairs of name and value");
    std::string key = to_bytes(PyTuple_GET_ITEM(t.ptr(), 0), "a query name");
    py::handle values = PyTuple_GET_ITEM(t.ptr(), 1);
    // A list or tuple (of a subclass, perhaps, whose iteration is Python
    // code) gives one parameter per item.
    if (py::isinstance<py::list>(values) || py::isinstance<py::tuple>(values)) {
      kp::for_each(values, [&](py::handle item) { out.emplace_back(key, param_text(item)); });
    } else {
      out.emplace_back(key, param_text(values));
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// Time-outs

struct UseClientDefault {};

std::optional<double> seconds_or_none(py::handle v, const char* phase) {
  if (v.is_none()) return std::nullopt;
  // float(v): a caller's number may convert itself with Python code.
  double s = kp::call(py::handle(reinterpret_cast<PyObject*>(&PyFloat_Type)), v).cast<double>();
  if (!(s >= 0.0) || std::isinf(s))
    throw py::value_error(std::string("the ") + phase + " time-out must be a non-negative number of seconds");
  return s;
}

py::object seconds_obj(const std::optional<double>& s) {
  return s ? py::object(py::float_(*s)) : py::object(py::none());
}

bool is_marker(py::handle v) { return py::isinstance<UseClientDefault>(v); }

// A Timeout, a number (every phase), None (no limit) or the marker.
std::optional<http::Timeout> to_timeout(py::handle v) {
  if (is_marker(v)) return std::nullopt;
  if (py::isinstance<http::Timeout>(v)) return v.cast<http::Timeout>();
  return http::Timeout::all(seconds_or_none(v, "request"));
}

std::string timeout_repr(const http::Timeout& t) {
  auto one = [](const std::optional<double>& s) { return std::string(py::repr(seconds_obj(s))); };
  return "Timeout(connect=" + one(t.connect) + ", read=" + one(t.read) + ", write=" + one(t.write) +
         ", total=" + one(t.total) + ", head=" + one(t.head) + ")";
}

// ---------------------------------------------------------------------------
// Bodies from Python (an injected transport's streamed answer)

class PythonBody final : public http::BodySource {
 public:
  // iter() of the caller's body may run its __iter__.
  explicit PythonBody(py::handle iterable) : it_(kp::iterator_of(iterable)) {}

  // Called without the GIL (the face releases it around every body read).
  bool next(std::string& chunk) override {
    return kp::with_gil([&] {
      if (it_.empty()) return false;
      // A failed step ends the body, and the answer closes a failed body
      // inside its catch handler (core/http.cpp), where no Python code may
      // run (see python/gil.hpp): so the iterator is closed here first, once
      // this step's own handler has ended, and that close finds nothing left
      // to do.
      return kp::on_failure([&] { return step(chunk); }, [&] { close_iterator(); });
    });
  }

  void close() noexcept override {
    if (it_.empty()) return;
    kp::try_with_gil([&] { close_iterator(); });
  }

 private:
  bool step(std::string& chunk) {
    kp::Ref iter = it_.get();
    kp::Ref item = kp::next_item(iter);
    if (!item) {
      // The iterator goes once it is done, whichever of the two lets go
      // last: both go through the parking core (a generator's code may
      // run as it goes).
      iter.reset();
      it_.reset();
      return false;
    }
    chunk = to_bytes(item, "a body chunk");
    return true;
  }

  // The caller's iterator's close(), if it has one, and the iterator let
  // go. Needs the GIL. A failing close() is no failure of the answer: its
  // error (with the frames its traceback holds) is let go here, through the
  // parking core, with no handler active.
  void close_iterator() noexcept {
    if (it_.empty()) return;
    kp::Ref iter = it_.get();
    kp::CaughtError failure = kp::python_error([&] {
      if (kp::has_attr(iter, "close")) kp::call_method(iter, "close");
    });
    failure.reset();
    iter.reset();
    it_.reset();
  }

  kp::GilSafeObject it_;
};

// ---------------------------------------------------------------------------
// Answers

kp::Ref request_obj(const ResponseBox& box) {
  auto r = box.native->request();
  if (!r) return py::none();
  return py::cast(std::const_pointer_cast<http::Request>(r));
}

// Body iterator: raw or decoded chunks, each read without the GIL.
struct BodyIterator {
  std::shared_ptr<ResponseBox> box;  // keeps the answer alive while iterated
  bool decoded = false;
  std::optional<std::string> first;  // the content of an answer already read
  bool finished = false;
  // Swapped with the exchange's receive buffer on every chunk, so that its
  // capacity circulates instead of being allocated anew.
  std::string buffer;
};

py::bytes next_chunk(BodyIterator& it) {
  if (it.first) {
    std::string c = std::move(*it.first);
    it.first.reset();
    if (!c.empty()) return py::bytes(c);
  }
  if (it.finished) throw py::stop_iteration();
  std::string& chunk = it.buffer;
  ResponseBox& box = *it.box;
  bool more = translated(request_obj(box), [&] {
    return kp::without_gil([&] {
      std::lock_guard lock(box.lock);
      return it.decoded ? box.native->next_decoded(chunk) : box.native->next_raw(chunk);
    });
  });
  if (!more) {
    it.finished = true;
    throw py::stop_iteration();
  }
  return py::bytes(chunk);
}

const std::string& read_body(ResponseBox& box, std::size_t max_bytes) {
  kp::Ref request = request_obj(box);
  return *translated(request, [&] {
    return kp::without_gil([&] {
      std::lock_guard lock(box.lock);
      return &box.native->read(max_bytes);
    });
  });
}

// Closing waits for a reader of the answer in another thread: not with the
// GIL held.
void close_answer(ResponseBox& box) {
  kp::without_gil([&] {
    std::lock_guard lock(box.lock);
    box.native->close();
  });
}

// The function of the `_NATIVE_ANSWER` capsule (python/http_answer.hpp).
bool native_answer_of(PyObject* response, kp::NativeAnswer* out) noexcept {
  std::shared_ptr<ResponseBox> box;
  kp::CaughtError failure;
  try {
    failure = kp::python_error([&] {
      // The class test may run Python code of the object's class.
      if (kp::is_instance(response, py::type::of<ResponseBox>()))
        box = py::handle(response).cast<std::shared_ptr<ResponseBox>>();
    });
  } catch (const std::exception&) {
    // A failed cast: no Python error is set.
  }
  // A failed class test means no answer of ours; its error goes here, with
  // no handler active.
  failure.reset();
  if (!box) return false;
  out->answer = box->native;
  out->lock = std::shared_ptr<std::mutex>(box, &box->lock);
  return true;
}

std::shared_ptr<ResponseBox> make_response(int status, py::handle headers, py::handle content, py::handle request,
                                           py::handle stream, const std::string& http_version) {
  if (status < 100 || status > 999) throw py::value_error("status_code must be between 100 and 999");
  std::shared_ptr<const http::Request> req;
  if (!request.is_none()) req = request.cast<std::shared_ptr<http::Request>>();
  auto box = std::make_shared<ResponseBox>();
  if (!stream.is_none()) {
    if (!content.is_none()) throw py::value_error("give either content or stream, not both");
    box->native = std::make_shared<http::Response>(status, http_version, to_headers(headers), req,
                                                   std::make_unique<PythonBody>(stream));
  } else {
    std::string body = content.is_none() ? std::string() : to_bytes(content, "content");
    box->native = http::Response::in_memory(status, to_headers(headers), std::move(body), req, http_version);
    box->in_memory = true;
  }
  return box;
}

// ---------------------------------------------------------------------------
// Client

// The answer is a Ref: one that a transport gave may hold the caller's
// body iterator, whose code runs as the answer goes.
kp::Ref send(ClientBox& client, py::handle request, bool stream) {
  auto req = request.cast<std::shared_ptr<http::Request>>();
  kp::Ref response;
  if (client.transport) {
    if (client.native->is_closed()) kp::raise_error(PyExc_RuntimeError, http::ClientClosed().what());
    response = kp::call_method(client.transport.get(), "handle_request", request);
    if (!py::isinstance<ResponseBox>(response))
      throw py::type_error("the transport must return an http_client.Response");
    ResponseBox& box = response.cast<ResponseBox&>();
    if (!box.native->request()) box.native->set_request(req);
  } else {
    auto native = client.native;
    std::shared_ptr<http::Response> answer =
        translated(request, [&] { return kp::without_gil([&] { return native->send(req); }); });
    auto box = std::make_shared<ResponseBox>();
    box->native = std::move(answer);
    response = py::cast(box);
    if (kRequestLog.enabled(kp::kDebug))
      kRequestLog.debug("HTTP Request: %s %s \"%s %d\"", req->method, redacted(req->url), box->native->http_version(),
                        box->native->status());
  }
  if (!stream) {
    ResponseBox& box = response.cast<ResponseBox&>();
    kp::on_failure([&] { read_body(box, http::kUnlimited); }, [&] { close_answer(box); });
  }
  return response;
}

std::string body_of(py::handle json, py::handle content, http::Headers& headers) {
  if (!json.is_none() && !content.is_none()) throw py::value_error("give either json or content, not both");
  if (!json.is_none()) {
    if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");
    return kp::json_dumps(json);
  }
  if (!content.is_none()) return to_bytes(content, "content");
  return {};
}

}  // namespace

PYBIND11_MODULE(http_client, m) {
  m.doc() = "HTTP client over libcurl: streamed answers, per-phase time-outs, no redirects, verified TLS.";
  kp::register_core_translators();
  // Imported now, so that the first log line of a worker thread does not
  // run the import system.
  kp::import_module("logging");
  make_failure_classes(m);

  m.attr("DEFAULT_TIMEOUT") = http::kDefaultTimeout;
  m.attr("DEFAULT_CONNECT_TIMEOUT") = http::kDefaultConnectTimeout;
  m.attr("REQUEST_LOGGER") = kRequestLog.name();
  m.attr("CONNECTION_LOGGER") = kConnectionLog.name();

  py::class_<UseClientDefault>(m, "_UseClientDefault")
      .def("__repr__", [](const UseClientDefault&) { return "USE_CLIENT_DEFAULT"; });
  m.attr("USE_CLIENT_DEFAULT") = py::cast(UseClientDefault{});

  // --- Timeout
  py::class_<http::Timeout>(m, "Timeout",
                            "Seconds per phase (connect, read, write), for the whole exchange (total) and until "
                            "the answer's headers are in (head); None means no limit.")
      .def(py::init([](py::object timeout, py::object connect, py::object read, py::object write, py::object total,
                       py::object head) {
             http::Timeout t;
             if (py::isinstance<http::Timeout>(timeout)) {
               t = timeout.cast<http::Timeout>();
             } else {
               t = http::Timeout::all(seconds_or_none(timeout, "default"));
             }
             if (!is_marker(connect)) t.connect = seconds_or_none(connect, "connect");
             if (!is_marker(read)) t.read = seconds_or_none(read, "read");
             if (!is_marker(write)) t.write = seconds_or_none(write, "write");
             if (!is_marker(total)) t.total = seconds_or_none(total, "total");
             if (!is_marker(head)) t.head = seconds_or_none(head, "head");
             return t;
           }),
           py::arg("timeout") = py::none(), py::kw_only(), py::arg("connect") = UseClientDefault{},
           py::arg("read") = UseClientDefault{}, py::arg("write") = UseClientDefault{},
           py::arg("total") = UseClientDefault{}, py::arg("head") = UseClientDefault{})
      .def_property_readonly("connect", [](const http::Timeout& t) { return seconds_obj(t.connect); })
      .def_property_readonly("read", [](const http::Timeout& t) { return seconds_obj(t.read); })
      .def_property_readonly("write", [](const http::Timeout& t) { return seconds_obj(t.write); })
      .def_property_readonly("total", [](const http::Timeout& t) { return seconds_obj(t.total); })
      .def_property_readonly("head", [](const http::Timeout& t) { return seconds_obj(t.head); })
      .def("__eq__", [](const http::Timeout& a, py::object b) -> py::object {
        if (!py::isinstance<http::Timeout>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<http::Timeout>());
      })
      .def("__hash__", [](const http::Timeout& t) {
        return py::hash(py::make_tuple(seconds_obj(t.connect), seconds_obj(t.read), seconds_obj(t.write),
                                       seconds_obj(t.total), seconds_obj(t.head)));
      })
      .def("__repr__", &timeout_repr);

  // --- Headers
  py::class_<http::Headers>(m, "Headers", "Header fields; names compare without regard to letter case.")
      .def(py::init([](py::object items) { return to_headers(items); }), py::arg("items") = py::none())
      .def(
          "get",
          [](const http::Headers& h, const std::string& name, py::object default_) -> py::object {
            auto v = h.get(name);
            return v ? py::object(header_text(*v)) : default_;
          },
          py::arg("name"), py::arg("default") = py::none())
      .def("get_list",
           [](const http::Headers& h, const std::string& name) {
             py::list out;
             for (const auto& v : h.get_all(name)) out.append(header_text(v));
             return out;
           })
      .def("__getitem__",
           [](const http::Headers& h, const std::string& name) {
             auto v = h.get(name);
             if (!v) throw py::key_error(name);
             return header_text(*v);
           })
      .def("__contains__",
           [](const http::Headers& h, py::object name) {
             return PyUnicode_Check(name.ptr()) && h.contains(name.cast<std::string>());
           })
      .def("__len__", &http::Headers::size)
      .def("keys",
           [](const http::Headers& h) {
             py::list out;
             std::vector<std::string> seen;
             for (const auto& [n, v] : h.items()) {
               bool dup = false;
               for (const auto& s : seen) dup = dup || http::iequals(s, n);
               if (dup) continue;
               seen.push_back(n);
               out.append(header_text(n));
             }
             return out;
           })
      .def("__iter__", [](py::object self) { return kp::iterator_of(kp::call_method(self, "keys")); })
      .def("items",
           [](const http::Headers& h) {
             py::list out;
             for (const auto& [n, v] : h.items()) out.append(py::make_tuple(header_text(n), header_text(v)));
             return out;
           })
      .def("__repr__", [](const http::Headers& h) {
        // Credentials never reach a repr.
        std::string out = "Headers([";
        bool first = true;
        for (const auto& [n, v] : h.items()) {
          if (!first) out += ", ";
          first = false;
          bool secret = http::iequals(n, "Authorization") || http::iequals(n, "Proxy-Authorization") ||
                        http::iequals(n, "Cookie") || http::iequals(n, "Set-Cookie");
          out += std::string(py::repr(py::make_tuple(header_text(n), secret ? py::str("[secure]") : header_text(v))));
        }
        return out + "])";
      });

  // --- Request
  py::class_<http::Request, std::shared_ptr<http::Request>>(m, "Request", "A built request (Client.build_request).")
      .def_property_readonly("method", [](const http::Request& r) { return r.method; })
      .def_property_readonly("url", [](const http::Request& r) { return r.url; })
      .def_property_readonly("headers", [](const http::Request& r) { return r.headers; })
      .def_property_readonly("content", [](const http::Request& r) { return py::bytes(r.body); })
      .def_property_readonly("timeout",
                             [](const http::Request& r) -> kp::Ref {
                               if (!r.timeout) return kp::get_attr(module_obj(), "USE_CLIENT_DEFAULT");
                               return py::cast(*r.timeout);
                             })
      .def("__repr__", [](const http::Request& r) {
        return "<Request(" + std::string(py::repr(py::str(r.method))) + ", " + kp::repr_of(redacted(r.url)) + ")>";
      });

  // --- Response
  py::class_<BodyIterator>(m, "_BodyIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &next_chunk);

  py::class_<ResponseBox, std::shared_ptr<ResponseBox>>(m, "Response", "An HTTP answer.")
      .def(py::init([](int status_code, py::object headers, py::object content, py::object request, py::object stream,
                       const std::string& http_version) {
             return make_response(status_code, headers, content, request, stream, http_version);
           }),
           py::arg("status_code"), py::arg("headers") = py::none(), py::arg("content") = py::none(),
           py::arg("request") = py::none(), py::kw_only(), py::arg("stream") = py::none(),
           py::arg("http_version") = "HTTP/1.1")
      .def_property_readonly("status_code", [](const ResponseBox& b) { return b.native->status(); })
      .def_property_readonly("is_success", [](const ResponseBox& b) { return b.native->is_success(); })
      .def_property_readonly("http_version", [](const ResponseBox& b) { return b.native->http_version(); })
      .def_property_readonly("headers", [](const ResponseBox& b) { return b.native->headers(); })
      .def_property(
          "request", [](const ResponseBox& b) { return request_obj(b); },
          [](ResponseBox& b, py::object request) {
            b.native->set_request(request.is_none() ? nullptr : request.cast<std::shared_ptr<http::Request>>());
          })
      .def_property_readonly("is_consumed", [](const ResponseBox& b) { return b.native->is_consumed(); })
      .def_property_readonly("is_closed", [](const ResponseBox& b) { return b.native->is_closed(); })
      .def_property_readonly("content",
                             [](ResponseBox& b) {
                               if (!b.native->is_consumed()) {
                                 if (!b.in_memory)
                                   kp::raise_error(PyExc_RuntimeError, "the body has not been read (call read())");
                                 read_body(b, http::kUnlimited);
                               }
                               return py::bytes(b.native->content());
                             })
      .def(
          "read",
          [](ResponseBox& b, std::optional<std::size_t> max_bytes) {
            return py::bytes(read_body(b, max_bytes.value_or(http::kUnlimited)));
          },
          py::arg("max_bytes") = py::none(),
          "The whole decoded body (kept as `content`). With max_bytes, a body that decodes to more "
          "fails with DecodingError once the limit is passed, never holding much more.")
      .def("iter_raw",
           [](std::shared_ptr<ResponseBox> b) {
             if (b->native->is_consumed()) kp::raise_error(PyExc_RuntimeError, "the body was already read");
             BodyIterator it;
             it.box = std::move(b);
             return it;
           })
      .def("iter_bytes",
           [](std::shared_ptr<ResponseBox> b) {
             std::optional<std::string> first;
             if (b->native->is_consumed()) first = b->native->content();
             BodyIterator it;
             it.box = b;
             it.decoded = true;
             it.first = std::move(first);
             it.finished = b->native->is_consumed();
             return it;
           })
      .def("json",
           [](py::object self) { return kp::json_loads_obj(kp::get_attr(self, "content")); })
      .def("close", &close_answer)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](py::object self, py::args) { kp::call_method(self, "close"); })
      .def("__repr__", [](const ResponseBox& b) { return "<Response [" + std::to_string(b.native->status()) + "]>"; });

  // --- Client
  py::class_<ClientBox, std::shared_ptr<ClientBox>>(m, "Client", "An HTTP client; safe to share between threads.")
      .def(py::init([](py::object headers, py::object timeout, py::object transport) {
             http::ClientOptions options;
             options.headers = to_headers(headers);
             if (!is_marker(timeout)) options.timeout = to_timeout(timeout).value_or(http::default_timeout());
             auto box = std::make_shared<ClientBox>();
             box->native = translated({}, [&] { return std::make_shared<http::Client>(std::move(options)); });
             if (!transport.is_none()) {
               if (!kp::has_attr(transport, "handle_request"))
                 throw py::type_error("a transport needs a handle_request(request) method");
               box->transport = kp::GilSafeObject(transport);
             }
             return box;
           }),
           py::kw_only(), py::arg("headers") = py::none(), py::arg("timeout") = UseClientDefault{},
           py::arg("transport") = py::none())
      .def_property_readonly("headers", [](const ClientBox& c) { return c.native->default_headers(); })
      .def_property_readonly("timeout", [](const ClientBox& c) { return c.native->default_timeout(); })
      .def_property_readonly("is_closed", [](const ClientBox& c) { return c.native->is_closed(); })
      .def(
          "build_request",
          [](const ClientBox& c, std::string method, py::object url, py::object params, py::object json,
             py::object content, py::object headers, py::object timeout) {
            http::Headers h = to_headers(headers);
            std::string body = body_of(json, content, h);
            std::string url_text = to_bytes(url, "url");
            http::Params p = to_params(params);
            return translated({}, [&] {
              return c.native->build_request(std::move(method), url_text, p, h, std::move(body), to_timeout(timeout));
            });
          },
          py::arg("method"), py::arg("url"), py::kw_only(), py::arg("params") = py::none(),
          py::arg("json") = py::none(), py::arg("content") = py::none(), py::arg("headers") = py::none(),
          py::arg("timeout") = UseClientDefault{})
      .def(
          "send", [](ClientBox& c, py::object request, bool stream) { return send(c, request, stream); },
          py::arg("request"), py::kw_only(), py::arg("stream") = false,
          "Sends the request. With stream=True it returns once the status and headers are read and the "
          "body waits on the connection (iter_raw, iter_bytes, read); close the answer when done.")
      .def("close",
           [](ClientBox& c) {
             kp::without_gil([&] { c.native->close(); });
             if (c.transport) {
               kp::Ref t = c.transport.get();
               if (kp::has_attr(t, "close")) kp::call_method(t, "close");
             }
           })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](py::object self, py::args) { kp::call_method(self, "close"); });

  m.def("default_user_agent", &http::default_user_agent);
  m.attr(kp::kNativeAnswerAttr) =
      py::capsule(reinterpret_cast<void*>(&native_answer_of), kp::kNativeAnswerCapsule);
}
