/*
 * Tests the HTTP content decoder, capped response reads, header handling and URL helpers. Bodies
 * are made with zlib through `compress` and handed to the decoder in fixed-size pieces by
 * `pieces`; `decode_all` drains a decoder while checking that every piece it returns is non-empty
 * and within the requested maximum.
 */
#include "core/http_decode.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core/http.hpp"

namespace http = kelvane::core::http;

namespace {

// windowBits: 16+15 gzip, 15 zlib, -15 raw deflate.
std::string compress(const std::string& data, int bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus 64 spare bytes leaves room for the whole stream, so one deflate call with
  // Z_FINISH must end it.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A pull that hands out `body` in pieces of `piece` bytes.
http::RawPull pieces(std::string body, std::size_t piece) {
  // Position and data sit in shared_ptrs so copies of the returned callable share one read
  // position.
  auto pos = std::make_shared<std::size_t>(0);
  auto data = std::make_shared<std::string>(std::move(body));
  return [=](std::string& chunk) {
    if (*pos >= data->size()) return false;
    // substr clamps at the end, so the last piece may be shorter than `piece`.
    chunk = data->substr(*pos, piece);
    *pos += chunk.size();
    return true;
  };
}

std::string decode_all(const std::string& coding, const std::string& body, std::size_t piece = 7,
                       std::size_t max = 1000, std::size_t* largest = nullptr) {
  http::ContentDecoder d(coding, pieces(body, piece));
  std::string out, chunk;
  while (d.next(chunk, max)) {
    EXPECT_GT(chunk.size(), 0u);
    EXPECT_LE(chunk.size(), max);
    if (largest) *largest = std::max(*largest, chunk.size());
    out += chunk;
  }
  return out;
}

std::string sample() {
  std::string s;
  // 5000 lines of "line N\n" give tens of kilobytes of compressible text, more than any single
  // piece below 1 MiB.
  for (int i = 0; i < 5000; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST(HttpDecode, EveryCodingRoundTripsWhateverThePieceSize) {
  const std::string text = sample();
  struct Case {
    const char* coding;
    std::string body;
  } cases[] = {
      {"gzip", compress(text, 16 + MAX_WBITS)},   {"x-gzip", compress(text, 16 + MAX_WBITS)},
      {"GZip", compress(text, 16 + MAX_WBITS)},   {"deflate", compress(text, MAX_WBITS)},
      {"deflate", compress(text, -MAX_WBITS)},    {"identity", text},
      {"", text},                                 {"br", text},  // unknown codings pass through
      {"deflate, gzip", compress(compress(text, MAX_WBITS), 16 + MAX_WBITS)},
  };
  for (const auto& c : cases) {
    // 1u << 20 is larger than every body here, so that case hands over the whole body in one
    // piece.
    for (std::size_t piece : {1u, 2u, 3u, 4096u, 1u << 20}) {
      EXPECT_EQ(decode_all(c.coding, c.body, piece), text) << c.coding << " piece " << piece;
    }
  }
}

TEST(HttpDecode, OutputComesInBoundedPiecesForAHighlyCompressedBody) {
  std::string zeros(8 << 20, '\0');
  // 8 MiB of zeros gzipped twice shrinks below 20000 bytes; the test checks the decoder never
  // returns more than 4096 bytes from one call.
  std::string bomb = compress(compress(zeros, 16 + MAX_WBITS), 16 + MAX_WBITS);
  ASSERT_LT(bomb.size(), 20000u);
  http::ContentDecoder d("gzip, gzip", pieces(bomb, 1 << 16));
  std::string chunk;
  std::size_t total = 0;
  // The first call already returns: it does not inflate the whole body.
  ASSERT_TRUE(d.next(chunk, 4096));
  EXPECT_LE(chunk.size(), 4096u);
  total += chunk.size();
  while (d.next(chunk, 4096)) {
    ASSERT_LE(chunk.size(), 4096u);
    total += chunk.size();
  }
  EXPECT_EQ(total, zeros.size());
}

TEST(HttpDecode, BadBodiesFailAsDecodingErrors) {
  const std::string gz = compress(sample(), 16 + MAX_WBITS);
  std::string corrupt = gz;
  // XOR with 0x55 flips bits in two adjacent bytes in the middle of the stream.
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;
  EXPECT_THROW(decode_all("gzip", "this is not gzip at all"), http::DecodingError);
  EXPECT_THROW(decode_all("gzip", gz.substr(0, gz.size() / 2)), http::DecodingError);  // cut short
  EXPECT_THROW(decode_all("gzip", corrupt), http::DecodingError);
  EXPECT_THROW(decode_all("deflate", "\x01"), http::DecodingError);
  // A chain of five codings is refused when the decoder is built, before any body is read.
  EXPECT_THROW(http::ContentDecoder("gzip,gzip,gzip,gzip,gzip", pieces("", 1)), http::DecodingError);
  // A decoding failure is a transport failure after the request was sent.
  try {
    // If this call throws, the error must be a TransportError of kind kDecodingError marked as
    // sent; no throw here is not checked.
    decode_all("gzip", "xx");
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind(), http::FailureKind::kDecodingError);
    EXPECT_TRUE(e.request_sent());
  }
}

TEST(HttpDecode, EmptyBodyDecodesToNothing) {
  EXPECT_EQ(decode_all("gzip", ""), "");
  EXPECT_EQ(decode_all("deflate", ""), "");
}

TEST(HttpResponse, CappedReadStopsAtTheCap) {
  std::string zeros(4 << 20, '\0');
  http::Headers h;
  h.add("Content-Encoding", "gzip");
  // 65536 decoded bytes fit a read capped at 65536; 4 MiB of zeros exceed it, and the response
  // ends up closed but not marked consumed.
  auto exact = http::Response::in_memory(200, h, compress(std::string(65536, 'a'), 16 + MAX_WBITS), nullptr);
  EXPECT_EQ(exact->read(65536).size(), 65536u);
  auto over = http::Response::in_memory(200, h, compress(zeros, 16 + MAX_WBITS), nullptr);
  EXPECT_THROW(over->read(65536), http::DecodingError);
  EXPECT_TRUE(over->is_closed());
  EXPECT_FALSE(over->is_consumed());
}

TEST(HttpHeaders, CaseInsensitiveAndRefusingFramingCharacters) {
  http::Headers h;
  h.add("Content-Type", "a");
  h.add("X-Many", "1");
  h.add("x-many", "2");
  EXPECT_EQ(h.get("content-type"), "a");
  // Values added under names that differ only in case are joined with ", " in the order added; set
  // replaces all of them.
  EXPECT_EQ(h.get("X-MANY"), "1, 2");
  EXPECT_FALSE(h.get("missing"));
  h.set("X-MANY", "3");
  EXPECT_EQ(h.get_all("x-many"), std::vector<std::string>{"3"});
  for (const char* bad : {"a\rb", "a\nb", "a\r\nX-Injected: 1"})
    EXPECT_THROW(h.add("X-Bad", bad), http::InvalidHeader) << bad;
  EXPECT_THROW(h.add("X-Bad", std::string("a\0b", 3)), http::InvalidHeader);
  // An empty name, a space, a colon or a newline in a name is refused, like CR, LF and NUL in
  // values.
  for (const char* bad : {"", "Bad Name", "Bad:Name", "Bad\nName"})
    EXPECT_THROW(h.add(bad, "v"), http::InvalidHeader) << bad;
}

TEST(HttpUrl, NormalisesAndRefuses) {
  EXPECT_EQ(http::normalize_url("https://example.com"), "https://example.com/");
  // Space becomes %20 and & becomes %26; new pairs go after the existing query with &, and an
  // empty value keeps its "=".
  EXPECT_EQ(http::join_query("http://h/p?a=1", {{"b c", "d&e"}, {"f", ""}}), "http://h/p?a=1&b%20c=d%26e&f=");
  // Refused: empty text, no scheme, ftp and file schemes, no host, and a raw space in the path.
  for (const char* bad : {"", "example.com/path", "ftp://h/", "http://", "http://h/a b", "file:///etc/passwd"})
    EXPECT_THROW(http::normalize_url(bad), http::InvalidURL) << bad;
}
