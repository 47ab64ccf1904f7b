// kelvane.launcher_core.server_link.installer_client: module set-up, client
// construction and the request machinery (one logical request: bearer token,
// bounded answer, at most one renewal after a 401, retries, log lines).
#include "installer_client.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/http_answer.hpp"
#include "python/json.hpp"
#include "python/module_attr.hpp"
#include "python/text.hpp"
#include "python/types.hpp"

namespace kelvane::installer {

namespace kp = kelvane::python;
using namespace pybind11::literals;

// ---------------------------------------------------------------------------
// Locks. `mutex_` guards only the flag: it is never held across anything that
// could wait for the GIL, so taking it with the GIL held cannot deadlock; the
// real wait (for the flag) happens in acquire(), which runs without the GIL.

bool PlainLock::acquire(double timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  auto free = [this] { return !held_; };
  if (timeout < 0) {
    freed_.wait(guard, free);
  } else if (!freed_.wait_for(guard, std::chrono::duration<double>(timeout), free)) {
    return false;
  }
  held_ = true;
  return true;
}

bool PlainLock::try_acquire() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void PlainLock::release() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!held_) throw std::runtime_error("release unlocked lock");
    held_ = false;
  }
  freed_.notify_one();
}

bool PlainLock::locked() {
  std::lock_guard<std::mutex> guard(mutex_);
  return held_;
}

LockHold::LockHold(PlainLock& lock) : lock_(lock) {
  if (lock_.try_acquire()) return;
  kp::without_gil([&] { lock_.acquire(-1); });
}

LockHold::~LockHold() {
  try {
    lock_.release();
  } catch (const std::runtime_error&) {
    // Released behind our back through the Python face; nothing to undo.
  }
}

// ---------------------------------------------------------------------------
// Module-wide objects. Kept in GIL-safe holders: they outlive the
// interpreter's finalization, when a plain py::object would crash on release.

namespace {

struct ModuleObjects {
  kp::GilSafeObject renewal_failed;  // SignInRenewalFailed
  kp::GilSafeObject access_token;    // AccessToken
  kp::GilSafeObject retryable;       // _RETRYABLE_FAILURES
};

ModuleObjects& objects() {
  static ModuleObjects* all = new ModuleObjects();  // never destroyed: see above
  return *all;
}

}  // namespace

const python::Logger& logger() {
  static const python::Logger* log = new python::Logger(kModule);
  return *log;
}

kp::Ref sign_in_renewal_failed_type() { return objects().renewal_failed.get(); }
kp::Ref access_token_type() { return objects().access_token.get(); }
kp::Ref retryable_failures() { return objects().retryable.get(); }

kp::Callable contract(const char* name) { return kp::module_attr(kServerContract, name); }
kp::Callable http_errors(const char* name) { return kp::module_attr(kHttpErrors, name); }
kp::Callable http_client(const char* name) { return kp::module_attr(kHttpClient, name); }

kp::Ref failure_member(const char* name) { return kp::get_attr(contract("Failure"), name); }

bool is_api_error(const kp::CaughtError& e) { return e.matches(contract("ApiError")); }

bool is_transport_error(const kp::CaughtError& e) { return e.matches(http_client("TransportError")); }

kp::Ref redacted(py::handle url) { return http_errors("redact_url")(kp::str_of(url)); }

