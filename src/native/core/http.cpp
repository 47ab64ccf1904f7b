// Requests, headers, URLs and answers of the HTTP layer. The exchange with
// libcurl itself lives in http_transport.cpp.
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/http_decode.hpp"

namespace kelvane::core::http {

// A value outside the listed enumerators falls through the switch to the generic name.
const char* kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::kConnectError: return "ConnectError";
    case FailureKind::kConnectTimeout: return "ConnectTimeout";
    case FailureKind::kReadTimeout: return "ReadTimeout";
    case FailureKind::kWriteTimeout: return "WriteTimeout";
    case FailureKind::kReadError: return "ReadError";
    case FailureKind::kWriteError: return "WriteError";
    case FailureKind::kRemoteProtocolError: return "RemoteProtocolError";
    case FailureKind::kDecodingError: return "DecodingError";
  }
  return "TransportError";
}

// Each kind throws its own exception type so callers can catch one failure precisely; an unlisted
// kind still throws, as the base TransportError carrying the kind.
[[noreturn]] void throw_transport_error(FailureKind kind, const std::string& message) {
  switch (kind) {
    case FailureKind::kConnectError: throw ConnectError(message);
    case FailureKind::kConnectTimeout: throw ConnectTimeout(message);
    case FailureKind::kReadTimeout: throw ReadTimeout(message);
    case FailureKind::kWriteTimeout: throw WriteTimeout(message);
    case FailureKind::kReadError: throw ReadError(message);
    case FailureKind::kWriteError: throw WriteError(message);
    case FailureKind::kRemoteProtocolError: throw RemoteProtocolError(message);
    case FailureKind::kDecodingError: throw DecodingError(message);
  }
  throw TransportError(kind, message);
}

// ---------------------------------------------------------------------------
// Headers

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only ASCII letters fold: adding 32 turns 'A' (65) into 'a' (97); bytes of 128 and above
    // compare exactly, whatever the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

namespace {
// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // Besides letters and digits only these fifteen symbols pass; space, colon, the double quote,
  // parentheses and control bytes do not.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

std::string printable(std::string_view s) {
  std::string out;
  // At most 64 bytes of the name go into the message, so a huge invalid name cannot swell the
  // error.
  for (char c : s.substr(0, 64)) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes and DEL are shown as \xNN, so a name holding CR or LF cannot break a log line:
    // byte 10 becomes \x0a.
    if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

void validate_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) throw InvalidHeader("invalid header name '" + printable(name) + "'");
  // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would stop
  // before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw InvalidHeader("invalid value of header '" + std::string(name) + "': CR, LF and NUL are not allowed");
}

Headers::Headers(std::initializer_list<Item> items) {
  for (const auto& [name, value] : items) add(name, value);
}

void Headers::add(std::string name, std::string value) {
  validate_header(name, value);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::add_unchecked(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  validate_header(name, value);
  // Names compare without case, so set("accept", v) replaces an existing "Accept" and takes the
  // new spelling.
  auto first = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); });
  if (first == items_.end()) {
    items_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  // name was moved into the entry, so duplicates are matched against items_[keep]; it lies before
  // the range remove_if works on, so it never moves meanwhile.
  auto keep = first - items_.begin();
  items_.erase(std::remove_if(items_.begin() + keep + 1, items_.end(),
                              [&](const Item& i) { return iequals(i.first, items_[keep].first); }),
               items_.end());
}

void Headers::remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); }),
               items_.end());
}

// Repeated fields join with ", " in the order added: Accept items "a" and "b" give "a, b"; no
// match gives an empty optional.
std::optional<std::string> Headers::get(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : items_) {
    if (!iequals(n, name)) continue;
    if (out)
      *out += ", " + v;
    else
      out = v;
  }
  return out;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : items_)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return iequals(i.first, name); });
}

// ---------------------------------------------------------------------------
// URLs (libcurl's URL API, the same parser that will send the request)

namespace {
struct UrlHandle {
  // A null handle becomes bad_alloc in the constructor, so h is never null once a UrlHandle
  // exists.
  CURLU* h = curl_url();
  UrlHandle() {
    if (!h) throw std::bad_alloc();
  }
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
};

struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Parses an absolute http/https URL with a host; throws InvalidURL.
void parse_url(UrlHandle& u, std::string_view url) {
  global_init();
  // c_str would cut the text at the NUL and libcurl would parse only the prefix, so an embedded
  // NUL is refused outright.
  if (url.find('\0') != std::string_view::npos) throw InvalidURL("invalid URL: it holds a NUL character");
  std::string text(url);
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) throw InvalidURL(std::string("invalid URL: ") + curl_url_strerror(rc));
  CurlString scheme, host;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || !scheme.p)
    throw InvalidURL("invalid URL: no scheme");
  std::string_view s(scheme.p);
  if (!iequals(s, "http") && !iequals(s, "https"))
    throw InvalidURL("invalid URL: the scheme must be http or https");
  // An empty host string counts as no host, just like a failed get.
  if (curl_url_get(u.h, CURLUPART_HOST, &host.p, 0) != CURLUE_OK || !host.p || !*host.p)
    throw InvalidURL("invalid URL: no host");
}

std::string url_text(UrlHandle& u) {
  CurlString out;
  CURLUcode rc = curl_url_get(u.h, CURLUPART_URL, &out.p, 0);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK || !out.p) throw InvalidURL(std::string("invalid URL: ") + curl_url_strerror(rc));
  return out.p;
}

void percent_encode(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Only these unreserved characters pass through; everything else becomes %XX in upper-case
    // hex, a space %20 and '&' %26, so no key or value can split the query.
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xf]);
    }
  }
}
}  // namespace

