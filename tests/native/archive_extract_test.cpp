/*
 * Tests the archive extraction and filesystem helpers of the core: member path normalisation, file
 * mode limits, SafeExtractor's refusal of escaping paths and planted links, remove_tree,
 * copy_file, make_dirs, open_regular_file and the zstd reader's checks. Each test works in its own
 * TempDir, which is removed again with core::remove_tree, and feeds member contents through Bytes,
 * a BlockSource that yields one block.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/archive_reader.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/safe_extract.hpp"
#include "core/sha256.hpp"
#include "core/tree_ops.hpp"

namespace core = kelvane::core;

namespace {

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX in the writable buffer with a unique suffix and creates the
  // directory; path_ copies the resulting name.
  TempDir() {
    char tmpl[] = "/tmp/kelvane-native-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Cleanup goes through remove_tree, which the RemoveTree test shows does not follow links, so
  // the links planted toward `outside` do not take its contents with them.
  ~TempDir() { core::remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class Bytes : public core::BlockSource {
 public:
  explicit Bytes(std::string data) : data_(std::move(data)) {}
  // Hands out the whole string as one block at offset 0 on the first call, then reports the end,
  // so each Bytes can be read only once.
  bool read_block(const void*& data, std::size_t& size, std::int64_t& offset) override {
    if (done_) return false;
    done_ = true;
    data = data_.data();
    size = data_.size();
    offset = 0;
    return true;
  }
  std::int64_t member_size() const override { return static_cast<std::int64_t>(data_.size()); }

 private:
  std::string data_;
  bool done_ = false;
};

// lstat, so a symlink counts as present even when dangling, and its target is not checked.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

}  // namespace

// "lib/x/../a" pops "x" and keeps {"lib", "a"}; "lib/.." resolves to the empty list; a ".." that
// would climb above the top gives an empty optional.
TEST(NormalizeMemberPath, ResolvesLexically) {
  using V = std::vector<std::string>;
  EXPECT_EQ(*core::normalize_member_path("lib/x/../a"), (V{"lib", "a"}));
  EXPECT_EQ(*core::normalize_member_path("lib//./b/"), (V{"lib", "b"}));
  EXPECT_EQ(*core::normalize_member_path("lib/.."), V{});
  EXPECT_FALSE(core::normalize_member_path("lib/../../x"));
  EXPECT_FALSE(core::normalize_member_path(".."));
}

// In these cases the owner always gets read and write, 0444 becomes 0644, set-id, sticky and group
// or other write bits are dropped from 07777, and group and other execute in 0011 does not carry
// over without owner execute.
TEST(DataFileMode, LimitsBits) {
  EXPECT_EQ(core::data_file_mode(07777), 0755u);
  EXPECT_EQ(core::data_file_mode(0444), 0644u);
  EXPECT_EQ(core::data_file_mode(0011), 0600u);
  EXPECT_EQ(core::data_file_mode(0100), 0700u);
}

TEST(SafeExtractor, WritesHashesAndRefusesEscapes) {
  TempDir dir;
  core::SafeExtractor ex(dir.path(), "lib");
  Bytes a("hello");
  ex.file("lib/x/../p/a", 0644, a);
  ASSERT_EQ(ex.files().size(), 1u);
  // The files map is keyed by the normalised name ("lib/p/a"), and its value is the SHA-256 of
  // what landed on disk.
  EXPECT_EQ(ex.files().at("lib/p/a"), core::sha256_file_hex(dir / "lib/p/a"));
  Bytes b("x");
  EXPECT_THROW(ex.file("lib/../../escape", 0644, b), core::ArchiveError);
  // "lib/../beside" normalises to "beside", which is inside the root but outside the "lib" top,
  // and is refused as well.
  EXPECT_THROW(ex.file("lib/../beside", 0644, b), core::ArchiveError);
  EXPECT_FALSE(exists(dir / "beside"));
}

// The links exist before the extractor starts, so the test checks that existing entries on disk
// are not followed, not only names inside the archive.
TEST(SafeExtractor, NeverWritesThroughALinkOnDisk) {
  TempDir dir, outside;
  ASSERT_EQ(::mkdir((dir / "lib").c_str(), 0755), 0);
  // Links planted by someone else: as a folder on the way and as the file.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "lib/d").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "target").c_str(), (dir / "lib/f").c_str()), 0);
  core::SafeExtractor ex(dir.path(), "lib");
  Bytes b("evil");
  try {
    ex.file("lib/d/x", 0644, b);
    FAIL() << "followed a link";
  } catch (const core::OsError& e) {
    // Either errno is accepted: ELOOP when the link is opened without following it, ENOTDIR when
    // it is opened as a directory.
    EXPECT_TRUE(e.error_number() == ELOOP || e.error_number() == ENOTDIR) << e.error_number();
  }
  Bytes c("evil");
  ex.file("lib/f", 0644, c);  // the link name is replaced by a file
  EXPECT_FALSE(exists(outside / "x"));
  EXPECT_FALSE(exists(outside / "target"));
  struct stat st;
  ASSERT_EQ(::lstat((dir / "lib/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_THROW(ex.directory("lib/d"), core::OsError);  // a link is no folder
}

// The root itself being a symlink is refused when the extractor is constructed, before any member
// is written.
TEST(SafeExtractor, RootMustNotBeALink) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  EXPECT_THROW(core::SafeExtractor(dir / "link", "lib"), core::OsError);
}

TEST(RemoveTree, RemovesDeepTreesWithoutFollowingLinks) {
  TempDir dir, outside;
  write(outside / "keep", "k");
  std::string path = dir / "t";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  // Deeper than the descriptor limit would allow one descriptor per level.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    // Every 100th level also gets a file with mode 0444, so the tree holds files as well as
    // folders.
    if (i % 100 == 0) ::close(::openat(fd, "f", O_CREAT | O_WRONLY, 0444));
    ::close(fd);
    fd = next;
  }
  ASSERT_EQ(::symlinkat(outside.path().c_str(), fd, "link"), 0);
  ::close(fd);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "t/top-link").c_str()), 0);
  EXPECT_TRUE(core::remove_tree(path));
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(outside / "keep"));
  // A link given as the tree itself is left alone.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "l").c_str()), 0);
  // Given a link as the tree, remove_tree returns false and leaves both the link and its target in
  // place; a missing path returns true.
  EXPECT_FALSE(core::remove_tree(dir / "l"));
  EXPECT_TRUE(exists(outside / "keep"));
  EXPECT_TRUE(core::remove_tree(dir / "missing"));
}

TEST(CopyFile, ReplacesDestinationWithoutWritingThroughIt) {
  TempDir dir;
  // 3 << 20 is a 3 MiB source, so the copy spans many reads.
  std::string data(3 << 20, 'z');
  write(dir / "src", data);
  write(dir / "victim", "v");
  // dst is a link to victim; afterwards victim still reads "v", so the link was replaced instead
  // of written through.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "dst").c_str()), 0);
  core::copy_file(dir / "src", dir / "dst");
  EXPECT_EQ(core::sha256_file_hex(dir / "dst"), core::sha256_file_hex(dir / "src"));
  std::ifstream victim(dir / "victim");
  std::string v((std::istreambuf_iterator<char>(victim)), {});
  EXPECT_EQ(v, "v");
  EXPECT_THROW(core::copy_file(dir / "missing", dir / "x"), core::OsError);
}

TEST(MakeDirs, CreatesParentsAndRefusesFiles) {
  TempDir dir;
  core::make_dirs(dir / "a/b/c");
  // A second call on an existing tree succeeds; a regular file in place of the tree or on the way
  // to it throws OsError.
  core::make_dirs(dir / "a/b/c");
  write(dir / "file", "");
  EXPECT_THROW(core::make_dirs(dir / "file"), core::OsError);
  EXPECT_THROW(core::make_dirs(dir / "file/x"), core::OsError);
}

TEST(OpenRegularFile, GivesABlockingDescriptorAndRefusesOtherKindsWithoutWaiting) {
  TempDir dir;
  write(dir / "file", "data");
  core::UniqueFd fd = core::open_regular_file(dir / "file", "file");
  int status = ::fcntl(fd.get(), F_GETFL);
  ASSERT_GE(status, 0);
  EXPECT_EQ(status & O_NONBLOCK, 0);
  char buf[8];
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 4);

  // A FIFO without a writer: a blocking open would wait for good. On a
  // thread, so that a hang shows as a failure; if it does hang, opening the
  // write end lets it go, so that the thread can be joined.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // std::async with launch::async runs the open on its own thread, so a hang shows as a timeout
  // instead of stopping the test run.
  auto opened = std::async(std::launch::async, [&] {
    try {
      core::open_regular_file(dir / "fifo", "lib/fifo");
    } catch (const core::NotRegularFile& e) {
      return e.name();
    }
    return std::string("opened");
  });
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Opening the write end lets a blocked open return, so the future can still be joined.
    core::UniqueFd writer(::open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC));
    FAIL() << "opening a FIFO waited for a writer";
  }
  // The error carries the display name passed as the second argument, not the path on disk.
  EXPECT_EQ(opened.get(), "lib/fifo");

  ::mkdir((dir / "folder").c_str(), 0700);
  EXPECT_THROW(core::open_regular_file(dir / "folder", "folder"), core::NotRegularFile);
  try {
    core::open_regular_file(dir / "missing", "missing");
    ADD_FAILURE() << "a missing file opened";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    // For an OS failure the path on disk is reported, not the display name.
    EXPECT_EQ(e.path(), dir / "missing");
  }
}

TEST(TarZstdReader, RefusesWhatIsNotZstandard) {
  TempDir dir;
  // 1024 zero bytes and an empty file are both refused as ArchiveError; only a missing file gives
  // OsError.
  write(dir / "plain", std::string(1024, '\0'));
  EXPECT_THROW(core::TarZstdReader(dir / "plain"), core::ArchiveError);
  write(dir / "empty", "");
  EXPECT_THROW(core::TarZstdReader(dir / "empty"), core::ArchiveError);
  EXPECT_THROW(core::TarZstdReader(dir / "missing"), core::OsError);
}
