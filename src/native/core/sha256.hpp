// SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kelvane::core {

// Read size of every file hash: one buffer of this size, whatever the file.
inline constexpr std::size_t kHashChunk = 1 << 20;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t size);
  // An independent state that has taken in the same bytes (to read a digest
  // without ending this one).
  Sha256 copy() const;
  // 64 lower-case hex characters. The object must not be updated afterwards.
  std::string hex_digest();

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> ctx_;
};

std::string to_hex(const unsigned char* data, std::size_t size);

// Whether `s` is a SHA-256 as hex_digest() writes it: 64 lower-case hex
// characters.
bool is_sha256_hex(std::string_view s);

// A state that has taken in the whole file, read in kHashChunk pieces, ready
// to be continued. Throws OsError.
Sha256 sha256_file(const std::string& path);
// SHA-256 of the whole file as 64 lower-case hex characters. Throws OsError.
std::string sha256_file_hex(const std::string& path);
// Same for an open descriptor, read from its current offset to the end;
// `path` names the file in errors.
Sha256 sha256_fd(int fd, const std::string& path);
std::string sha256_fd_hex(int fd, const std::string& path);

}  // namespace kelvane::core
