#include "core/crypto_exit.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelvane::core {

namespace {

// Sections under way; the way in, closed by the exit handler; the thread
// that closed it. Sequentially consistent: a section counts itself before
// it looks at the gate, and the handler closes the gate before it counts.
std::atomic<int> g_inside{0};
std::atomic<bool> g_closed{false};
std::atomic<pthread_t> g_exiting{};
std::mutex g_mu;
std::condition_variable g_left;
std::atomic<bool> g_registered{false};

// A section still under way when this passes is left to it: better a rare
// crash at the very end than a process that does not end.
constexpr auto kLongestSection = std::chrono::seconds(2);

[[noreturn]] void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void leave() noexcept {
  if (g_inside.fetch_sub(1) == 1 && g_closed.load()) {
    std::lock_guard lock(g_mu);
    g_left.notify_all();
  }
}

void close_gate() {
  g_exiting.store(pthread_self());
  g_closed.store(true);
  std::unique_lock lock(g_mu);
  g_left.wait_for(lock, kLongestSection, [] { return g_inside.load() == 0; });
}

}  // namespace

CryptoUse::CryptoUse() noexcept {
  g_inside.fetch_add(1);
  if (g_closed.load() && !pthread_equal(g_exiting.load(), pthread_self())) {
    leave();
    park();
  }
}

CryptoUse::~CryptoUse() { leave(); }

void close_crypto_at_exit() noexcept {
  if (g_registered.exchange(true)) return;
  std::atexit(close_gate);
}

}  // namespace kelvane::core
