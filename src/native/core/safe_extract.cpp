/*
 * Writes archive members under a root folder without letting any path leave it. extract_members
 * checks each entry's kind, name and listing, then passes folders and files to SafeExtractor. The
 * extractor normalizes each name and opens the parent chain one component at a time from the root
 * descriptor with O_NOFOLLOW, caching the last parent. It creates each file exclusively,
 * zero-fills holes, and hashes bytes as they are written, with large blocks hashed on a helper
 * thread started on first use.
 */
#include "core/safe_extract.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <semaphore>
#include <thread>
#include <utility>

#include "core/os_error.hpp"
#include "core/sha256.hpp"

namespace kelvane::core {

// Hashes one block on a second thread while the calling thread writes the
// same block, so a file costs max(write, hash) rather than their sum. The
// block is only valid until the reader's next call, hence the hand-back
// before every read.
class SafeExtractor::BlockHasher {
 public:
  // The thread starts at once and blocks on go_; each begin/end pair is one round of run().
  BlockHasher() : thread_([this] { run(); }) {}
  ~BlockHasher() {
    // stop_ is written before the release, so the woken thread sees it through the semaphore's
    // ordering and returns instead of hashing.
    stop_ = true;
    go_.release();
    thread_.join();
  }
  void begin(Sha256& digest, const void* data, std::size_t size) {
    digest_ = &digest;
    data_ = data;
    size_ = size;
    // The fields are set before the release that publishes them to run(), which reads them only
    // after its acquire.
    go_.release();
  }
  void end() {
    done_.acquire();
    // A hashing failure surfaces on the writer's thread; exchange clears it so the next block
    // starts clean.
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    for (;;) {
      go_.acquire();
      if (stop_) return;
      try {
        digest_->update(data_, size_);
      } catch (...) {
        failure_ = std::current_exception();
      }
      done_.release();
    }
  }

  std::binary_semaphore go_{0}, done_{0};
  bool stop_ = false;
  Sha256* digest_ = nullptr;
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  std::exception_ptr failure_;
  std::thread thread_;
};

std::optional<std::vector<std::string>> normalize_member_path(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // The <= test means the part after the last '/' is processed too. For example, "/lib/./a//../b"
  // yields [lib, b], "../x" yields nullopt, and an empty name yields an empty vector.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(pos, end - pos);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    pos = end + 1;
  }
  return parts;
}

static std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

unsigned data_file_mode(unsigned archive_mode) {
  // For example, 0011 loses group/other execute because the owner has none and ends as 0600, while
  // 04775 becomes 0755.
  unsigned mode = archive_mode & 0755;
  if (!(mode & 0100)) mode &= ~0111u;
  return mode | 0600;
}

SafeExtractor::~SafeExtractor() = default;

SafeExtractor::SafeExtractor(std::string root, std::string top) : root_(std::move(root)), top_(std::move(top)) {
  // O_NOFOLLOW makes a link as the root's last component fail rather than be followed.
  root_fd_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd_) throw_errno(root_);
}

std::string SafeExtractor::full(const std::string& relative) const { return join_path(root_, relative); }

SafeExtractor::Target SafeExtractor::resolve(std::string_view name) {
  auto parts = normalize_member_path(name);
  if (!parts) throw ArchiveError("'" + std::string(name) + "' would be extracted outside the destination folder");
  if (parts->empty() || (*parts)[0] != top_)
    throw ArchiveError("'" + std::string(name) + "' would be extracted outside the " + top_ + " folder");
  std::string relative = join_parts(*parts);
  // Path-based tools (the folder walk that verifies a version, the import
  // system) must be able to reach every file again.
  if (root_.size() + 1 + relative.size() >= PATH_MAX) throw OsError(ENAMETOOLONG, full(relative));
  // The leaf is split off so the remaining parts name only its parent chain; a bare top name gets
  // the root descriptor.
  std::string leaf = std::move(parts->back());
  parts->pop_back();
  return Target{open_parent(*parts), std::move(leaf), std::move(relative)};
}

