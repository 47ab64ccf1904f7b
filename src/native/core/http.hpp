// HTTP client over libcurl: one easy handle per exchange, streamed answers,
// per-phase time-outs, no redirects, TLS verified against the system trust
// store, content decoding (gzip, deflate) done here and incrementally so that
// a capped read never inflates past its cap.
//
// Plain C++; no Python. Every call below may block on the network: callers
// from Python release the GIL around them.
//
// Threads: one Client accepts sends from several threads at once. A Response
// (and its body) belongs to one thread at a time; it may be handed over, but
// not read from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::core::http {

// ---------------------------------------------------------------------------
// Failures

// Every failure of an exchange that was built and handed to send() is one of
// these kinds. kind_name() gives the stable name of each kind (the class name
// of the Python face: "ConnectError", "ConnectTimeout", ...).
enum class FailureKind {
  kConnectError,         // no connection: refused, unreachable, DNS, TLS handshake or verification
  kConnectTimeout,       // no connection within the connect time-out
  kReadTimeout,          // the server sent nothing for the read time-out
  kWriteTimeout,         // the request body could not be sent within the write time-out
  kReadError,            // the connection broke while the answer was read (also a body cut short)
  kWriteError,           // the connection broke while the request was sent
  kRemoteProtocolError,  // the server broke HTTP (no answer at all, malformed answer)
  kDecodingError,        // a body that cannot be decoded per its Content-Encoding
};

const char* kind_name(FailureKind kind) noexcept;

// False only for the connect failure and the connect time-out: then no
// connection was made and the request was not sent.
constexpr bool request_sent(FailureKind kind) noexcept {
  return kind != FailureKind::kConnectError && kind != FailureKind::kConnectTimeout;
}

class TransportError : public std::runtime_error {
 public:
  TransportError(FailureKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  FailureKind kind() const noexcept { return kind_; }
  bool request_sent() const noexcept { return http::request_sent(kind_); }

 private:
  FailureKind kind_;
};

#define KELVANE_HTTP_FAILURE(Name)                                                      \
  class Name : public TransportError {                                                  \
   public:                                                                              \
    explicit Name(const std::string& message) : TransportError(FailureKind::k##Name, message) {} \
  };
KELVANE_HTTP_FAILURE(ConnectError)
KELVANE_HTTP_FAILURE(ConnectTimeout)
KELVANE_HTTP_FAILURE(ReadTimeout)
KELVANE_HTTP_FAILURE(WriteTimeout)
KELVANE_HTTP_FAILURE(ReadError)
KELVANE_HTTP_FAILURE(WriteError)
KELVANE_HTTP_FAILURE(RemoteProtocolError)
KELVANE_HTTP_FAILURE(DecodingError)
#undef KELVANE_HTTP_FAILURE

// Throws the subclass of TransportError that matches `kind`.
[[noreturn]] void throw_transport_error(FailureKind kind, const std::string& message);

// No request can be built from the URL (not absolute, not http/https, no
// host, malformed). Not a transport failure: nothing was attempted.
class InvalidURL : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A header name or value (or a method) that would change the framing of the
// request: CR, LF or NUL anywhere, or a name that is not an HTTP token.
// Raised while the request is built, before anything is sent.
class InvalidHeader : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A send on a closed client.
class ClientClosed : public std::logic_error {
 public:
  ClientClosed() : std::logic_error("the HTTP client is closed") {}
};

// ---------------------------------------------------------------------------
// Time-outs

// Seconds per phase; nullopt means no limit. Fractional values are honoured
// to within a few milliseconds.
//   connect: name resolution, TCP connect and TLS handshake;
//   read:    longest silence of the server while its answer is awaited or read;
//   write:   longest stall while the request body is sent;
//   total:   the whole exchange, from the send until the body is read to
//            its end, however busy the server keeps it (a time-out of the
//            phase then running). No limit unless set; all() leaves it so.
//   head:    like total, but only until the answer's status line and
//            headers are in: for a streamed answer whose body may take
//            long, so that a server dripping header lines cannot hold the
//            send. No limit unless set; all() leaves it so.
struct Timeout {
  std::optional<double> connect;
  std::optional<double> read;
  std::optional<double> write;
  std::optional<double> total;
  std::optional<double> head;

