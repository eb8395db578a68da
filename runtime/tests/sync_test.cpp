/*
 * Drives Notify and AsyncRwLock from coroutines spawned on a Runtime, from block_on and from plain
 * threads. Before each notify or release, the test polls waiting() with eventually() until every
 * waiter is queued, so results don't depend on scheduling. join_blocking() and join() then make
 * every task and thread finish before counters or orders are checked.
 */
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::test::eventually;

namespace {

TEST(Notify, PermitAndBroadcast) {
  runtime::Runtime rt(2);
  runtime::Notify n;
  // notify_one with nobody waiting leaves one permit (not two).
  n.notify_one();
  n.notify_one();
  // The kept permit is used up here, so the async and blocking waits after it both time out and
  // return false.
  EXPECT_TRUE(rt.block_on(n.wait_for(20s)));
  EXPECT_FALSE(rt.block_on(n.wait_for(10ms)));
  EXPECT_FALSE(n.wait_blocking(10ms));

  // notify_waiters wakes everyone waiting, and leaves nothing for later.
  std::atomic<int> woken{0};
  std::vector<runtime::TaskHandle> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back(rt.spawn([&]() -> asio::awaitable<void> {
      co_await n.wait();
      ++woken;
    }));
  // A blocking wait joins the same list as the coroutine waits, so the count below reaches 4 only
  // when the three tasks and this thread all wait.
  std::thread blocked([&] {
    if (n.wait_blocking(20s)) ++woken;
  });
  ASSERT_TRUE(eventually([&] { return n.waiting() == 4; }));
  n.notify_waiters();
  blocked.join();
  for (auto& t : tasks) t.join_blocking();
  EXPECT_EQ(woken, 4);
  // notify_waiters stored no permit, so a wait after it times out.
  EXPECT_FALSE(n.wait_blocking(10ms));

  // notify_one wakes exactly one of two waiters.
  woken = 0;
  auto a = rt.spawn([&]() -> asio::awaitable<void> {
    co_await n.wait();
    ++woken;
  });
  auto b = rt.spawn([&]() -> asio::awaitable<void> {
    co_await n.wait();
    ++woken;
  });
  ASSERT_TRUE(eventually([&] { return n.waiting() == 2; }));
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return woken == 1; }));
  // The pause gives a second, wrongly woken waiter time to show before the count is checked again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken, 1);
  // The second notification frees the other waiter, so both joins return.
  n.notify_one();
  a.join_blocking();
  b.join_blocking();
  EXPECT_EQ(woken, 2);
}

TEST(Notify, WaitUntilTakesTheNotificationOrEndsAtTheDeadline) {
  runtime::Runtime rt(2);
  runtime::Notify n;
  // Turns a duration into a steady-clock deadline, e.g. in(20ms) is now plus 20 ms.
  auto in = [](auto d) { return std::chrono::steady_clock::now() + d; };
  // A permit left before the wait is taken at once; a deadline passed ends it.
  n.notify_one();
  EXPECT_TRUE(rt.block_on(n.wait_until(in(20s))));
  auto deadline = in(20ms);
  EXPECT_FALSE(rt.block_on(n.wait_until(deadline)));
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_EQ(n.waiting(), 0u);  // the wait that ended left the list: the next notification is kept
  n.notify_one();
  // A kept permit wins even against a deadline one second in the past.
  EXPECT_TRUE(rt.block_on(n.wait_until(in(-1s))));

  // A notification wakes a waiter before its deadline; an abort ends the wait.
  std::atomic<int> woken{0};
  auto waiter = rt.spawn([&]() -> asio::awaitable<void> {
    if (co_await n.wait_until(in(60s))) ++woken;
  });
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  n.notify_one();
  waiter.join_blocking();
  EXPECT_EQ(woken, 1);
  auto aborted = rt.spawn([&]() -> asio::awaitable<void> { co_await n.wait_until(in(60s)); });
  ASSERT_TRUE(eventually([&] { return n.waiting() == 1; }));
  // The aborted wait must remove its entry, so waiting() is 0 again below.
  aborted.abort();
  aborted.join_blocking();
  EXPECT_TRUE(aborted.was_aborted());
  EXPECT_EQ(n.waiting(), 0u);
}

TEST(AsyncRwLock, ReadersShareWritersExcludeInArrivalOrder) {
  runtime::Runtime rt(4);
  runtime::AsyncRwLock lock;
  // Both shared guards stay held until the reset() calls further down.
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2) << "readers share";
  EXPECT_FALSE(lock.try_write());

  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lk(m);
    order.push_back(std::move(s));
  };
  // A writer queues behind the readers; a reader arriving after it waits too.
  auto writer = rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await lock.write();
    note("writer");
    co_await runtime::sleep(5ms);
  });
  // Waiting until the writer is queued fixes the arrival order that the final check of `order`
  // relies on.
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  EXPECT_FALSE(lock.try_read()) << "a waiting writer holds back new readers";
  auto late_reader = rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await lock.read();
    note("reader");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  std::thread blocking_writer([&] {
    auto g = lock.write_blocking();
    note("blocking writer");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; }));
  EXPECT_TRUE(order.empty());
  // Dropping the last reader lets the queue drain in arrival order: writer, late reader, blocking
  // writer.
  r1.reset();
  r2.reset();
  writer.join_blocking();
  late_reader.join_blocking();
  blocking_writer.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader", "blocking writer"}));
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, CancelledWriterLetsWaitingReadersIn) {
  runtime::Runtime rt(2);
  runtime::AsyncRwLock lock;
  auto held = lock.read_blocking();
  // The held read guard keeps this writer queued for the whole test.
  auto writer = rt.spawn([&]() -> asio::awaitable<void> { auto g = co_await lock.write(); });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  std::atomic<bool> read{false};
  auto reader = rt.spawn([&]() -> asio::awaitable<void> {
    auto g = co_await lock.read();
    read = true;
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  EXPECT_FALSE(read);
  // Aborting the queued writer must dequeue it, so the reader behind it joins the held read guard.
  writer.abort();
  writer.join_blocking();
  EXPECT_TRUE(writer.was_aborted());
  reader.join_blocking();
  EXPECT_TRUE(read);
}

TEST(AsyncRwLock, GuardedValueUnderContention) {
  runtime::Runtime rt(4);
  runtime::RwLocked<std::map<int, int>> map;
  std::vector<runtime::TaskHandle> tasks;
  // Set when a reader sees keys 0 and 1 differ, which only a half-done write would show.
  std::atomic<bool> torn{false};
  for (int w = 0; w < 4; ++w)
    tasks.push_back(rt.spawn([&, w]() -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await map.write();
        (*g)[0] += 1;
        (*g)[1] += 1;
      }
    }));
  for (int r = 0; r < 4; ++r)
    tasks.push_back(rt.spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await map.read();
        // Before the first write a key may be missing; it counts as 0.
        auto a = g->count(0) ? g->at(0) : 0;
        auto b = g->count(1) ? g->at(1) : 0;
        if (a != b) torn = true;
      }
    }));
  std::thread t([&] {
    for (int i = 0; i < 500; ++i) {
      auto g = map.write_blocking();
      (*g)[0] += 1;
      (*g)[1] += 1;
    }
  });
  for (auto& h : tasks) h.join_blocking();
  t.join();
  EXPECT_FALSE(torn);
  // Four tasks and one thread each add 1 to key 0 500 times: 5 × 500 = 2500, so no increment was
  // lost.
  EXPECT_EQ(map.read_blocking()->at(0), 2500);
}

}  // namespace
