#include "core/crypto_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kelvane::core {

namespace {

// Sections under way; the way in, closed by the exit handler; the thread
// that closed it. Sequentially consistent: a section counts itself before
// it looks at the gate, and the handler closes the gate before it counts.
//
// Only atomics, constant-initialised and never destroyed: the C++ runtime
// destroys static objects from the same list of exit handlers, and this
// file's are made after the module's constructor has registered
// close_gate (openssl_init.cpp), so an object with a destructor here would
// be gone by the time close_gate runs.
std::atomic<int> g_inside{0};
std::atomic<bool> g_closed{false};
std::atomic<pthread_t> g_exiting{};
std::atomic<bool> g_registered{false};

// A section still under way when this passes is left to it: better a rare
// crash at the very end than a process that does not end.
constexpr auto kLongestSection = std::chrono::seconds(2);
// How often the handler looks whether the sections have ended. Only at exit,
// and only while one is under way (usually none is).
constexpr auto kLook = std::chrono::milliseconds(1);

[[noreturn]] void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void close_gate() {
  g_exiting.store(pthread_self());
  g_closed.store(true);
  const auto give_up = std::chrono::steady_clock::now() + kLongestSection;
  while (g_inside.load() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(kLook);
}

}  // namespace

CryptoUse::CryptoUse() noexcept {
  g_inside.fetch_add(1);
  if (g_closed.load() && !pthread_equal(g_exiting.load(), pthread_self())) {
    g_inside.fetch_sub(1);
    park();
  }
}

CryptoUse::~CryptoUse() { g_inside.fetch_sub(1); }

void close_crypto_at_exit() noexcept {
  if (g_registered.exchange(true)) return;
  std::atexit(close_gate);
}

}  // namespace kelvane::core
