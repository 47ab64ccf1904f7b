#include "core/http_decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "core/http.hpp"

namespace kelvane::core::http {

namespace {
constexpr std::size_t kInputChunk = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

class ContentDecoder::Stage {
 public:
  virtual ~Stage() = default;
  virtual bool next(std::string& out, std::size_t max) = 0;
};

namespace {

// The body as received, cut into pieces of at most `max` bytes.
class RawStage final : public ContentDecoder::Stage {
 public:
  explicit RawStage(RawPull pull) : pull_(std::move(pull)) {}

  bool next(std::string& out, std::size_t max) override {
    while (pos_ >= buf_.size()) {
      buf_.clear();
      pos_ = 0;
      if (!pull_(buf_)) return false;
    }
    std::size_t n = std::min(max, buf_.size() - pos_);
    if (pos_ == 0 && n == buf_.size()) {
      out.swap(buf_);  // the common case: hand the chunk over without a copy
      buf_.clear();
    } else {
      out.assign(buf_, pos_, n);
      pos_ += n;
    }
    return true;
  }

 private:
  RawPull pull_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// One gzip or deflate layer. zlib is asked for at most `max` output bytes per
// call, so a small body that inflates hugely is produced piece by piece and
// the caller can stop at its cap.
class ZlibStage final : public ContentDecoder::Stage {
 public:
  enum class Format { kGzip, kDeflate };

  ZlibStage(std::unique_ptr<Stage> upstream, Format format) : up_(std::move(upstream)), format_(format) {}
  ~ZlibStage() override {
    if (initialised_) inflateEnd(&zs_);
  }

  bool next(std::string& out, std::size_t max) override {
    out.resize(max);
    for (;;) {
      if (ended_) return false;  // bytes after the end of the stream are ignored
      if (pos_ >= in_.size()) {
        in_.clear();
        pos_ = 0;
        if (!up_->next(in_, kInputChunk)) return finish_input(out);
        if (in_.empty()) continue;
        any_input_ = true;
      }
      if (!initialised_ && !start()) continue;  // need the two header bytes first
      zs_.next_in = reinterpret_cast<Bytef*>(in_.data() + pos_);
      zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.size() - pos_, 1u << 30));
      zs_.next_out = reinterpret_cast<Bytef*>(out.data());
      zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(max, 1u << 30));
      uInt before_in = zs_.avail_in;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      pos_ += before_in - zs_.avail_in;
      std::size_t produced = max - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        if (zs_.avail_in != 0 && produced == 0) fail("corrupt compressed body");
      } else if (rc != Z_OK) {
        fail(zs_.msg ? zs_.msg : "corrupt compressed body");
      }
      if (produced > 0) {
        out.resize(produced);
        return true;
      }
    }
  }

 private:
  // Deflate bodies come both zlib-wrapped (as the standard says) and raw (as
  // some servers send them): the first two bytes tell which.
  bool start() {
    int bits = 16 + MAX_WBITS;
    if (format_ == Format::kDeflate) {
      std::size_t take = std::min(2 - head_.size(), in_.size() - pos_);
      head_.append(in_, pos_, take);
      if (head_.size() < 2) {
        pos_ = in_.size();
        return false;
      }
      auto b0 = static_cast<unsigned char>(head_[0]), b1 = static_cast<unsigned char>(head_[1]);
      bool zlib_wrapped = (b0 & 0x0f) == Z_DEFLATED && ((b0 << 8) | b1) % 31 == 0;
      bits = zlib_wrapped ? MAX_WBITS : -MAX_WBITS;
      // The header bytes go back in front of the rest of the input.
      in_ = head_ + in_.substr(pos_ + take);
      pos_ = 0;
    }
    if (inflateInit2(&zs_, bits) != Z_OK) throw std::bad_alloc();
    initialised_ = true;
    return true;
  }

  bool finish_input(std::string& out) {
    out.clear();
    if (!any_input_) return false;  // an empty body decodes to nothing
    fail("compressed body is cut short");
  }

  [[noreturn]] void fail(const std::string& why) {
    throw DecodingError(std::string(format_ == Format::kGzip ? "gzip" : "deflate") + ": " + why);
  }

  std::unique_ptr<Stage> up_;
  Format format_;
  z_stream zs_{};
  bool initialised_ = false;
  bool ended_ = false;
  bool any_input_ = false;
  std::string in_;
  std::size_t pos_ = 0;
  std::string head_;
};

}  // namespace

ContentDecoder::ContentDecoder(std::string_view content_encoding, RawPull pull) {
  std::vector<ZlibStage::Format> layers;
  std::string_view rest = content_encoding;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view token = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (iequals(token, "gzip") || iequals(token, "x-gzip"))
      layers.push_back(ZlibStage::Format::kGzip);
    else if (iequals(token, "deflate"))
      layers.push_back(ZlibStage::Format::kDeflate);
    if (layers.size() > static_cast<std::size_t>(kMaxCodings))
      throw DecodingError("too many content codings");
  }
  top_ = std::make_unique<RawStage>(std::move(pull));
  for (auto it = layers.rbegin(); it != layers.rend(); ++it)
    top_ = std::make_unique<ZlibStage>(std::move(top_), *it);
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::next(std::string& out, std::size_t max) {
  if (max == 0) max = 1;
  return top_->next(out, max);
}

}  // namespace kelvane::core::http
