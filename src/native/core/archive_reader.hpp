// Reading a Zstandard-compressed tar archive, one forward pass.
//
// libzstd decodes the compressed stream here (window bounded at 2^27, a cut
// stream and bytes after the last frame detected); libarchive parses only
// the tar format from the decoded bytes. No other compression and no other
// archive format is accepted: a plain tar fails as "not a Zstandard stream".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kelvane::core {

// A failure of the tar reader: damaged or cut compressed data, a damaged or
// foreign archive format, or a member refused by the extraction policy.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decoded window may not exceed this (2^27 bytes, zstd's own default
// limit, stated here so that a change of library default cannot widen it).
inline constexpr int kZstdWindowLogMax = 27;

// A source of one member's data, in blocks. `offset` is where the block
// lies in the member (a sparse member may skip ranges, which read as zeros).
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // False at the end of the member's data.
  virtual bool read_block(const void*& data, std::size_t& size, std::int64_t& offset) = 0;
  // The member's size as its header states it (sparse holes included).
  virtual std::int64_t member_size() const = 0;
};

enum class EntryKind { File, Directory, Symlink, Hardlink, Other };

struct TarEntry {
  // Raw bytes as stored, with a directory's trailing "/" removed; never
  // re-encoded through the process locale.
  std::string name;
  EntryKind kind = EntryKind::Other;
  unsigned mode = 0;  // permission bits as recorded (07777)
  std::int64_t size = 0;
};

class TarZstdReader : public BlockSource {
 public:
  // Opens the file (OsError when it cannot be opened) and recognises a
  // Zstandard-compressed tar archive (ArchiveError otherwise; OsError when a
  // read of the file fails). With `regular_only` (a file of an installed
  // version) the open never waits, and anything but a regular file, as the
  // opened descriptor shows it, is NotRegularFile(path): a FIFO put in its
  // place after its kind was looked at would otherwise hold the open until a
  // writer comes.
  explicit TarZstdReader(const std::string& path, bool regular_only = false);
  ~TarZstdReader() override;
  TarZstdReader(const TarZstdReader&) = delete;
  TarZstdReader& operator=(const TarZstdReader&) = delete;

  // The next member's header; false after the last member. The data of the
  // previous member, if not read, is skipped.
  bool next(TarEntry& entry);

  bool read_block(const void*& data, std::size_t& size, std::int64_t& offset) override;
  std::int64_t member_size() const override { return current_size_; }

  // Reads the current member's data whole. Returns false (and reads
  // nothing more) when the member is larger than `limit` bytes.
  bool read_all(std::string& out, std::size_t limit);

  // After next() returned false: decodes the rest of the compressed file
  // and fails unless it ends exactly at the end of a complete frame, so a
  // cut stream or bytes after the archive are refused.
  void finish();

  const std::string& path() const noexcept { return path_; }

 private:
  struct Impl;
  [[noreturn]] void fail();
  std::string path_;
  std::unique_ptr<Impl> impl_;
  std::int64_t current_size_ = 0;
};

}  // namespace kelvane::core
