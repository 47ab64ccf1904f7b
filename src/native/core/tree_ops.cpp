#include "core/tree_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"

namespace kelvane::core {

namespace {

struct Level {
  std::string name;  // in the parent folder
  dev_t dev;
  ino_t ino;
  std::vector<std::string> subdirs;
  std::size_t next = 0;
  bool failed = false;
};

// One removal: the folders from the root down to the current one, and where
// the first failure goes (if anyone asked for it).
struct Walk {
  const std::string& root;
  TreeFailure* failure;
  std::vector<Level> stack;

  // The path of `name` in the current folder ("" names the folder itself).
  std::string path_of(const std::string& name) const {
    std::string path = root;
    for (std::size_t i = 1; i < stack.size(); ++i) path += "/" + stack[i].name;
    if (!name.empty()) path += "/" + name;
    return path;
  }

  // Marks the current folder failed; keeps `err` when it is the first.
  void fail(int err, const std::string& name) {
    stack.back().failed = true;
    if (failure && failure->err == 0 && err != 0) *failure = TreeFailure{err, path_of(name)};
  }
};

// Removes every non-folder entry of the open folder `fd` and lists its
// sub-folders in the walk's current level. The listing is read whole before
// anything is removed, so removing cannot disturb it.
void clear_files(int fd, Walk& walk) {
  Level& level = walk.stack.back();
  int dup_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    walk.fail(errno, "");
    return;
  }
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    int err = errno;
    ::close(dup_fd);
    walk.fail(err, "");
    return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string n = d->d_name;
    if (n != "." && n != "..") entries.emplace_back(std::move(n), d->d_type);
  }
  if (errno != 0) walk.fail(errno, "");
  ::closedir(dir);
  for (auto& [n, type] : entries) {
    if (type == DT_DIR) {
      level.subdirs.push_back(std::move(n));
      continue;
    }
    if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    const int err = errno;
    // d_type may be unknown: a folder answers EISDIR (EPERM on some systems).
    struct stat st;
    if ((err == EISDIR || err == EPERM) && ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
      level.subdirs.push_back(std::move(n));
    else
      walk.fail(err, n);
  }
}

}  // namespace

bool remove_tree(const std::string& path, TreeFailure* failure) noexcept {
  try {
    Walk walk{path, failure, {}};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return true;
      if (failure) *failure = TreeFailure{errno, path};
      return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      if (failure) *failure = TreeFailure{errno, path};
      return false;
    }
    // Only the current folder is open; the way back up is "..", checked
    // against the device and inode noted on the way down, so a folder moved
    // meanwhile stops the removal instead of redirecting it.
    walk.stack.push_back(Level{"", st.st_dev, st.st_ino, {}, 0, false});
    clear_files(fd.get(), walk);
    for (;;) {
      Level& top = walk.stack.back();
      if (top.next < top.subdirs.size()) {
        const std::string& name = top.subdirs[top.next++];
        if (::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) == 0) continue;  // already empty
        int child = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          if (errno != ENOENT) walk.fail(errno, name);
          continue;
        }
        UniqueFd child_fd(child);
        if (::fstat(child_fd.get(), &st) != 0) {
          walk.fail(errno, name);
          continue;
        }
        std::string child_name = name;
        walk.stack.push_back(Level{std::move(child_name), st.st_dev, st.st_ino, {}, 0, false});
        fd = std::move(child_fd);
        clear_files(fd.get(), walk);
        continue;
      }
      bool failed = top.failed;
      if (walk.stack.size() == 1) {
        fd.close();
        if (::rmdir(path.c_str()) == 0) return !failed;
        if (errno == ENOENT) return !failed;
        walk.fail(errno, "");
        return false;
      }
      UniqueFd parent(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const Level& above = walk.stack[walk.stack.size() - 2];
      if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_dev != above.dev || st.st_ino != above.ino)
        return false;
      std::string name = std::move(top.name);
      walk.stack.pop_back();
      fd = std::move(parent);
      if (::unlinkat(fd.get(), name.c_str(), AT_REMOVEDIR) != 0)
        walk.fail(errno, name);
      else if (failed)
        walk.stack.back().failed = true;
    }
  } catch (...) {
    return false;
  }
}

void remove_entry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_errno(path);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(path);
    return;
  }
  TreeFailure failure;
  if (remove_tree(path, &failure)) return;
  // A tree that is gone all the same (removed meanwhile by someone else) is
  // what the caller wanted.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  if (failure.err == 0) throw OsError(ENOTEMPTY, path);
  throw OsError(failure.err, failure.path);
}

void copy_file(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw_errno(source);
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) throw_errno(destination);
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) throw_errno(destination);
  bool kernel_copy = true;
  std::vector<unsigned char> buf;
  for (;;) {
    if (kernel_copy) {
      ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // Not supported between these files: copy through user space from
      // where the kernel stopped (both offsets have moved alike).
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
        throw_errno(errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? destination : source);
      kernel_copy = false;
      buf.resize(kHashChunk);
    }
    std::size_t n = read_some(in.get(), buf.data(), buf.size(), source);
    if (n == 0) break;
    write_all(out.get(), buf.data(), n, destination);
  }
  if (int err = out.close()) throw OsError(err, destination);
}

}  // namespace kelvane::core
