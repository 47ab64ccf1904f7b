// kelvane.shared_contracts.server_contract: how the launcher speaks about the
// installer server. The one failure type of a server exchange (ApiError) with
// its failure kinds and error codes, retry policies, the server interface the
// sign-in service holds, and the app download link with its parser.
//
// Everything here is built when the module loads and never changes, so the
// values are shared freely between worker threads and the GUI thread without
// locks (every entry point runs with the GIL held).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/abstract.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/http_reason.hpp"
#include "python/iso_time.hpp"
#include "python/regex.hpp"
#include "python/types.hpp"

namespace py = pybind11;
namespace kp = kelvane::python;

namespace {

constexpr const char* kModule = "kelvane.shared_contracts.server_contract";
constexpr const char* kRetryInvalid = "Retry needs at least one attempt and non-negative waits";

// ---------------------------------------------------------------------------
// Failure kinds and error codes. The C++ order matches the Python members.

enum class Kind { kUnreachable, kSignInRequired, kAccessRefused, kTryLater, kRejected };

struct Member {
  const char* name;
  const char* value;
};

constexpr Member kFailures[] = {
    {"UNREACHABLE", "unreachable"},   {"SIGN_IN_REQUIRED", "sign_in_required"},
    {"ACCESS_REFUSED", "access_refused"}, {"TRY_LATER", "try_later"},
    {"REJECTED", "rejected"},
};

enum class Code {
  kUnauthorized,
  kInvalidCredentials,
  kRefreshTokenAlreadyUsed,
  kAccountRevoked,
  kUserBanned,
  kOverRequestRateLimit,
  kDailyQuota,
  kUnfinishedQuota,
  kInvalidRequest,
  kRequestTooLarge,
  kNotFound,
  kRangeNotSatisfiable,
  kCatalogueUnavailable,
  kServiceUnavailable,
  kDatabaseError,
  kInternalError,
};

constexpr Member kCodes[] = {
    {"UNAUTHORIZED", "unauthorized"},
    {"INVALID_CREDENTIALS", "invalid_credentials"},
    {"REFRESH_TOKEN_ALREADY_USED", "refresh_token_already_used"},
    {"ACCOUNT_REVOKED", "account_revoked"},
    {"USER_BANNED", "user_banned"},
    {"OVER_REQUEST_RATE_LIMIT", "over_request_rate_limit"},
    {"DAILY_QUOTA", "daily_quota"},
    {"UNFINISHED_QUOTA", "unfinished_quota"},
    {"INVALID_REQUEST", "invalid_request"},
    {"REQUEST_TOO_LARGE", "request_too_large"},
    {"NOT_FOUND", "not_found"},
    {"RANGE_NOT_SATISFIABLE", "range_not_satisfiable"},
    {"CATALOGUE_UNAVAILABLE", "catalogue_unavailable"},
    {"SERVICE_UNAVAILABLE", "service_unavailable"},
    {"DATABASE_ERROR", "database_error"},
    {"INTERNAL_ERROR", "internal_error"},
};

using CodeSet = std::vector<Code>;
const CodeSet kSignInCodes = {Code::kUnauthorized, Code::kInvalidCredentials, Code::kRefreshTokenAlreadyUsed};
const CodeSet kRefusedCodes = {Code::kAccountRevoked, Code::kUserBanned};
const CodeSet kQuotaCodes = {Code::kDailyQuota, Code::kUnfinishedQuota};
const CodeSet kBusyCodes = {Code::kCatalogueUnavailable, Code::kServiceUnavailable, Code::kOverRequestRateLimit};

bool contains(const CodeSet& set, std::optional<Code> code) {
  if (!code) return false;
  for (Code c : set)
    if (c == *code) return true;
  return false;
}

// The Python objects the functions below hand out. Made once at module init
// and never freed: the module lives until the process ends, and releasing
// references during interpreter shutdown would need the GIL.
struct State {
  py::object failure[std::size(kFailures)];
  py::object api_error;
  py::object mapping_proxy;
  py::object sha256;
};
State* g_state = nullptr;

// The error code a value names. ErrorCode members are text (StrEnum), so a
// member and its plain text name the same code, as set membership would in
// Python; anything that is not text names none.
std::optional<Code> code_of(py::handle error) {
  if (!PyUnicode_Check(error.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(error.ptr(), &size);
  if (!utf8) {
    PyErr_Clear();  // text that is not valid UTF-8 names no code
    return std::nullopt;
  }
  std::string_view text(utf8, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < std::size(kCodes); ++i)
    if (text == kCodes[i].value) return static_cast<Code>(i);
  return std::nullopt;
}

bool compare(py::handle value, long long number, int op) {
  int result = PyObject_RichCompareBool(value.ptr(), py::int_(number).ptr(), op);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

Kind failure_kind(py::handle status, py::handle error) {
  std::optional<Code> code = code_of(error);
  bool has_status = !status.is_none();
  if (contains(kBusyCodes, code) || (has_status && compare(status, 429, Py_EQ) && !contains(kQuotaCodes, code)))
    return Kind::kTryLater;
  if (!has_status || compare(status, 500, Py_GE)) return Kind::kUnreachable;
  if (contains(kRefusedCodes, code)) return Kind::kAccessRefused;
  if (compare(status, 401, Py_EQ) || contains(kSignInCodes, code)) return Kind::kSignInRequired;
  return Kind::kRejected;
}

py::object failure_for(py::object status, py::object error) {
  return g_state->failure[static_cast<int>(failure_kind(status, error))];
}

// ---------------------------------------------------------------------------
// Exchange descriptions.

py::str status_text(py::handle status) {
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(status.ptr()));
  if (!number) throw py::error_already_set();
  py::str text(number);
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow) return text;
  const char* phrase = kp::http_reason_phrase(value);
  if (!phrase) return text;
  return py::str("{} {}").format(text, phrase);
}

bool is_nonempty_text(py::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GetLength(value.ptr()) > 0;
}

// pattern.format(args...). The values are the caller's (a URL or a version
// may be of a Python class): formatting them may run their __format__ or
// __str__. What str.format makes is a plain str, which a py::str may hold.
template <class... Args>
py::str formatted(const char* pattern, Args&&... args) {
  kp::Ref text = kp::call_method(py::str(pattern), "format", std::forward<Args>(args)...);
  return text.cast<py::str>();
}

py::str describe_exchange(py::handle method, py::handle url, py::handle http_version, py::handle status) {
  py::str exchange = status_text(status);
  // Formatted by the runtime so that method and URL read exactly as Python
  // code would print them (also text that cannot be encoded as UTF-8).
  if (!http_version.is_none() && py::len(kp::str_of(http_version)) > 0)
    exchange = formatted("{} {}", http_version, exchange);
  return formatted("{} {} \"{}\"", method, url, exchange);
}

// ---------------------------------------------------------------------------
// ApiError. The fields live in the instance __dict__ and are read through
// properties without setters, so `error.status = ...` fails while pickling,
// copying and `vars()` still see plain values.

constexpr const char* kApiErrorFields[] = {"api_name", "method",  "url",         "status", "http_version",
                                           "error",    "raw_code", "details",    "sent",   "retry_after",
                                           "cause",    "failure"};
// The named options, in constructor order (the fields after the three texts).
constexpr std::size_t kFirstOption = 3;

// dict(value): a new dict also when `value` is one already. A mapping of
// the caller's class answers through its own Python code.
kp::Ref dict_copy(py::handle value) { return kp::call(reinterpret_cast<PyObject*>(&PyDict_Type), value); }

// dict[key] = value on a dict of ours or of the error's own (str keys: no
// Python code).
void set_item(py::handle dict, const char* key, py::handle value) {
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
}

py::str api_error_message(py::handle method, py::handle url, py::handle status, py::handle http_version,
                          py::handle raw_code, py::handle cause) {
  if (status.is_none()) return formatted("{} {} no answer ({})", method, url, cause);
  py::str text = describe_exchange(method, url, http_version, status);
  if (is_nonempty_text(raw_code)) text = formatted("{} error={}", text, raw_code);
  return text;
}

void api_error_init(py::object self, py::object api_name, py::object method, py::object url, py::object status,
                    py::object http_version, py::object error, py::object raw_code, py::object details,
                    py::object sent, py::object retry_after, py::object cause, py::object failure) {
  // Always a copy, also of a dict: the stored view must not follow later
  // changes of the caller's map.
  kp::Ref copy = details.is_none() ? kp::Ref(py::dict()) : dict_copy(details);
  if (failure.is_none()) failure = failure_for(status, error);
  py::str message = api_error_message(method, url, status, http_version, raw_code, cause);

  kp::Ref fields = kp::get_attr(self, "__dict__");
  set_item(fields, "api_name", api_name);
  set_item(fields, "method", method);
  set_item(fields, "url", url);
  set_item(fields, "status", status);
  set_item(fields, "http_version", http_version);
  set_item(fields, "error", error);
  set_item(fields, "raw_code", raw_code);
  set_item(fields, "details", kp::call(g_state->mapping_proxy, copy));
  set_item(fields, "sent", sent);
  set_item(fields, "retry_after", retry_after);
  set_item(fields, "cause", cause);
  set_item(fields, "failure", failure);
  kp::call_method(py::handle(PyExc_Exception), "__init__", self, message);
}

kp::Ref field_of(py::handle self, const char* name) {
  kp::Ref fields = kp::get_attr(self, "__dict__");
  PyObject* value = PyDict_GetItemString(fields.ptr(), name);  // borrowed
  if (!value) kp::raise_error(PyExc_AttributeError, std::string("ApiError has no field ") + name + " yet");
  return kp::Ref::borrow(value);
}

kp::Ref api_error_reduce(py::handle self) {
  kp::Ref fields = py::dict();
  for (std::size_t i = kFirstOption; i < std::size(kApiErrorFields); ++i) {
    const char* name = kApiErrorFields[i];
    kp::Ref value = field_of(self, name);
    // A plain dict: the read-only view itself cannot be pickled.
    set_item(fields, name, std::string_view(name) == "details" ? dict_copy(value) : value);
  }
  kp::Ref rebuild = kp::get_attr(kp::import_module(kModule), "rebuild_api_error");
  return py::make_tuple(rebuild, py::make_tuple(field_of(self, "api_name"), field_of(self, "method"),
                                                field_of(self, "url"), fields));
}

kp::Ref rebuild_api_error(py::handle api_name, py::handle method, py::handle url, py::handle fields) {
  kp::Ref options = dict_copy(fields);
  return kp::call(g_state->api_error, api_name, method, url, **options.handle());
}

// rebuild_api_error is what pickled errors name, so it must pickle by
// reference. A pybind11 function carries a capsule as its bound self and
// pickles as getattr(capsule, name), which fails; a plain built-in without a
// bound self pickles as module.name like those of the runtime's own modules.
PyObject* rebuild_api_error_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kNames[] = {"api_name", "method", "url", "fields", nullptr};
  PyObject *api_name, *method, *url, *fields;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:rebuild_api_error", const_cast<char**>(kNames), &api_name,
                                   &method, &url, &fields))
    return nullptr;
  // Whatever fails is set as the Python error once its handler has ended.
  kp::Ref rebuilt;
  kp::CaughtError failure;
  std::optional<std::string> other;
  try {
    failure = kp::python_error([&] { rebuilt = rebuild_api_error(api_name, method, url, fields); });
  } catch (const std::exception& e) {
    other = e.what();
  }
  if (failure) {
    failure.restore();
    return nullptr;
  }
  if (other) {
    PyErr_SetString(PyExc_RuntimeError, other->c_str());
    return nullptr;
  }
  return rebuilt.release();
}