  static Timeout all(std::optional<double> seconds) { return {seconds, seconds, seconds, std::nullopt, std::nullopt}; }
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

inline constexpr double kDefaultTimeout = 30.0;
inline constexpr double kDefaultConnectTimeout = 10.0;
// 30 s for every phase except 10 s to connect.
inline Timeout default_timeout() {
  return {kDefaultConnectTimeout, kDefaultTimeout, kDefaultTimeout, std::nullopt, std::nullopt};
}

// ---------------------------------------------------------------------------
// Headers

// An ordered multi-map of header fields; names compare without regard to
// ASCII letter case and keep the spelling they were added with.
class Headers {
 public:
  using Item = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Item> items);

  // add/set validate (InvalidHeader) so that no bad field can enter a request.
  void add(std::string name, std::string value);
  // Replaces every field of that name (keeps the position of the first).
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // All values of `name` joined with ", ", or nullopt when absent.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;
  const std::vector<Item>& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

  // Adds the fields without checking them (for answers received from a
  // server, which never go out again).
  void add_unchecked(std::string name, std::string value);

 private:
  std::vector<Item> items_;
};

bool iequals(std::string_view a, std::string_view b) noexcept;
// Throws InvalidHeader when the name is not an HTTP token or the value holds
// CR, LF or NUL.
void validate_header(std::string_view name, std::string_view value);

// ---------------------------------------------------------------------------
// URLs

// The absolute http/https URL in libcurl's normalised text form (for
// example "https://host" becomes "https://host/"). Throws InvalidURL.
std::string normalize_url(std::string_view url);

using Params = std::vector<std::pair<std::string, std::string>>;
// Appends the parameters to the URL's query, percent-encoded (RFC 3986
// unreserved characters stay as they are). Throws InvalidURL.
std::string join_query(std::string_view url, const Params& params);

// ---------------------------------------------------------------------------
// Requests

struct Request {
  std::string method;     // e.g. "GET", "POST"
  std::string url;        // normalised absolute URL (normalize_url)
  Headers headers;        // everything that goes out except Host and framing
  std::string body;       // empty: no body
  // nullopt: the client's default time-out (the "client default" marker).
  std::optional<Timeout> timeout;
};

// ---------------------------------------------------------------------------
// Answers

// Where an answer's raw body comes from: the network, memory, or an injected
// transport. next() fills `chunk` with the next raw bytes and returns true,
// or returns false at the end; it throws TransportError.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual bool next(std::string& chunk) = 0;
  // Releases the connection; the body is then at its end. Never throws.
  virtual void close() noexcept {}
  // See Response::limit_total. A source that does not wait on a server
  // ignores it.
  virtual void limit_total(double /*seconds*/) {}
};

class ContentDecoder;  // http_decode.hpp

// Largest decoded chunk that next_decoded() hands out, whatever the ratio of
// the compression: a capped reader overshoots its cap by at most this much.
inline constexpr std::size_t kDecodedChunk = 64 * 1024;
inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

class Response {
 public:
  Response(int status, std::string http_version, Headers headers, std::shared_ptr<const Request> request,
           std::unique_ptr<BodySource> body);
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // An answer held in memory: its body is `body` as received, so reading it
  // removes the content coding named by its Content-Encoding header. Nothing
  // is decoded before it is read.
  static std::shared_ptr<Response> in_memory(int status, Headers headers, std::string body,
                                             std::shared_ptr<const Request> request,
                                             std::string http_version = "HTTP/1.1");

