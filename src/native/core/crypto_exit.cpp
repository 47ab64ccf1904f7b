#include "core/crypto_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/in_flight.hpp"

namespace kelvane::core {

namespace {

// Sections under way, closed by the exit handler; the thread that closed
// them.
//
// Only atomics, constant-initialised and never destroyed: the C++ runtime
// destroys static objects from the same list of exit handlers, and this
// file's are made after the module's constructor has registered
// close_gate (openssl_init.cpp), so an object with a destructor here would
// be gone by the time close_gate runs.
constinit InFlight g_sections;
std::atomic<pthread_t> g_exiting{};
std::atomic<bool> g_registered{false};

// A section still under way when this passes is left to it.
constexpr auto kLongestSection = std::chrono::seconds(2);

[[noreturn]] void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void close_gate() {
  g_exiting.store(pthread_self());
  g_sections.close();
  g_sections.wait(kLongestSection);
}

}  // namespace

CryptoUse::CryptoUse() noexcept {
  if (g_sections.enter()) return;
  if (!pthread_equal(g_exiting.load(), pthread_self())) park();
  g_sections.enter_anyway();
}

CryptoUse::~CryptoUse() { g_sections.leave(); }

void close_crypto_at_exit() noexcept {
  if (g_registered.exchange(true)) return;
  std::atexit(close_gate);
}

}  // namespace kelvane::core
