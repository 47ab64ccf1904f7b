// The files of an unpacked app version: the digests a manifest lists, the
// native libraries a version brings, and small look-ups on the apps folder.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs.hpp"

namespace kelvane::core {

// The value listed for a symbolic link, which is never followed or hashed.
inline constexpr const char* kSymlinkValue = "symlink";

// Threads that hash the files of one version: as many as this process may
// run on at once (its CPU affinity), at most this many.
inline constexpr unsigned kMaxHashThreads = 16;

// Hashes one installed version on several threads: its kept archive (when
// given) and every file under `folder`/lib, each file whole on one thread,
// every byte read once, one kHashChunk buffer per thread. The constructor
// lists the lib tree and starts the threads; the results are waited for
// separately, so a caller can stop at the archive's digest. Not for use
// with the GIL held while waiting: the waits block.
class VersionHash {
 public:
  // `archive` empty: the lib tree only.
  VersionHash(const std::string& folder, const std::string& archive);
  // Stops the threads after their current chunk and joins them.
  ~VersionHash();
  VersionHash(const VersionHash&) = delete;
  VersionHash& operator=(const VersionHash&) = delete;

  // The kept archive's SHA-256 as 64 lower-case hex characters. Throws the
  // OsError of reading it.
  std::string archive_digest();

  // Every entry of the lib tree that is not a plain folder, in no
  // particular order: its path relative to `folder` ("lib/..."), with
  // "symlink" for a symbolic link and the content's SHA-256 otherwise. A
  // folder that cannot be listed (lib missing included) is skipped. When
  // entries cannot be read, throws the failure of the one a one-by-one
  // top-down walk would have met first: its OsError, or NotRegularFile for
  // an entry that is neither a regular file nor a link (seen so when
  // listed or on the opened descriptor).
  std::vector<std::pair<std::string, std::string>> files();

  // Lets the threads stop early; results are no longer needed.
  void cancel() noexcept;

 private:
  struct Job {
    std::string path;         // full path
    std::string rel;          // "" for the archive
    std::int64_t size = 0;    // for the order of work: the largest first
    std::size_t walk = 0;     // position in the walk: which failure counts
    bool done = false;
    std::string digest;
    std::exception_ptr error;
  };

  void list_tree(const std::string& folder);
  void work();
  void hash_job(Job& job, std::vector<unsigned char>& buf, bool is_archive);
  void wait_until(const bool& flag);

  std::vector<Job> jobs_;  // the archive first, when there is one
  std::vector<std::string> links_;
  std::optional<Job> failed_;  // an entry the listing could not read
  std::vector<std::size_t> order_;  // indices into jobs_, the largest first
  bool has_archive_ = false;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> cancelled_{false};
  // The walk position of the earliest failure so far: later entries need
  // not be read, since only the earliest failure is reported.
  std::atomic<std::size_t> first_failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t left_ = 0;  // jobs not finished, under mu_
  bool archive_done_ = false;
  bool all_done_ = false;
  std::vector<std::thread> threads_;
};

// Walks `folder`/lib; see VersionHash::files().
std::vector<std::pair<std::string, std::string>> list_app_files(const std::string& folder);

// Threads this process may run on at once (its CPU affinity), at least 1.
unsigned usable_cpus() noexcept;

// The native libraries of a version: every entry at any depth below
// `lib`/<package> for each of `packages` (folders not entered through
// links) whose name ends in ".so" or ".pyd" with at least one character
// other than a dot before that ending, folders included. Sorted by path,
// component by component, each by its bytes (code points for UTF-8 names),
// with each one's size in bytes, links followed. A missing package folder
// gives nothing; a size that cannot be read throws OsError.
std::vector<std::pair<std::string, std::int64_t>> list_native_libraries(const std::string& lib,
                                                                          const std::vector<std::string>& packages);

// Whether `path` (links followed) is of the kind `kind` (S_IFDIR, S_IFREG,
// ...), as Python's Path.is_dir()/is_file() answer: a missing entry or a
// path through a non-folder is "no"; other failures throw OsError.
bool path_is(const std::string& path, mode_t kind);
// Whether there is an entry at `path` itself (a link counts, not followed).
// Missing or through a non-folder: false; other failures throw OsError.
bool entry_exists(const std::string& path);

// The whole content of a regular file (links followed). Returns false,
// having read no more than that, when it is larger than `limit` bytes.
// Throws OsError, or NotRegularFile(path) for anything else (checked on the
// open descriptor; the open itself never blocks).
bool read_file(const std::string& path, std::string& out, std::size_t limit);

}  // namespace kelvane::core
