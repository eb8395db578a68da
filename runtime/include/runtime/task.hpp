#pragma once
// Tasks with an abort handle, sleeping, yielding and time limits.
//
//   auto h = runtime::spawn(ex, reader_loop());
//   h.abort();               // ends the task at its next suspension point
//   co_await h.join();       // returns once it has ended
//
//   auto v = co_await runtime::with_timeout(rx.recv(), 5s);  // empty on time-out
//   auto w = co_await runtime::until(rx.recv(), notify.async_wait(asio::deferred));  // empty once notified first
//
// Each task runs on a strand of its own, so that an abort (a terminal
// cancellation emitted on that strand) never races the task itself.

#include "runtime/detail/service.hpp"
#include "runtime/detail/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace runtime {

namespace detail {

struct TaskState final : WaitOwner {
  explicit TaskState(boost::asio::any_io_executor s) : strand(std::move(s)) {}
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;  // used on the strand only
  // Guarded by mutex.
  bool finished = false;
  bool abort_requested = false;
  bool aborted = false;
  std::exception_ptr error;
  WaiterList joiners;

  void finish(std::exception_ptr e, bool dropped);
};

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task (it keeps running).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}

  // Asks the task to stop: it ends at its next suspension point (or at once
  // if it is suspended now). Idempotent; no effect on a finished task.
  void abort() const;
  bool is_finished() const;
  // True if the task ended because of an abort.
  bool was_aborted() const;
  // Waits until the task has ended. Rethrows the task's failure, but not the
  // cancellation caused by `abort()`. Cancellable (the task goes on).
  boost::asio::awaitable<void> join() const;
  void join_blocking() const;

  bool valid() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> st_;
};

// Starts `task` on `ex` (on a strand of its own).
TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);

// Starts `f()` on `ex`, keeping the callable (a lambda and its captures)
// alive until the task ends. Prefer this form for lambdas with captures:
// a coroutine lambda called in place outlives its closure.
template <class F>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, std::decay_t<F>&>
TaskHandle spawn(const boost::asio::any_io_executor& ex, F&& f) {
  return spawn(ex, [](std::decay_t<F> fn) -> boost::asio::awaitable<void> { co_await fn(); }(std::forward<F>(f)));
}

// Suspends the calling coroutine for `d`. Cancellable.
boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);
// Lets other tasks run, then continues.
boost::asio::awaitable<void> yield();

namespace detail {
// True when `e` is the cancellation that an operation gave way to; rethrows any other failure.
inline bool gave_way(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) return true;
    throw;
  }
}

template <class T>
struct TimeoutResult {
  using type = std::optional<T>;
};
template <>
struct TimeoutResult<void> {
  using type = bool;
};

// A wait for `timer` whose cancellation holds the timer. Boost 1.81's parallel group can complete,
// and its caller destroy what it owned, before the group has emitted the cancellation that a loser
// of the race still gets (the group's launch emits it late, or a strand runs it late); a timer's
// own cancellation handler would then reach a timer that is gone. Here the handler in the slot
// owns the timer, which lives as long as the group that may still cancel it.
template <class Token>
auto async_wait_owned(std::shared_ptr<boost::asio::steady_timer> timer, Token&& token) {
  namespace asio = boost::asio;
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [timer = std::move(timer)](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([timer](asio::cancellation_type_t type) {
            if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total)) != asio::cancellation_type::none)
              timer->cancel();
          });
        }
        timer->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
      },
      token);
}

// Runs `op` on the strand `ex` beside `other`, a deferred operation that completes with an error
// code: the value of `op`, or none when `other` completed first without error and `op` gave way
// to the cancellation. A value that `op` produced is never dropped. `other` completes, and is
// cancelled, on `ex` too, so that the two never race. (`other` is an operation, not a coroutine:
// Boost 1.81 ends the process when a spawned coroutine is cancelled before it has started, as
// one racing an `op` that completes at once would be.)
template <class T, class Other>
boost::asio::awaitable<std::optional<T>> first_of(boost::asio::strand<boost::asio::any_io_executor> ex,
                                                  boost::asio::awaitable<T> op, Other other) {
  namespace asio = boost::asio;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::bind_executor(ex, std::move(other)));
  auto [order, e, v, ec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!e) co_return std::optional<T>(std::move(v));
  if (order[0] == 1 && !ec && gave_way(e)) co_return std::nullopt;
  std::rethrow_exception(e);
}
}  // namespace detail

// Runs `op` with a time limit. Returns its value (or true for a void
// operation), or an empty optional (false) when the time ran out first and
// `op` gave way to the cancellation. A value that `op` produced is never
// dropped, even if it arrives together with the time-out. Exceptions of `op`
// propagate. `op` runs on a strand nested in the caller's executor.
template <class T>
boost::asio::awaitable<typename detail::TimeoutResult<T>::type> with_timeout(boost::asio::awaitable<T> op,
                                                                              std::chrono::nanoseconds limit) {
  namespace asio = boost::asio;
  auto ex = asio::make_strand(co_await asio::this_coro::executor);
  // Owned by the wait's cancellation handler (`async_wait_owned`), however this ends.
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  if constexpr (std::is_void_v<T>) {
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, std::move(op), asio::deferred),
        asio::bind_executor(ex, detail::async_wait_owned(timer, asio::deferred)));
    auto [order, e, ec] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!e) co_return true;
    if (order[0] == 1 && !ec && detail::gave_way(e)) co_return false;
    std::rethrow_exception(e);
  } else {
    co_return co_await detail::first_of(ex, std::move(op), detail::async_wait_owned(timer, asio::deferred));
  }
}

// Runs `op` until `other` completes: the value of `op`, or an empty optional when `other`
// completed first and `op` gave way to the cancellation. `other` is a deferred operation that
// completes with an error code, such as `notify.async_wait(asio::deferred)`. As with
// `with_timeout`, a value that `op` produced is never dropped and exceptions of `op` propagate;
// `op` runs on a strand nested in the caller's executor.
template <class T, class Other>
boost::asio::awaitable<std::optional<T>> until(boost::asio::awaitable<T> op, Other other) {
  auto ex = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  co_return co_await detail::first_of(ex, std::move(op), std::move(other));
}

}  // namespace runtime
