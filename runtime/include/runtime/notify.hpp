#pragma once
// Wakes waiting coroutines or threads. `notify_one` wakes the oldest waiter
// or, when nobody waits, leaves one permit that the next `wait` consumes at
// once (several notifications leave a single permit). `notify_waiters` wakes
// everyone waiting now and leaves no permit.

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace runtime {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();
  void notify_waiters();

  // Waits for a notification. Cancellable.
  boost::asio::awaitable<void> wait();
  // The same wait as an asynchronous operation that completes with an error code
  // (operation_aborted when cancelled), for any completion token: `asio::deferred` makes it
  // the other operation of `runtime::until`.
  template <class Token>
  auto async_wait(Token&& token) {
    return detail::async_wait_in(
        st_, st_->waiters, [st = st_] { return std::exchange(st->permit, false); }, std::forward<Token>(token));
  }
  // Waits at most `timeout`; false when it passed without a notification.
  boost::asio::awaitable<bool> wait_for(std::chrono::nanoseconds timeout);
  // Waits until `deadline` at most; false when it passed without a notification. One timer for
  // the wait, nothing between: cheaper than `wait_for` (no coroutine of its own). Cancellable.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
  // Blocks the calling thread; false when `timeout` passed first.
  bool wait_blocking(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Number of parties waiting now (for diagnostics and tests).
  std::size_t waiting() const;

  struct State final : detail::WaitOwner {
    bool permit = false;  // guarded by mutex
    detail::WaiterList waiters;
  };

 private:
  std::shared_ptr<State> st_;
};

}  // namespace runtime