PyMethodDef kRebuildDef = {"rebuild_api_error",
                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rebuild_api_error_entry)),
                           METH_VARARGS | METH_KEYWORDS,
                           "rebuild_api_error(api_name, method, url, fields)\n--\n\n"
                           "A new ApiError from its three texts and a map of its named options."};

void define_api_error(py::module_& m) {
  py::dict ns;
  // Not named "__init__": pybind11 would take it for a constructor of a
  // pybind11 type and refuse the exception instance as `self`.
  ns["__init__"] = kp::method(py::cpp_function(
      &api_error_init, py::name("_init"), py::arg("self"), py::arg("api_name"), py::arg("method"),
      py::arg("url"), py::kw_only(), py::arg("status") = py::none(), py::arg("http_version") = py::none(),
      py::arg("error") = py::none(), py::arg("raw_code") = py::none(), py::arg("details") = py::none(),
      py::arg("sent") = true, py::arg("retry_after") = py::none(), py::arg("cause") = py::none(),
      py::arg("failure") = py::none()));
  ns["__reduce__"] = kp::method(py::cpp_function(&api_error_reduce, py::name("__reduce__")));
  for (const char* name : kApiErrorFields)
    ns[name] = kp::property(py::cpp_function([name](py::handle self) { return field_of(self, name); }));
  g_state->api_error =
      kp::make_exception(m, "ApiError", py::make_tuple(py::handle(PyExc_Exception)), ns,
                         "One failed exchange with the installer server, or a local sign-in problem reported "
                         "in the same form.");
  py::object rebuild =
      py::reinterpret_steal<py::object>(PyCFunction_NewEx(&kRebuildDef, nullptr, m.attr("__name__").ptr()));
  if (!rebuild) throw py::error_already_set();
  m.attr("rebuild_api_error") = rebuild;
}

