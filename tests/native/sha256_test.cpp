/*
 * Checks Sha256 against known digests of the empty input and of "abc" fed in two updates, that
 * sha256_file_hex on a missing file throws OsError with errno and path, and that is_sha256_hex
 * accepts only the shape hex_digest writes.
 */
#include "core/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/os_error.hpp"

namespace core = kelvane::core;

TEST(Sha256, KnownDigests) {
  core::Sha256 empty;
  EXPECT_EQ(empty.hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  core::Sha256 abc;
  abc.update("a", 1);
  abc.update("bc", 2);
  EXPECT_EQ(abc.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, MissingFileCarriesErrnoAndPath) {
  try {
    core::sha256_file_hex("/nonexistent/kelvane-test");
    FAIL() << "no exception";
  } catch (const core::OsError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), "/nonexistent/kelvane-test");
  }
}

TEST(Sha256, HexShapeIsWhatHexDigestWrites) {
  core::Sha256 digest;
  EXPECT_TRUE(core::is_sha256_hex(digest.hex_digest()));
  // Each rejected string breaks one rule: uppercase, one character short, one too many, a non-hex
  // letter, an embedded NUL, or empty.
  for (const std::string bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(63, 'a') + "g", std::string(63, 'a') + '\0', std::string()})
    EXPECT_FALSE(core::is_sha256_hex(bad)) << bad;
}
