// The C++ objects behind the Python face of
// kelvane.launcher_core.server_link.http_client, for other extension modules
// that want to drive the HTTP layer directly (for example to stream a body
// into a file without the GIL):
//
//   http_client.Request   is core::http::Request itself:
//                         py::cast<std::shared_ptr<core::http::Request>>(obj)
//   http_client.Response  is a ResponseBox:   py::cast<ResponseBox&>(obj)
//   http_client.Client    is a ClientBox:     py::cast<ClientBox&>(obj)
//   http_client.Headers   is core::http::Headers (a copy when read from Python)
//
// The module must have been imported first (the types are registered then).
// A transport failure of the core turns into the Python class that is the
// module attribute named core::http::kind_name(e.kind()), called as
// Class(message, request=request), as this module's own calls do.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "core/http.hpp"
#include "python/gil.hpp"

namespace kelvane::http_client {

namespace py = pybind11;

inline constexpr const char* kModule = "kelvane.launcher_core.server_link.http_client";

// Dropping a box closes what it holds with the GIL as the dropping thread
// has it (never released in a destructor: see python/gil.hpp). That is
// quick: libcurl drops an exchange or an idle connection without waiting
// on the network, and the pool lock it takes is never held for long. Close
// explicitly (Response.close, Client.close) to release the GIL meanwhile.
struct ResponseBox {

  std::shared_ptr<core::http::Response> native;
  // Serialises readers of one answer. Taken only with the GIL released.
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
// top of this file). Needs the GIL.
inline py::object transport_failure(const core::http::TransportError& e, py::handle request) {
  return py::module_::import(kModule).attr(core::http::kind_name(e.kind()))(
      e.what(), py::arg("request") = request ? request : py::handle(Py_None));
}

}  // namespace kelvane::http_client
