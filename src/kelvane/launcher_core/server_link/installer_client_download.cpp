// kelvane.launcher_core.server_link.installer_client: the resumable download
// (InstallerServerApi.download and download_app) and its helpers.
//
// The body of an answer never passes through Python: chunks go from the HTTP
// layer's answer straight into core::DownloadSink (file and running SHA-256)
// with the GIL released. The GIL is taken back only for the caller's
// callbacks (progress, cancel test, room request), once per chunk, and for
// the per-attempt work (request, answer checks, log lines). Without
// callbacks the whole body moves without the GIL.
#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/download_sink.hpp"
#include "core/http.hpp"
#include "core/sha256.hpp"
#include "http_client.hpp"
#include "installer_client.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/http_answer.hpp"
#include "python/module_attr.hpp"
#include "python/paths.hpp"
#include "python/regex.hpp"
#include "python/url.hpp"

namespace kelvane::installer {

namespace {

namespace core = kelvane::core;
namespace http = kelvane::core::http;
namespace kp = kelvane::python;
using namespace pybind11::literals;

// Bytes moved without the GIL between two looks at pending signals.
constexpr std::uint64_t kSignalCheckBytes = 16 << 20;

struct DownloadObjects {
  kp::GilSafeObject cancelled;  // DownloadCancelled
  kp::GilSafeObject prefix;     // _PREFIX
};

DownloadObjects& download_objects() {
  static DownloadObjects* all = new DownloadObjects();  // never destroyed: outlives finalization
  return *all;
}

[[noreturn]] void raise_cancelled() { kp::raise_instance(kp::call(download_objects().cancelled.get())); }

kp::Ref header(py::handle response, const char* name, py::handle fallback) {
  return kp::call_method(kp::get_attr(response, "headers"), "get", name, fallback);
}

// Text made only of the ASCII digits 0 to 9, at least one. (str.isdigit
// would also take digits of other scripts.)
bool ascii_digits(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return false;
  Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
  if (size == 0) return false;
  int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  for (Py_ssize_t i = 0; i < size; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// int(digits) of text checked (or matched) to be ASCII digits: a built-in
// int, made here, whose letting go runs no Python code, so a py::object may
// hold it.
py::object int_of(py::handle digits) {
  PyObject* value = PyNumber_Long(digits.ptr());
  if (!value) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// ---------------------------------------------------------------------------
// Module functions

py::dict resume_headers(std::uint64_t done, py::handle etag) {
  py::dict headers;
  headers["Accept-Encoding"] = "identity";
  if (done == 0) return headers;
  headers["Range"] = "bytes=" + std::to_string(done) + "-";
  if (!etag.is_none() && truthy(kp::call_method(etag, "isascii"))) headers["If-Range"] = etag;
  return headers;
}

py::object content_length(py::handle response) {
  kp::Ref value = header(response, "Content-Length", py::str(""));
  if (!ascii_digits(value)) return py::none();
  return int_of(value);
}

py::object content_range_start(py::handle response) {
  kp::Ref value = header(response, "Content-Range", py::str(""));
  kp::Ref match = kp::call_method(download_objects().prefix.get(), "match", value);
  if (match.is_none()) return py::none();
  return int_of(kp::call_method(match, "group", 1));
}

// The text when it is all ASCII, else nothing (a header value holds what
// the server sent, which need not be text at all).
std::optional<std::string> ascii_text(py::handle value) {
  if (!PyUnicode_Check(value.ptr()) || !PyUnicode_IS_ASCII(value.ptr())) return std::nullopt;
  return value.cast<std::string>();
}

std::optional<std::uint64_t> decimal(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A Content-Range as a 206 carries it ("bytes first-last/complete", the
// complete length possibly "*") or a 416 does ("bytes */complete").
struct ContentRange {
  std::optional<std::uint64_t> first, last;  // both, or neither for "*/complete"
  std::optional<std::uint64_t> complete;     // none for "*"
};

// Nothing when absent or malformed, also when the range ends before it
// starts or past the complete length.
std::optional<ContentRange> content_range(py::handle response) {
  std::optional<std::string> text = ascii_text(header(response, "Content-Range", py::str("")));
  if (!text || text->compare(0, 6, "bytes ") != 0) return std::nullopt;
  std::string_view value = std::string_view(*text).substr(6);
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view span = value.substr(0, slash), complete = value.substr(slash + 1);
  ContentRange range;
  if (complete != "*" && !(range.complete = decimal(complete))) return std::nullopt;
  if (span == "*") return range.complete ? std::optional(range) : std::nullopt;
  std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  range.first = decimal(span.substr(0, dash));
  range.last = decimal(span.substr(dash + 1));
  if (!range.first || !range.last || *range.last < *range.first) return std::nullopt;
  if (range.complete && *range.last >= *range.complete) return std::nullopt;
  return range;
}

// The state behind `_file_hasher`: core::Sha256, continued by update().
struct HashState {
  core::Sha256 state;
};

HashState file_hasher(const std::string& path) {
  return kp::without_gil([&] { return HashState{core::sha256_file(path)}; });
}

// ---------------------------------------------------------------------------
// Operations of InstallerServerApi

// Deletes the target and gives the "invalid_range" failure for an answer
// whose bytes are not the ones the target needs: the next attempt starts
// from zero.
kp::Ref restart_error(Api& api, py::handle response, const std::string& target) {
  kp::without_gil([&] { core::remove_file(target); });
  return api.answer_error(response, py::str("invalid_range"), failure_member("UNREACHABLE"));
}

[[noreturn]] void restart_from_zero(Api& api, py::handle response, const std::string& target) {
  kp::raise_instance(restart_error(api, response, target));
}

void check_resume_answer(Api& api, py::handle response, std::uint64_t done, const std::string& target) {
  const int status = kp::get_attr(response, "status_code").cast<int>();
  if (status != 200) {
    py::object start = content_range_start(response);
    // Without a Range asked for, a range that says it starts further on is
    // not the start of the file either.
    bool misplaced = done != 0 ? start.is_none() || !start.equal(py::int_(done))
                               : !start.is_none() && !start.equal(py::int_(0));
    // A part is only of use with its place in the file known in full: a 206
    // without a well-formed range (also one asked for without Range) is no
    // part of ours, nor is any other 2xx that names a range.
    if (status == 206 || !header(response, "Content-Range", py::none()).is_none()) {
      std::optional<ContentRange> range = content_range(response);
      if (!range || !range->first) misplaced = true;
    }
    if (misplaced) restart_from_zero(api, response, target);
  }
  kp::Ref coding =
      kp::call_method(kp::call_method(header(response, "Content-Encoding", py::str("identity")), "strip"), "lower");
  if (truthy(coding) && !kp::equal(coding, py::str("identity")))
    kp::raise_instance(api.answer_error(response, py::str("content_encoding"), failure_member("REJECTED")));
}

void wait(Api& api, double seconds, py::handle cancelled) {
  if (cancelled.is_none()) {
    api.sleep(seconds);
    return;
  }
  double ceiling = std::ceil(seconds / 0.1);
  long slices = ceiling >= 1.0 ? (ceiling < 1e9 ? static_cast<long>(ceiling) : 1000000000L) : 1L;
  for (long i = 0; i < slices; ++i) {
    if (truthy(kp::call(cancelled))) raise_cancelled();
    api.sleep(seconds / static_cast<double>(slices));
  }
}

// Closes the streamed answer when the attempt ends, however it ends (the
// scope of `_stream`). close() releases the GIL while it waits for the
// answer's reader lock. The destructor (a failed attempt) touches no GIL
// (see python/gil.hpp): it closes the answer only when no other thread is
// reading it, which is quick; otherwise the answer closes when its last
// owner drops it.
class AnswerHold {
 public:
  explicit AnswerHold(py::handle answer) : native_(kp::native_answer(answer)) {}
  ~AnswerHold() {
    if (native_.answer && native_.lock->try_lock()) {
      native_.answer->close();
      native_.lock->unlock();
    }
  }
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

  // The answer's core object and reader lock (until close()).
  const kp::NativeAnswer& native() const { return native_; }

  void close() {
    if (!native_.answer) return;
    kp::without_gil([&] {
      std::lock_guard lock(*native_.lock);
      native_.answer->close();
    });
    native_ = {};
  }

 private:
  kp::NativeAnswer native_;
};

// The running hash of one call and the worker thread behind it. close()
// joins the worker without the GIL; a pipe dropped without it (a failed
// call) joins in the destructor, which waits at most for the chunk being
// hashed and touches no GIL.
class PipeHold {
 public:
  PipeHold() : pipe_(std::make_unique<core::HashPipe>()) {}
  core::HashPipe& operator*() { return *pipe_; }
  void close() {
    kp::without_gil([&] { pipe_.reset(); });
  }

 private:
  std::unique_ptr<core::HashPipe> pipe_;
};

// Per-call state of one download (see download()). Its objects are Refs:
// the download runs on a worker thread, which may be ended while one of
// them goes (an answer, the caller's path or entity tag).
struct Transfer {
  Transfer(Api& api_, py::handle url_, py::handle to_, bool auth_, py::handle progress_, py::handle cancelled_,
           py::handle check_, py::handle reserve_, py::handle etag)
      : api(api_),
        url(kp::Ref::borrow(url_)),
        to(kp::Ref::borrow(to_)),
        target(kp::fs_path(to)),
        target_path(kp::to_path(target)),
        auth(auth_),
        progress(kp::Ref::borrow(progress_)),
        cancelled(kp::Ref::borrow(cancelled_)),
        check(kp::Ref::borrow(check_)),
        reserve(kp::Ref::borrow(reserve_)),
        tag(kp::Ref::borrow(etag)) {}

  Api& api;
  kp::Ref url;
  kp::Ref to;
  std::string target;
  kp::Ref target_path;  // what the room request is told
  bool auth;
  kp::Callable progress, cancelled, check, reserve;
  PipeHold hash;
  std::uint64_t offset = 0;  // resume offset
  std::uint64_t hashed = 0;  // bytes the running hash has taken in
  kp::Ref tag;               // entity tag of the file being assembled
  std::uint64_t mark = 0;    // gain mark
  long restarts = 0;         // 200 answers that came with a changed entity tag
  long restart_cap = 0;      // how many of them may set the gain mark back to 0
  kp::Ref request = py::none();
  // The answer whose body is being written and the size on disk before it.
  struct {
    kp::Ref answer;
    std::uint64_t found = 0;
  } current;

  // A body longer than its range (core::SinkFull): the file starts over,
  // and the attempt counts as one that brought nothing, so that a server
  // doing it every time uses up the budget.
  kp::Ref past_range_end() {
    offset = current.found;
    return restart_error(api, current.answer, target);
  }

  bool stop() { return !cancelled.is_none() && truthy(cancelled()); }

  // One attempt from the request to the digest. Failures go to the caller's
  // retry loop.
  kp::Ref attempt() {
    const std::uint64_t found = offset;  // the size on disk as the attempt begins
    request = py::none();
    RequestOptions options;
    options.auth = auth;
    py::dict headers = resume_headers(offset, tag);
    const bool if_range = headers.contains("If-Range");
    options.headers = headers;
    options.stream = true;
    // A 416 to a Range is read here: it means the file on disk is whole.
    if (offset != 0) options.accepted = {416};
    kp::Ref answer = api.send_signed_in("GET", url, options);
    AnswerHold hold(answer);
    request = kp::get_attr(answer, "request");
    const int status = kp::get_attr(answer, "status_code").cast<int>();
    if (status != 200 && !tag.is_none()) {
      // A part of another version of the file, spliced onto ours, would make
      // a file that is neither, and a 416 that only knows the length of
      // another version confirms nothing. A server that got the If-Range
      // has compared the tags itself; one that did not (a tag that cannot be
      // sent) must show the tag of its version.
      kp::Ref answer_tag = header(answer, "ETag", py::none());
      // The first tag may be the caller's object, whose __eq__ may be Python
      // code.
      if (if_range ? !answer_tag.is_none() && !kp::equal(answer_tag, tag) : !kp::equal(answer_tag, tag))
        restart_from_zero(api, answer, target);
    }
    if (status == 416) {
      // The file on disk is whole when the server says its file has just
      // that length ("bytes */N"): a 416 that does not, or names another
      // length, leaves the bytes unconfirmed or shows them to be another
      // file.
      std::optional<ContentRange> unsatisfied = content_range(answer);
      if (!unsatisfied || unsatisfied->first || unsatisfied->complete != offset)
        restart_from_zero(api, answer, target);
      hold.close();
      return kp::module_attr(kFileTools, "file_sha256")(to);
    }
    if (status == 200) {
      offset = 0;
      hashed = 0;
      kp::without_gil([&] { (*hash).reset(core::Sha256()); });
      kp::Ref answer_tag = header(answer, "ETag", py::none());
      if (!kp::equal(answer_tag, tag)) {
        // A file that changes on every attempt would otherwise renew the
        // retry budget forever (each restart "gains" bytes from 0): past the
        // cap, a changed file keeps the gain mark, so only bytes beyond the
        // furthest point reached before count as a gain.
        if (++restarts <= restart_cap) mark = 0;
      }
      tag = answer_tag;
    }
    check_resume_answer(api, answer, offset, target);
    // Where the body of a part must take the file (checked well-formed and
    // starting at the offset above; a 2xx other than 206 that names no
    // range at the offset 0 counts as the whole file).
    std::optional<ContentRange> part;
    if (status != 200) part = content_range(answer);
    if (!check.is_none()) check(answer);
    py::object length = content_length(answer);
    kp::Ref total = length.is_none() ? kp::Ref(py::none()) : kp::add(py::int_(offset), length);
    // A length that no file can have (past a signed 64-bit size, alone or
    // with the bytes kept from before) is a broken answer, not a size to
    // count towards: refused before anything is written.
    if (!total.is_none() && kp::call_method(total, "bit_length").cast<long long>() > 63)
      kp::raise_instance(api.answer_error(answer, py::str("invalid_length"), failure_member("REJECTED")));

    std::optional<core::DownloadSink> sink;
    kp::without_gil([&] { sink.emplace(target, offset != 0, *hash); });
    // Bytes past the end of the range are not that part of the file: the
    // sink refuses them before they reach the disk (see run_attempts).
    if (part) sink->limit(*part->last - offset == UINT64_MAX ? UINT64_MAX : *part->last - offset + 1);
    current = {answer, found};
    if (!reserve.is_none()) reserve(target_path, length.is_none() ? py::object(py::int_(0)) : length);
    std::shared_ptr<http::Response> body = hold.native().answer;
    std::mutex& reader_lock = *hold.native().lock;
    if (progress.is_none() && cancelled.is_none() && reserve.is_none()) {
      // Back to the interpreter now and then, so that a signal (Ctrl-C in
      // the main thread) still ends a long download.
      for (bool ended = false; !ended;) {
        std::uint64_t written = 0;
        kp::on_failure(
            [&] {
              ended = kp::without_gil(
                  [&] { return core::pump_body(*body, reader_lock, *sink, written, kSignalCheckBytes); });
            },
            [&] {
              offset += written;
              hashed = offset;
            });
        offset += written;
        hashed = offset;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      }
    } else {
      stream_with_callbacks(*body, reader_lock, *sink, total);
    }
    kp::without_gil([&] { sink->close(); });
    if (part) check_part_end(answer, *part);
    hold.close();
    return py::str(kp::without_gil([&] { return (*hash).hex_digest(); }));
  }

  // After the body of a part: a file still short of the end, of the range
  // or of the complete length, is a failed attempt that brought bytes: the
  // next one asks for the rest. (A body longer than its range was stopped
  // by the sink.)
  void check_part_end(py::handle answer, const ContentRange& part) {
    if (offset <= *part.last || (part.complete && offset < *part.complete))
      kp::raise_instance(api.answer_error(answer, py::str("incomplete_range"), failure_member("UNREACHABLE")));
  }

  // Per chunk: stop test, room request, write and hash, progress, and only
  // then the read of the next chunk, so that a server that stalls after a
  // chunk does not hold back that chunk's progress report.
  void stream_with_callbacks(http::Response& body, std::mutex& reader_lock, core::DownloadSink& sink,
                             py::handle total) {
    std::string chunk;
    for (;;) {
      bool more = kp::without_gil([&] {
        std::lock_guard lock(reader_lock);
        return body.next_raw(chunk);
      });
      if (!more) return;
      if (stop()) raise_cancelled();
      if (!reserve.is_none()) reserve(target_path, chunk.size());
      std::size_t size = chunk.size();
      kp::without_gil([&] { sink.write(chunk); });
      offset += size;
      hashed = offset;
      if (!progress.is_none()) progress(hashed, total);
    }
  }
};

// The attempts of one download and the pauses between them.
kp::Ref run_attempts(Transfer& t, py::handle retry) {
  Api& api = t.api;
  const kp::Ref& url = t.url;
  const kp::Callable& cancelled = t.cancelled;
  const std::string& target = t.target;
  long attempts = kp::get_attr(retry, "attempts").cast<long>();
  t.restart_cap = attempts;
  long count = 0;  // consecutive failed attempts without a gain
  const python::Logger& log = logger();
  for (;;) {
    if (t.stop()) raise_cancelled();
    bool renewal = false;
    kp::without_gil([&] {
      t.offset = core::file_size_or_zero(target);
      if (t.offset != t.hashed) {
        (*t.hash).reset(t.offset ? core::sha256_file(target) : core::Sha256());
        t.hashed = t.offset;
      }
    });
    double start = api.now();
    // The handlers only copy the failure: telling its kind (classes looked
    // up in their modules), making the API's error and deleting the target
    // run Python code or release the GIL, which no handler may (see
    // python/gil.hpp).
    kp::Ref digest;
    kp::CaughtError failure;
    std::optional<http::TransportError> transport;
    bool past_end = false;
    try {
      failure = kp::python_error([&] { digest = t.attempt(); });
    } catch (const http::TransportError& e) {
      transport.emplace(e);
    } catch (const core::SinkFull&) {
      past_end = true;
    }
    if (!failure && !transport && !past_end) return digest;
    kp::Ref error;
    if (transport) {
      error = http_errors("transport_error")(api.api_name, "GET", url,
                                             http_client::transport_failure(*transport, t.request));
    } else if (past_end) {
      error = t.past_range_end();
    } else if (failure.matches(sign_in_renewal_failed_type())) {
      error = kp::get_attr(failure.value(), "error");
      renewal = true;
    } else if (is_transport_error(failure)) {
      error = http_errors("transport_error")(api.api_name, "GET", url, failure.value());
    } else if (is_api_error(failure)) {
      error = failure.value();
    } else {
      failure.raise();
    }
    // The failure's traceback holds the frames of the attempt and their
    // objects (the answer, a body iterator's frame, the caller's callbacks'
    // locals): they go now, before the pause, through the parking core
    // (their finalizers may run Python code that hands the GIL over).
    failure.reset();
    double elapsed = api.now() - start;
    if (t.offset > t.mark) {
      count = 0;
      t.mark = t.offset;
    } else {
      ++count;
    }
    if (!may_retry(error, true, count, retry)) {
      // A failed renewal was logged by the token request itself.
      if (!renewal) log.warning("HTTP Request: %s %.1f s at %d bytes", error, elapsed, t.offset);
      kp::raise_instance(error);
    }
    double pause =
        kp::call_method(retry, "wait", count == 0 ? 1 : count, kp::get_attr(error, "retry_after")).cast<double>();
    log.warning("HTTP Request: %s %.1f s at %d bytes, retry %d/%d in %.1f s", error, elapsed, t.offset, count + 1,
                attempts, pause);
    wait(api, pause, cancelled);
  }
}

kp::Ref download(Api& api, py::handle url, py::handle to, bool auth, py::handle retry, py::handle progress,
                 py::handle cancelled, py::handle check, py::handle reserve, py::handle etag) {
  Transfer t(api, url, to, auth, progress, cancelled, check, reserve, etag);
  kp::Ref digest = kp::on_failure([&] { return run_attempts(t, retry); }, [&] { t.hash.close(); });
  t.hash.close();
  return digest;
}

// A path segment "." or "..", also spelt with percent-encoded dots, or a
// percent-encoded "/" or "\": the client or the server would resolve the
// segment (some servers decode the separators first), and the request could
// leave the download prefix that the link starts with. A plain "\" counts
// as a separator too, as it does for some servers, and a segment ends at
// its parameters (";", also encoded): some servers resolve "..;" as "..".
bool has_dot_segment(py::handle url) {
  std::string path = kp::split_url(url).path.cast<std::string>();
  auto encoded = [&](std::size_t i, char hi, char lo) {
    return path[i] == '%' && i + 2 < path.size() && path[i + 1] == hi &&
           (path[i + 2] == lo || path[i + 2] == lo - 'A' + 'a');
  };
  std::string segment;
  bool parameters = false;  // past the ";" of the segment
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && (encoded(i, '2', 'F') || encoded(i, '5', 'C'))) return true;
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (segment == "." || segment == "..") return true;
      segment.clear();
      parameters = false;
    } else if (parameters) {
      continue;
    } else if (path[i] == ';' || encoded(i, '3', 'B')) {
      parameters = true;
    } else if (encoded(i, '2', 'E')) {
      segment += '.';
      i += 2;
    } else {
      segment += path[i];
    }
  }
  return false;
}

kp::Ref download_app(Api& api, py::handle link, py::handle to, py::handle progress, py::handle retry) {
  kp::Ref prefix = kp::get_attr(api.urls, "app_archive");
  if (!PyUnicode_Check(link.ptr()) || !truthy(kp::call_method(link, "startswith", prefix)) || has_dot_segment(link))
    kp::raise_error(PyExc_ValueError, "The app link does not point at the download host");
  return download(api, link, to, false, retry, progress, py::none(), py::none(), py::none(), py::none());
}

// `_stream(url, auth, headers)`: a context manager whose entry sends the
// request and gives the 2xx answer, and whose exit closes it.
struct StreamScope {
  kp::Ref api;
  kp::Ref url;
  bool auth;
  kp::Ref headers;
  std::unique_ptr<AnswerHold> hold;
};

}  // namespace

// ---------------------------------------------------------------------------

void bind_download(py::module_& m, ApiClass& cls) {
  DownloadObjects& all = download_objects();
  all.cancelled = kp::GilSafeObject(m.attr("DownloadCancelled"));
  kp::Ref prefix = kp::re_compile("bytes ([0-9]+)-");
  m.attr("_PREFIX") = prefix;
  all.prefix = kp::GilSafeObject(prefix);

  m.def("_resume_headers", &resume_headers, "done"_a, "etag"_a);
  m.def("_content_length", &content_length, "response"_a);
  m.def("_content_range_start", &content_range_start, "response"_a);
  py::class_<HashState>(m, "_HashState", "A running SHA-256: update() continues it, hexdigest() reads it.")
      .def(
          "update",
          [](HashState& h, py::object data) {
            // A simple (C-contiguous) view only, as hashlib takes it: the
            // bytes of a strided or reversed view are not where its pointer
            // and length say (BufferError otherwise). The view pins the
            // memory while it is hashed without the GIL.
            Py_buffer view;
            if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
            std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> held(&view, &PyBuffer_Release);
            kp::without_gil([&] { h.state.update(view.buf, static_cast<std::size_t>(view.len)); });
          },
          "data"_a)
      .def("hexdigest", [](const HashState& h) { return h.state.copy().hex_digest(); });
  m.def(
      "_file_hasher", [](py::object path) { return file_hasher(kp::fs_path(path)); }, "path"_a);

  py::class_<StreamScope>(m, "_StreamScope", "The scope of one streamed answer (InstallerServerApi._stream).")
      .def("__enter__",
           [](StreamScope& s) {
             Api& api = s.api.cast<Api&>();
             RequestOptions options;
             options.auth = s.auth;
             options.headers = s.headers;
             options.stream = true;
             kp::Ref answer = api.send_signed_in("GET", s.url, options);
             s.hold = std::make_unique<AnswerHold>(answer);
             return answer;
           })
      .def("__exit__", [](StreamScope& s, py::args) {
        s.hold.reset();
        return false;
      });

  kp::Ref download_retry = contract("DOWNLOAD_RETRY");
  cls.def("download", &download, "url"_a, "to"_a, py::kw_only(), "auth"_a = true, "retry"_a = download_retry,
          "progress"_a = py::none(), "cancelled"_a = py::none(), "check"_a = py::none(), "reserve"_a = py::none(),
          "etag"_a = py::none());
  cls.def("download_app", &download_app, "link"_a, "to"_a, py::kw_only(), "progress"_a = py::none(),
          "retry"_a = download_retry);
  cls.def(
      "_stream",
      [](py::object self, py::object url, bool auth, py::object headers) {
        return StreamScope{self, url, auth, headers, nullptr};
      },
      "url"_a, "auth"_a, "headers"_a);
  cls.def(
      "_check_resume_answer",
      [](Api& api, py::object response, std::uint64_t done, py::object to) {
        check_resume_answer(api, response, done, kp::fs_path(to));
      },
      "response"_a, "done"_a, "to"_a);
  cls.def(
      "_wait", [](Api& api, double seconds, py::object cancelled) { wait(api, seconds, cancelled); }, "seconds"_a,
      "cancelled"_a);
}

}  // namespace kelvane::installer