  int status() const noexcept { return status_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ <= 299; }
  const std::string& http_version() const noexcept { return http_version_; }  // "HTTP/1.1", "HTTP/2"
  const Headers& headers() const noexcept { return headers_; }
  const std::shared_ptr<const Request>& request() const noexcept { return request_; }
  void set_request(std::shared_ptr<const Request> request) { request_ = std::move(request); }

  // The next raw chunk (as received, content coding kept); false at the end.
  // Passing the same string on every call lets its capacity circulate with
  // the receive buffer (no allocation per chunk).
  // Mixing raw and decoded reads on one answer is refused (logic_error).
  bool next_raw(std::string& chunk);
  // The next decoded chunk (at most kDecodedChunk bytes); false at the end.
  // Throws DecodingError for a body that does not decode.
  bool next_decoded(std::string& chunk);

  // Reads the whole decoded body into content() and closes the body. When
  // the decoded body grows past `max_bytes`, stops right there (never more
  // than max_bytes + kDecodedChunk bytes held) and throws DecodingError.
  // On an answer already read, returns content() (checked against max_bytes).
  const std::string& read(std::size_t max_bytes = kUnlimited);
  bool is_consumed() const noexcept { return consumed_; }
  // The decoded body; empty until read() has succeeded.
  const std::string& content() const noexcept { return content_; }
  // True once the body was read to its end or the answer was closed.
  bool is_closed() const noexcept { return closed_; }

  // Releases the connection; idempotent, never throws.
  void close() noexcept;

  // From now on the exchange may last at most `seconds` in all, counted
  // from its send (the `total` of Timeout); a smaller limit already in
  // force stays. For a streamed answer whose body turns out to be read into
  // memory after all (an error answer), so that a server dripping it
  // cannot hold the reader for longer than any bounded exchange.
  void limit_total(double seconds);

 private:
  enum class Mode { kNone, kRaw, kDecoded };
  bool step(Mode mode, std::string& chunk);
  bool pull_body(std::string& raw);
  int status_;
  std::string http_version_;
  Headers headers_;
  std::shared_ptr<const Request> request_;
  std::unique_ptr<BodySource> body_;
  std::unique_ptr<ContentDecoder> decoder_;
  Mode mode_ = Mode::kNone;
  bool raw_done_ = false;
  bool consumed_ = false;
  bool closed_ = false;
  std::string content_;
};

// ---------------------------------------------------------------------------
// Client

struct ClientOptions {
  // Sent with every request unless the request names the same field.
  // A "User-Agent", "Accept" and "Accept-Encoding" are added when missing.
  Headers headers;
  Timeout timeout = default_timeout();
};

class ClientCore;  // connection pool, shared with the answers in flight

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Joins `params` to the URL, merges the default headers under `headers`,
  // and validates everything. An empty body means no body (an empty POST
  // goes out with Content-Length 0 and no Content-Type). Throws InvalidURL,
  // InvalidHeader.
  std::shared_ptr<Request> build_request(std::string method, std::string_view url, const Params& params = {},
                                         const Headers& headers = {}, std::string body = {},
                                         std::optional<Timeout> timeout = std::nullopt) const;

  // Sends and returns once the status line and the headers of the final
  // answer are read; the body is left on the connection for the caller
  // (Response::next_raw / next_decoded / read). Redirects are returned, not
  // followed. Throws TransportError, InvalidURL, InvalidHeader, ClientClosed.
  std::shared_ptr<Response> send(std::shared_ptr<const Request> request);

  // Releases idle connections; answers still open finish on their own
  // connection. Idempotent. Sends afterwards throw ClientClosed.
  void close() noexcept;
  bool is_closed() const noexcept;

  const Headers& default_headers() const noexcept { return options_.headers; }
  const Timeout& default_timeout() const noexcept { return options_.timeout; }

 private:
  ClientOptions options_;
  std::shared_ptr<ClientCore> core_;
};

// The default User-Agent, "kelvane-launcher/<version> libcurl/<version>".
std::string default_user_agent();

// curl_global_init, once per process (also done by the first Client).
void global_init();

}  // namespace kelvane::core::http