// ---------------------------------------------------------------------------
// Retry policy.

double as_wait(py::handle value) {
  double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

void retry_post_init(py::handle self) {
  kp::Ref given = kp::get_attr(self, "attempts");
  py::object attempts = py::reinterpret_steal<py::object>(PyNumber_Index(given.ptr()));
  if (!attempts) throw py::error_already_set();
  bool too_few = compare(attempts, 1, Py_LT);
  double first_wait = as_wait(kp::get_attr(self, "first_wait"));
  double max_wait = as_wait(kp::get_attr(self, "max_wait"));
  // Written as "not at least 0" so that NaN, which no pause can be, fails too.
  if (too_few || !(first_wait >= 0.0) || !(max_wait >= 0.0)) kp::raise_error(PyExc_ValueError, kRetryInvalid);
}

py::object retry_wait(py::handle self, py::object attempt, py::object retry_after) {
  if (!retry_after.is_none()) return retry_after;
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(attempt.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // Beyond +-4096 doublings every finite pause has reached infinity or zero,
  // so clamping the exponent changes no result and keeps ldexp in int range;
  // ldexp saturates instead of overflowing and never makes NaN from finite or
  // infinite non-negative waits (0 * 2^k stays 0, inf * 2^-k stays inf).
  constexpr long long kLimit = 4096;
  n = overflow ? (overflow > 0 ? kLimit : -kLimit) : std::clamp(n, -kLimit, kLimit);
  double pause = std::ldexp(as_wait(kp::get_attr(self, "first_wait")), static_cast<int>(n - 1));
  double cap = as_wait(kp::get_attr(self, "max_wait"));
  return py::float_(pause < cap ? pause : cap);
}

void define_retry(py::module_& m) {
  py::dict ns;
  ns["__post_init__"] = kp::method(py::cpp_function(&retry_post_init, py::name("__post_init__")));
  ns["wait"] = kp::method(py::cpp_function(
      &retry_wait, py::name("wait"), py::arg("self"), py::arg("attempt"), py::arg("retry_after") = py::none(),
      "The pause before the next try: the server's Retry-After unchanged when given, else first_wait doubled "
      "for each attempt after the first, at most max_wait."));
  ns["__doc__"] = "An immutable retry policy: tries in all, the first pause and the largest computed pause.";
  py::object retry = kp::make_record(m, "Retry",
                                     {{"attempts", py::int_(1)},
                                      {"first_wait", py::float_(1.0)},
                                      {"max_wait", py::float_(30.0)}},
                                     ns);
  m.attr("NO_RETRY") = retry();
  m.attr("BACKGROUND_RETRY") = retry(py::arg("attempts") = 3);
  m.attr("DOWNLOAD_RETRY") = retry(py::arg("attempts") = 5);
}

// ---------------------------------------------------------------------------
// Server interface.

void define_server_interface(py::module_& m) {
  kp::make_record(m, "SignedIn", {{"email"}},
                  py::dict(py::arg("__doc__") = "The account a sign-in or renewal signed in: its e-mail address."));

  {
    py::dict ns;
    ns["run"] = kp::abstract_operation(
        "SignOutJob", "run", {},
        "Sends the server half of a sign-out whose local half is done; may run much later, on another thread.");
    kp::make_abc(m, "SignOutJob", ns, py::tuple(), "The job that KelvaneServer.sign_out() returns.");
  }

  const char* k = "KelvaneServer";
  py::dict ns;
  ns["__annotations__"] = py::dict(py::arg("storage_error") = py::type::of(py::bool_()));
  ns["has_sign_in"] =
      kp::abstract_operation(k, "has_sign_in", {}, "True when a sign-in is held in memory or stored.");
  ns["sign_in"] = kp::abstract_operation(k, "sign_in", {{"email"}, {"key"}},
                                         "Signs in with e-mail address and API key; returns SignedIn.");
  ns["keep_sign_in"] = kp::abstract_operation(k, "keep_sign_in", {},
                                              "Writes the refresh token held in memory to the credential store.");
  ns["refresh"] =
      kp::abstract_operation(k, "refresh", {}, "Renews the sign-in with the refresh token; returns SignedIn.");
  ns["forget_sign_in"] = kp::abstract_operation(
      k, "forget_sign_in", {{"keep_in_memory", py::bool_(false), true}},
      "Deletes the stored refresh token; with keep_in_memory the sign-in stays usable in memory.");
  ns["sign_out"] = kp::abstract_operation(k, "sign_out", {},
                                          "Signs out locally at once; returns the SignOutJob that tells the server.");
  ns["access_token"] = kp::abstract_operation(
      k, "access_token", {{"rejected", py::none()}},
      "The access token to send as bearer, renewed first when there is none, it was rejected or expires.");
  ns["app_versions"] = kp::abstract_operation(k, "app_versions", {{"platform"}, {"launcher"}},
                                              "The decoded JSON answer of the app versions query.");
  ns["fetch_app_link"] = kp::abstract_operation(k, "fetch_app_link",
                                                {{"install_id"},
                                                 {"app_version", py::none(), true},
                                                 {"platform", py::none(), true},
                                                 {"want_link", py::bool_(false), true},
                                                 {"retry", m.attr("NO_RETRY"), true}},
                                                "The decoded JSON object of the signed-in app-link request.");
  kp::make_abc(m, k, ns, py::tuple(), "The installer server client as the sign-in service holds it.");
}

// ---------------------------------------------------------------------------
// App link.

kp::Ref parse_app_link(py::handle app) {
  if (!PyDict_Check(app.ptr())) return py::none();
  auto member = [&](const char* name) -> kp::Ref {
    PyObject* value = PyDict_GetItemWithError(app.ptr(), py::str(name).ptr());  // borrowed
    if (!value) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return py::none();
    }
    return kp::Ref::borrow(value);
  };
  kp::Ref sha256 = member("sha256");
  kp::Ref url = member("url");
  kp::Ref expires = member("expires_at");

  if (!PyUnicode_Check(expires.ptr())) return py::none();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(expires.ptr(), &size);
  if (!utf8) {
    // Lone surrogates: text that cannot be a time stamp, not a failure.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  kp::Ref expires_at = kp::parse_iso_datetime(std::string_view(utf8, static_cast<std::size_t>(size)));
  if (expires_at.is_none()) return py::none();

  if (!PyUnicode_Check(sha256.ptr()) || kp::call_method(g_state->sha256, "fullmatch", sha256).is_none())
    return py::none();
  if (!is_nonempty_text(url)) return py::none();
  return kp::call_method(kp::import_module(kModule), "AppLink", sha256, url, expires_at);
}

void define_app_link(py::module_& m) {
  // The URL stays out of the repr: a download link may carry a signature in
  // its query that grants access until it expires.
  kp::make_record(m, "AppLink", {{"sha256"}, {"url", py::object(), false}, {"expires_at"}},
                  py::dict(py::arg("__doc__") = "Where the app archive of a version can be downloaded, the SHA-256 "
                                                "it must have and until when the link is valid."));
  g_state->sha256 = kp::re_compile("[0-9a-f]{64}").unguarded();
  m.attr("_SHA256") = g_state->sha256;
  m.def("parse_app_link", &parse_app_link, py::arg("app"),
        "The AppLink that an app-link answer's \"app\" member describes, or None when it describes no usable "
        "link.");
}

}  // namespace

PYBIND11_MODULE(server_contract, m) {
  m.doc() = "Server failures, retry policies, the server interface and the app link.";
  g_state = new State();
  g_state->mapping_proxy = kp::get_attr(kp::import_module("types"), "MappingProxyType").unguarded();

  std::vector<std::pair<std::string, py::object>> members;
  for (const Member& f : kFailures) members.emplace_back(f.name, py::str(f.value));
  py::object failure = kp::make_enum(m, "Failure", kp::EnumKind::Enum, members);
  for (std::size_t i = 0; i < std::size(kFailures); ++i) g_state->failure[i] = failure[kFailures[i].name];

  members.clear();
  for (const Member& c : kCodes) members.emplace_back(c.name, py::str(c.value));
  py::object error_code = kp::make_enum(m, "ErrorCode", kp::EnumKind::StrEnum, members);
  auto code_set = [&](const CodeSet& set) {
    py::list items;
    for (Code c : set) items.append(error_code[kCodes[static_cast<int>(c)].name]);
    return py::frozenset(items);
  };
  m.attr("SIGN_IN_CODES") = code_set(kSignInCodes);
  m.attr("REFUSED_CODES") = code_set(kRefusedCodes);
  m.attr("QUOTA_CODES") = code_set(kQuotaCodes);
  m.attr("BUSY_CODES") = code_set(kBusyCodes);

  m.def("failure_for", &failure_for, py::arg("status"), py::arg("error"),
        "The failure kind of an HTTP status (or None) and an error code (or None).");
  m.def("status_text", &status_text, py::arg("status"),
        "The status number and its registered reason phrase, or the bare number.");
  m.def("describe_exchange", &describe_exchange, py::arg("method"), py::arg("url"), py::arg("http_version"),
        py::arg("status"), "One-line description of an exchange: method, URL and the quoted status line.");

  define_api_error(m);
  define_retry(m);
  define_server_interface(m);
  define_app_link(m);
}
