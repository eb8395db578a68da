#pragma once
// FIFO mutex for coroutines and blocking threads alike. Turns are handed out
// strictly in arrival order, whether the party awaits `lock()` or blocks in
// `lock_blocking()`: an unlock hands the mutex straight to the oldest waiter.
//
//   runtime::AsyncMutex m;
//   { auto g = co_await m.lock(); ... }      // in a coroutine
//   { auto g = m.lock_blocking(); ... }      // on a plain thread

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace runtime {

class AsyncMutex {
 public:
  class Guard;

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Waits for the mutex. Cancellable: a cancelled waiter leaves the queue.
  boost::asio::awaitable<Guard> lock();
  // Blocks the calling thread until the mutex is its own. Must not be called
  // on a runtime thread while a coroutine there holds the mutex.
  Guard lock_blocking();
  // Takes the mutex only if it is free and nobody waits.
  std::optional<Guard> try_lock();
  // Number of parties queued for the mutex (for diagnostics and tests).
  std::size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// Ownership of the mutex; movable; unlocks on destruction.
class AsyncMutex::Guard {
 public:
  Guard() = default;
  Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { unlock(); }

  bool owns_lock() const { return st_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }
  void unlock();

 private:
  friend class AsyncMutex;
  explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace runtime
