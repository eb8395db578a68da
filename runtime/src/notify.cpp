/*
 * Wakes parties waiting on a Notify, from coroutines or blocking threads, through one shared state
 * holding a mutex, a queue of waiters and a single stored permit. notify_one wakes the oldest
 * waiter, or stores the permit when none waits; each wait first takes that permit and otherwise
 * queues. notify_waiters wakes only those queued now. The timed waits race the plain wait against
 * a timer.
 */
#include "runtime/notify.hpp"

#include "runtime/task.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <vector>

namespace runtime {

using detail::WaiterPtr;

Notify::Notify() : st_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  WaiterPtr w;
  {
    std::lock_guard lk(st_->mutex);
    // The permit is a bool, so two calls with nobody waiting still let only one later wait pass at
    // once.
    if (st_->waiters.empty()) {
      st_->permit = true;
      return;
    }
    w = detail::pop_front(st_->waiters);
  }
  // Completed after the mutex is released.
  detail::complete(w);
}

void Notify::notify_waiters() {
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lk(st_->mutex);
    while (!st_->waiters.empty()) wake.push_back(detail::pop_front(st_->waiters));
  }
  // No permit is left, so a wait started after this blocks.
  detail::complete_all(wake);
}

boost::asio::awaitable<void> Notify::wait() {
  auto st = st_;
  // The predicate consumes the permit, so a stored one lets one waiter through.
  co_await detail::wait_async(st, st->waiters, [&] { return std::exchange(st->permit, false); });
}

boost::asio::awaitable<bool> Notify::wait_for(std::chrono::nanoseconds timeout) {
  co_return co_await with_timeout(wait(), timeout);
}

boost::asio::awaitable<bool> Notify::wait_until(std::chrono::steady_clock::time_point deadline) {
  namespace asio = boost::asio;
  // Both operations complete, and are cancelled, on one strand, so that they never race.
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  // Owned by the wait's cancellation handler, which the group may run after this has returned.
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  auto group = asio::experimental::make_parallel_group(
      asio::bind_executor(ex, async_wait(asio::deferred)),
      asio::bind_executor(ex, detail::async_wait_owned(timer, asio::deferred)));
  // Neither completed cleanly means the caller's own wait was cancelled.
  auto [order, notify_ec, timer_ec] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A notification that came with the deadline is taken, never dropped.
  if (!notify_ec) co_return true;
  if (!timer_ec) co_return false;
  throw boost::system::system_error(asio::error::operation_aborted, "Notify::wait_until");
}

std::size_t Notify::waiting() const {
  std::lock_guard lk(st_->mutex);
  return st_->waiters.size();
}

bool Notify::wait_blocking(std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The deadline counts from the call, before the mutex is taken.
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  std::unique_lock lk(st_->mutex);
  if (std::exchange(st_->permit, false)) return true;
  return detail::wait_blocking(lk, st_->waiters, false, deadline);
}

}  // namespace runtime
