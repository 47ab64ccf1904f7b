// kelvane.launcher_core.server_link.installer_client: the installer server
// client. This header is shared by the module's source files
// (installer_client*.cpp, all built into the one module): the request
// machinery and module init live in installer_client.cpp, the token code in
// installer_client_tokens.cpp, the download in installer_client_download.cpp;
// init binds each part (bind_tokens, bind_download).
//
// GIL and locks: every member below is a Python object or is written only
// while the GIL is held. The two client locks are PlainLock objects (C++,
// visible to Python as `_lock` and `_tokens`); a thread takes one only after
// it has released the GIL (LockHold does that), so no thread ever waits for
// one of them while holding the GIL. Lock order: GIL released -> `_lock` ->
// `_tokens` -> GIL taken back.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "python/errors.hpp"
#include "python/logging.hpp"
#include "python/gil.hpp"

namespace kelvane::installer {

using python::truthy;

namespace py = pybind11;

inline constexpr const char* kModule = "kelvane.launcher_core.server_link.installer_client";
inline constexpr const char* kServerContract = "kelvane.shared_contracts.server_contract";
inline constexpr const char* kAuthTypes = "kelvane.shared_contracts.auth_types";
inline constexpr const char* kHttpErrors = "kelvane.launcher_core.server_link.http_errors";
inline constexpr const char* kHttpClient = "kelvane.launcher_core.server_link.http_client";
inline constexpr const char* kFileTools = "kelvane.account_access.file_tools";

inline constexpr std::size_t kMaxAnswerBytes = 65536;
inline constexpr double kShortTimeout = 10.0;
// The whole of a bounded exchange (every request whose answer is read into
// memory), however busy the server keeps the connection: a server that
// drips its answer cannot hold a sign-in for long. A download's body has
// no such bound, only its silence is timed; its headers, and its error
// answer, come under this bound like any other.
inline constexpr double kExchangeTotal = 30.0;
inline constexpr double kTokenMargin = 30.0;

// The module's logger (Python logging, named by the module path).
const python::Logger& logger();

// A plain (not re-entrant) lock that any thread may release, like
// threading.Lock. The wait happens without the GIL.
class PlainLock {
 public:
  // Blocks up to `timeout` seconds (negative: forever). Call without the GIL.
  bool acquire(double timeout);
  bool try_acquire();
  // Fails (RuntimeError) when the lock is not held.
  void release();
  bool locked();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Holds a PlainLock for a scope. Construct with the GIL held: the GIL is
// released while waiting and taken back afterwards.
class LockHold {
 public:
  explicit LockHold(PlainLock& lock);
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  PlainLock& lock_;
};

// The options of one logical request, as the Python face names them
// (request, _send_signed_in, _build); unset ones keep these defaults. Made
// and read with the GIL held.
struct RequestOptions {
  bool auth = true;
  bool idempotent = true;
  py::object retry;  // a Retry; empty: NO_RETRY
  py::object params = py::none();
  py::object json = py::none();
  py::object headers = py::none();
  py::object bearer = py::none();
  py::object content = py::none();
  py::object expected = py::tuple();
  py::object timeout = py::none();
  // The answer comes back unread and open; the caller closes it.
  bool stream = false;
  // Statuses outside 200-299 whose answer comes back like a success instead
  // of an ApiError (the download reads a 416 itself).
  std::vector<int> accepted;
};

// The C++ state of one InstallerServerApi. Python objects are touched only
// with the GIL held.
class Api {
 public:
  Api(py::object urls, py::object credentials, py::object api_name, py::object user_agent, py::object transport,
      py::object sleep, py::object clock, py::object fixed_token);

  // Fields, in the order the constructor sets them.
  py::object urls;
  py::object api_name;
  py::object user_agent;
  py::object credentials;  // KeyStore or None
  py::object http;         // the HTTP client
  python::Callable sleeper;  // callable or None
  python::Callable clock;    // callable giving float seconds
  py::object fixed;        // str or None
  std::shared_ptr<PlainLock> renewal_lock = std::make_shared<PlainLock>();  // `_lock`
  std::shared_ptr<PlainLock> token_lock = std::make_shared<PlainLock>();    // `_tokens`
  // Token state: written only under `_tokens` (and the GIL).
  py::object access = py::none();   // AccessToken or None
  py::object pending = py::none();  // str or None
  std::uint64_t generation = 0;
  bool storage_error = false;

  double now() const;
  std::string api_name_text() const;

  // -- request machinery ----------------------------------------------------
  // `request`: a read answer with a 2xx status, or ApiError (`stream` is
  // not used: the answer is always read).
  py::object request(const std::string& method, py::object url, const RequestOptions& options);
  py::object answer_json(py::object response);
  void sleep(double seconds);
  // Raises ApiError or SignInRenewalFailed (`idempotent`, `retry` and
  // `expected` are not used: one exchange, renewed once after a 401).
  py::object send_signed_in(const std::string& method, py::object url, const RequestOptions& options);
  // The built request (`access_token` instead of `bearer`).
  py::object build(const std::string& method, py::object url, py::object access_token,
                   const RequestOptions& options);
  py::object send_once(py::object request, bool stream);
  [[noreturn]] void raise_exchange_failure(py::handle request, py::error_already_set& failure);
  py::object read(py::object request, py::object response);
  // read() of the error answer to a streamed request, under the total time
  // of a bounded exchange.
  py::object read_error_answer(py::object request, py::object response);
  py::object answer_error(py::object response, py::object code, py::object failure);

  // -- tokens -----------------------------------------------------------------
  bool has_sign_in();
  py::object sign_in(py::object email, py::object key, py::object retry);
  void keep_sign_in();
  py::object refresh(py::object retry);
  void forget_sign_in(bool keep_in_memory);
  py::object sign_out(py::object self);
  py::object access_token(py::object rejected);
  py::object renew_sign_in(py::object retry);  // caller holds `_lock`
  py::object grant(const std::string& grant, py::object body, py::object retry);
  py::tuple parse_sign_in_answer(py::object response);
  py::object sign_in_error(const std::string& code);

  // -- queries ----------------------------------------------------------------
  py::object app_versions(py::object platform, py::object launcher, py::object retry);
  py::object fetch_app_link(py::object install_id, py::object app_version, py::object platform, bool want_link,
                            py::object retry);
};

using ApiClass = py::class_<Api>;


// -- shared helpers (need the GIL) --------------------------------------------

// The neighbour module's attribute, looked up at call time.
python::Callable contract(const char* name);     // server_contract
python::Callable http_errors(const char* name);  // http_errors
python::Callable http_client(const char* name);  // http_client
bool is_api_error(const py::error_already_set& e);
bool is_transport_error(const py::error_already_set& e);
// redact_url(str(url)).
py::object redacted(py::handle url);
// The module's own types and constants, made at init.
py::object sign_in_renewal_failed_type();
py::object access_token_type();
py::object retryable_failures();
// `_may_retry`.
bool may_retry(py::handle error, bool idempotent, long attempt, py::handle retry);
// `_read_bounded`.
py::object read_bounded(py::object response);
// `_is_clean_token`.
bool is_clean_token(py::handle value);
// "%.1f" of seconds, as Python would print it.
std::string seconds_text(double seconds);

// Binds the token, query and sign-out part (installer_client_tokens.cpp).
void bind_tokens(py::module_& module, ApiClass& api_class);
// Binds the resumable download and its helpers
// (installer_client_download.cpp).
void bind_download(py::module_& module, ApiClass& api_class);

}  // namespace kelvane::installer