std::string normalize_url(std::string_view url) {
  UrlHandle u;
  parse_url(u, url);
  return url_text(u);
}

std::string join_query(std::string_view url, const Params& params) {
  UrlHandle u;
  parse_url(u, url);
  // With no params the URL comes back only normalised, its query untouched.
  if (params.empty()) return url_text(u);
  std::string query;
  {
    CurlString old;
    // An existing query is kept and the new pairs follow it after '&': "?a=1" with {b: "x y"}
    // becomes "?a=1&b=x%20y".
    if (curl_url_get(u.h, CURLUPART_QUERY, &old.p, 0) == CURLUE_OK && old.p) query = old.p;
  }
  for (const auto& [key, value] : params) {
    if (!query.empty()) query.push_back('&');
    percent_encode(query, key);
    query.push_back('=');
    percent_encode(query, value);
  }
  CURLUcode rc = curl_url_set(u.h, CURLUPART_QUERY, query.c_str(), 0);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK) throw InvalidURL(std::string("invalid URL: ") + curl_url_strerror(rc));
  return url_text(u);
}

// ---------------------------------------------------------------------------
// Answers

namespace {
class MemoryBody final : public BodySource {
 public:
  explicit MemoryBody(std::string body) : body_(std::move(body)) {}
  // The whole body goes out as one chunk on the first call; every later call, and the first call
  // for an empty body, returns false.
  bool next(std::string& chunk) override {
    if (done_) return false;
    done_ = true;
    if (body_.empty()) return false;
    chunk = std::move(body_);
    body_.clear();
    return true;
  }
  void close() noexcept override {
    done_ = true;
    // Swapping with an empty string gives up the buffer's capacity, which clear would keep.
    std::string().swap(body_);
  }

 private:
  std::string body_;
  bool done_ = false;
};
}  // namespace

Response::Response(int status, std::string http_version, Headers headers, std::shared_ptr<const Request> request,
                   std::unique_ptr<BodySource> body)
    : status_(status),
      http_version_(std::move(http_version)),
      headers_(std::move(headers)),
      request_(std::move(request)),
      body_(std::move(body)) {
  // A missing source becomes an empty in-memory body, so body_ is never null for the reading code.
  if (!body_) body_ = std::make_unique<MemoryBody>(std::string());
}

Response::~Response() { close(); }

std::shared_ptr<Response> Response::in_memory(int status, Headers headers, std::string body,
                                               std::shared_ptr<const Request> request, std::string http_version) {
  return std::make_shared<Response>(status, std::move(http_version), std::move(headers), std::move(request),
                                    std::make_unique<MemoryBody>(std::move(body)));
}

bool Response::next_raw(std::string& chunk) { return step(Mode::kRaw, chunk); }

bool Response::next_decoded(std::string& chunk) { return step(Mode::kDecoded, chunk); }

bool Response::pull_body(std::string& raw) {
  // Empty chunks from the source are skipped, so a true result always carries bytes.
  while (body_->next(raw))
    if (!raw.empty()) return true;
  return false;
}

bool Response::step(Mode mode, std::string& chunk) {
  // The first read fixes the mode: a body begun raw cannot go on decoded, since the decoder would
  // miss the bytes already taken.
  if (mode_ != Mode::kNone && mode_ != mode)
    throw std::logic_error(mode_ == Mode::kRaw ? "the body is being read raw" : "the body is being read decoded");
  mode_ = mode;
  chunk.clear();
  // After the end or a close, every read gives false with the empty chunk cleared above.
  if (raw_done_ || closed_) return false;
  try {
    bool more;
    if (mode == Mode::kRaw) {
      more = pull_body(chunk);
    } else {
      // Built on the first decoded read from the Content-Encoding header, empty when absent; it
      // pulls raw chunks through pull_body.
      if (!decoder_)
        decoder_ = std::make_unique<ContentDecoder>(headers_.get("Content-Encoding").value_or(""),
                                                    [this](std::string& raw) { return pull_body(raw); });
      more = decoder_->next(chunk, kDecodedChunk);
    }
    if (more) return true;
  } catch (...) {
    // A failed body is over: the connection goes, and later reads see the end.
    close();
    throw;
  }
  // Reaching the end closes the body at once, without waiting for the Response to be destroyed.
  raw_done_ = true;
  close();
  return false;
}

const std::string& Response::read(std::size_t max_bytes) {
  if (!consumed_) {
    // The whole body is needed here, so reading is refused once streaming has begun or the answer
    // is closed, since bytes already taken would be missing.
    if (mode_ != Mode::kNone || closed_) throw std::logic_error("the body was already read as a stream");
    std::string body, chunk;
    while (next_decoded(chunk)) {
      body += chunk;
      // The check follows each append: with max_bytes 10 and chunks of 8, the second chunk makes
      // 16 and throws.
      if (body.size() > max_bytes) {
        close();
        throw DecodingError("body longer than " + std::to_string(max_bytes) + " bytes");
      }
    }
    content_ = std::move(body);
    consumed_ = true;
  } else if (content_.size() > max_bytes) {
    throw DecodingError("body longer than " + std::to_string(max_bytes) + " bytes");
  }
  return content_;
}

void Response::limit_total(double seconds) {
  if (!closed_) body_->limit_total(seconds);
}

void Response::close() noexcept {
  // The destructor, step and read all reach close; any call after the first returns here.
  if (closed_) return;
  closed_ = true;
  if (body_) body_->close();
  // The decoder's callback captures this, so it is dropped together with the body.
  decoder_.reset();
}

}  // namespace kelvane::core::http
