// The token half of InstallerServerApi (sign-in, renewal, keeping and
// forgetting the refresh token), the two queries and the server sign-out job.
//
// Lock reasoning: `_lock` (renewal) is held across a renewal's network
// exchange; `_tokens` only around the token fields and the KeyStore calls,
// never across a network exchange. Both are taken through LockHold, which
// waits without the GIL. The KeyStore is a Python object: its calls run with
// the GIL held and `_tokens` held, which is safe because no thread waits for
// `_tokens` while it holds the GIL.
#include <cmath>
#include <optional>
#include <string>

#include "installer_client.hpp"
#include "python/module_attr.hpp"

namespace kelvane::installer {

namespace kp = kelvane::python;
using namespace pybind11::literals;

namespace {

bool is_storage_error(const py::error_already_set& e) {
  return e.matches(kp::module_attr(kAuthTypes, "AuthStorageError"));
}

// Text that can be sent and stored again: a lone surrogate (JSON "\ud800")
// has no UTF-8 form, so a token holding one would fail at its renewal.
bool is_encodable_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr)) return true;
  PyErr_Clear();
  return false;
}

py::object sign_in_required() { return contract("Failure").attr("SIGN_IN_REQUIRED"); }

// A decimal number with optional sign, fraction and exponent; nothing else
// (no "inf", "nan", underscores or hexadecimal).
bool is_decimal_number(const std::string& text) {
  std::size_t i = 0, n = text.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t whole = digits(), fraction = 0;
  if (i < n && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// "expires_in" as seconds, or false for a defect. A truth value is a defect,
// and so is a number that is not finite: such an answer is broken, not a
// token that never lapses.
bool expires_in_seconds(py::handle value, double& seconds) {
  PyObject* v = value.ptr();
  py::object number;
  if (PyBool_Check(v)) return false;
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    number = py::reinterpret_borrow<py::object>(value);
  } else if (PyUnicode_Check(v)) {
    std::string text = kp::call_method(py::str(value), "strip").cast<std::string>();
    if (!is_decimal_number(text)) return false;
    number = py::str(text);
  } else {
    return false;
  }
  PyObject* as_float = PyNumber_Float(number.ptr());
  if (!as_float) {
    // An integer too large for a double.
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  seconds = PyFloat_AS_DOUBLE(as_float);
  Py_DECREF(as_float);
  return std::isfinite(seconds);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sign-in and tokens

py::object Api::sign_in_error(const std::string& code) {
  return contract("ApiError")(api_name, "POST", redacted(urls.attr("token")), "status"_a = 401, "raw_code"_a = code,
                              "failure"_a = sign_in_required());
}

py::object Api::grant(const std::string& grant_type, py::object body, py::object retry) {
  py::dict params;
  params["grant_type"] = grant_type;
  py::object answer;
  // The refusal is looked at, and remade, once its handler has ended: both
  // run Python code (see python/gil.hpp).
  std::optional<py::error_already_set> refused = kp::python_error([&] {
    RequestOptions o;
    o.auth = false;
    o.retry = retry;
    o.params = params;
    o.json = body;
    answer = request("POST", urls.attr("token"), o);
  });
  if (!refused) return answer;
  if (!is_api_error(*refused)) throw *refused;
  py::object error = refused->value();
  py::object status = error.attr("status");
  if (status.is_none()) throw *refused;
  int code = status.cast<int>();
  if (code != 400 && code != 401) throw *refused;
  // A refused grant means "sign in again" unless the server named a code
  // that classifies otherwise (a refused account stays refused).
  py::object code_member = error.attr("error");
  py::object failure = code_member.is_none() ? sign_in_required() : py::none();
  kp::raise_instance(contract("ApiError")(
      error.attr("api_name"), error.attr("method"), error.attr("url"), "status"_a = status,
      "http_version"_a = error.attr("http_version"), "error"_a = code_member, "raw_code"_a = error.attr("raw_code"),
      "details"_a = py::dict(error.attr("details")), "failure"_a = failure));
}

py::tuple Api::parse_sign_in_answer(py::object response) {
  py::object answer = answer_json(response);
  auto defect = [&]() -> py::tuple {
    kp::raise_instance(answer_error(response, py::str("invalid_answer"), contract("Failure").attr("UNREACHABLE")));
  };
  if (!PyDict_Check(answer.ptr())) return defect();
  py::dict members = answer;
  py::object user = kp::call_method(members, "get", "user");
  if (!PyDict_Check(user.ptr())) return defect();
  py::object email = kp::call_method(py::dict(user), "get", "email");
  if (!is_encodable_text(email)) return defect();
  py::object trimmed = kp::call_method(email, "strip");
  if (py::len(trimmed) == 0) return defect();
  py::object access = kp::call_method(members, "get", "access_token");
  if (!is_clean_token(access)) return defect();
  py::object refresh = kp::call_method(members, "get", "refresh_token");
  if (!is_encodable_text(refresh) || py::len(refresh) == 0) return defect();
  double expires_in = 0;
  if (!expires_in_seconds(kp::call_method(members, "get", "expires_in"), expires_in)) return defect();

  py::object signed_in = contract("SignedIn")(kp::call_method(trimmed, "lower"));
  // The clock is read after the answer arrived, so the lifetime never
  // counts the time the exchange took in the token's favour.
  // A record: its __init__ is Python code.
  py::object token = kp::call(access_token_type(), access, now() + expires_in);
  return py::make_tuple(signed_in, token, refresh);
}

py::object Api::sign_in(py::object email, py::object key, py::object retry) {
  std::uint64_t seen = generation;
  py::dict body;
  body["email"] = email;
  body["password"] = key;
  py::tuple parsed = parse_sign_in_answer(grant("password", body, retry));
  LockHold tokens(*token_lock);
  if (generation != seen) kp::raise_instance(sign_in_error("signed_out"));
  ++generation;
  access = parsed[1];
  pending = parsed[2];
  storage_error = false;
  return parsed[0];
}

void Api::keep_sign_in() {
  LockHold tokens(*token_lock);
  if (pending.is_none() || credentials.is_none()) return;
  kp::call_method(credentials, "write_key", pending);
  pending = py::none();
  storage_error = false;
}

py::object Api::renew_sign_in(py::object retry) {
  std::uint64_t seen;
  py::object presented;
  {
    LockHold tokens(*token_lock);
    seen = generation;
    presented = pending;
    if (presented.is_none() && !credentials.is_none()) presented = kp::call_method(credentials, "read_key");
  }
  if (presented.is_none() || !truthy(presented)) kp::raise_instance(sign_in_error("not_signed_in"));
  py::dict body;
  body["refresh_token"] = presented;
  py::tuple parsed = parse_sign_in_answer(grant("refresh_token", body, retry));
  py::object rotated = parsed[2];
  LockHold tokens(*token_lock);
  if (generation != seen) kp::raise_instance(sign_in_error("signed_out"));
  if (!pending.is_none() || credentials.is_none()) {
    pending = rotated;
  } else {
    // The store's failure is told from others once its handler has ended
    // (the class is looked up in its module).
    if (auto failure = kp::python_error([&] { kp::call_method(credentials, "write_key", rotated); })) {
      if (!is_storage_error(*failure)) throw *failure;
      storage_error = true;
      // The store still holds the token this renewal presented, which the
      // server now refuses as used: the next renewal must present the rotated
      // one, so the sign-in carries on in memory (keep_sign_in may store it).
      pending = rotated;
    } else {
      storage_error = false;
    }
  }
  access = parsed[1];
  return parsed[0];
}

py::object Api::refresh(py::object retry) {
  LockHold renewal(*renewal_lock);
  return renew_sign_in(retry);
}

py::object Api::access_token(py::object rejected) {
  if (!fixed.is_none()) return fixed;
  LockHold renewal(*renewal_lock);
  py::object token = access;
  // `rejected` is the caller's: its __eq__ may be Python code.
  bool stale = token.is_none() || (!rejected.is_none() && kp::equal(token.attr("value"), rejected)) ||
               now() >= token.attr("expires_at").cast<double>() - kTokenMargin;
  if (stale) {
    renew_sign_in(contract("NO_RETRY"));
    token = access;
  }
  if (token.is_none()) kp::raise_instance(sign_in_error("signed_out"));
  return token.attr("value");
}

void Api::forget_sign_in(bool keep_in_memory) {
  LockHold tokens(*token_lock);
  if (keep_in_memory) {
    if (pending.is_none() && !credentials.is_none()) pending = kp::call_method(credentials, "read_key");
  } else {
    ++generation;
    access = py::none();
    pending = py::none();
  }
  if (!credentials.is_none()) kp::call_method(credentials, "delete_key");
}

py::object Api::sign_out(py::object self) {
  py::object noted = access;
  storage_error = false;
  if (auto failure = kp::python_error([&] { forget_sign_in(false); })) {
    if (!is_storage_error(*failure)) throw *failure;
    storage_error = true;
  }
  return kp::module_attr(kModule, "ServerSignOut")(self, noted);
}

bool Api::has_sign_in() {
  if (!pending.is_none() || !access.is_none()) return true;
  if (credentials.is_none()) return false;
  py::object stored = kp::call_method(credentials, "read_key");
  return !stored.is_none() && truthy(stored);
}

// ---------------------------------------------------------------------------
// Queries

py::object Api::app_versions(py::object platform, py::object launcher, py::object retry) {
  py::dict params;
  params["platform"] = platform;
  params["launcher"] = launcher;
  RequestOptions o;
  o.auth = false;
  o.retry = retry;
  o.params = params;
  py::object answer = request("GET", urls.attr("app_version"), o);
  return answer_json(answer);
}

py::object Api::fetch_app_link(py::object install_id, py::object app_version, py::object platform, bool want_link,
                               py::object retry) {
  if (app_version.is_none() != platform.is_none() || (want_link && app_version.is_none())) {
    throw py::value_error("app_version and platform go together, and want_link needs both");
  }
  py::dict body;
  body["install_id"] = install_id;
  if (!app_version.is_none()) {
    body["app_version"] = app_version;
    body["platform"] = platform;
  }
  if (want_link) body["want_link"] = true;
  RequestOptions o;
  o.retry = retry;
  o.json = body;
  py::object answer = request("POST", urls.attr("app_link_url"), o);
  return answer_json(answer);
}

// ---------------------------------------------------------------------------
// Server sign-out job

namespace {

struct ServerSignOut {
  py::object api;     // `_api`
  py::object access;  // `_access`: AccessToken or None

  void run() const {
    Api& client = api.cast<Api&>();
    if (access.is_none() || client.now() >= access.attr("expires_at").cast<double>()) {
      logger().debug("I50 %s", py::object(client.api_name));
      return;
    }
    std::optional<py::error_already_set> failure = kp::python_error([&] {
      RequestOptions o;
      o.bearer = access.attr("value");
      client.request("POST", client.urls.attr("logout"), o);
    });
    // The request machinery has logged the failed exchange; the local
    // sign-out already happened, so nothing is left to report. (Told apart
    // after the handler: the class is looked up in its module.)
    if (failure && !is_api_error(*failure)) throw *failure;
  }
};

}  // namespace

void bind_tokens(py::module_& m, ApiClass& cls) {
  py::object no_retry = contract("NO_RETRY");
  cls.def("has_sign_in", &Api::has_sign_in);
  cls.def("sign_in", &Api::sign_in, "email"_a, "key"_a, py::kw_only(), "retry"_a = no_retry);
  cls.def("keep_sign_in", &Api::keep_sign_in);
  cls.def("refresh", &Api::refresh, py::kw_only(), "retry"_a = no_retry);
  cls.def("forget_sign_in", &Api::forget_sign_in, py::kw_only(), "keep_in_memory"_a = false);
  cls.def("sign_out", [](py::object self) { return self.cast<Api&>().sign_out(self); });
  cls.def("access_token", &Api::access_token, "rejected"_a = py::none());
  cls.def("app_versions", &Api::app_versions, "platform"_a, "launcher"_a, py::kw_only(), "retry"_a = no_retry);
  cls.def("fetch_app_link", &Api::fetch_app_link, "install_id"_a, py::kw_only(), "app_version"_a = py::none(),
          "platform"_a = py::none(), "want_link"_a = false, "retry"_a = no_retry);
  cls.def("_renew_sign_in", &Api::renew_sign_in, "retry"_a);
  cls.def("_grant", &Api::grant, "grant"_a, "body"_a, "retry"_a);
  cls.def("_parse_sign_in_answer", &Api::parse_sign_in_answer, "response"_a);
  cls.def("_sign_in_error", &Api::sign_in_error, "code"_a);

  py::class_<ServerSignOut> job(m, "ServerSignOut", "Posts the server half of a sign-out when run.");
  job.def(py::init([](py::object api, py::object access) { return ServerSignOut{std::move(api), std::move(access)}; }),
          "api"_a, "access"_a);
  job.def_property_readonly("_api", [](const ServerSignOut& s) { return s.api; });
  job.def_property_readonly("_access", [](const ServerSignOut& s) { return s.access; });
  job.def("run", &ServerSignOut::run);
  job.def("__repr__", [](const ServerSignOut& s) {
    // The record's repr is Python code.
    return kp::call_method(py::str("ServerSignOut(access={!r})"), "format", s.access);
  });
  kp::call_method(contract("SignOutJob"), "register", job);
}

}  // namespace kelvane::installer
