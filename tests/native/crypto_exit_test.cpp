#include "core/crypto_exit.hpp"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

// This executable links openssl_init.cpp like every module, so its exit
// handlers come in the modules' order: the gate's handler, registered by
// that file's constructor, and the static objects of the core, made after
// it. A condition variable destroyed before the gate's handler waits on it
// would go unnoticed (glibc's happens to keep working), so the test tells:
// the waits of a watched child refuse one that was destroyed.

namespace {

constexpr int kWaitedOnDestroyed = 86;

std::atomic<bool> g_watch{false};
std::atomic<pthread_cond_t*> g_destroyed[16];
std::atomic<int> g_destroyed_count{0};

bool was_destroyed(pthread_cond_t* cond) {
  for (int i = 0, n = g_destroyed_count.load(); i < n && i < 16; ++i)
    if (g_destroyed[i].load() == cond) return true;
  return false;
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_cond_destroy(pthread_cond_t* cond) {
  static auto next = real<int (*)(pthread_cond_t*)>("pthread_cond_destroy");
  if (g_watch.load()) {
    int i = g_destroyed_count.fetch_add(1);
    if (i < 16) g_destroyed[i].store(cond);
  }
  return next(cond);
}

extern "C" __attribute__((visibility("default"))) int pthread_cond_clockwait(pthread_cond_t* cond,
                                                                             pthread_mutex_t* mutex, clockid_t clock,
                                                                             const struct timespec* until) {
  static auto next =
      real<int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*)>("pthread_cond_clockwait");
  if (g_watch.load() && was_destroyed(cond)) _exit(kWaitedOnDestroyed);
  return next(cond, mutex, clock, until);
}

extern "C" __attribute__((visibility("default"))) int pthread_cond_timedwait(pthread_cond_t* cond,
                                                                             pthread_mutex_t* mutex,
                                                                             const struct timespec* until) {
  static auto next = real<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>("pthread_cond_timedwait");
  if (g_watch.load() && was_destroyed(cond)) _exit(kWaitedOnDestroyed);
  return next(cond, mutex, until);
}

namespace core = kelvane::core;

TEST(CryptoExit, TheExitWaitsForASectionUnderWayWithNothingOfItsOwnDestroyed) {
  // A thread inside a section (a digest, a TLS step) when the process
  // exits: the gate's handler lets it finish before libcrypto's own
  // handler would run.
  constexpr auto kSection = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_watch.store(true);
    std::atomic<bool> inside{false};
    std::thread([&] {
      core::CryptoUse use;
      inside.store(true);
      std::this_thread::sleep_for(kSection);
    }).detach();
    while (!inside.load()) std::this_thread::yield();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the exit handler waited on a condition variable already destroyed";
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSection - std::chrono::milliseconds(20));
}
