/*
 * POSIX helpers for the native core's files and folders: each wraps one or a few system calls,
 * retries EINTR where the call can be restarted, and turns failures into OsError naming the path.
 * UniqueFd owns descriptors, so an early throw closes them. Random name parts come from the
 * OpenSSL generator inside a CryptoUse section. Reads of paths whose type is unknown open
 * non-blocking, check the type on the descriptor, then switch to blocking.
 */
#include "core/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/crypto_exit.hpp"
#include "core/os_error.hpp"

namespace kelvane::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    // Self-move is skipped; otherwise the descriptor would be closed and then handed to itself.
    close();
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::release() noexcept {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor even when close reports EINTR: never retry.
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

std::size_t read_some(int fd, void* buf, std::size_t size, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno(path);
  }
}

void write_all(int fd, const void* buf, std::size_t size, const std::string& path) {
  const char* p = static_cast<const char*>(buf);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path);
    }
    p += n;
    // A short write advances and retries the rest: writing 10 bytes where write returns 6 tries
    // again with the last 4.
    size -= static_cast<std::size_t>(n);
  }
}

std::string parent_dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  // A root-level path such as "/a" gets "/" as its parent, not an empty string.
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string base_name(const std::string& path) {
  auto pos = path.find_last_of('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A separator is added only when missing, so "a/" and "a" both join with "b" to "a/b"; an empty
  // dir gives the bare name.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

namespace {
constexpr std::string_view kNameAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
}  // namespace

std::string random_name_part(std::size_t length) {
  std::string bytes(length, '\0');
  // RAND_bytes is libcrypto, so the draw runs as a CryptoUse section, kept apart from the
  // library's clean-up at exit.
  CryptoUse use;  // core/crypto_exit.hpp
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(length)) != 1)
    throw std::runtime_error("random generator failed");
  // Each random byte picks one of the 36 characters by its remainder, so the result is exactly
  // `length` characters of kNameAlphabet, which is what is_random_name_part accepts.
  for (char& c : bytes) c = kNameAlphabet[static_cast<unsigned char>(c) % kNameAlphabet.size()];
  return bytes;
}

bool is_random_name_part(std::string_view s, std::size_t length) {
  return s.size() == length && s.find_first_not_of(kNameAlphabet) == std::string_view::npos;
}

std::vector<std::string> list_folder(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  if (!dir) throw_errno(path);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) throw_errno(path);
      return names;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

UniqueFd create_temp_file(const std::string& dir, const std::string& prefix,
                          const std::string& suffix, std::string& out_path) {
  for (int tries = 0;; ++tries) {
    std::string path = join_path(dir, prefix + random_name_part(12) + suffix);
    // O_EXCL makes the open fail with EEXIST rather than open an existing file at the chosen name;
    // only that error leads to another try.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out_path = std::move(path);
      return UniqueFd(fd);
    }
    // 36^12 names: a second collision in a row means something else is wrong.
    if (errno != EEXIST || tries >= 100) throw_errno(path);
  }
}

UniqueFd lock_file(const std::string& path) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link, so the lock is never
  // taken on a file that a link points at.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_errno(path);
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw_errno(path);
  return fd;
}

namespace {
// O_NONBLOCK is for the open only: it keeps a FIFO or device put in place of
// a file from holding the open up. Some file systems (FUSE ones among them)
// honour it on regular files too: a read that would have to wait then fails
// with EAGAIN, and a sound file would be judged damaged or unreadable. So
// once the descriptor is known to be a regular file, it goes.
void clear_nonblocking(int fd, const std::string& path) {
  int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) throw_errno(path);
}
}  // namespace

UniqueFd open_regular_file(const std::string& path, const std::string& name, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (!fd) throw_errno(path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno(path);
  // The type comes from the open descriptor, so it describes the file actually opened even if the
  // path is changed afterwards.
  if (!S_ISREG(st.st_mode)) throw NotRegularFile(name);
  clear_nonblocking(fd.get(), path);
  return fd;
}

RegularRead read_regular_file(const std::string& path, std::size_t limit, std::string& out) {
  out.clear();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return RegularRead::kMissing;
    throw_errno(path);
  }
  // Applied to both the stat of the path and the fstat of the descriptor, because the file can be
  // swapped between the two; a folder throws EISDIR at either check.
  auto kind = [&](const struct stat& s) {
    if (S_ISDIR(s.st_mode)) throw OsError(EISDIR, path);
    if (!S_ISREG(s.st_mode)) return RegularRead::kNotRegular;
    if (static_cast<std::uintmax_t>(s.st_size) > limit) return RegularRead::kTooLarge;
    return RegularRead::kRead;
  };
  if (RegularRead k = kind(st); k != RegularRead::kRead) return k;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return RegularRead::kMissing;
    throw_errno(path);
  }
  if (::fstat(fd.get(), &st) != 0) throw_errno(path);
  if (RegularRead k = kind(st); k != RegularRead::kRead) return k;
  clear_nonblocking(fd.get(), path);
  // The size only sizes the reservation; the loop still reads to end of file, so a file that grew
  // since fstat is caught by the limit below, and one that shrank just ends early.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (std::size_t n = read_some(fd.get(), buf, sizeof buf, path)) {
    out.append(buf, n);
    // With a limit of 100, reaching 101 bytes ends the read: out is cleared and kTooLarge
    // returned, so partial content never reaches the caller.
    if (out.size() > limit) {
      out.clear();
      return RegularRead::kTooLarge;
    }
  }
  return RegularRead::kRead;
}

void rename_replace(const std::string& source, const std::string& destination) {
  if (::rename(source.c_str(), destination.c_str()) != 0) throw_errno(source, destination);
}

namespace {
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

void make_dirs(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return;
  if (::mkdir(dir.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = parent_dir(dir);
    // Recursion stops at the root or at a relative first component; there the second mkdir is not
    // tried and the ENOENT is thrown.
    if (parent != dir && parent != "." && parent != "/") {
      make_dirs(parent);
      if (::mkdir(dir.c_str(), 0777) == 0) return;
      err = errno;
    }
  }
  // EEXIST is fine only for a folder; another process may have made it
  // between our two attempts.
  if (err == EEXIST && is_dir(dir)) return;
  throw OsError(err, dir);
}

}  // namespace kelvane::core
