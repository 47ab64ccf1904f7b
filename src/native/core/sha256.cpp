/*
 * Computes SHA-256 digests of byte ranges and files through an OpenSSL EVP digest context, with
 * every call into libcrypto wrapped in a CryptoUse section. A Sha256 owns its context through
 * ctx_, created by new_context and released by free_context. The file helpers read a descriptor in
 * kHashChunk pieces and pass each piece to update. hex_digest then finalises the context and
 * formats the bytes with to_hex, while copy lets a caller read a digest from a duplicate and keep
 * feeding the original.
 */
#include "core/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "core/crypto_exit.hpp"
#include "core/fs.hpp"
#include "core/os_error.hpp"

namespace kelvane::core {

namespace {

// Every call into libcrypto is a CryptoUse section (core/crypto_exit.hpp):
// the hashing threads of a version check may still run while the process
// exits.
evp_md_ctx_st* new_context() {
  CryptoUse use;
  return EVP_MD_CTX_new();
}

void free_context(evp_md_ctx_st* ctx) {
  CryptoUse use;
  EVP_MD_CTX_free(ctx);
}

}  // namespace

// ctx_ is built by new_context in its own CryptoUse section before this body opens a second one. A
// null context or a failed init throws, so a constructed object always holds a context set up for
// SHA-256.
Sha256::Sha256() : ctx_(new_context(), &free_context) {
  CryptoUse use;
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 initialisation failed");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
  // Empty input returns before any CryptoUse section or libcrypto call.
  if (!size) return;
  CryptoUse use;
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

Sha256 Sha256::copy() const {
  // out starts as a freshly initialised context, and EVP_MD_CTX_copy_ex then overwrites it with
  // this object's state, so later updates to either object do not affect the other.
  Sha256 out;
  CryptoUse use;
  if (EVP_MD_CTX_copy_ex(out.ctx_.get(), ctx_.get()) != 1) throw std::runtime_error("SHA-256 copy failed");
  return out;
}

std::string Sha256::hex_digest() {
  // md is sized for the largest digest OpenSSL knows. For SHA-256, len comes back as 32, which
  // gives 64 hex characters.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  CryptoUse use;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1)
    throw std::runtime_error("SHA-256 finalisation failed");
  return to_hex(md, len);
}

// Each byte becomes two characters, high nibble first: 0xa7 gives "a7" and 0x05 gives "05".
std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

bool is_sha256_hex(std::string_view s) {
  // Upper-case hex is rejected because hex_digest never writes it.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Sha256 sha256_fd(int fd, const std::string& path) {
  Sha256 digest;
  std::vector<unsigned char> buf(kHashChunk);
  // The loop stops only when read_some returns 0 at end of file; any read error is thrown by
  // read_some and leaves the digest unreturned.
  for (;;) {
    std::size_t n = read_some(fd, buf.data(), buf.size(), path);
    if (n == 0) break;
    digest.update(buf.data(), n);
  }
  return digest;
}

Sha256 sha256_file(const std::string& path) {
  // UniqueFd closes the descriptor when sha256_file returns or throws.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno(path);
  return sha256_fd(fd.get(), path);
}

std::string sha256_fd_hex(int fd, const std::string& path) { return sha256_fd(fd, path).hex_digest(); }

std::string sha256_file_hex(const std::string& path) { return sha256_file(path).hex_digest(); }

}  // namespace kelvane::core