int SafeExtractor::open_parent(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& p : parts) key += (key.empty() ? "" : "/") + p;
  // The returned descriptor is owned by root_fd_ or cached_fd_, so it stays valid only until a
  // later call walks a different parent.
  if (key.empty()) return root_fd_.get();
  if (cached_fd_ && key == cached_parent_) return cached_fd_.get();
  // The cache is closed before the walk, so if the walk throws, the stale key cannot match because
  // the cache test also needs an open descriptor.
  cached_fd_.close();
  UniqueFd current;
  std::string walked;
  for (const auto& p : parts) {
    int at = current ? current.get() : root_fd_.get();
    walked += (walked.empty() ? "" : "/") + p;
    int fd = ::openat(at, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means something appeared meanwhile; the reopen below uses the same flags, so a link
      // or file put there is still refused.
      if (::mkdirat(at, p.c_str(), kDataFolderMode) != 0 && errno != EEXIST) throw_errno(full(walked));
      fd = ::openat(at, p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // ELOOP: a link is in the way; ENOTDIR: a file is. Both refuse.
    if (fd < 0) throw_errno(full(walked));
    current = UniqueFd(fd);
  }
  cached_parent_ = std::move(key);
  cached_fd_ = std::move(current);
  return cached_fd_.get();
}

void SafeExtractor::directory(std::string_view name) {
  Target t = resolve(name);
  if (::mkdirat(t.parent_fd, t.leaf.c_str(), kDataFolderMode) == 0) return;
  if (errno != EEXIST) throw_errno(full(t.relative));
  struct stat st;
  if (::fstatat(t.parent_fd, t.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw_errno(full(t.relative));
  // An existing entry is accepted only as a real directory; with AT_SYMLINK_NOFOLLOW, a link there
  // does not count as one.
  if (!S_ISDIR(st.st_mode)) throw OsError(EEXIST, full(t.relative));
}

void SafeExtractor::file(std::string_view name, unsigned archive_mode, BlockSource& source) {
  Target t = resolve(name);
  const std::string path = full(t.relative);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL never opens an existing entry; the file stays 0600 until the fchmod after all bytes are
  // in.
  int raw = ::openat(t.parent_fd, t.leaf.c_str(), kFlags, 0600);
  if (raw < 0 && errno == EEXIST) {
    // A later member of the same name replaces the earlier file. Unlinking
    // first (rather than truncating) never writes through whatever else
    // may have been put there; a directory gives EISDIR and is refused.
    if (::unlinkat(t.parent_fd, t.leaf.c_str(), 0) != 0) throw_errno(path);
    raw = ::openat(t.parent_fd, t.leaf.c_str(), kFlags, 0600);
  }
  if (raw < 0) throw_errno(path);
  UniqueFd fd(raw);
  Sha256 digest;
  static const std::vector<unsigned char> zeros(1 << 16, 0);
  std::int64_t written = 0;
  // Zero bytes for a hole are written and hashed alike, so the digest matches the file. For
  // example, with 40 bytes written and the next block at 100, 60 zeros are added.
  auto fill_to = [&](std::int64_t offset) {
    while (written < offset) {
      std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(offset - written, zeros.size()));
      write_all(fd.get(), zeros.data(), n, path);
      digest.update(zeros.data(), n);
      written += static_cast<std::int64_t>(n);
    }
  };
  const void* data;
  std::size_t size;
  std::int64_t offset;
  while (source.read_block(data, size, offset)) {
    // Blocks must come in rising offsets; gaps are allowed, but going back is not.
    if (offset < written) throw ArchiveError("'" + std::string(name) + "' has overlapping data blocks");
    fill_to(offset);
    if (size >= kParallelHashMin) {
      if (!hasher_) hasher_ = std::make_unique<BlockHasher>();
      // end() runs on both paths before the next read_block, because the block is valid only until
      // then.
      hasher_->begin(digest, data, size);
      try {
        write_all(fd.get(), data, size, path);
      } catch (...) {
        hasher_->end();  // the block and the digest must outlive its use
        throw;
      }
      hasher_->end();
    } else {
      write_all(fd.get(), data, size, path);
      digest.update(data, size);
    }
    written += static_cast<std::int64_t>(size);
  }
  // This pads a trailing hole up to the recorded size; nothing is cut if more was written.
  fill_to(source.member_size());
  if (::fchmod(fd.get(), data_file_mode(archive_mode)) != 0) throw_errno(path);
  // Errors reported only at close are treated as a failed write.
  if (int err = fd.close()) throw OsError(err, path);
  files_[t.relative] = digest.hex_digest();
}

// The path a member name resolves to below the root ("lib/a/b"), or "" when
// it does not resolve below `top` (the extractor refuses those itself).
static std::string resolved_path(std::string_view name, const std::string& top) {
  auto parts = normalize_member_path(name);
  if (!parts || parts->empty() || (*parts)[0] != top) return {};
  return join_parts(*parts);
}

void extract_members(TarZstdReader& reader, SafeExtractor& extractor, std::string_view skip,
                     const std::function<void(std::int64_t)>& on_file,
                     const std::function<bool(const std::string&)>& listed) {
  const std::string& top = extractor.top();
  std::int64_t done = 0;
  TarEntry entry;
  while (reader.next(entry)) {
    if (entry.name == skip) continue;
    if (entry.kind != EntryKind::File && entry.kind != EntryKind::Directory)
      throw MemberRefused(MemberRefused::Reason::Kind, entry.name);
    // This is a prefix test on the raw name; a name like "top/../x" passes here and is refused by
    // the extractor's own resolve.
    if (entry.name != top && entry.name.compare(0, top.size() + 1, top + "/") != 0)
      throw MemberRefused(MemberRefused::Reason::Name, entry.name);
    if (entry.kind == EntryKind::Directory) {
      extractor.directory(entry.name);
      continue;
    }
    if (listed) {
      std::string relative = resolved_path(entry.name, top);
      // An empty resolved path skips the listing check, and extractor.file then refuses that name
      // itself.
      if (!relative.empty() && !listed(relative)) throw MemberRefused(MemberRefused::Reason::Unlisted, relative);
    }
    extractor.file(entry.name, entry.mode, reader);
    on_file(++done);
  }
  reader.finish();
}

}  // namespace kelvane::core
