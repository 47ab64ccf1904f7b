// The exchange with libcurl. Each send gets its own easy handle inside a multi
// handle that only it uses while it runs; the calling thread drives the
// transfer (curl_multi_perform / curl_multi_poll), so a send returns as soon
// as the headers are in and the body is pulled only when the caller asks for
// it. Idle multi handles (with their kept-alive connections) go back to the
// client's pool.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <new>

#include "core/crypto_exit.hpp"
#include "core/http.hpp"

namespace kelvane::core::http {

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes held between the network and the caller: past this, the
// transfer is paused until the caller takes them.
constexpr std::size_t kPauseAt = 64 * 1024;
constexpr long kBufferSize = 64 * 1024;
constexpr std::size_t kIdleMultiHandles = 4;
// All header lines of one exchange together (interim answers included).
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

std::once_flag g_init_once;

// A time-out as a span of the clock. Past about 30 years (no limit, in
// effect) the clock's 64-bit count of nanoseconds would overflow.
Clock::duration span(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

long to_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (!(ms >= 1.0)) return 1;  // also NaN
  return ms > 2.0e9 ? 2000000000L : static_cast<long>(ms);
}

struct Slist {
  curl_slist* head = nullptr;
  ~Slist() { curl_slist_free_all(head); }
  void append(const std::string& line) {
    curl_slist* next = curl_slist_append(head, line.c_str());
    if (!next) throw std::bad_alloc();
    head = next;
  }
};

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

void global_init() {
  std::call_once(g_init_once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
  });
}

std::string default_user_agent() {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("kelvane-launcher libcurl/") + (info && info->version ? info->version : "unknown");
}

// ---------------------------------------------------------------------------
// Pool of idle multi handles, shared by the client and its answers in flight

class ClientCore {
 public:
  ~ClientCore() {
    for (CURLM* m : idle_) cleanup(m);
  }

  CURLM* take() {
    {
      std::lock_guard lock(mu_);
      if (closed_) throw ClientClosed();
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (!m) throw std::bad_alloc();
    return m;
  }

  void give_back(CURLM* m) noexcept {
    {
      std::lock_guard lock(mu_);
      if (!closed_ && idle_.size() < kIdleMultiHandles) {
        idle_.push_back(m);
        return;
      }
    }
    cleanup(m);
  }

  void close() noexcept {
    std::vector<CURLM*> idle;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      idle.swap(idle_);
    }
    // Outside the lock: closing connections may take a moment (TLS close).
    for (CURLM* m : idle) cleanup(m);
  }

  // Lock-free, so that callers holding the GIL never wait on mu_.
  bool closed() const noexcept { return closed_.load(); }

 private:
  // Closing a handle's connections may close TLS sessions (libcrypto).
  static void cleanup(CURLM* m) noexcept {
    CryptoUse use;
    curl_multi_cleanup(m);
  }

  std::mutex mu_;
  std::vector<CURLM*> idle_;
  std::atomic<bool> closed_ = false;  // written under mu_
};

// ---------------------------------------------------------------------------
// One exchange

namespace {

class Exchange final : public BodySource {
 public:
  Exchange(std::shared_ptr<ClientCore> core, std::shared_ptr<const Request> request, const Timeout& timeout)
      : core_(std::move(core)), request_(std::move(request)), timeout_(timeout) {}

  ~Exchange() override { close(); }

  // Sends the request and reads up to the end of the final answer's headers.
  void start() {
    multi_ = core_->take();
    easy_ = curl_easy_init();
    if (!easy_) throw std::bad_alloc();
    configure();
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) throw std::bad_alloc();
    added_ = true;
    started_at_ = last_activity_ = Clock::now();
    drive([this] { return headers_done_; });
    if (!headers_done_) throw RemoteProtocolError("the server closed the connection without an answer");
  }

  bool next(std::string& chunk) override {
    if (pending_.empty() && !done_ && easy_) drive([this] { return !pending_.empty(); });
    if (!pending_.empty()) {
      chunk.swap(pending_);
      pending_.clear();
      resume();
      return true;
    }
    // The transfer may have ended in the same step that delivered the last
    // bytes: its failure shows once those bytes are handed out.
    if (done_ && result_ != CURLE_OK) fail(result_);
    return false;
  }

