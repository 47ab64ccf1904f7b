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
  {
    const char* k = "KeyStore";
    py::dict ns;
    ns["read_key"] = kp::abstract_method(
        py::cpp_function([](py::object self) -> py::object { kp::not_implemented(self, "read_key"); },
                         py::name("read_key"), py::arg("self"),
                         "The stored key, or None when none is stored; AuthStorageError when the store cannot "
                         "be read."),
        k);
    ns["write_key"] = kp::abstract_method(
        py::cpp_function([](py::object self, py::object) -> py::object { kp::not_implemented(self, "write_key"); },
                         py::name("write_key"), py::arg("self"), py::arg("key"),
                         "Stores key in place of any earlier one; AuthStorageError when the store cannot be "
                         "written."),
        k);
    ns["delete_key"] = kp::abstract_method(
        py::cpp_function([](py::object self) -> py::object { kp::not_implemented(self, "delete_key"); },
                         py::name("delete_key"), py::arg("self"),
                         "Removes the stored key (no failure when none is stored); AuthStorageError when the "
                         "store cannot be changed."),
        k);
    kp::make_abc(m, k, ns, py::tuple(), "The store of one key: the refresh token of the sign-in.");
  }
  {
    const char* k = "StateStore";
    py::dict ns;
    ns["load"] = kp::abstract_method(
        py::cpp_function([](py::object self) -> py::object { kp::not_implemented(self, "load"); },
                         py::name("load"), py::arg("self"),
                         "The saved AuthState, or an empty one when nothing was saved; may raise "
                         "AuthStorageError."),
        k);
    ns["save"] = kp::abstract_method(
        py::cpp_function([](py::object self, py::object) -> py::object { kp::not_implemented(self, "save"); },
                         py::name("save"), py::arg("self"), py::arg("state"),
                         "Replaces the saved AuthState; AuthStorageError when it cannot be written."),
        k);
    kp::make_abc(m, k, ns, py::tuple(), "The store of the sign-in state kept between runs.");
  }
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
