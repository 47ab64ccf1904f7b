// OpenSSL frees its global state from an exit handler of its own
// (OPENSSL_cleanup, registered with atexit at its first initialisation).
// The interpreter's daemon threads may still be inside libcrypto then,
// hashing a download or reading a TLS stream without the GIL, since CPython
// stops them only when they ask for the GIL again: the handler would pull
// the state from under them and the process would crash at its very end.
// Every module of ours initialises libcrypto when it is loaded, before
// libcurl or anything of ours uses it, and asks it not to register that
// handler; the operating system takes the memory back at exit anyway. When
// libcrypto was initialised before (Python's ssl or hashlib imported first),
// the handler is there all the same: then our own exit handler, registered
// here after it and so run before it, stops our native work from entering
// libcrypto first (core/crypto_exit.hpp).
//
// This is linked into every module as an object file (a static library
// would leave it out, since nothing refers to it).
#include <openssl/crypto.h>

#include "core/crypto_exit.hpp"

namespace {

__attribute__((constructor)) void keep_openssl_state_until_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  kelvane::core::close_crypto_at_exit();
}

}  // namespace
