/*
 * Tests for runtime channels, bounded and unbounded. They check that a side sees the end only
 * after every handle on the other side is gone, that default and moved ends behave as shown, that
 * drain and bounded capacity work, that a cancelled receive takes no item, and that no item is
 * lost or duplicated under heavy mixed load. They also cover the timeout of a blocking receive.
 */
#include "runtime/channel.hpp"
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

#include <atomic>
#include <future>
#include <algorithm>
#include <set>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::test::eventually;
using runtime::test::Pool;

namespace {

TEST(Channel, ReceiversSeeEndOnlyAfterEverySenderIsGoneAndQueueIsEmpty) {
  Pool pool;
  auto [tx, rx] = runtime::unbounded_channel<int>();
  // A copied sender counts as a separate handle, so the channel stays open until both are dropped.
  auto tx2 = tx;
  ASSERT_EQ(tx.try_send(1), runtime::TrySend::ok);
  ASSERT_EQ(tx2.try_send(2), runtime::TrySend::ok);
  tx = {};
  EXPECT_FALSE(rx.is_closed());  // a clone still lives
  // A receiver already waiting is woken by the end of the last sender.
  auto waiting = asio::co_spawn(pool.ctx(), [rx = rx]() mutable -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }, asio::use_future);
  // The pause gives the coroutine time to suspend in recv before the last item and the close
  // arrive.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(tx2.try_send(3), runtime::TrySend::ok);
  tx2 = {};
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  // A closed, empty channel yields nullopt on every receive path: try, coroutine and blocking.
  EXPECT_EQ(pool.run(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Channel, SendersSeeEndWhenEveryReceiverIsGoneAndQueuedItemsAreFreed) {
  Pool pool;
  // Capacity 1: the first try_send fills the channel, so the following send has to wait.
  auto [tx, rx] = runtime::bounded_channel<std::shared_ptr<int>>(1);
  auto item = std::make_shared<int>(7);
  std::weak_ptr<int> watch = item;
  ASSERT_EQ(tx.try_send(std::move(item)), runtime::TrySend::ok);
  // A sender blocked on the full channel is released by the end of the receivers.
  auto blocked = asio::co_spawn(pool.ctx(), tx.send(std::make_shared<int>(8)), asio::use_future);
  std::this_thread::sleep_for(20ms);
  auto rx2 = rx;
  rx = {};
  EXPECT_FALSE(tx.is_closed());
  // One receiver clone is still alive, so the blocked send must remain pending.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  rx2 = {};
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  // A send that ends because the receivers are gone reports false.
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(tx.is_closed());
  // The item left queued is released once the last receiver is dropped, so the weak pointer
  // expires.
  EXPECT_TRUE(watch.expired());
  auto v = std::make_shared<int>(9);
  EXPECT_EQ(tx.try_send(std::move(v)), runtime::TrySend::closed);
  EXPECT_TRUE(v) << "a refused value stays with the caller";
  EXPECT_FALSE(tx.send_blocking(std::make_shared<int>(10)));
}

TEST(Channel, DetachedEndsAreClosed) {
  runtime::Sender<int> tx;
  runtime::Receiver<int> rx;
  EXPECT_TRUE(tx.is_closed());
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(tx.try_send(1), runtime::TrySend::closed);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.drain().empty());
  auto [a, b] = runtime::unbounded_channel<int>();
  auto moved = std::move(a);
  EXPECT_FALSE(b.is_closed()) << "moving an end does not count as dropping it";
  // A bounded channel with capacity 0 is rejected.
  EXPECT_THROW(runtime::bounded_channel<int>(0), std::invalid_argument);
}

TEST(Channel, DrainTakesEverythingInOrderAndFreesRoom) {
  auto [tx, rx] = runtime::bounded_channel<int>(5);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(tx.try_send(i), runtime::TrySend::ok);
  EXPECT_EQ(tx.try_send(5), runtime::TrySend::full);
  EXPECT_EQ(rx.drain(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(rx.drain().empty());
  // A blocked sender gets the room freed by a drain.
  std::thread t([tx = tx]() mutable {
    // Six sends into a channel of capacity 5 means at least the last send blocks until a drain
    // frees room.
    for (int i = 10; i < 16; ++i) tx.send_blocking(i);
  });
  std::vector<int> got;
  ASSERT_TRUE(eventually([&] {
    for (int v : rx.drain()) got.push_back(v);
    return got.size() == 6;
  }));
  t.join();
  EXPECT_EQ(got, (std::vector<int>{10, 11, 12, 13, 14, 15}));
}

TEST(Channel, BoundedSendWaitsForRoom) {
  Pool pool;
  auto [tx, rx] = runtime::bounded_channel<int>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  std::atomic<int> sent{0};
  auto producer = asio::co_spawn(pool.ctx(), [&, tx = tx]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(co_await tx.send(i));
      ++sent;
    }
  }, asio::use_future);
  // The first two sends fill capacity 2, and the third waits.
  ASSERT_TRUE(eventually([&] { return sent == 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sent, 2) << "the third send must wait for room";
  EXPECT_EQ(rx.size(), 2u);
  // Taking one item frees a slot, which lets the waiting third send (value 2) complete.
  EXPECT_EQ(rx.try_recv(), 0);
  ASSERT_TRUE(eventually([&] { return sent == 3; }));
  std::vector<int> rest;
  // The remaining items arrive in send order: 1 and 2 already queued, then 3 and 4 as room
  // appears.
  for (int i = 0; i < 4; ++i) rest.push_back(*rx.recv_blocking(20s));
  EXPECT_EQ(rest, (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(producer.wait_for(20s), std::future_status::ready);
}

TEST(Channel, CancelledReceiveTakesNoItem) {
  Pool pool;
  auto [tx, rx] = runtime::unbounded_channel<int>();
  asio::cancellation_signal sig;
  auto strand = asio::make_strand(pool.ctx());
  auto f = asio::co_spawn(strand, rx.recv(), asio::bind_cancellation_slot(sig.slot(), asio::use_future));
  std::this_thread::sleep_for(20ms);
  asio::dispatch(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(f.get(), boost::system::system_error);
  ASSERT_EQ(tx.try_send(42), runtime::TrySend::ok);
  // The item goes to the next receive, which shows that the cancelled receive had left the
  // channel's queue.
  EXPECT_EQ(rx.try_recv(), 42) << "the item must not go to the cancelled receiver";
}

// Receivers that are cancelled at random moments while items flow: every item
// reaches exactly one receiver or stays queued.
TEST(Channel, CancellationsUnderLoadLoseNothing) {
  Pool pool(4);
  auto [tx, rx] = runtime::unbounded_channel<int>();
  constexpr int kItems = 20000;
  std::mutex m;
  std::multiset<int> got;
  std::atomic<bool> done{false};
  std::vector<std::thread> cancellers;
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < 4; ++c) {
    auto strand = asio::make_strand(pool.ctx());
    consumers.push_back(asio::co_spawn(strand, [&, rx = rx, strand]() mutable -> asio::awaitable<void> {
      while (!done) {
        // The timer cancels the receive unless it has finished (both run on the strand).
        struct Round {
          asio::cancellation_signal sig;
          bool finished = false;
        };
        auto round = std::make_shared<Round>();
        asio::steady_timer t(strand, 50us);
        t.async_wait([round](boost::system::error_code ec) {
          // The handler runs on the strand like the receive, so the finished check and the emit
          // cannot interleave with it.
          if (!ec && !round->finished) round->sig.emit(asio::cancellation_type::terminal);
        });
        std::optional<int> v;
        try {
          // The receive is spawned as its own operation with the round's slot, so a cancellation
          // hits only that receive and not the consumer loop.
          v = co_await asio::co_spawn(strand, rx.recv(),
                                      asio::bind_cancellation_slot(round->sig.slot(), asio::use_awaitable));
          round->finished = true;
          // nullopt means the channel is closed and empty, which ends this consumer.
          if (!v) break;
          std::lock_guard lk(m);
          got.insert(*v);
        } catch (const boost::system::system_error&) {
          round->finished = true;
        }
        // Cancelling the timer makes its handler see an error code, so it does not emit.
        t.cancel();
      }
    }, asio::use_future));
  }
  for (int i = 0; i < kItems; ++i) tx.try_send(i);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    // This waits until the queue is empty and the received count covers every item.
    return got.size() + rx.size() >= kItems && rx.size() == 0;
  }));
  done = true;
  // Dropping the only sender closes the channel, so consumers parked in recv get nullopt and leave
  // the loop.
  tx = {};
  for (auto& f : consumers) ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  std::lock_guard lk(m);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  EXPECT_EQ(*got.begin(), 0);
  EXPECT_EQ(*got.rbegin(), kItems - 1);
  // 20000 entries whose smallest is 0, largest is 19999 and all distinct can only be each of 0
  // through 19999 exactly once.
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size()) << "no item twice";
}

// Many producers and consumers, coroutines and threads: each item exactly once.
TEST(Channel, ManyProducersAndConsumersDeliverEachItemOnce) {
  Pool pool(4);
  // Here cap 0 selects the unbounded channel, so the same load runs on both kinds.
  for (std::size_t cap : {std::size_t{4}, std::size_t{0}}) {
    auto [tx, rx] = cap ? runtime::bounded_channel<std::pair<int, int>>(cap)
                        : runtime::unbounded_channel<std::pair<int, int>>();
    constexpr int kProducers = 4, kPer = 5000;
    std::mutex m;
    std::vector<std::vector<int>> seen(kProducers);
    std::vector<std::thread> threads;
    std::vector<std::future<void>> tasks;
    auto record = [&](std::vector<std::pair<int, int>> batch) {
      std::lock_guard lk(m);
      for (auto [p, i] : batch) seen[p].push_back(i);
    };
    for (int p = 0; p < kProducers; ++p) {
      // Odd producers (1 and 3) are blocking threads, and even producers (0 and 2) are coroutines.
      if (p % 2)
        threads.emplace_back([tx = tx, p]() mutable {
          for (int i = 0; i < kPer; ++i) tx.send_blocking({p, i});
        });
      else
        tasks.push_back(asio::co_spawn(pool.ctx(), [tx = tx, p]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kPer; ++i) co_await tx.send({p, i});
        }, asio::use_future));
    }
    // Only the producers' copies remain, so the channel closes once every producer has finished.
    tx = {};
    // Consumers: two coroutines, one blocking thread, one draining thread.
    for (int c = 0; c < 2; ++c)
      tasks.push_back(asio::co_spawn(pool.ctx(), [rx = rx, &record]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) record({*v});
      }, asio::use_future));
    threads.emplace_back([rx = rx, &record]() mutable {
      while (auto v = rx.recv_blocking()) record({*v});
    });
    threads.emplace_back([rx = rx, &record]() mutable {
      // The draining thread stops only when the channel is closed and nothing is left to take.
      while (!rx.is_closed() || !rx.is_empty()) {
        record(rx.drain());
        std::this_thread::yield();
      }
    });
    // The consumers hold their own copies, so dropping this handle does not close the receiving
    // side.
    rx = {};
    for (auto& f : tasks) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    for (auto& t : threads) t.join();
    // Items from one producer may arrive out of order across consumers, so each list is sorted and
    // must be exactly 0 through kPer minus 1.
    for (auto& s : seen) {
      ASSERT_EQ(s.size(), static_cast<std::size_t>(kPer));
      std::vector<int> sorted(s);
      std::sort(sorted.begin(), sorted.end());
      for (int i = 0; i < kPer; ++i) ASSERT_EQ(sorted[i], i);
    }
  }
}

TEST(Channel, BlockingReceiveTimesOut) {
  auto [tx, rx] = runtime::unbounded_channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_blocking(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A timed-out receive returns nullopt without closing the channel.
  EXPECT_FALSE(rx.is_closed());
  std::thread t([tx = tx]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.try_send(5);
  });
  // The blocking receive wakes for the item sent about 20ms later, well within its timeout.
  EXPECT_EQ(rx.recv_blocking(20s), 5);
  t.join();
}

}  // namespace
