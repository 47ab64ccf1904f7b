// Streaming a download into its target file while hashing it, in one pass.
//
// The calling thread takes body chunks from the network and writes them to
// the file; a worker thread feeds the same chunks to the running SHA-256.
// Hashing a chunk costs about as much as receiving and writing it, so doing
// both on one thread would nearly double the time of a large download; with
// the worker the two overlap. The queue between them is short, so memory
// stays bounded whatever the size of the file.
//
// Plain C++; no Python. Calls that block (write, waiting for the worker)
// are made by callers from Python with the GIL released.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/sha256.hpp"

namespace kelvane::core {

namespace http {
class Response;
}

// The running SHA-256 of the bytes fed to it, computed on a worker thread
// in the order they were fed. One feeding thread at a time.
class HashPipe {
 public:
  // Chunks waiting for the worker at most; feed() blocks beyond that.
  static constexpr std::size_t kMaxQueued = 8;

  HashPipe();
  ~HashPipe();
  HashPipe(const HashPipe&) = delete;
  HashPipe& operator=(const HashPipe&) = delete;

  // Starts over from `state`, dropping whatever is still queued.
  void reset(Sha256 state);
  // Queues `chunk` for hashing and hands back in `chunk` an empty buffer
  // (one that was hashed before, so its capacity is reused).
  void feed(std::string& chunk);
  // Waits until every fed byte is hashed; the digest of all of them. The
  // pipe stays usable: more bytes may follow.
  std::string hex_digest();

 private:
  void run();
  // Waits (mu_ held) until the worker is idle; rethrows its failure.
  void wait_idle(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable work_;  // the worker waits for chunks or the stop
  std::condition_variable room_;  // the feeder waits for space or idleness
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  Sha256 state_;  // touched by the worker only while busy_, else under mu_
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread worker_;  // started by the first feed
};

// A chunk that would take a sink past the number of bytes it may take.
class SinkFull : public std::runtime_error {
 public:
  SinkFull() : std::runtime_error("the body brings more bytes than it may") {}
};

// One attempt's target file: opened for appending or cut to zero bytes,
// every chunk written whole before it goes to the hash.
class DownloadSink {
 public:
  // Opens `path` (created when missing, mode 0666 less the umask). Throws
  // OsError.
  DownloadSink(std::string path, bool append, HashPipe& hash);
  // Closes quietly when close() was not reached (a failed attempt).
  ~DownloadSink() = default;
  DownloadSink(const DownloadSink&) = delete;
  DownloadSink& operator=(const DownloadSink&) = delete;

  // Writes the chunk, then feeds it to the hash; `chunk` comes back as an
  // empty buffer to reuse. Throws OsError; SinkFull, with nothing of the
  // chunk written, when it would pass the room set by limit().
  void write(std::string& chunk);
  // From now on the sink takes at most `bytes` more bytes in all.
  void limit(std::uint64_t bytes) noexcept { room_ = bytes; }
  // Closes the file; a failed close (EIO, ENOSPC on some file systems) is an
  // OsError like a failed write, and so is a file that no longer is at its
  // path (its folder removed meanwhile: ENOENT).
  void close();
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  UniqueFd fd_;
  HashPipe& hash_;
  std::uint64_t room_ = UINT64_MAX;
};

// Reads the answer's raw body into the sink, with nothing in between (the
// download without callbacks), until the body ends (true) or at least
// `budget` bytes were written in this call (false: call again to go on).
// `reader_lock` serialises the readers of this answer and is held around
// each read. `written` grows by every byte written, also when a failure of
// the body or the sink ends the call.
bool pump_body(http::Response& answer, std::mutex& reader_lock, DownloadSink& sink, std::uint64_t& written,
               std::uint64_t budget);

// The size of the file at `path`, or 0 when there is none. Throws OsError
// for other failures.
std::uint64_t file_size_or_zero(const std::string& path);

// unlink(2); a file that is already gone is no failure. Throws OsError.
void remove_file(const std::string& path);

}  // namespace kelvane::core
