#include "core/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/sha256.hpp"

namespace kelvane::core {

namespace {

// libarchive turns pax names (stored as UTF-8) into the charset of the
// calling thread's locale, and would mangle them in a "C" or Latin-1
// process. Running its calls under a UTF-8 character-type locale, for this
// thread only, makes that step an identity, so names stay the stored bytes
// whatever locale the process runs in. (ustar and GNU names are copied raw.)
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() {
    static const locale_t utf8 = [] {
      locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
      if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
      return l;
    }();
    if (utf8) previous_ = uselocale(utf8);
  }
  ~Utf8ThreadLocale() {
    if (previous_) uselocale(previous_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

std::string zstd_text(std::size_t code) {
  return std::string("Zstandard data is damaged (") + ZSTD_getErrorName(code) + ")";
}

}  // namespace

// Decoding runs on a thread of its own, a few blocks ahead of the tar
// parser, so that decompression overlaps with writing and hashing the
// members. The queue is bounded (kBlocks blocks of kHashChunk bytes), so
// memory stays flat whatever the archive's size.
struct TarZstdReader::Impl {
  static constexpr int kBlocks = 4;

  UniqueFd fd;
  std::string path;
  ZSTD_DCtx* dctx = nullptr;
  archive* ar = nullptr;

  // Producer side, touched only by the decoding thread once it runs.
  std::vector<unsigned char> in;
  ZSTD_inBuffer in_buf{nullptr, 0, 0};
  bool input_ended = false;
  std::uint64_t compressed_seen = 0;
  // Last result of ZSTD_decompressStream: 0 exactly when a frame has just
  // ended (nothing more of it is owed).
  std::size_t frame_hint = 0;
  bool frame_started = false;

  // Shared between the two threads, under `mu`.
  std::vector<unsigned char> blocks[kBlocks];
  std::size_t block_size[kBlocks] = {};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> filled, free_blocks;
  bool produced_all = false;  // the end, or a failure, has been reached
  std::exception_ptr producer_failure;
  bool stop = false;
  // The block lent to libarchive: it must stay valid until its next read.
  int lent = -1;
  std::thread producer;

  // A failure raised inside a libarchive callback, rethrown once libarchive
  // has returned: it keeps its type (OsError stays an operating-system error).
  std::exception_ptr pending;

  ~Impl() {
    if (producer.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
      }
      cv.notify_all();
      producer.join();
    }
    if (ar) archive_read_free(ar);
    if (dctx) ZSTD_freeDCtx(dctx);
  }

  void start() {
    for (int i = 0; i < kBlocks; ++i) {
      blocks[i].resize(kHashChunk);
      free_blocks.push_back(i);
    }
    producer = std::thread([this] { produce(); });
  }

  void produce() {
    for (;;) {
      int b;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || !free_blocks.empty(); });
        if (stop) return;
        b = free_blocks.front();
        free_blocks.pop_front();
      }
      std::size_t n = 0;
      std::exception_ptr failure;
      try {
        n = decode_into(blocks[b]);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        if (n > 0) {
          block_size[b] = n;
          filled.push_back(b);
        } else {
          free_blocks.push_back(b);
        }
        if (n == 0 || failure) {
          produced_all = true;
          producer_failure = failure;
        }
      }
      cv.notify_all();
      if (n == 0 || failure) return;
    }
  }

  // Fills `out` with the next decoded bytes (whole, unless the stream ends);
  // 0 at the clean end.
  std::size_t decode_into(std::vector<unsigned char>& out) {
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    while (ob.pos < ob.size) {
      if (in_buf.pos == in_buf.size && !input_ended) {
        std::size_t n = read_some(fd.get(), in.data(), in.size(), path);
        in_buf = ZSTD_inBuffer{in.data(), n, 0};
        if (n == 0) input_ended = true;
        compressed_seen += n;
      }
      if (in_buf.pos == in_buf.size && input_ended) {
        if (compressed_seen == 0) throw ArchiveError("the file is empty, not Zstandard-compressed data");
        if (frame_started && frame_hint != 0) throw ArchiveError("Zstandard data is cut short");
        break;
      }
      bool at_start = compressed_seen == in_buf.size && in_buf.pos == 0;
      std::size_t r = ZSTD_decompressStream(dctx, &ob, &in_buf);
      if (ZSTD_isError(r)) {
        if (at_start && ZSTD_getErrorCode(r) == ZSTD_error_prefix_unknown)
          throw ArchiveError("not Zstandard-compressed data");
        throw ArchiveError(zstd_text(r));
      }
      frame_started = true;
      frame_hint = r;
    }
    return ob.pos;
  }

  // The next decoded block for the consumer; 0 at the end. The block handed
  // out before goes back to the producer.
  std::size_t next_block(const void** buf) {
    std::unique_lock<std::mutex> lock(mu);
    if (lent >= 0) {
      free_blocks.push_back(lent);
      lent = -1;
      cv.notify_all();
    }
    cv.wait(lock, [&] { return !filled.empty() || produced_all; });
    if (!filled.empty()) {
      lent = filled.front();
      filled.pop_front();
      *buf = blocks[lent].data();
      return block_size[lent];
    }
    if (producer_failure) std::rethrow_exception(producer_failure);
    return 0;
  }

  static la_ssize_t read_cb(archive* a, void* self_ptr, const void** buf) {
    auto* self = static_cast<Impl*>(self_ptr);
    try {
      return static_cast<la_ssize_t>(self->next_block(buf));
    } catch (const std::exception& e) {
      self->pending = std::current_exception();
      archive_set_error(a, -1, "%s", e.what());
      return -1;
    }
  }
};