std::string seconds_text(double seconds) {
  // std::to_chars ignores the C locale, which Qt sets from the environment:
  // snprintf would write "1,5" under a German locale where Python's "%.1f"
  // writes "1.5".
  char buf[400];  // the longest fixed form of a finite double with one decimal fits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 1);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

namespace {

std::string text_of(py::handle value) { return kp::str_of(value).cast<std::string>(); }

// The HTTP client's decoding failure "answer too long", naming the request.
[[noreturn]] void answer_too_long(py::handle request) {
  kp::raise_instance(http_client("DecodingError")("answer too long", "request"_a = request));
}

std::size_t length_of(py::handle bytes_like) { return static_cast<std::size_t>(py::len(bytes_like)); }

}  // namespace

// ---------------------------------------------------------------------------
// Module functions

kp::Ref make_http_client(py::handle user_agent, py::handle transport) {
  py::dict headers;
  headers["User-Agent"] = user_agent;
  kp::Callable timeout_type = http_client("Timeout");
  // Redirects are never followed by this client; TLS is verified against the
  // system trust store.
  return http_client("Client")("headers"_a = headers, "timeout"_a = timeout_type(30.0, "connect"_a = 10.0),
                               "transport"_a = transport);
}

bool may_retry(py::handle error, bool idempotent, long attempt, py::handle retry) {
  if (attempt >= kp::get_attr(retry, "attempts").cast<long>()) return false;
  // A set of Failure members: the membership test runs Enum.__hash__.
  if (!kp::contains(retryable_failures(), kp::get_attr(error, "failure"))) return false;
  kp::Ref retry_after = kp::get_attr(error, "retry_after");
  if (!retry_after.is_none() && retry_after.cast<double>() > kp::get_attr(retry, "max_wait").cast<double>())
    return false;
  return idempotent || !kp::get_attr(error, "sent").cast<bool>();
}

kp::Ref read_bounded(py::handle response) {
  kp::Ref request = kp::get_attr(response, "request");
  if (kp::get_attr(response, "is_consumed").cast<bool>()) {
    if (length_of(kp::get_attr(response, "content")) > kMaxAnswerBytes) answer_too_long(request);
    return kp::Ref::borrow(response);
  }
  std::string raw;
  kp::on_failure(
      [&] {
        kp::for_each(kp::call_method(response, "iter_raw"), [&](py::handle chunk) {
          raw += chunk.cast<std::string>();
          if (raw.size() > kMaxAnswerBytes) answer_too_long(request);
        });
      },
      [&] { kp::call_method(response, "close"); });
  kp::call_method(response, "close");
  kp::Ref fresh = http_client("Response")(
      kp::get_attr(response, "status_code"), "headers"_a = kp::get_attr(response, "headers"),
      "content"_a = py::bytes(raw), "request"_a = request, "http_version"_a = kp::get_attr(response, "http_version"));
  // The cap is given to the decoder so that a small compressed body never
  // inflates in memory past it.
  kp::call_method(fresh, "read", "max_bytes"_a = kMaxAnswerBytes);
  if (length_of(kp::get_attr(fresh, "content")) > kMaxAnswerBytes) answer_too_long(request);
  return fresh;
}

bool is_clean_token(py::handle value) {
  if (!PyUnicode_Check(value.ptr())) return false;
  Py_ssize_t size = PyUnicode_GetLength(value.ptr());
  if (size <= 0) return false;
  int kind = PyUnicode_KIND(value.ptr());
  const void* data = PyUnicode_DATA(value.ptr());
  for (Py_ssize_t i = 0; i < size; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c >= 128 || c < 32 || c == 127) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Construction

Api::Api(py::object urls_, py::object credentials_, py::object api_name_, py::object user_agent_, py::object transport,
         py::object sleep_, py::object clock_, py::object fixed_token)
    : urls(std::move(urls_)),
      api_name(std::move(api_name_)),
      user_agent(std::move(user_agent_)),
      credentials(std::move(credentials_)),
      http(make_http_client(user_agent, transport)),
      sleeper(std::move(sleep_)),
      clock(clock_.is_none() ? kp::Callable(kp::get_attr(kp::import_module("time"), "monotonic"))
                             : kp::Callable(std::move(clock_))),
      fixed(std::move(fixed_token)) {}

double Api::now() const { return clock().cast<double>(); }

std::string Api::api_name_text() const { return text_of(api_name); }

void Api::sleep(double seconds) {
  if (!sleeper.is_none()) {
    sleeper(seconds);
    return;
  }
  if (!(seconds > 0)) return;
  // The runtime's sleep releases the GIL and, in the main thread, ends early
  // for a signal whose handler raises (Ctrl-C during a pause between
  // attempts), as the body loop of the download does.
  kp::call_method(kp::import_module("time"), "sleep", seconds);
}

// ---------------------------------------------------------------------------
// Request machinery

kp::Ref Api::request(const std::string& method, py::handle url, const RequestOptions& options) {
  const python::Logger& log = logger();
  kp::Ref retry = options.retry;
  if (!retry) retry = contract("NO_RETRY");
  const bool idempotent = options.idempotent;
  const kp::Ref& expected = options.expected;
  RequestOptions once = options;
  once.stream = false;
  for (long attempt = 1;; ++attempt) {
    double start = now();
    kp::Ref answer;
    // Looked at once its handler has ended: the ApiError class is looked up
    // in its module, which may run Python code (see python/gil.hpp).
    kp::CaughtError failure = kp::python_error([&] { answer = send_signed_in(method, url, once); });
    if (!failure) return answer;
    kp::Ref error;
    bool renewal = false;
    if (failure.matches(sign_in_renewal_failed_type())) {
      error = kp::get_attr(failure.value(), "error");
      renewal = true;
    } else if (is_api_error(failure)) {
      error = failure.value();
    } else {
      failure.raise();
    }
    // The failure's traceback holds the frames of the attempt and their
    // objects (an answer, the caller's objects): they go now, before the
    // pause, through the parking core (their finalizers may run Python code
    // that hands the GIL over).
    failure.reset();
    long attempts = kp::get_attr(retry, "attempts").cast<long>();
    if (renewal) {
      // No answer of ours to log: the token request went through request()
      // itself and has logged its own lines.
      if (!may_retry(error, true, attempt, retry)) kp::raise_instance(error);
      double pause = kp::call_method(retry, "wait", attempt, kp::get_attr(error, "retry_after")).cast<double>();
      log.warning("HTTP Request: %s %s needs a sign-in renewal that failed, retry %d/%d in %.1f s", method,
                  redacted(url), attempt + 1, attempts, pause);
      sleep(pause);
      continue;
    }
    double elapsed = now() - start;
    if (!may_retry(error, idempotent, attempt, retry)) {
      // The caller's codes: a member's __eq__ or __hash__ may be Python code.
      if (kp::contains(expected, kp::get_attr(error, "raw_code"))) {
        log.debug("I51 %s", kp::exception_text(error) + " " + seconds_text(elapsed) + " s");
      } else {
        log.warning("HTTP Request: %s %.1f s", error, elapsed);
      }
      kp::raise_instance(error);
    }
    double pause = kp::call_method(retry, "wait", attempt, kp::get_attr(error, "retry_after")).cast<double>();
    log.warning("HTTP Request: %s %.1f s, retry %d/%d in %.1f s", error, elapsed, attempt + 1, attempts, pause);
    sleep(pause);
  }
}

kp::Ref Api::answer_json(py::handle response) {
  kp::Ref value;
  // Text that is no JSON is an invalid answer: its ValueError is told once
  // the handler has ended, and let go through the parking core.
  kp::CaughtError failure =
      kp::python_error([&] { value = kp::json_loads_obj(kp::get_attr(response, "content")); });
  if (failure && !failure.matches(PyExc_ValueError)) failure.raise();
  failure.reset();
  if (value && (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()))) return value;
  kp::raise_instance(answer_error(response, py::str("invalid_answer"), failure_member("UNREACHABLE")));
}

namespace {

// The ApiError of a failed token request as SignInRenewalFailed; any other
// failure as it is. Called once the failure's handler has ended: the class
// test and the new error both run Python code.
[[noreturn]] void raise_renewal_failed(kp::CaughtError& failure) {
  if (!is_api_error(failure)) failure.raise();
  kp::raise_instance(kp::call(sign_in_renewal_failed_type(), failure.value()));
}

}  // namespace

kp::Ref Api::send_signed_in(const std::string& method, py::handle url, const RequestOptions& options) {
  const kp::Ref& bearer = options.bearer;
  const bool stream = options.stream;
  kp::Ref token = bearer;
  if (token.is_none() && options.auth) {
    if (auto failure = kp::python_error([&] { token = access_token(py::none()); })) raise_renewal_failed(failure);
  }
  kp::Ref request = build(method, url, token, options);
  kp::Ref response = send_once(request, stream);
  if (kp::get_attr(response, "status_code").cast<int>() == 401 && !token.is_none() && bearer.is_none() &&
      fixed.is_none()) {
    if (stream) response = read_error_answer(request, response);
    kp::Ref refused = http_errors("error_from_response")(api_name, request, response);
    logger().warning("HTTP Request: %s, renewing the sign-in", refused);
    kp::call_method(response, "close");
    if (auto failure = kp::python_error([&] { token = access_token(token); })) raise_renewal_failed(failure);
    request = build(method, url, token, options);
    response = send_once(request, stream);
  }
  if (kp::get_attr(response, "is_success").cast<bool>()) return response;
  int status = kp::get_attr(response, "status_code").cast<int>();
  for (int accepted : options.accepted)
    if (status == accepted) return response;
  if (stream) response = read_error_answer(request, response);
  kp::Ref error = http_errors("error_from_response")(api_name, request, response);
  kp::call_method(response, "close");
  kp::raise_instance(error);
}

kp::Ref Api::build(const std::string& method, py::handle url, py::handle access, const RequestOptions& options) {
  const kp::Ref& headers = options.headers;
  const kp::Ref& timeout = options.timeout;
  // A Ref: the dict may be the last to hold values that a caller's mapping
  // made as it was read.
  kp::Ref sent = py::dict();
  auto put = [&](py::handle name, py::handle value) {
    if (PyDict_SetItem(sent.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
  };
  if (!headers.is_none()) {
    // dict(headers): a caller's mapping gives its items through Python code.
    kp::Ref given = PyDict_Check(headers.ptr())
                        ? headers
                        : kp::call(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), headers);
    for (auto item : py::reinterpret_borrow<py::dict>(given)) {
      // A caller's own Authorization header gives way to the bearer token,
      // whatever its spelling.
      if (!access.is_none() && kp::call_method(kp::str_of(item.first), "lower").cast<std::string>() == "authorization")
        continue;
      put(item.first, item.second);
    }
  }
  if (!access.is_none()) put(py::str("Authorization"), py::str("Bearer ") + kp::str_of(access));
  kp::Ref chosen;
  // Looked up at each call (tests shorten it).
  kp::Ref bounded = kp::module_attr(kModule, "_SHORT_TIMEOUT");
  kp::Ref bounded_total = kp::get_attr(bounded, "total");
  if (options.stream) {
    // A streamed body may take long and only its silence is timed; the
    // answer's head is no longer than a bounded exchange, so that a server
    // sending a header line now and then cannot hold the caller.
    chosen = timeout.is_none() ? kp::Ref(http_client("USE_CLIENT_DEFAULT")) : http_client("Timeout")(timeout);
    if (!bounded_total.is_none()) {
      kp::Ref base = timeout.is_none() ? kp::get_attr(http, "timeout") : chosen;
      if (kp::get_attr(base, "head").is_none()) chosen = http_client("Timeout")(base, "head"_a = bounded_total);
    }
  } else {
    // A bounded exchange always has a total time, also under a caller's own
    // time-outs.
    chosen = timeout.is_none() ? bounded : http_client("Timeout")(timeout);
    if (kp::get_attr(chosen, "total").is_none())
      chosen = http_client("Timeout")(chosen, "total"_a = bounded_total);
  }
  return kp::call_method(http, "build_request", method, url, "params"_a = options.params, "json"_a = options.json,
                         "content"_a = options.content, "headers"_a = sent, "timeout"_a = chosen);
}

// The HTTP client's transport failure of `request` as the ApiError of
// this API; any other failure as it is. Outside the catch handler: both
// the class test and the new error run Python code. The failure itself
// (with the frames its traceback holds) goes with the caller's CaughtError,
// through the parking core.
[[noreturn]] void Api::raise_exchange_failure(py::handle request, kp::CaughtError& failure) {
  if (!is_transport_error(failure)) failure.raise();
  kp::raise_instance(http_errors("transport_error")(api_name, kp::get_attr(request, "method"),
                                                    kp::str_of(kp::get_attr(request, "url")), failure.value()));
}

kp::Ref Api::send_once(py::handle request, bool stream) {
  double start = now();
  kp::Ref response;
  // Always streamed, so that no body is read before the cap applies.
  if (auto failure = kp::python_error([&] { response = kp::call_method(http, "send", request, "stream"_a = true); }))
    raise_exchange_failure(request, failure);
  if (!stream) response = read(request, response);
  if (kp::get_attr(response, "is_success").cast<bool>()) {
    kp::Ref exchange =
        contract("describe_exchange")(kp::get_attr(request, "method"), redacted(kp::get_attr(request, "url")),
                                      kp::get_attr(response, "http_version"), kp::get_attr(response, "status_code"));
    logger().debug("D5 %s", text_of(exchange) + " " + seconds_text(now() - start) + " s");
  }
  return response;
}

kp::Ref Api::read(py::handle request, py::handle response) {
  kp::Ref answer;
  if (auto failure = kp::python_error([&] { answer = read_bounded(response); }))
    raise_exchange_failure(request, failure);
  return answer;
}

kp::Ref Api::read_error_answer(py::handle request, py::handle response) {
  // The request was streamed for the sake of a long body that is not
  // coming: this one is read into memory like any bounded answer, and so
  // under the same total time (looked up at each call, as in build()). Only
  // silence would be timed otherwise, and a server that drips its error
  // body a byte at a time would hold the caller for hours.
  kp::Ref total = kp::get_attr(kp::module_attr(kModule, "_SHORT_TIMEOUT"), "total");
  if (!total.is_none()) {
    kp::NativeAnswer native;
    kp::CaughtError failure = kp::python_error([&] { native = kp::native_answer(response); });
    // A TypeError: not an answer of the HTTP client, nothing to bound.
    if (failure && !failure.matches(PyExc_TypeError)) failure.raise();
    failure.reset();
    if (native.answer) {
      double seconds = total.cast<double>();
      kp::without_gil([&] {
        std::lock_guard lock(*native.lock);
        native.answer->limit_total(seconds);
      });
    }
  }
  return read(request, response);
}

kp::Ref Api::answer_error(py::handle response, py::handle code, py::handle failure) {
  kp::Ref request = kp::get_attr(response, "request");
  return contract("ApiError")(api_name, kp::get_attr(request, "method"), redacted(kp::get_attr(request, "url")),
                              "status"_a = kp::get_attr(response, "status_code"),
                              "http_version"_a = kp::get_attr(response, "http_version"), "raw_code"_a = code,
                              "failure"_a = failure);
}

// ---------------------------------------------------------------------------
// Module init

namespace {

// The options that every face of the request machinery takes alike.
RequestOptions exchange_options(py::handle params, py::handle json, py::handle headers, py::handle content,
                                py::handle timeout) {
  RequestOptions o;
  o.params = kp::Ref::borrow(params);
  o.json = kp::Ref::borrow(json);
  o.headers = kp::Ref::borrow(headers);
  o.content = kp::Ref::borrow(content);
  o.timeout = kp::Ref::borrow(timeout);
  return o;
}

void bind_lock(py::module_& m) {
  py::class_<PlainLock, std::shared_ptr<PlainLock>>(m, "_PlainLock",
                                                    "A lock that is not re-entrant; waits without the GIL.")
      .def(
          "acquire",
          [](PlainLock& lock, bool blocking, double timeout) {
            if (!blocking) return lock.try_acquire();
            return kp::without_gil([&] { return lock.acquire(timeout); });
          },
          "blocking"_a = true, "timeout"_a = -1.0)
      .def("release", &PlainLock::release)
      .def("locked", &PlainLock::locked)
      .def("__enter__",
           [](PlainLock& lock) { kp::without_gil([&] { lock.acquire(-1); }); })
      .def("__exit__", [](PlainLock& lock, py::args) { lock.release(); });
}

py::object make_renewal_failed(py::module_& m) {
  py::dict ns;
  ns["__init__"] = kp::method(py::cpp_function([](py::object self, py::object error) {
    kp::call_method(py::handle(PyExc_Exception), "__init__", self, kp::str_of(error));
    kp::set_attr(self, "error", error);
  }));
  ns["__reduce__"] = kp::method(py::cpp_function([](py::object self) {
    return py::make_tuple(py::type::of(self), py::make_tuple(kp::get_attr(self, "error")));
  }));
  return kp::make_exception(m, "SignInRenewalFailed", py::make_tuple(py::handle(PyExc_Exception)), ns,
                            "Fetching or renewing the access token failed; `error` is the ApiError.");
}

}  // namespace

}  // namespace kelvane::installer

namespace ki = kelvane::installer;
namespace py = pybind11;

PYBIND11_MODULE(installer_client, m) {
  namespace kp = kelvane::python;
  using namespace pybind11::literals;
  kp::register_core_translators();
  // Modules stay in sys.modules: letting go of these references at the
  // end of init runs no Python code.
  py::object typing = kp::import_module("typing").unguarded();
  py::object logging = kp::import_module("logging").unguarded();

  // Names from the other modules are looked up at call time; importing them
  // here makes a missing neighbour fail the import instead of a request.
  py::object contract = kp::import_module(ki::kServerContract).unguarded();
  kp::import_module(ki::kAuthTypes);
  kp::import_module(ki::kHttpErrors);
  kp::import_module(ki::kFileTools);
  py::object http_client = kp::import_module(ki::kHttpClient).unguarded();

  // The levels of the HTTP client's loggers are the application's to set.
  m.attr("LOGGER") = kp::call_method(logging, "getLogger", ki::kModule);

  py::object failure = contract.attr("Failure");
  py::object retryable = py::reinterpret_steal<py::object>(
      PyFrozenSet_New(py::make_tuple(failure.attr("UNREACHABLE"), failure.attr("TRY_LATER")).ptr()));
  if (!retryable) throw py::error_already_set();
  m.attr("_RETRYABLE_FAILURES") = retryable;
  m.attr("_MAX_ANSWER_BYTES") = ki::kMaxAnswerBytes;
  py::object short_timeout =
      kp::call_method(http_client, "Timeout", ki::kShortTimeout, "total"_a = ki::kExchangeTotal).unguarded();
  m.attr("_SHORT_TIMEOUT") = short_timeout;
  m.attr("_TOKEN_MARGIN") = ki::kTokenMargin;
  py::object callable = typing.attr("Callable");
  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::list progress_args;
  progress_args.append(int_type);
  progress_args.append(typing.attr("Optional")[int_type]);
  m.attr("Progress") = callable[py::make_tuple(progress_args, py::none())];
  py::list reserve_args;
  reserve_args.append(kp::get_attr(kp::import_module("os"), "PathLike"));
  reserve_args.append(int_type);
  m.attr("Reserve") = callable[py::make_tuple(reserve_args, typing.attr("Any"))];

  py::object renewal_failed = ki::make_renewal_failed(m);
  kp::make_exception(m, "DownloadCancelled", py::make_tuple(py::handle(PyExc_Exception)), py::dict(),
                     "The download was cancelled by its caller.");
  py::dict access_ns;
  access_ns["__doc__"] = "An access token and when it lapses on the client's clock; `value` is never shown.";
  py::object access_token = kp::make_record(
      m, "AccessToken", {kp::Field{"value", py::object(), false}, kp::Field{"expires_at"}}, access_ns);

  ki::ModuleObjects& all = ki::objects();
  all.renewal_failed = kp::GilSafeObject(renewal_failed);
  all.access_token = kp::GilSafeObject(access_token);
  all.retryable = kp::GilSafeObject(retryable);

  m.def("_make_http_client", &ki::make_http_client, "user_agent"_a, "transport"_a);
  m.def(
      "_may_retry",
      [](py::object error, bool idempotent, long attempt, py::object retry) {
        return ki::may_retry(error, idempotent, attempt, retry);
      },
      "error"_a, "idempotent"_a, "attempt"_a, "retry"_a);
  m.def("_is_clean_token", [](py::object value) { return ki::is_clean_token(value); }, "value"_a);

  ki::bind_lock(m);
  ki::ApiClass cls(m, "InstallerServerApi", py::dynamic_attr(), "The installer server client.");
  cls.def(py::init<py::object, py::object, py::object, py::object, py::object, py::object, py::object, py::object>(),
          "urls"_a, "credentials"_a, py::kw_only(), "api_name"_a, "user_agent"_a, "transport"_a = py::none(),
          "sleep"_a = py::none(), "clock"_a = py::none(), "fixed_token"_a = py::none());
  cls.def_static(
      "for_token",
      [](py::object urls, py::object token, py::object api_name, py::object user_agent, py::object transport) {
        return kp::call(kp::get_attr(kp::import_module(ki::kModule), "InstallerServerApi"), urls, py::none(),
                        "api_name"_a = api_name, "user_agent"_a = user_agent, "transport"_a = transport,
                        "fixed_token"_a = token);
      },
      "urls"_a, "access_token"_a, py::kw_only(), "api_name"_a, "user_agent"_a, "transport"_a = py::none());
  cls.def("close", [](ki::Api& api) { kp::call_method(api.http, "close"); });

  // Fields. The public ones are read-only except the storage flag that the
  // sign-in code writes and callers read.
  cls.def_property_readonly("urls", [](ki::Api& a) { return a.urls; });
  cls.def_property_readonly("api_name", [](ki::Api& a) { return a.api_name; });
  cls.def_property_readonly("user_agent", [](ki::Api& a) { return a.user_agent; });
  cls.def_property_readonly("_credentials", [](ki::Api& a) { return a.credentials; });
  cls.def_property_readonly("_http", [](ki::Api& a) { return a.http; });
  cls.def_property_readonly("_sleeper", [](ki::Api& a) { return a.sleeper; });
  cls.def_property_readonly("_clock", [](ki::Api& a) { return a.clock; });
  cls.def_property_readonly("_fixed", [](ki::Api& a) { return a.fixed; });
  cls.def_property_readonly("_lock", [](ki::Api& a) { return a.renewal_lock; });
  cls.def_property_readonly("_tokens", [](ki::Api& a) { return a.token_lock; });
  cls.def_property_readonly("_access", [](ki::Api& a) { return a.access; });
  cls.def_property_readonly("_pending", [](ki::Api& a) { return a.pending; });
  cls.def_property_readonly("_generation", [](ki::Api& a) { return a.generation; });
  cls.def_property(
      "storage_error", [](ki::Api& a) { return a.storage_error; },
      [](ki::Api& a, bool value) { a.storage_error = value; });

  py::object no_retry = contract.attr("NO_RETRY");
  cls.def(
      "request",
      [](ki::Api& api, const std::string& method, py::object url, bool auth, bool idempotent, py::object retry,
         py::object params, py::object json, py::object headers, py::object bearer, py::object content,
         py::object expected, py::object timeout) {
        ki::RequestOptions o = ki::exchange_options(params, json, headers, content, timeout);
        o.auth = auth;
        o.idempotent = idempotent;
        o.retry = retry;
        o.bearer = bearer;
        o.expected = expected;
        return api.request(method, url, o);
      },
      "method"_a, "url"_a, py::kw_only(), "auth"_a = true, "idempotent"_a = true, "retry"_a = no_retry,
      "params"_a = py::none(), "json"_a = py::none(), "headers"_a = py::none(), "bearer"_a = py::none(),
      "content"_a = py::none(), "expected"_a = py::tuple(), "timeout"_a = py::none());
  cls.def("answer_json", &ki::Api::answer_json, "response"_a);
  cls.def("_sleep", &ki::Api::sleep, "seconds"_a);
  cls.def(
      "_send_signed_in",
      [](ki::Api& api, const std::string& method, py::object url, bool auth, py::object bearer, py::object params,
         py::object json, py::object headers, bool stream, py::object content, py::object timeout) {
        ki::RequestOptions o = ki::exchange_options(params, json, headers, content, timeout);
        o.auth = auth;
        o.bearer = bearer;
        o.stream = stream;
        return api.send_signed_in(method, url, o);
      },
      "method"_a, "url"_a, py::kw_only(), "auth"_a, "bearer"_a, "params"_a, "json"_a, "headers"_a,
      "stream"_a = false, "content"_a = py::none(), "timeout"_a = py::none());
  cls.def(
      "_build",
      [](ki::Api& api, const std::string& method, py::object url, py::object access, py::object params,
         py::object json, py::object headers, bool stream, py::object content, py::object timeout) {
        ki::RequestOptions o = ki::exchange_options(params, json, headers, content, timeout);
        o.stream = stream;
        return api.build(method, url, access, o);
      },
      "method"_a, "url"_a, "access"_a, "params"_a, "json"_a, "headers"_a, "stream"_a, "content"_a = py::none(),
      "timeout"_a = py::none());
  cls.def("_send_once", &ki::Api::send_once, "request"_a, "stream"_a);
  cls.def("_read", &ki::Api::read, "request"_a, "response"_a);
  cls.def("_answer_error", &ki::Api::answer_error, "response"_a, "code"_a, "failure"_a);
  m.def("_read_bounded", &ki::read_bounded, "response"_a);

  ki::bind_tokens(m, cls);
  ki::bind_download(m, cls);

  kp::call_method(contract.attr("KelvaneServer"), "register", cls);
}
