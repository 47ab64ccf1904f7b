// kelvane.shared_contracts.auth_types: the vocabulary of the sign-in code.
// Outcomes of sign-in operations, the sign-in state kept between runs, the
// failures of the access-token path and of the stores, and the two store
// interfaces. Types only: no behaviour and no state.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "python/abstract.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

void define_store_interfaces(py::module_& m) {
  const char* k = "KeyStore";
  py::dict keys;
  keys["read_key"] = kp::abstract_operation(
      k, "read_key", {},
      "The stored key, or None when none is stored; AuthStorageError when the store cannot be read.");
  keys["write_key"] = kp::abstract_operation(
      k, "write_key", {{"key"}},
      "Stores key in place of any earlier one; AuthStorageError when the store cannot be written.");
  keys["delete_key"] = kp::abstract_operation(
      k, "delete_key", {},
      "Removes the stored key (no failure when none is stored); AuthStorageError when the store cannot be changed.");
  kp::make_abc(m, k, keys, py::tuple(), "The store of one key: the refresh token of the sign-in.");

  const char* s = "StateStore";
  py::dict states;
  states["load"] = kp::abstract_operation(
      s, "load", {}, "The saved AuthState, or an empty one when nothing was saved; may raise AuthStorageError.");
  states["save"] = kp::abstract_operation(s, "save", {{"state"}},
                                          "Replaces the saved AuthState; AuthStorageError when it cannot be written.");
  kp::make_abc(m, s, states, py::tuple(), "The store of the sign-in state kept between runs.");
}

}  // namespace

PYBIND11_MODULE(auth_types, m) {
  m.doc() = "Sign-in outcomes, the saved sign-in state, sign-in failures and the store interfaces.";

  std::vector<std::pair<std::string, py::object>> members;
  for (auto [name, value] : {std::pair{"ACCEPTED", "accepted"}, std::pair{"REFUSED", "refused"},
                             std::pair{"UNREACHABLE", "unreachable"}, std::pair{"STORAGE_ERROR", "storage_error"},
                             std::pair{"SUPERSEDED", "superseded"}})
    members.emplace_back(name, py::str(value));
  kp::make_enum(m, "SignInStatus", kp::EnumKind::StrEnum, members);

  // Everything after the status is given by name, so that a call reads as
  // what it reports and a later field can be added without shifting callers.
  kp::make_record(m, "Verification",
                  {{"status"},
                   {"email", py::str(""), true, true},
                   {"token_rejected", py::bool_(false), true, true},
                   {"reason", py::str(""), true, true}},
                  py::dict(py::arg("__doc__") = "The result of one sign-in operation."));
  kp::make_record(m, "AuthState", {{"email", py::str("")}},
                  py::dict(py::arg("__doc__") = "The sign-in state kept between runs: the remembered e-mail."));

  kp::make_exception(m, "AuthRequired", py::make_tuple(py::handle(PyExc_Exception)), py::dict(),
                     "An operation needs a signed-in user and there is none.");
  kp::make_exception(m, "ServerUnreachable", py::make_tuple(py::handle(PyExc_ConnectionError)), py::dict(),
                     "The installer server cannot be reached.");
  kp::make_exception(m, "AuthStorageError", py::make_tuple(py::handle(PyExc_RuntimeError)), py::dict(),
                     "The credential store or the saved sign-in state cannot be read or written.");

  define_store_interfaces(m);
}
