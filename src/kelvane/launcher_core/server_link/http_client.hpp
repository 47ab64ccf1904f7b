// The C++ objects behind the Python face of
// kelvane.launcher_core.server_link.http_client:
//
//   http_client.Request   is core::http::Request itself
//   http_client.Response  is a ResponseBox
//   http_client.Client    is a ClientBox
//   http_client.Headers   is core::http::Headers (a copy when read from Python)
//
// These types are registered in this module only: another extension module
// reaches an answer's native side through python/http_answer.hpp, never by
// casting them. A transport failure of the core turns into the Python class
// that is the module attribute named core::http::kind_name(e.kind()),
// called as Class(message, request=request), as this module's own calls do
// (transport_failure below).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "core/http.hpp"
#include "python/gil.hpp"
#include "python/http_answer.hpp"

namespace kelvane::http_client {

namespace py = pybind11;

inline constexpr const char* kModule = python::kHttpClientModule;

// Dropping a box closes what it holds with the GIL as the dropping thread
// has it (never released in a destructor: see python/gil.hpp). That is
// quick: libcurl drops an exchange or an idle connection without waiting
// on the network, and the pool lock it takes is never held for long. Close
// explicitly (Response.close, Client.close) to release the GIL meanwhile.
struct ResponseBox {

  std::shared_ptr<core::http::Response> native;
  // Serialises readers of one answer. Taken only with the GIL released.
  // Shared (aliasing the box) with the native answer handed to other modules.
  std::mutex lock;
  // Built from bytes in memory (not from the network): reading it is cheap,
  // so `content` and json() read it on first use.
  bool in_memory = false;
};

struct ClientBox {
  std::shared_ptr<core::http::Client> native;
  // The injected transport (an object with handle_request(request)), or
  // empty: every exchange then goes over the network.
  python::GilSafeObject transport;
};

// The Python failure object for a transport failure of the core (see the
// top of this file). Needs the GIL. The import and the class's __init__
// may run Python code: through the parking calls (python/gil.hpp).
inline python::Ref transport_failure(const core::http::TransportError& e, py::handle request) {
  python::Ref kind = python::get_attr(python::import_module(kModule), core::http::kind_name(e.kind()));
  return python::call(kind, e.what(), py::arg("request") = request ? request : py::handle(Py_None));
}

}  // namespace kelvane::http_client
