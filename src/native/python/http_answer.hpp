// The native side of an http_client.Response, for other extension modules
// that move an answer's body without Python (the download writes it into a
// file with the GIL released).
//
// Every extension module is linked on its own and keeps its own pybind11
// type registry, so no module casts another module's C++ types. Instead the
// http_client module publishes one plain function as its capsule attribute
// `_NATIVE_ANSWER`; native_answer() below calls it and gets the answer's
// core object and its reader lock, both shared with the Python answer.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "core/http.hpp"

namespace kelvane::python {

namespace py = pybind11;

struct NativeAnswer {
  std::shared_ptr<core::http::Response> answer;
  // Serialises the readers of the answer and its close: hold it around each
  // read. Taken only with the GIL released.
  std::shared_ptr<std::mutex> lock;
};

inline constexpr const char* kHttpClientModule = "kelvane.launcher_core.server_link.http_client";
inline constexpr const char* kNativeAnswerAttr = "_NATIVE_ANSWER";
// The capsule's name, which PyCapsule_GetPointer checks.
inline constexpr const char* kNativeAnswerCapsule = "kelvane.launcher_core.server_link.http_client._NATIVE_ANSWER";

// The function in the capsule: fills `out` and returns true when `response`
// is an http_client.Response, else returns false. Called with the GIL held;
// never throws.
using NativeAnswerFn = bool (*)(PyObject* response, NativeAnswer* out) noexcept;

// The native answer behind `response`; TypeError when it is no
// http_client.Response. Needs the GIL.
NativeAnswer native_answer(py::handle response);

}  // namespace kelvane::python
