// Preloaded (LD_PRELOAD) into a child process by the exit tests: holds back
// every thread that the Python interpreter starts from a thread other than
// the process's main thread, until the interpreter has begun to finalize,
// or for at most kHoldLimit. Such a start then meets the interpreter's end
// every time: the new thread runs its first instruction only once the
// finalizing thread has deleted the other threads' states, unless something
// waits for it first.
//
// A thread counts as the interpreter's when its start routine lives in the
// same object as PyThread_start_new_thread (the interpreter's executable, or
// libpython). kelvane_held_thread_starts() tells how many were held so far.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

using Start = void* (*)(void*);
using Create = int (*)(pthread_t*, const pthread_attr_t*, Start, void*);

// Long enough for a main thread that has nothing to wait for to reach the
// interpreter's end; an exit that waits for the start is held this long.
constexpr auto kHoldLimit = 2s;
// Once the flag is up: the finalizing thread deletes the thread states right
// after raising it.
constexpr auto kAfterFinalizing = 20ms;

std::atomic<int> g_held{0};

struct Held {
  Start start;
  void* arg;
};

bool finalizing() {
  // Looked up at each call: the interpreter's own symbol (the public name
  // from 3.13 on).
  static auto query = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "_Py_IsFinalizing"));
  static auto query13 = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "Py_IsFinalizing"));
  if (query) return query() != 0;
  return query13 && query13() != 0;
}

void* hold_then_run(void* raw) {
  Held held = *static_cast<Held*>(raw);
  delete static_cast<Held*>(raw);
  const auto limit = std::chrono::steady_clock::now() + kHoldLimit;
  while (std::chrono::steady_clock::now() < limit) {
    if (finalizing()) {
      std::this_thread::sleep_for(kAfterFinalizing);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return held.start(held.arg);
}

bool started_by_the_interpreter(Start start) {
  void* marker = dlsym(RTLD_DEFAULT, "PyThread_start_new_thread");
  Dl_info ours{}, theirs{};
  if (!marker || !dladdr(marker, &ours) || !dladdr(reinterpret_cast<void*>(start), &theirs)) return false;
  return ours.dli_fbase == theirs.dli_fbase;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int kelvane_held_thread_starts() { return g_held.load(); }

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                    Start start, void* arg) {
  static auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (gettid() == getpid() || !started_by_the_interpreter(start)) return real(thread, attr, start, arg);
  auto* held = new Held{start, arg};
  const int failed = real(thread, attr, &hold_then_run, held);
  if (failed) {
    delete held;
  } else {
    g_held.fetch_add(1);
  }
  return failed;
}
