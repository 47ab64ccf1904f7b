// Preloaded (LD_PRELOAD) into a child process by the exit tests: holds back
// every thread that the Python interpreter starts from a thread other than
// the process's main thread, until the interpreter has begun to finalize,
// or for at most kHoldLimit. Such a start then meets the interpreter's end
// every time: the new thread runs its first instruction only once the
// finalizing thread has deleted the other threads' states, unless the exit
// waits for it first (then it runs when the limit has passed).
//
// A thread counts as the interpreter's when its start routine lives in the
// same object as PyThread_start_new_thread (the interpreter's executable, or
// libpython).
//
// What the child asks of it, through the process's global symbols (ctypes):
//   kelvane_held_thread_starts()    such starts held so far;
//   kelvane_late_thread_starts()    of those, how many ran only once the
//                                   interpreter had begun to finalize;
//   kelvane_delay_next_thread(ms)   the next thread made, whoever makes it,
//                                   starts running only `ms` later;
//   kelvane_delayed_threads_ended() how many such delayed threads have run
//                                   to their end.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#define KELVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace std::chrono_literals;

using Start = void* (*)(void*);

// Long enough for a main thread that has nothing to wait for to reach the
// interpreter's end; an exit that waits for the start is held this long, so
// it stays well below the longest wait of the exit (5 s).
constexpr auto kHoldLimit = 2s;
// Once the flag is up: the finalizing thread deletes the thread states right
// after raising it.
constexpr auto kAfterFinalizing = 20ms;

std::atomic<int> g_held{0};
std::atomic<int> g_late{0};
std::atomic<int> g_delay_next_ms{0};
std::atomic<int> g_delayed_ended{0};

struct Started {
  Start start;
  void* arg;
  int delay_ms;  // 0: a held start of the interpreter's
};

bool finalizing() {
  // The interpreter's own query (the public name from 3.13 on), looked up
  // once.
  static auto query = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "_Py_IsFinalizing"));
  static auto query13 = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "Py_IsFinalizing"));
  if (query) return query() != 0;
  return query13 && query13() != 0;
}

void hold() {
  const auto limit = std::chrono::steady_clock::now() + kHoldLimit;
  while (std::chrono::steady_clock::now() < limit) {
    if (finalizing()) {
      g_late.fetch_add(1);
      std::this_thread::sleep_for(kAfterFinalizing);
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

void* run_later(void* raw) {
  Started started = *static_cast<Started*>(raw);
  delete static_cast<Started*>(raw);
  if (started.delay_ms == 0) {
    hold();
    return started.start(started.arg);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(started.delay_ms));
  void* result = started.start(started.arg);
  g_delayed_ended.fetch_add(1);
  return result;
}

bool started_by_the_interpreter(Start start) {
  void* marker = dlsym(RTLD_DEFAULT, "PyThread_start_new_thread");
  Dl_info ours{}, theirs{};
  if (!marker || !dladdr(marker, &ours) || !dladdr(reinterpret_cast<void*>(start), &theirs)) return false;
  return ours.dli_fbase == theirs.dli_fbase;
}

}  // namespace

KELVANE_EXPORT int kelvane_held_thread_starts() { return g_held.load(); }
KELVANE_EXPORT int kelvane_late_thread_starts() { return g_late.load(); }
KELVANE_EXPORT void kelvane_delay_next_thread(int ms) { g_delay_next_ms.store(ms); }
KELVANE_EXPORT int kelvane_delayed_threads_ended() { return g_delayed_ended.load(); }

KELVANE_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attr, Start start, void* arg) {
  static auto real =
      reinterpret_cast<int (*)(pthread_t*, const pthread_attr_t*, Start, void*)>(dlsym(RTLD_NEXT, "pthread_create"));
  const int delay_ms = g_delay_next_ms.exchange(0);
  const bool held = delay_ms == 0 && gettid() != getpid() && started_by_the_interpreter(start);
  if (delay_ms == 0 && !held) return real(thread, attr, start, arg);
  auto* started = new Started{start, arg, delay_ms};
  const int failed = real(thread, attr, &run_later, started);
  if (failed) {
    delete started;
  } else if (held) {
    g_held.fetch_add(1);
  }
  return failed;
}
