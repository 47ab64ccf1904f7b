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
// and read with the GIL held. The objects are the caller's, held as Refs:
// the options may be the last to hold them, on a thread that may be ended.
struct RequestOptions {
  bool auth = true;
  bool idempotent = true;
  python::Ref retry;  // a Retry; empty: NO_RETRY
  python::Ref params = py::none();
  python::Ref json = py::none();
  python::Ref headers = py::none();
  python::Ref bearer = py::none();
  python::Ref content = py::none();
  python::Ref expected = py::tuple();
  python::Ref timeout = py::none();
  // The answer comes back unread and open; the caller closes it.
  bool stream = false;
  // Statuses outside 200-299 whose answer comes back like a success instead
  // of an ApiError (the download reads a 416 itself).
  std::vector<int> accepted;
};

// A sign-in answer taken apart (parse_sign_in_answer): the SignedIn
// record, the AccessToken and the refresh token.
struct SignInAnswer {
  python::Ref signed_in;
  python::Ref token;
  python::Ref refresh;
};

// The C++ state of one InstallerServerApi. Python objects are touched only
// with the GIL held. They are held as Refs: the client may be dropped on a
// worker thread, and its objects (the caller's key store, clock or sleep;
// the HTTP client with its transport) let go through the parking core.
//
// Methods take the objects they are given as handles, borrowed from the
// caller who holds them, and give what they make as Refs.
class Api {
 public:
  Api(py::object urls, py::object credentials, py::object api_name, py::object user_agent, py::object transport,
      py::object sleep, py::object clock, py::object fixed_token);

  // Fields, in the order the constructor sets them.
  python::Ref urls;
  python::Ref api_name;
  python::Ref user_agent;
  python::Ref credentials;  // KeyStore or None
  python::Ref http;         // the HTTP client
  python::Callable sleeper;  // callable or None
  python::Callable clock;    // callable giving float seconds
  python::Ref fixed;        // str or None
  std::shared_ptr<PlainLock> renewal_lock = std::make_shared<PlainLock>();  // `_lock`
  std::shared_ptr<PlainLock> token_lock = std::make_shared<PlainLock>();    // `_tokens`
  // Token state: written only under `_tokens` (and the GIL).
  python::Ref access = py::none();   // AccessToken or None
  python::Ref pending = py::none();  // str or None
  std::uint64_t generation = 0;
  bool storage_error = false;

  double now() const;
  std::string api_name_text() const;

  // -- request machinery ----------------------------------------------------
  // `request`: a read answer with a 2xx status, or ApiError (`stream` is
  // not used: the answer is always read).
  python::Ref request(const std::string& method, py::handle url, const RequestOptions& options);
  python::Ref answer_json(py::handle response);
  void sleep(double seconds);
  // Raises ApiError or SignInRenewalFailed (`idempotent`, `retry` and
  // `expected` are not used: one exchange, renewed once after a 401).
  python::Ref send_signed_in(const std::string& method, py::handle url, const RequestOptions& options);
  // The built request (`access_token` instead of `bearer`).
  python::Ref build(const std::string& method, py::handle url, py::handle access_token,
                    const RequestOptions& options);
  python::Ref send_once(py::handle request, bool stream);
  [[noreturn]] void raise_exchange_failure(py::handle request, python::CaughtError& failure);
  python::Ref read(py::handle request, py::handle response);
  // read() of the error answer to a streamed request, under the total time
  // of a bounded exchange.
  python::Ref read_error_answer(py::handle request, py::handle response);
  python::Ref answer_error(py::handle response, py::handle code, py::handle failure);

  // -- tokens -----------------------------------------------------------------
  bool has_sign_in();
  python::Ref sign_in(py::handle email, py::handle key, py::handle retry);
  void keep_sign_in();
  python::Ref refresh(py::handle retry);
  void forget_sign_in(bool keep_in_memory);
  python::Ref sign_out(py::handle self);
  python::Ref access_token(py::handle rejected);
  python::Ref renew_sign_in(py::handle retry);  // caller holds `_lock`
  python::Ref grant(const std::string& grant, py::handle body, py::handle retry);
  SignInAnswer parse_sign_in_answer(py::handle response);
  python::Ref sign_in_error(const std::string& code);

  // -- queries ----------------------------------------------------------------
  python::Ref app_versions(py::handle platform, py::handle launcher, py::handle retry);
  python::Ref fetch_app_link(py::handle install_id, py::handle app_version, py::handle platform, bool want_link,
                             py::handle retry);
};

using ApiClass = py::class_<Api>;


// -- shared helpers (need the GIL) --------------------------------------------

// The neighbour module's attribute, looked up at call time.
python::Callable contract(const char* name);     // server_contract
python::Callable http_errors(const char* name);  // http_errors
python::Callable http_client(const char* name);  // http_client
// server_contract.Failure.<name>.
python::Ref failure_member(const char* name);
bool is_api_error(const python::CaughtError& e);
bool is_transport_error(const python::CaughtError& e);
// redact_url(str(url)).
python::Ref redacted(py::handle url);
// The module's own types and constants, made at init.
python::Ref sign_in_renewal_failed_type();
python::Ref access_token_type();
python::Ref retryable_failures();
// `_may_retry`.
bool may_retry(py::handle error, bool idempotent, long attempt, py::handle retry);
// `_read_bounded`.
python::Ref read_bounded(py::handle response);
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