  void close() noexcept override {
    if (easy_) {
      CryptoUse use;  // a TLS connection may close here
      // Removing an unfinished transfer makes libcurl close its connection,
      // so an unread body never poisons a kept-alive connection.
      if (added_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
      added_ = false;
    }
    if (multi_) {
      core_->give_back(multi_);
      multi_ = nullptr;
    }
    done_ = true;
    std::string().swap(pending_);
  }

  void limit_total(double seconds) override {
    if (!timeout_.total || seconds < *timeout_.total) timeout_.total = seconds;
  }

  int status() const { return status_; }
  const std::string& version() const { return version_; }
  Headers take_headers() {
    Headers h;
    for (auto& [name, value] : fields_) h.add_unchecked(std::move(name), std::move(value));
    fields_.clear();
    return h;
  }

 private:
  enum class Phase { kConnect, kWrite, kRead };
  enum class Stop { kNone, kOutOfMemory, kHeadersTooLarge };

  template <class T>
  void opt(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(easy_, option, value);
    if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
    if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl option refused: ") + curl_easy_strerror(rc));
  }

  void configure() {
    const Request& r = *request_;
    errbuf_[0] = '\0';
    opt(CURLOPT_ERRORBUFFER, errbuf_);
    opt(CURLOPT_URL, r.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl takes the trust store paths it was built with; the variables
    // that OpenSSL's own tools honour are read here at each send, so that a
    // test or an administrator can point at another store.
    if (const char* file = env("SSL_CERT_FILE")) opt(CURLOPT_CAINFO, file);
    if (const char* dir = env("SSL_CERT_DIR")) opt(CURLOPT_CAPATH, dir);
    // Content codings are undone by the answer itself (bounded, see
    // Response); transfer codings (chunked) by libcurl.
    opt(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    opt(CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    opt(CURLOPT_BUFFERSIZE, kBufferSize);
    if (timeout_.connect) opt(CURLOPT_CONNECTTIMEOUT_MS, to_ms(*timeout_.connect));

    opt(CURLOPT_HEADERFUNCTION, &Exchange::guarded<&Exchange::header_line>);
    opt(CURLOPT_HEADERDATA, this);
    opt(CURLOPT_WRITEFUNCTION, &Exchange::guarded<&Exchange::body_bytes>);
    opt(CURLOPT_WRITEDATA, this);
    opt(CURLOPT_PREREQFUNCTION, &Exchange::on_prereq);
    opt(CURLOPT_PREREQDATA, this);

    bool has_body = !r.body.empty();
    bool body_method = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
    if (r.method == "GET" && !has_body) {
      opt(CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD" && !has_body) {
      opt(CURLOPT_NOBODY, 1L);
    } else if (has_body || body_method) {
      // An empty body still goes out framed (Content-Length: 0).
      opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      opt(CURLOPT_POSTFIELDS, r.body.data());
      if (r.method != "POST") opt(CURLOPT_CUSTOMREQUEST, r.method.c_str());
      upload_size_ = static_cast<curl_off_t>(r.body.size());
    } else {
      opt(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    for (const auto& [name, value] : r.headers.items()) {
      validate_header(name, value);  // a Request may have been put together by hand
      // "Name:" would make libcurl drop the field; "Name;" sends it empty.
      headers_out_.append(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would add a form content type to every body and an
    // "Expect: 100-continue" to large ones; neither is ours to send.
    if (!r.headers.contains("Content-Type")) headers_out_.append("Content-Type:");
    if (!r.headers.contains("Expect")) headers_out_.append("Expect:");
    opt(CURLOPT_HTTPHEADER, headers_out_.head);
  }

  // --- callbacks (run inside curl_multi_perform / curl_easy_pause, on the
  // thread that drives the exchange)

  static int on_prereq(void* self, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(self);
    x->connected_ = true;
    x->last_activity_ = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // No exception may cross libcurl's C frames: a callback that cannot go on
  // returns a short count, which fails the transfer, and the reason is kept.
  template <size_t (Exchange::*Handler)(char*, size_t)>
  static size_t guarded(char* data, size_t size, size_t count, void* self) {
    auto* x = static_cast<Exchange*>(self);
    try {
      return (x->*Handler)(data, size * count);
    } catch (const std::bad_alloc&) {
      x->callback_failure_ = Stop::kOutOfMemory;
      return 0;
    }
  }

  size_t header_line(char* data, size_t n) {
    last_activity_ = Clock::now();
    response_started_ = true;
    if (headers_done_) return n;  // trailers of a chunked body: not kept
    // libcurl bounds each line, not their number: a server that sends
    // headers without end is cut off here.
    header_bytes_ += n;
    if (header_bytes_ > kMaxHeaderBytes) {
      callback_failure_ = Stop::kHeadersTooLarge;
      return 0;
    }
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A status line starts the fields of a new answer (an interim 1xx
      // answer comes before the final one).
      std::size_t sp = line.find(' ');
      version_ = std::string(line.substr(0, sp));
      status_ = 0;
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        std::string_view code = line.substr(sp + 1, 3);
        if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
          status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
      fields_.clear();
      return n;
    }
    if (line.empty()) {
      if (status_ >= 200) headers_done_ = true;
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t')) {
      // Obsolete line folding: the line continues the previous value.
      if (!fields_.empty()) {
        std::string_view more = line;
        while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
        fields_.back().second += " ";
        fields_.back().second += more;
      }
      return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;  // not a field; libcurl judges the framing
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    fields_.emplace_back(std::string(name), std::string(value));
    return n;
  }

  size_t body_bytes(char* data, size_t n) {
    if (pending_.size() >= kPauseAt) {
      // libcurl keeps this chunk and hands it over again after the resume.
      paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    last_activity_ = Clock::now();
    response_started_ = true;
    headers_done_ = true;
    pending_.append(data, n);
    return n;
  }

  void resume() {
    if (!paused_ || !easy_) return;
    paused_ = false;
    CURLcode rc;
    {
      CryptoUse use;  // resuming reads what TLS holds
      rc = curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (rc != CURLE_OK) fail(rc);
  }

  Phase phase() const {
    if (!connected_) return Phase::kConnect;
    if (!response_started_ && uploaded_ < upload_size_) return Phase::kWrite;
    return Phase::kRead;
  }

  // Runs the transfer until `ready` holds or the transfer ends. Time spent
  // outside this loop (the caller busy with a chunk, the transfer paused)
  // is not silence of the server, so the inactivity clock restarts here.
  template <class Ready>
  void drive(Ready ready) {
    if (connected_) last_activity_ = Clock::now();
    for (;;) {
      int running = 0;
      CURLMcode mc;
      {
        // One step of the transfer (TLS included); the wait below is not
        // part of it, so that the exit never waits for a slow server.
        CryptoUse use;
        mc = curl_multi_perform(multi_, &running);
      }
      if (mc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
      if (mc != CURLM_OK) throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready()) return;
      if (done_) {
        if (result_ != CURLE_OK) fail(result_);
        return;
      }

      // Upload progress counts as activity of the write phase.
      curl_off_t uploaded = 0;
      if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded != uploaded_) {
        uploaded_ = uploaded;
        last_activity_ = Clock::now();
      }
      Phase p = phase();
      std::optional<double> limit;
      Clock::time_point from;
      switch (p) {
        case Phase::kConnect: limit = timeout_.connect, from = started_at_; break;
        case Phase::kWrite: limit = timeout_.write, from = last_activity_; break;
        case Phase::kRead: limit = timeout_.read, from = last_activity_; break;
      }
      long wait_ms = 1000;
      const auto now = Clock::now();
      auto wait_until = [&](Clock::time_point deadline) {
        wait_ms = std::min<long>(wait_ms, to_ms(std::chrono::duration<double>(deadline - now).count()));
      };
      if (limit) {
        auto deadline = from + span(*limit);
        if (now >= deadline) timed_out(p, *limit);
        wait_until(deadline);
      }
      // Counted from the send, whatever the server sends meanwhile.
      auto since_send = [&](double seconds) { return started_at_ + span(seconds); };
      if (timeout_.total) {
        auto deadline = since_send(*timeout_.total);
        if (now >= deadline)
          over_limit(p, "the exchange took longer than " + seconds_text(*timeout_.total) + " s in all");
        wait_until(deadline);
      }
      if (timeout_.head && !headers_done_) {
        auto deadline = since_send(*timeout_.head);
        if (now >= deadline)
          over_limit(p, "the answer's headers took longer than " + seconds_text(*timeout_.head) + " s");
        wait_until(deadline);
      }
      // Sleeps until a socket is ready, libcurl's own timer is due, or the
      // phase deadline comes: never a busy wait.
      mc = curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
      if (mc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
      if (mc != CURLM_OK) throw std::runtime_error(std::string("libcurl: ") + curl_multi_strerror(mc));
    }
  }

  // std::to_chars, not printf: a Qt application sets the C locale from the
  // environment, and printf would then write "0,3" in a Polish session.
  static std::string seconds_text(double s) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::general, 6);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
  }

  [[noreturn]] void timed_out(Phase p, double limit) {
    switch (p) {
      case Phase::kConnect: throw ConnectTimeout("no connection within " + seconds_text(limit) + " s");
      case Phase::kWrite: throw WriteTimeout("the request could not be sent within " + seconds_text(limit) + " s");
      case Phase::kRead: break;
    }
    throw ReadTimeout("the server sent nothing for " + seconds_text(limit) + " s");
  }

  // A limit counted from the send (total, head) that ran out in phase `p`.
  [[noreturn]] void over_limit(Phase p, const std::string& text) {
    switch (p) {
      case Phase::kConnect: throw ConnectTimeout(text);
      case Phase::kWrite: throw WriteTimeout(text);
      case Phase::kRead: break;
    }
    throw ReadTimeout(text);
  }

  [[noreturn]] void fail(CURLcode rc) {
    std::string msg = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
    if (callback_failure_ == Stop::kOutOfMemory) throw std::bad_alloc();
    if (rc == CURLE_OUT_OF_MEMORY) {
      // libcurl keeps each header line in a buffer of fixed size (100 KiB)
      // and reports a longer line as "out of memory". While the answer's
      // head is awaited that is all it allocates per exchange: the server
      // broke the protocol, the process has memory.
      if (connected_ && !headers_done_) throw RemoteProtocolError("a header line of the answer is too long");
      throw std::bad_alloc();
    }
    if (callback_failure_ == Stop::kHeadersTooLarge)
      throw RemoteProtocolError("the answer's headers exceed " + std::to_string(kMaxHeaderBytes) + " bytes");
    if (!connected_) {
      if (rc == CURLE_OPERATION_TIMEDOUT) throw ConnectTimeout(msg);
      if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) throw InvalidURL("invalid URL: " + msg);
      throw ConnectError(msg);
    }
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        if (phase() == Phase::kWrite) throw WriteTimeout(msg);
        throw ReadTimeout(msg);
      case CURLE_SEND_ERROR:
        if (response_started_) throw ReadError(msg);
        throw WriteError(msg);
      case CURLE_GOT_NOTHING:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
      case CURLE_HTTP3:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_FILESIZE_EXCEEDED:
        throw RemoteProtocolError(msg);
      default:
        // CURLE_RECV_ERROR, CURLE_PARTIAL_FILE (a body cut short) and the
        // TLS failures of an established connection.
        throw ReadError(msg);
    }
  }

  std::shared_ptr<ClientCore> core_;
  std::shared_ptr<const Request> request_;
  Timeout timeout_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  bool added_ = false;
  Slist headers_out_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  Clock::time_point started_at_{};
  Clock::time_point last_activity_{};
  bool connected_ = false;
  bool response_started_ = false;
  bool headers_done_ = false;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Stop callback_failure_ = Stop::kNone;
  std::size_t header_bytes_ = 0;
  curl_off_t upload_size_ = 0;
  curl_off_t uploaded_ = 0;

  int status_ = 0;
  std::string version_;
  std::vector<Headers::Item> fields_;
  std::string pending_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Client

Client::Client(ClientOptions options) : options_(std::move(options)), core_(std::make_shared<ClientCore>()) {
  global_init();
  if (!options_.headers.contains("User-Agent")) options_.headers.add("User-Agent", default_user_agent());
  if (!options_.headers.contains("Accept")) options_.headers.add("Accept", "*/*");
  if (!options_.headers.contains("Accept-Encoding")) options_.headers.add("Accept-Encoding", "gzip, deflate");
}

Client::~Client() { close(); }

std::shared_ptr<Request> Client::build_request(std::string method, std::string_view url, const Params& params,
                                               const Headers& headers, std::string body,
                                               std::optional<Timeout> timeout) const {
  if (method.empty() || std::any_of(method.begin(), method.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos;
      }))
    throw InvalidHeader("invalid method");
  auto req = std::make_shared<Request>();
  req->method = std::move(method);
  req->url = join_query(url, params);
  for (const auto& [name, value] : options_.headers.items())
    if (!headers.contains(name)) req->headers.add(name, value);
  for (const auto& [name, value] : headers.items()) req->headers.add(name, value);
  req->body = std::move(body);
  req->timeout = timeout;
  return req;
}

std::shared_ptr<Response> Client::send(std::shared_ptr<const Request> request) {
  if (!request) throw std::invalid_argument("no request");
  if (core_->closed()) throw ClientClosed();
  // A hand-made Request may carry any URL: check it like build_request does.
  normalize_url(request->url);
  Timeout timeout = request->timeout.value_or(options_.timeout);
  auto exchange = std::make_unique<Exchange>(core_, request, timeout);
  exchange->start();
  int status = exchange->status();
  std::string version = exchange->version();
  Headers headers = exchange->take_headers();
  return std::make_shared<Response>(status, std::move(version), std::move(headers), std::move(request),
                                    std::move(exchange));
}

void Client::close() noexcept { core_->close(); }

bool Client::is_closed() const noexcept { return core_->closed(); }

}  // namespace kelvane::core::http
