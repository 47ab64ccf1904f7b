#include "core/app_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"

namespace kelvane::core {

namespace {

struct DirEntry {
  std::string name;
  unsigned char type;
};

// The names in an open folder (without "." and ".."), with the kinds the
// listing reports. False when the folder cannot be listed.
bool read_dir(int dir_fd, std::vector<DirEntry>& out) {
  int list_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (!dir) {
    if (list_fd >= 0) ::close(list_fd);
    return false;
  }
  while (dirent* d = ::readdir(dir)) {
    std::string_view n = d->d_name;
    if (n != "." && n != "..") out.push_back({std::string(n), d->d_type});
  }
  ::closedir(dir);
  return true;
}

constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

}  // namespace

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

VersionHash::VersionHash(const std::string& folder, const std::string& archive) : first_failure_(kNoFailure) {
  if (!archive.empty()) {
    Job job;
    job.path = archive;
    struct stat st;
    if (::stat(archive.c_str(), &st) == 0) job.size = st.st_size;
    jobs_.push_back(std::move(job));
    has_archive_ = true;
  } else {
    archive_done_ = true;
  }
  list_tree(folder);

  order_.resize(jobs_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  // Largest first, so that one big file (the archive, usually) does not
  // start last and keep every other thread waiting for it.
  std::stable_sort(order_.begin(), order_.end(),
                   [this](std::size_t a, std::size_t b) { return jobs_[a].size > jobs_[b].size; });
  left_ = jobs_.size();
  all_done_ = left_ == 0;
  const std::size_t threads = std::min<std::size_t>({jobs_.size(), usable_cpus(), kMaxHashThreads});
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    cancel();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

VersionHash::~VersionHash() {
  cancel();
  for (std::thread& t : threads_) t.join();
}

void VersionHash::cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }

// The walk of a one-by-one check: folders from a stack (the last found is
// listed next), the entries of a folder in listing order. Each file gets
// its position in that walk, so that the failure reported is the one that
// walk would have met first, whichever thread meets it.
void VersionHash::list_tree(const std::string& folder) {
  std::size_t walk = 0;
  // (full path, path relative to `folder`) of the folders still to list.
  std::vector<std::pair<std::string, std::string>> pending{{join_path(folder, "lib"), "lib"}};
  while (!pending.empty()) {
    auto [dir_path, rel] = std::move(pending.back());
    pending.pop_back();
    UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) continue;
    std::vector<DirEntry> entries;
    if (!read_dir(dir_fd.get(), entries)) continue;
    for (auto& [name, type] : entries) {
      std::string child_rel = rel + "/" + name;
      std::string child_path = join_path(dir_path, name);
      struct stat st;
      bool have_stat = false;
      if (type == DT_UNKNOWN || type == DT_REG) {
        if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          have_stat = true;
          type = S_ISDIR(st.st_mode)   ? DT_DIR
                 : S_ISLNK(st.st_mode) ? DT_LNK
                 : S_ISREG(st.st_mode) ? DT_REG
                                       : DT_FIFO;  // any other kind: not read
        } else if (type == DT_UNKNOWN) {
          // The walk stops here: nothing after this point can be reported.
          Job failed;
          failed.rel = std::move(child_rel);
          failed.walk = walk;
          failed.done = true;
          failed.error = std::make_exception_ptr(OsError(errno, child_path));
          failed_ = std::move(failed);
          first_failure_.store(walk);
          return;
        }
      }
      if (type == DT_DIR) {
        pending.emplace_back(std::move(child_path), std::move(child_rel));
      } else if (type == DT_LNK) {
        links_.push_back(std::move(child_rel));
      } else {
        Job job;
        job.path = std::move(child_path);
        job.rel = std::move(child_rel);
        job.size = have_stat ? st.st_size : 0;
        job.walk = walk++;
        // A FIFO, socket or device as listed: never opened (opening a
        // device may act on it).
        if (type != DT_REG) {
          job.error = std::make_exception_ptr(NotRegularFile(job.rel));
          first_failure_.store(std::min(first_failure_.load(), job.walk));
        }
        jobs_.push_back(std::move(job));
      }
    }
  }
}

void VersionHash::work() {
  std::vector<unsigned char> buf(kHashChunk);
  for (;;) {
    const std::size_t k = next_.fetch_add(1);
    if (k >= order_.size()) return;
    Job& job = jobs_[order_[k]];
    const bool is_archive = has_archive_ && order_[k] == 0;
    // A file after the earliest failure so far can change nothing; an entry
    // refused when listed is done already.
    if (!cancelled_.load(std::memory_order_relaxed) && !(job.error && !is_archive) &&
        (is_archive || job.walk < first_failure_.load(std::memory_order_relaxed))) {
      hash_job(job, buf, is_archive);
    }
    std::lock_guard<std::mutex> lock(mu_);
    job.done = true;
    if (is_archive) archive_done_ = true;
    if (--left_ == 0) all_done_ = true;
    cv_.notify_all();
  }
}

