// Work under way that an exit handler waits for, briefly, before it lets the
// process tear down what that work uses (libcrypto's state, the threads'
// states of the interpreter).
//
// Each piece counts itself in for as long as it runs. The handler closes the
// way in and then waits, looking every millisecond, until no piece is under
// way or a limit has passed: better a rare fault at the very end than a
// process that does not end. Sequentially consistent: a piece counts itself
// in before it looks whether the way is closed, and the handler closes it
// before it counts, so either the piece sees the way closed or the handler
// sees the piece.
//
// Only atomics, constant-initialised, trivially destroyed: a static one is
// there before any constructor runs and still there for the last exit
// handler.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace kelvane::core {

class InFlight {
 public:
  constexpr InFlight() noexcept = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Counts a piece in; once the way is closed, false and not counted.
  bool enter() noexcept {
    inside_.fetch_add(1);
    if (!closed_.load()) return true;
    inside_.fetch_sub(1);
    return false;
  }
  // Counts a piece in whether the way is closed or not (the thread that
  // closed it).
  void enter_anyway() noexcept { inside_.fetch_add(1); }
  void leave() noexcept { inside_.fetch_sub(1); }

  void close() noexcept { closed_.store(true); }
  // After close(): returns once no piece is under way, or after `limit`.
  // At once when none is (the usual case).
  template <class Duration>
  void wait(Duration limit) const noexcept {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (inside_.load() != 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace kelvane::core
