// Extraction of archive members into one folder, confined to it.
//
// Every path is resolved component by component from a descriptor of the
// destination folder with O_NOFOLLOW, so neither ".." nor a link already on
// disk (put there by anyone) can lead a write outside. Only regular files
// and directories are ever created; permission bits are limited as for
// application data (no set-id, sticky or group/other write bits), for the
// folders made on the way as for the files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive_reader.hpp"
#include "core/fs.hpp"

namespace kelvane::core {

// A member name split into components with "", "." and ".." resolved
// lexically; nullopt when ".." climbs above the top.
std::optional<std::vector<std::string>> normalize_member_path(std::string_view name);

// Permission bits of an extracted regular file: owner rwx and group/other
// r-x at most, execute only where the owner has it, owner read and write
// always.
unsigned data_file_mode(unsigned archive_mode);

// Permission bits of every folder extraction creates (less the umask),
// whatever the archive records: the cap of the files, rwxr-xr-x.
inline constexpr unsigned kDataFolderMode = 0755;

class SafeExtractor {
 public:
  // `root` must be an existing folder (a link there is refused); every
  // member must resolve to `top` or below it.
  SafeExtractor(std::string root, std::string top);
  ~SafeExtractor();

  // Creates the directory (and missing parents) with kDataFolderMode.
  void directory(std::string_view name);
  // Writes a regular file from `source`, replacing a file of that name,
  // hashing the bytes as they are written.
  void file(std::string_view name, unsigned archive_mode, BlockSource& source);

  // Every regular file written, by its resolved path relative to the root
  // ("lib/a/b"), with the SHA-256 of its content (the last write of a path
  // wins): the state of the tree without reading it back.
  const std::map<std::string, std::string>& files() const noexcept { return files_; }
  const std::string& top() const noexcept { return top_; }

 private:
  class BlockHasher;
  // Below this a hand-over to the hashing thread costs more than it saves.
  static constexpr std::size_t kParallelHashMin = 64 * 1024;

  struct Target {
    int parent_fd;
    std::string leaf;
    std::string relative;
  };
  Target resolve(std::string_view name);
  int open_parent(const std::vector<std::string>& parts);
  std::string full(const std::string& relative) const;

  std::string root_;
  std::string top_;
  UniqueFd root_fd_;
  // The parent folder of the last member: members come grouped by folder,
  // so this saves re-walking the same path for every file.
  std::string cached_parent_;
  UniqueFd cached_fd_;
  std::map<std::string, std::string> files_;
  std::unique_ptr<BlockHasher> hasher_;
};

// A member refused before anything of it is written: by its kind (neither a
// regular file nor a folder), by its name (neither the top folder nor below
// it), or as a file that the caller does not expect (then `name` is its
// resolved path, "lib/a/b").
class MemberRefused : public std::runtime_error {
 public:
  enum class Reason { Kind, Name, Unlisted };
  MemberRefused(Reason reason, std::string name)
      : std::runtime_error(name), reason_(reason), name_(std::move(name)) {}
  Reason reason() const noexcept { return reason_; }
  const std::string& name() const noexcept { return name_; }

 private:
  Reason reason_;
  std::string name_;
};

// Extracts the members left in `reader`, in stored order, in one forward
// pass: each is checked and written as it is read. Members named `skip` are
// passed over whatever they are; the kind is checked before the name.
// `on_file(done)` runs after each regular file is written. When `listed` is
// given, a regular file whose resolved path it does not accept is refused
// from its header, before a byte of it is written: its size is whatever the
// archive claims. Ends with reader.finish(), so bytes after the archive are
// refused too.
void extract_members(TarZstdReader& reader, SafeExtractor& extractor, std::string_view skip,
                     const std::function<void(std::int64_t)>& on_file,
                     const std::function<bool(const std::string&)>& listed = {});

}  // namespace kelvane::core
