/*
 * Tests HashPipe, which hashes chunks handed to it by a worker, and DownloadSink, which writes a
 * download to a file while feeding the same bytes to a HashPipe. Every digest is checked against
 * one_shot, a single Sha256 over the whole data.
 */
#include "core/download_sink.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "core/os_error.hpp"

namespace core = kelvane::core;

namespace {

std::string one_shot(const std::string& data) {
  core::Sha256 h;
  h.update(data.data(), data.size());
  return h.hex_digest();
}

// The fixed seed gives the same bytes on every run; each char keeps the low byte of a 32-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string temp_path(const char* name) {
  // The pid suffix keeps parallel runs in the same temp directory from sharing a file.
  return testing::TempDir() + "kelvane-download-sink-" + name + "-" + std::to_string(::getpid());
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(HashPipe, ManyChunksGiveTheOneShotDigestAndStayUsable) {
  // More chunks than the queue holds, of uneven sizes, so the feeder waits
  // for the worker and buffers are handed back and forth.
  std::string data = random_bytes(3 * 1024 * 1024 + 5, 1);
  core::HashPipe pipe;
  std::size_t at = 0, step = 1;
  std::string chunk;
  while (at < data.size()) {
    // Piece sizes run from 1 to 131072; step 1 gives 998 bytes, step 2 gives 1995, and the last
    // piece is cut to what remains.
    std::size_t n = std::min(data.size() - at, step * 997 % 131072 + 1);
    chunk.assign(data, at, n);
    pipe.feed(chunk);
    // feed takes the chunk's contents and hands back an empty buffer, so the caller can refill it.
    EXPECT_TRUE(chunk.empty());
    at += n;
    ++step;
  }
  EXPECT_EQ(pipe.hex_digest(), one_shot(data));
  chunk = "more";
  // hex_digest does not close the pipe: later feeds continue the same hash.
  pipe.feed(chunk);
  EXPECT_EQ(pipe.hex_digest(), one_shot(data + "more"));
}

TEST(HashPipe, ResetStartsOverFromTheGivenState) {
  core::HashPipe pipe;
  std::string chunk = "discarded";
  pipe.feed(chunk);
  core::Sha256 prefix;
  prefix.update("ab", 2);
  // reset drops what was fed before ("discarded") and continues from a state that already holds
  // "ab".
  pipe.reset(std::move(prefix));
  chunk = "c";
  pipe.feed(chunk);
  EXPECT_EQ(pipe.hex_digest(), one_shot("abc"));
  pipe.reset(core::Sha256());
  EXPECT_EQ(pipe.hex_digest(), one_shot(""));
}

TEST(DownloadSink, TruncatesOrAppendsAndHashesWhatItWrites) {
  std::string path = temp_path("file");
  {
    std::ofstream(path, std::ios::binary) << "old content";
  }
  core::HashPipe pipe;
  {
    // false truncates the old content; the later true appends to it.
    core::DownloadSink sink(path, false, pipe);
    std::string chunk = "first ";
    sink.write(chunk);
    sink.close();
  }
  EXPECT_EQ(read_all(path), "first ");
  {
    core::DownloadSink sink(path, true, pipe);
    std::string chunk = "second";
    sink.write(chunk);
    sink.close();
  }
  EXPECT_EQ(read_all(path), "first second");
  // The same pipe served both sinks, so its digest covers both writes in order.
  EXPECT_EQ(pipe.hex_digest(), one_shot("first second"));
  EXPECT_EQ(core::file_size_or_zero(path), 12u);
  core::remove_file(path);
  core::remove_file(path);  // already gone: no failure
  EXPECT_EQ(core::file_size_or_zero(path), 0u);
}

TEST(DownloadSink, WriteFailureCarriesErrnoAndPath) {
  core::HashPipe pipe;
  // Writes to /dev/full fail with ENOSPC, which must surface with the errno and the path given.
  core::DownloadSink sink("/dev/full", true, pipe);
  std::string chunk(4096, 'x');
  try {
    sink.write(chunk);
    FAIL() << "no exception";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOSPC);
    EXPECT_EQ(e.path(), "/dev/full");
  }
  EXPECT_THROW(core::DownloadSink("/nonexistent/kelvane/x", false, pipe), core::OsError);
}
