/*
 * Implements the hash pipe and the file sink: DownloadSink::write puts each chunk into the file
 * with write_all, then HashPipe::feed moves it into a bounded queue. One worker thread drains that
 * queue into the running SHA-256, and while it does so busy_ is set. pump_body drives the loop
 * from a Response's raw chunks. Buffers circulate: the worker clears hashed chunks into spare_,
 * and feed hands one back, so a steady download reuses the same few allocations.
 */
#include "core/download_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/http.hpp"
#include "core/os_error.hpp"

namespace kelvane::core {

// ---------------------------------------------------------------------------
// HashPipe

HashPipe::HashPipe() = default;

// stop_ is set under mu_ so the worker's wait predicate cannot miss it; chunks still queued are
// dropped, since run() returns at stop_ before taking another.
HashPipe::~HashPipe() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void HashPipe::wait_idle(std::unique_lock<std::mutex>& lock) {
  // A recorded failure also ends the wait, and is rethrown, even while chunks remain queued.
  room_.wait(lock, [this] { return (queue_.empty() && !busy_) || failure_; });
  if (failure_) std::rethrow_exception(failure_);
}

void HashPipe::reset(Sha256 state) {
  std::unique_lock lock(mu_);
  for (std::string& chunk : queue_) {
    chunk.clear();
    spare_.push_back(std::move(chunk));
  }
  queue_.clear();
  // The chunk the worker already holds cannot be taken back, so reset waits for its update to
  // finish before replacing state_.
  room_.wait(lock, [this] { return !busy_; });
  state_ = std::move(state);
  failure_ = nullptr;
}

void HashPipe::feed(std::string& chunk) {
  if (chunk.empty()) return;
  std::unique_lock lock(mu_);
  // The worker starts lazily, so a pipe that is never fed never creates a thread.
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  room_.wait(lock, [this] { return queue_.size() < kMaxQueued || failure_; });
  if (failure_) std::rethrow_exception(failure_);
  queue_.push_back(std::move(chunk));
  if (spare_.empty()) {
    chunk = std::string();
  } else {
    chunk = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  work_.notify_one();
}

std::string HashPipe::hex_digest() {
  std::unique_lock lock(mu_);
  wait_idle(lock);
  return state_.copy().hex_digest();
}

void HashPipe::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    // The feeder may queue more meanwhile, but never touches state_ while
    // busy_ is set (reset and hex_digest wait for idleness).
    std::exception_ptr failed;
    try {
      state_.update(chunk.data(), chunk.size());
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    busy_ = false;
    if (failed) failure_ = failed;
    chunk.clear();
    // At most kMaxQueued + 2 (10) spare buffers are kept; a chunk beyond that is freed when it
    // goes out of scope.
    if (spare_.size() < kMaxQueued + 2) spare_.push_back(std::move(chunk));
    room_.notify_all();
  }
}

// ---------------------------------------------------------------------------
// DownloadSink

DownloadSink::DownloadSink(std::string path, bool append, HashPipe& hash) : path_(std::move(path)), hash_(hash) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  fd_ = UniqueFd(::open(path_.c_str(), flags, 0666));
  if (!fd_) throw_errno(path_);
}

void DownloadSink::write(std::string& chunk) {
  if (chunk.empty()) return;
  // The check comes before any byte is written, so an overflowing chunk leaves both the file and
  // room_ unchanged.
  if (chunk.size() > room_) throw SinkFull();
  room_ -= chunk.size();
  write_all(fd_.get(), chunk.data(), chunk.size(), path_);
  hash_.feed(chunk);
}

void DownloadSink::close() {
  // The file written must still be the one at the path: a folder removed
  // (or the file replaced) meanwhile leaves the bytes in a file that no
  // name reaches, and the download would report a file that is not there.
  struct stat written, named;
  if (::fstat(fd_.get(), &written) != 0) throw_errno(path_);
  if (int err = fd_.close()) throw OsError(err, path_);
  if (::stat(path_.c_str(), &named) != 0) throw_errno(path_);
  // A matching device and inode mean that the path still names the written file.
  if (named.st_dev != written.st_dev || named.st_ino != written.st_ino) throw OsError(ENOENT, path_);
}

// ---------------------------------------------------------------------------

bool pump_body(http::Response& answer, std::mutex& reader_lock, DownloadSink& sink, std::uint64_t& written,
               std::uint64_t budget) {
  std::string chunk;
  // The budget is checked only between chunks, so a call may pass it by up to one chunk: with a
  // budget of 100 and chunks of 64, it returns after 128 bytes.
  for (std::uint64_t moved = 0; moved < budget;) {
    {
      std::lock_guard lock(reader_lock);
      if (!answer.next_raw(chunk)) return true;
    }
    // n is taken first because write hands chunk back as an empty buffer.
    std::size_t n = chunk.size();
    sink.write(chunk);
    written += n;
    moved += n;
  }
  return false;
}

std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
  // Only a missing file counts as zero; any other stat failure, such as EACCES, is thrown.
  if (errno == ENOENT) return 0;
  throw_errno(path);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(path);
}

}  // namespace kelvane::core
