/*
 * Tests for AsyncMutex, using the Pool executor and eventually polling from test_util. They cover
 * strict arrival order across coroutine and blocking waiters, removal of a cancelled waiter from
 * the queue, guard move semantics, mutual exclusion under mixed contention, and the return of a
 * turn granted to a coroutine whose io_context is destroyed before that coroutine resumes.
 */
#include "runtime/async_mutex.hpp"
#include "test_util.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <numeric>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::test::eventually;
using runtime::test::Pool;

namespace {

// Waiters of both kinds queue up one after the other while the mutex is held;
// they must get it in exactly that order.
TEST(AsyncMutex, TurnsFollowArrivalAcrossCoroutinesAndThreads) {
  Pool pool;
  runtime::AsyncMutex m;
  // Holding the mutex from the start makes every later waiter queue instead of acquiring at once.
  auto first = m.lock_blocking();
  std::mutex order_m;
  std::vector<int> order;
  auto note = [&](int i) {
    std::lock_guard lk(order_m);
    order.push_back(i);
  };
  std::vector<std::thread> threads;
  std::vector<std::future<void>> tasks;
  constexpr int kWaiters = 12;
  for (int i = 0; i < kWaiters; ++i) {
    // Waiters 1, 4, 7 and 10 are blocking threads and the other eight are coroutines, so the two
    // kinds alternate in the queue.
    if (i % 3 == 1) {
      threads.emplace_back([&, i] {
        auto g = m.lock_blocking();
        note(i);
        // Holding the mutex briefly keeps the next waiter queued, so the order reflects the
        // handover and not a race.
        std::this_thread::sleep_for(1ms);
      });
    } else {
      tasks.push_back(asio::co_spawn(pool.ctx(), [&, i]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        note(i);
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);  // hold it across a suspension
      }, asio::use_future));
    }
    // Each waiter must be queued before the next one starts, which fixes the arrival order to
    // exactly 0 through 11.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  first.unlock();
  EXPECT_FALSE(first.owns_lock());
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  for (auto& t : threads) t.join();
  std::vector<int> expected(kWaiters);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  // Every guard has been released by now, so the mutex must be free.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Pool pool;
  runtime::AsyncMutex m;
  auto held = m.lock_blocking();
  asio::cancellation_signal sig;
  // The cancellation signal is emitted on the same strand as the waiting coroutine, because
  // emitting it from another thread would race with the coroutine's use of the slot.
  auto strand = asio::make_strand(pool.ctx());
  auto cancelled = asio::co_spawn(strand, [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); },
                                  asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  auto next = asio::co_spawn(pool.ctx(), [&]() -> asio::awaitable<int> {
    auto g = co_await m.lock();
    co_return 1;
  }, asio::use_future);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));
  asio::dispatch(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  // Only the second waiter remains queued after the cancellation.
  EXPECT_EQ(m.waiting(), 1u);
  held.unlock();
  ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(next.get(), 1);
  EXPECT_TRUE(m.try_lock().has_value()) << "the mutex is free again";
}

TEST(AsyncMutex, GuardMovesOwnershipAndExcludes) {
  Pool pool;
  runtime::AsyncMutex m;
  auto g1 = m.try_lock();
  ASSERT_TRUE(g1);
  EXPECT_FALSE(m.try_lock());
  runtime::AsyncMutex::Guard g2 = std::move(*g1);
  // A moved-from guard owns nothing, and resetting the optional afterwards must not unlock.
  EXPECT_FALSE(g1->owns_lock());
  EXPECT_TRUE(g2.owns_lock());
  g1.reset();
  EXPECT_FALSE(m.try_lock()) << "the moved-to guard still owns the mutex";
  // Assigning an empty guard releases the mutex that g2 held.
  g2 = runtime::AsyncMutex::Guard();
  EXPECT_TRUE(m.try_lock());

  // Mutual exclusion under contention from both kinds of parties.
  int counter = 0;
  int inside = 0;
  bool overlap = false;
  auto body = [&] {
    // inside is a plain int: it can only pass the overlap check if the mutex truly excludes every
    // party.
    if (++inside != 1) overlap = true;
    ++counter;
    --inside;
  };
  std::vector<std::future<void>> tasks;
  for (int c = 0; c < 4; ++c)
    tasks.push_back(asio::co_spawn(pool.ctx(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2000; ++i) {
        auto g = co_await m.lock();
        body();
      }
    }, asio::use_future));
  std::vector<std::thread> threads;
  for (int c = 0; c < 2; ++c)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto g = m.lock_blocking();
        body();
      }
    });
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  for (auto& t : threads) t.join();
  // 4 coroutines times 2000 plus 2 threads times 2000 gives 12000.
  EXPECT_EQ(counter, 12000);
  EXPECT_FALSE(overlap);
}

// A turn handed to a coroutine that is dropped before it resumes (its
// io_context torn down) must not leave the mutex locked for good.
TEST(AsyncMutex, TurnOfADroppedCoroutineIsGivenBack) {
  runtime::AsyncMutex m;
  auto held = m.lock_blocking();
  bool resumed = false;
  {
    asio::io_context ioc;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      resumed = true;
    }, asio::detached);
    // poll runs ready handlers without blocking, which is enough for the coroutine to suspend in
    // lock().
    ioc.poll();  // the coroutine queues for the mutex
    ASSERT_EQ(m.waiting(), 1u);
    held.unlock();  // its turn is posted, but never run
    // The turn is already granted to the queued coroutine, so the mutex stays taken even though
    // the coroutine has not run.
    EXPECT_FALSE(m.try_lock());
  }
  EXPECT_FALSE(resumed);
  // Destroying the io_context at the end of the scope drops the pending coroutine, and its turn
  // must come back to the mutex.
  EXPECT_TRUE(m.try_lock()) << "the dropped turn was given back";
}

}  // namespace