void VersionHash::hash_job(Job& job, std::vector<unsigned char>& buf, bool is_archive) {
  try {
    // O_NOFOLLOW: an entry of the tree that turned into a link meanwhile is
    // not hashed through; an entry that turned into a FIFO meanwhile does
    // not hang the open. The kept archive may be reached through a link.
    UniqueFd fd = open_regular_file(job.path, is_archive ? job.path : job.rel, is_archive ? 0 : O_NOFOLLOW);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 digest;
    for (;;) {
      if (cancelled_.load(std::memory_order_relaxed)) return;
      std::size_t n = read_some(fd.get(), buf.data(), buf.size(), job.path);
      if (n == 0) break;
      digest.update(buf.data(), n);
    }
    job.digest = digest.hex_digest();
  } catch (...) {
    job.error = std::current_exception();
    if (!is_archive) {
      std::size_t seen = first_failure_.load();
      while (job.walk < seen && !first_failure_.compare_exchange_weak(seen, job.walk)) {
      }
    }
  }
}

void VersionHash::wait_until(const bool& flag) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return flag; });
}

std::string VersionHash::archive_digest() {
  wait_until(archive_done_);
  if (!has_archive_) return {};
  if (jobs_[0].error) std::rethrow_exception(jobs_[0].error);
  return jobs_[0].digest;
}

std::vector<std::pair<std::string, std::string>> VersionHash::files() {
  wait_until(all_done_);
  const Job* earliest = failed_ ? &*failed_ : nullptr;
  for (std::size_t i = has_archive_ ? 1 : 0; i < jobs_.size(); ++i) {
    const Job& job = jobs_[i];
    if (job.error && (!earliest || job.walk < earliest->walk)) earliest = &job;
  }
  if (earliest) std::rethrow_exception(earliest->error);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(jobs_.size() + links_.size());
  for (std::size_t i = has_archive_ ? 1 : 0; i < jobs_.size(); ++i) out.emplace_back(jobs_[i].rel, jobs_[i].digest);
  for (const std::string& rel : links_) out.emplace_back(rel, kSymlinkValue);
  return out;
}

std::vector<std::pair<std::string, std::string>> list_app_files(const std::string& folder) {
  VersionHash hashing(folder, std::string());
  return hashing.files();
}

namespace {

bool is_native_library_name(std::string_view name) {
  std::string_view stem;
  if (name.size() > 3 && name.substr(name.size() - 3) == ".so") {
    stem = name.substr(0, name.size() - 3);
  } else if (name.size() > 4 && name.substr(name.size() - 4) == ".pyd") {
    stem = name.substr(0, name.size() - 4);
  } else {
    return false;
  }
  return stem.find_first_not_of('.') != std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::string, std::int64_t>> list_native_libraries(const std::string& lib,
                                                                          const std::vector<std::string>& packages) {
  // Each found path as its components below `lib`, for the sort.
  std::vector<std::vector<std::string>> found;
  for (const std::string& package : packages) {
    std::vector<std::vector<std::string>> pending{{package}};
    while (!pending.empty()) {
      std::vector<std::string> parts = std::move(pending.back());
      pending.pop_back();
      std::string dir_path = lib;
      for (const std::string& p : parts) dir_path = join_path(dir_path, p);
      UniqueFd dir_fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir_fd) continue;
      std::vector<DirEntry> entries;
      if (!read_dir(dir_fd.get(), entries)) continue;
      for (auto& [name, type] : entries) {
        if (type == DT_UNKNOWN) {
          struct stat st;
          if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            type = DT_DIR;
        }
        std::vector<std::string> child = parts;
        child.push_back(name);
        if (is_native_library_name(name)) found.push_back(child);
        // Linked folders are not entered: a link loop cannot trap the walk.
        if (type == DT_DIR) pending.push_back(std::move(child));
      }
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, std::int64_t>> out;
  out.reserve(found.size());
  for (const auto& parts : found) {
    std::string path = lib;
    for (const std::string& p : parts) path = join_path(path, p);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw_errno(path);
    out.emplace_back(std::move(path), static_cast<std::int64_t>(st.st_size));
  }
  return out;
}

bool path_is(const std::string& path, mode_t kind) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return (st.st_mode & S_IFMT) == kind;
  if (errno == ENOENT || errno == ENOTDIR || errno == EBADF || errno == ELOOP) return false;
  throw_errno(path);
}

bool entry_exists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_errno(path);
}

bool read_file(const std::string& path, std::string& out, std::size_t limit) {
  UniqueFd fd = open_regular_file(path, path);
  out.clear();
  std::vector<char> buf(kHashChunk);
  while (std::size_t n = read_some(fd.get(), buf.data(), buf.size(), path)) {
    out.append(buf.data(), n);
    if (out.size() > limit) return false;
  }
  return true;
}

}  // namespace kelvane::core
