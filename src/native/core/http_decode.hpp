// Content decoding of HTTP bodies (gzip, deflate), pulled chunk by chunk so
// that no step ever produces more than the caller asked for: memory stays
// bounded whatever the compression ratio of the body.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kelvane::core::http {

// Supplies raw chunks: fills `chunk` and returns true, or false at the end.
using RawPull = std::function<bool(std::string& chunk)>;

// At most this many content codings are undone on one body; more is treated
// as undecodable (each layer costs a zlib window).
inline constexpr int kMaxCodings = 4;

class ContentDecoder {
 public:
  // Decodes the codings named by a Content-Encoding value (applied in the
  // listed order, so undone from the last). "identity", empty entries and
  // codings this layer does not know are passed through unchanged. Throws
  // DecodingError for more than kMaxCodings codings.
  ContentDecoder(std::string_view content_encoding, RawPull pull);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Fills `out` with between 1 and `max` decoded bytes and returns true, or
  // returns false at the end of the body. Throws DecodingError for a body
  // that is corrupt or cut short.
  bool next(std::string& out, std::size_t max);

  class Stage;

 private:
  std::unique_ptr<Stage> top_;
};

}  // namespace kelvane::core::http
