// libcrypto at process exit.
//
// Native work of ours goes on in other threads while the process exits: the
// interpreter's daemon threads stop only when they ask for the GIL again,
// and threads of our own (the hashing threads of a version check) never
// ask. libcrypto, once it registered its exit handler (OPENSSL_cleanup,
// registered at its first initialisation unless that asked it not to), frees
// its global state under their feet: a digest, a random draw or a TLS read
// then crashes the process at its very end. Every module of ours initialises
// libcrypto without that handler when it is loaded (openssl_init.cpp); but
// a process that initialised libcrypto before (Python's ssl or hashlib
// imported first) has the handler anyway.
//
// So every use of libcrypto by our native code, directly (SHA-256, random
// bytes) or through libcurl (a transfer step, which may read TLS, and the
// clean-up of a handle, which may close it), runs as a CryptoUse section. An
// exit handler of ours, registered when the module is loaded and so after
// libcrypto's own (exit handlers run in the reverse order), closes the way
// in before libcrypto cleans up: it waits for the sections under way to end
// (each is short: one chunk, one transfer step) and parks every thread that
// enters one afterwards, until the process is gone. The thread that runs the
// exit handlers passes.
#pragma once

namespace kelvane::core {

class CryptoUse {
 public:
  CryptoUse() noexcept;
  ~CryptoUse();
  CryptoUse(const CryptoUse&) = delete;
  CryptoUse& operator=(const CryptoUse&) = delete;
};

// Registers the exit handler that closes the way in (see above). Called
// when each module is loaded, after libcrypto is initialised; once per
// module is enough, more is harmless.
void close_crypto_at_exit() noexcept;

}  // namespace kelvane::core
