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
#include <string>

#include "installer_client.hpp"
#include "python/module_attr.hpp"

namespace kelvane::installer {

namespace kp = kelvane::python;
using namespace pybind11::literals;

namespace {

bool is_storage_error(const kp::CaughtError& e) {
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

kp::Ref sign_in_required() { return failure_member("SIGN_IN_REQUIRED"); }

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
  py::object number;  // a value of the decoded answer, or a str made here
  if (PyBool_Check(v)) return false;
  if (PyLong_Check(v) || PyFloat_Check(v)) {
    number = py::reinterpret_borrow<py::object>(value);
  } else if (PyUnicode_Check(v)) {
    std::string text = kp::call_method(value, "strip").cast<std::string>();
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

kp::Ref Api::sign_in_error(const std::string& code) {
  return contract("ApiError")(api_name, "POST", redacted(kp::get_attr(urls, "token")), "status"_a = 401,
                              "raw_code"_a = code, "failure"_a = sign_in_required());
}

kp::Ref Api::grant(const std::string& grant_type, py::handle body, py::handle retry) {
  py::dict params;
  params["grant_type"] = grant_type;
  kp::Ref answer;
  // The refusal is looked at, and remade, once its handler has ended: both
  // run Python code (see python/gil.hpp).
  kp::CaughtError refused = kp::python_error([&] {
    RequestOptions o;
    o.auth = false;
    o.retry = kp::Ref::borrow(retry);
    o.params = params;
    o.json = kp::Ref::borrow(body);
    answer = request("POST", kp::get_attr(urls, "token"), o);
  });
  if (!refused) return answer;
  if (!is_api_error(refused)) refused.raise();
  kp::Ref error = refused.value();
  kp::Ref status = kp::get_attr(error, "status");
  if (status.is_none()) refused.raise();
  int code = status.cast<int>();
  if (code != 400 && code != 401) refused.raise();
  // A refused grant means "sign in again" unless the server named a code
  // that classifies otherwise (a refused account stays refused).
  kp::Ref code_member = kp::get_attr(error, "error");
  kp::Ref failure = code_member.is_none() ? sign_in_required() : kp::Ref(py::none());
  kp::raise_instance(contract("ApiError")(
      kp::get_attr(error, "api_name"), kp::get_attr(error, "method"), kp::get_attr(error, "url"), "status"_a = status,
      "http_version"_a = kp::get_attr(error, "http_version"), "error"_a = code_member,
      "raw_code"_a = kp::get_attr(error, "raw_code"),
      "details"_a = kp::call(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), kp::get_attr(error, "details")),
      "failure"_a = failure));
}

SignInAnswer Api::parse_sign_in_answer(py::handle response) {
  kp::Ref answer = answer_json(response);
  auto defect = [&]() -> SignInAnswer {
    kp::raise_instance(answer_error(response, py::str("invalid_answer"), failure_member("UNREACHABLE")));
  };
  // The decoded answer is JSON: dicts, lists, str and numbers, whose
  // methods run no Python code of a caller.
  if (!PyDict_Check(answer.ptr())) return defect();
  kp::Ref user = kp::call_method(answer, "get", "user");
  if (!PyDict_Check(user.ptr())) return defect();
  kp::Ref email = kp::call_method(user, "get", "email");
  if (!is_encodable_text(email)) return defect();
  kp::Ref trimmed = kp::call_method(email, "strip");
  if (py::len(trimmed) == 0) return defect();
  kp::Ref access = kp::call_method(answer, "get", "access_token");
  if (!is_clean_token(access)) return defect();
  kp::Ref refresh = kp::call_method(answer, "get", "refresh_token");
  if (!is_encodable_text(refresh) || py::len(refresh) == 0) return defect();
  double expires_in = 0;
  if (!expires_in_seconds(kp::call_method(answer, "get", "expires_in"), expires_in)) return defect();

  SignInAnswer parsed;
  parsed.signed_in = contract("SignedIn")(kp::call_method(trimmed, "lower"));
  // The clock is read after the answer arrived, so the lifetime never
  // counts the time the exchange took in the token's favour.
  // A record: its __init__ is Python code.
  parsed.token = kp::call(access_token_type(), access, now() + expires_in);
  parsed.refresh = std::move(refresh);
  return parsed;
}

kp::Ref Api::sign_in(py::handle email, py::handle key, py::handle retry) {
  std::uint64_t seen = generation;
  py::dict body;
  body["email"] = email;
  body["password"] = key;
  SignInAnswer parsed = parse_sign_in_answer(grant("password", body, retry));
  LockHold tokens(*token_lock);
  if (generation != seen) kp::raise_instance(sign_in_error("signed_out"));
  ++generation;
  access = parsed.token;
  pending = parsed.refresh;
  storage_error = false;
  return parsed.signed_in;
}

void Api::keep_sign_in() {
  LockHold tokens(*token_lock);
  if (pending.is_none() || credentials.is_none()) return;
  kp::call_method(credentials, "write_key", pending);
  pending = py::none();
  storage_error = false;
}

kp::Ref Api::renew_sign_in(py::handle retry) {
  std::uint64_t seen;
  kp::Ref presented;
  {
    LockHold tokens(*token_lock);
    seen = generation;
    presented = pending;
    if (presented.is_none() && !credentials.is_none()) presented = kp::call_method(credentials, "read_key");
  }
  if (presented.is_none() || !truthy(presented)) kp::raise_instance(sign_in_error("not_signed_in"));
  py::dict body;
  body["refresh_token"] = presented;
  SignInAnswer parsed = parse_sign_in_answer(grant("refresh_token", body, retry));
  const kp::Ref& rotated = parsed.refresh;
  LockHold tokens(*token_lock);
  if (generation != seen) kp::raise_instance(sign_in_error("signed_out"));
  if (!pending.is_none() || credentials.is_none()) {
    pending = rotated;
  } else {
    // The store's failure is told from others once its handler has ended
    // (the class is looked up in its module).
    if (auto failure = kp::python_error([&] { kp::call_method(credentials, "write_key", rotated); })) {
      if (!is_storage_error(failure)) failure.raise();
      storage_error = true;
      // The store still holds the token this renewal presented, which the
      // server now refuses as used: the next renewal must present the rotated
      // one, so the sign-in carries on in memory (keep_sign_in may store it).
      pending = rotated;
    } else {
      storage_error = false;
    }
  }
  access = parsed.token;
  return parsed.signed_in;
}

kp::Ref Api::refresh(py::handle retry) {
  LockHold renewal(*renewal_lock);
  return renew_sign_in(retry);
}

kp::Ref Api::access_token(py::handle rejected) {
  if (!fixed.is_none()) return fixed;
  LockHold renewal(*renewal_lock);
  kp::Ref token = access;
  // `rejected` is the caller's: its __eq__ may be Python code.
  bool stale = token.is_none() || (!rejected.is_none() && kp::equal(kp::get_attr(token, "value"), rejected)) ||
               now() >= kp::get_attr(token, "expires_at").cast<double>() - kTokenMargin;
  if (stale) {
    renew_sign_in(contract("NO_RETRY"));
    token = access;
  }
  if (token.is_none()) kp::raise_instance(sign_in_error("signed_out"));
  return kp::get_attr(token, "value");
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

kp::Ref Api::sign_out(py::handle self) {
  kp::Ref noted = access;
  storage_error = false;
  if (auto failure = kp::python_error([&] { forget_sign_in(false); })) {
    if (!is_storage_error(failure)) failure.raise();
    storage_error = true;
  }
  return kp::module_attr(kModule, "ServerSignOut")(self, noted);
}

bool Api::has_sign_in() {
  if (!pending.is_none() || !access.is_none()) return true;
  if (credentials.is_none()) return false;
  kp::Ref stored = kp::call_method(credentials, "read_key");
  return !stored.is_none() && truthy(stored);
}

// ---------------------------------------------------------------------------
// Queries

kp::Ref Api::app_versions(py::handle platform, py::handle launcher, py::handle retry) {
  py::dict params;
  params["platform"] = platform;
  params["launcher"] = launcher;
  RequestOptions o;
  o.auth = false;
  o.retry = kp::Ref::borrow(retry);
  o.params = params;
  kp::Ref answer = request("GET", kp::get_attr(urls, "app_version"), o);
  return answer_json(answer);
}

kp::Ref Api::fetch_app_link(py::handle install_id, py::handle app_version, py::handle platform, bool want_link,
                            py::handle retry) {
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
  o.retry = kp::Ref::borrow(retry);
  o.json = body;
  kp::Ref answer = request("POST", kp::get_attr(urls, "app_link_url"), o);
  return answer_json(answer);
}

// ---------------------------------------------------------------------------
// Server sign-out job

namespace {

// Its objects are Refs: the job may be run and dropped on a worker thread.
struct ServerSignOut {
  kp::Ref api;     // `_api`
  kp::Ref access;  // `_access`: AccessToken or None

  void run() const {
    Api& client = api.cast<Api&>();
    if (access.is_none() || client.now() >= kp::get_attr(access, "expires_at").cast<double>()) {
      logger().debug("I50 %s", client.api_name);
      return;
    }
    kp::CaughtError failure = kp::python_error([&] {
      RequestOptions o;
      o.bearer = kp::get_attr(access, "value");
      client.request("POST", kp::get_attr(client.urls, "logout"), o);
    });
    // The request machinery has logged the failed exchange; the local
    // sign-out already happened, so nothing is left to report. (Told apart
    // after the handler: the class is looked up in its module.)
    if (failure && !is_api_error(failure)) failure.raise();
  }
};

}  // namespace

void bind_tokens(py::module_& m, ApiClass& cls) {
  kp::Ref no_retry = contract("NO_RETRY");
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
  cls.def(
      "_parse_sign_in_answer",
      [](Api& api, py::handle response) {
        SignInAnswer parsed = api.parse_sign_in_answer(response);
        return py::make_tuple(parsed.signed_in, parsed.token, parsed.refresh);
      },
      "response"_a);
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