TarZstdReader::TarZstdReader(const std::string& path, bool regular_only)
    : path_(path), impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.path = path;
  m.fd = regular_only ? open_regular_file(path, path) : UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!m.fd) throw_errno(path);
  m.in.resize(kHashChunk);
  m.dctx = ZSTD_createDCtx();
  if (!m.dctx) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(m.dctx, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  m.start();
  m.ar = archive_read_new();
  if (!m.ar) throw std::bad_alloc();
  // Only the tar format, and no decompression filter: the bytes handed over
  // are already decoded, so nothing else can be recognised.
  archive_read_support_format_tar(m.ar);
  Utf8ThreadLocale locale;
  if (archive_read_open(m.ar, &m, nullptr, &Impl::read_cb, nullptr) != ARCHIVE_OK) fail();
}

TarZstdReader::~TarZstdReader() = default;

void TarZstdReader::fail() {
  if (impl_->pending) {
    std::exception_ptr p = impl_->pending;
    impl_->pending = nullptr;
    std::rethrow_exception(p);
  }
  const char* text = archive_error_string(impl_->ar);
  throw ArchiveError(text && *text ? text : "damaged tar archive");
}

bool TarZstdReader::next(TarEntry& entry) {
  Utf8ThreadLocale locale;
  archive_entry* e = nullptr;
  int r = archive_read_next_header(impl_->ar, &e);
  if (r == ARCHIVE_EOF) return false;
  // A warning means a header that libarchive could only partly make sense
  // of (a name it could not convert, a malformed extension): refused, since
  // the member might not be what it claims to be.
  if (r != ARCHIVE_OK) fail();
  const char* name = archive_entry_pathname(e);
  if (!name) throw ArchiveError("a member has no readable name");
  entry.name = name;
  entry.mode = static_cast<unsigned>(archive_entry_perm(e)) & 07777;
  entry.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  current_size_ = entry.size;
  if (archive_entry_hardlink(e)) {
    entry.kind = EntryKind::Hardlink;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: entry.kind = EntryKind::File; break;
      case AE_IFDIR: entry.kind = EntryKind::Directory; break;
      case AE_IFLNK: entry.kind = EntryKind::Symlink; break;
      default: entry.kind = EntryKind::Other;
    }
  }
  if (entry.kind == EntryKind::Directory)
    while (entry.name.size() > 1 && entry.name.back() == '/') entry.name.pop_back();
  return true;
}

bool TarZstdReader::read_block(const void*& data, std::size_t& size, std::int64_t& offset) {
  la_int64_t off = 0;
  int r = archive_read_data_block(impl_->ar, &data, &size, &off);
  if (r == ARCHIVE_EOF) return false;
  if (r != ARCHIVE_OK) fail();
  offset = off;
  return true;
}

bool TarZstdReader::read_all(std::string& out, std::size_t limit) {
  out.clear();
  if (current_size_ < 0 || static_cast<std::uint64_t>(current_size_) > limit) return false;
  out.reserve(static_cast<std::size_t>(current_size_));
  const void* data;
  std::size_t size;
  std::int64_t offset;
  while (read_block(data, size, offset)) {
    if (offset < 0 || static_cast<std::uint64_t>(offset) + size > limit) return false;
    if (static_cast<std::size_t>(offset) > out.size()) out.resize(static_cast<std::size_t>(offset), '\0');
    out.append(static_cast<const char*>(data), size);
  }
  if (out.size() < static_cast<std::size_t>(current_size_)) out.resize(static_cast<std::size_t>(current_size_), '\0');
  return true;
}

void TarZstdReader::finish() {
  // libarchive may already have pulled (and failed on) part of the tail;
  // whatever it left is decoded here and thrown away.
  try {
    const void* buf;
    while (impl_->next_block(&buf) > 0) {
    }
  } catch (...) {
    impl_->pending = nullptr;
    throw;
  }
}

}  // namespace kelvane::core
