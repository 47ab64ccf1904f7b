// Small POSIX file helpers shared by the native core. Paths are bytes in the
// file-system encoding (std::string), never re-encoded here.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::core {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept;
  // Closes now; returns the errno of a failed close (0 on success).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Reads up to `size` bytes, retrying on EINTR. Returns the count (0 = end).
// Throws OsError naming `path` on failure.
std::size_t read_some(int fd, void* buf, std::size_t size, const std::string& path);
// Writes all bytes, retrying on EINTR and short writes. Throws OsError.
void write_all(int fd, const void* buf, std::size_t size, const std::string& path);

// The folder part and the last component of a path ("a/b" -> "a", "b";
// "b" -> ".", "b").
std::string parent_dir(const std::string& path);
std::string base_name(const std::string& path);
std::string join_path(std::string_view dir, std::string_view name);

// Random lower-case letters and digits from the OpenSSL generator.
std::string random_name_part(std::size_t length);
// Whether `s` is `length` characters that random_name_part could have given.
bool is_random_name_part(std::string_view s, std::size_t length);

// The names in the folder at `path`, "." and ".." left out, in the order in
// which the file system lists them. Throws OsError when the folder cannot
// be opened or read.
std::vector<std::string> list_folder(const std::string& path);

// Creates a new file "<dir>/<prefix><random><suffix>" exclusively, readable and
// writable by its owner only. Retries with another random part when the name
// exists. Returns the descriptor; the chosen path goes to `out_path`.
UniqueFd create_temp_file(const std::string& dir, const std::string& prefix,
                          const std::string& suffix, std::string& out_path);

// Opens the lock file `path` (created empty, owner-only, when missing; a
// link there is refused) and waits for an exclusive flock() on it, which
// the returned descriptor holds until it is closed. flock() locks belong to
// the open file, so two threads of one process exclude each other as two
// processes do. Blocks: call without the GIL. Throws OsError.
UniqueFd lock_file(const std::string& path);

// A file that must be a regular file and is not (a FIFO, a socket, a
// device): it is never read, since reading one may block for good or never
// end. `name()` is the name the caller gave (for the lib tree of an app
// version, the path relative to the version folder).
class NotRegularFile : public std::runtime_error {
 public:
  explicit NotRegularFile(const std::string& name)
      : std::runtime_error(name + " is not a regular file"), name_(name) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// Opens `path` for reading without ever waiting (opening a FIFO would wait
// for a writer) and gives the descriptor when it is a regular file, as the
// open descriptor shows it: NotRegularFile(`name`) otherwise, OsError when
// it cannot be opened. The descriptor given back reads in blocking mode.
// `flags` are added to the open's (O_NOFOLLOW, say).
UniqueFd open_regular_file(const std::string& path, const std::string& name, int flags = 0);

// What read_regular_file found at a path.
enum class RegularRead {
  kRead,        // `out` holds the whole content
  kMissing,     // nothing there (ENOENT only)
  kNotRegular,  // a FIFO, device, socket, ...: never opened for reading
  kTooLarge,    // a regular file of more than `limit` bytes
};

// Reads a small regular file whole, following links, without ever blocking
// on what it finds: the type is checked before the file is opened (opening a
// device can have effects of its own) and again on the open descriptor,
// which is opened with O_NONBLOCK so that a FIFO swapped in meanwhile does
// not hang the open (and read in blocking mode once it is known to be a
// regular file). At most `limit` + 1 bytes are read, so neither a link
// to /dev/zero nor a file that keeps growing is read without end. A folder
// in place of the file is EISDIR, as read(2) reports it. Throws OsError.
RegularRead read_regular_file(const std::string& path, std::size_t limit, std::string& out);

// rename(2), which replaces an existing destination in one step.
void rename_replace(const std::string& source, const std::string& destination);

// Creates the folder `path` and every missing parent (mode 0777 less the
// umask). A folder that exists already, also one made by another process at
// the same moment, is no failure; anything else in its place is EEXIST.
// Throws OsError naming the folder that could not be made.
void make_dirs(const std::string& path);

}  // namespace kelvane::core
