// Throughput of the runtime's channels and mutex, printed next to a baseline
// measured in the same run (a std::mutex + std::deque + condition_variable
// queue between two threads).
//
//   build/bench/runtime/bench_runtime [--messages N]

#include "bench_support/options.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Size of each message in bytes; report turns a message rate into Gb/s with it, so 1,000,000
// msgs/s gives 1e6 × 4096 × 8 / 1e9 ≈ 32.77 Gb/s.
constexpr std::size_t kBlock = 4096;  // one device read

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Result {
  double msgs_per_s;
  double gbit_per_s;
};

// Prints and returns the rate n / secs and its bit rate; a baseline of 0 marks the baseline's own
// row, which then shows x1.00 instead of dividing by zero.
Result report(const char* name, std::size_t n, double secs, double baseline) {
  double rate = n / secs;
  double gbit = rate * kBlock * 8 / 1e9;
  std::printf("%-48s %12.0f msgs/s %8.2f Gb/s  x%.2f of baseline\n", name, rate, gbit,
              baseline > 0 ? rate / baseline : 1.0);
  return {rate, gbit};
}

// Baseline: the plain locked queue with a condition variable.
double baseline(std::size_t n) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Bytes> q;
  bool done = false;
  auto t0 = Clock::now();
  // Each message is a fresh 4096-byte vector, so allocation is part of the cost as in the channel
  // cases; the push happens under the lock and the notify after it is released.
  std::thread producer([&] {
    for (std::size_t i = 0; i < n; ++i) {
      Bytes b(kBlock);
      {
        std::lock_guard lk(m);
        q.push_back(std::move(b));
      }
      cv.notify_one();
    }
    // done is set under the lock after the last push, so the consumer's predicate sees every
    // pushed block before it sees done.
    std::lock_guard lk(m);
    done = true;
    cv.notify_one();
  });
  std::size_t got = 0;
  for (;;) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return !q.empty() || done; });
    // The loop ends only when the queue is empty and done is set, so every block pushed before
    // done is taken out first.
    if (q.empty()) break;
    Bytes b = std::move(q.front());
    q.pop_front();
    lk.unlock();
    got += b.size() == kBlock;
  }
  producer.join();
  return report("baseline: mutex+deque+cv, thread -> thread", got, seconds_since(t0), 0).msgs_per_s;
}

// The sender is taken by value, so each thread owns its own sender for as long as this call runs;
// the result of try_send is not checked.
void produce(runtime::Sender<Bytes> tx, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) tx.try_send(Bytes(kBlock));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1'000'000;
  bench_support::Options cli("bench_runtime",
                             "Throughput of the runtime's channels and mutex, beside a std::mutex, std::deque and\n"
                             "condition_variable queue between two threads.");
  cli.add("--messages", "N", "messages per case", n);
  if (auto status = cli.parse(argc, argv)) return *status;
  std::printf("%zu messages of %zu bytes each\n", n, kBlock);
  double base = baseline(n);
  runtime::Runtime rt(4);

  {  // thread -> thread, blocking receive
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    auto t0 = Clock::now();
    std::thread p(produce, std::move(tx), n);
    std::size_t got = 0;
    while (auto b = rx.recv_blocking()) ++got;
    p.join();
    report("unbounded: thread -> thread (recv_blocking)", got, seconds_since(t0), base);
  }
  {  // thread -> coroutine
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    auto t0 = Clock::now();
    std::thread p(produce, std::move(tx), n);
    auto got = rt.block_on([rx = std::move(rx)]() mutable -> asio::awaitable<std::size_t> {
      std::size_t c = 0;
      while (auto b = co_await rx.recv()) ++c;
      co_return c;
    });
    p.join();
    report("unbounded: thread -> coroutine (recv)", got, seconds_since(t0), base);
  }
  {  // thread -> coroutine taking batches (recv, then drain the rest)
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    auto t0 = Clock::now();
    std::thread p(produce, std::move(tx), n);
    auto got = rt.block_on([rx = std::move(rx)]() mutable -> asio::awaitable<std::size_t> {
      std::size_t c = 0;
      while (auto b = co_await rx.recv()) c += 1 + rx.drain().size();
      co_return c;
    });
    p.join();
    report("unbounded: thread -> coroutine (recv + drain)", got, seconds_since(t0), base);
  }
  {  // 4 producer threads -> 1 coroutine
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    auto t0 = Clock::now();
    std::vector<std::thread> ps;
    // Each thread gets a copy of tx and n / 4 messages; when n is not a multiple of 4 fewer are
    // sent (n = 10 sends 8), and report uses the received count, so the rate stays consistent.
    for (int i = 0; i < 4; ++i) ps.emplace_back(produce, tx, n / 4);
    // Drops main's sender so that only the four producer threads hold one.
    tx = {};
    auto got = rt.block_on([rx = std::move(rx)]() mutable -> asio::awaitable<std::size_t> {
      std::size_t c = 0;
      while (auto b = co_await rx.recv()) ++c;
      co_return c;
    });
    for (auto& p : ps) p.join();
    report("unbounded: 4 threads -> coroutine (recv)", got, seconds_since(t0), base);
  }
  {  // bounded(64): coroutine -> coroutine with back-pressure
    // Capacity 64: send suspends the spawned producer whenever 64 blocks are queued, so producer
    // and consumer must alternate on the runtime.
    auto [tx, rx] = runtime::bounded_channel<Bytes>(64);
    auto t0 = Clock::now();
    auto prod = rt.spawn([tx = std::move(tx), n]() mutable -> asio::awaitable<void> {
      for (std::size_t i = 0; i < n; ++i) co_await tx.send(Bytes(kBlock));
    });
    auto got = rt.block_on([rx = std::move(rx)]() mutable -> asio::awaitable<std::size_t> {
      std::size_t c = 0;
      while (auto b = co_await rx.recv()) ++c;
      co_return c;
    });
    // The producer is joined only after the consumer's loop has ended.
    prod.join_blocking();
    report("bounded(64): coroutine -> coroutine (send/recv)", got, seconds_since(t0), base);
  }
  {  // uncontended lock/unlock
    constexpr std::size_t kLocks = 2'000'000;
    std::mutex sm;
    auto t0 = Clock::now();
    // The guard is built and destroyed in each iteration, so each pass is one lock and one unlock
    // with no other thread contending.
    for (std::size_t i = 0; i < kLocks; ++i) std::lock_guard lk(sm);
    double std_rate = kLocks / seconds_since(t0);
    runtime::AsyncMutex am;
    t0 = Clock::now();
    rt.block_on([&]() -> asio::awaitable<void> {
      // The guard g goes out of scope at the end of each iteration, releasing the mutex before the
      // next lock.
      for (std::size_t i = 0; i < kLocks; ++i) auto g = co_await am.lock();
    });
    double co_rate = kLocks / seconds_since(t0);
    t0 = Clock::now();
    // Same count, taken from plain code outside any coroutine, so the awaited and blocking paths
    // can be compared with std::mutex.
    for (std::size_t i = 0; i < kLocks; ++i) auto g = am.lock_blocking();
    double bl_rate = kLocks / seconds_since(t0);
    std::printf("%-48s %12.0f locks/s\n", "std::mutex (uncontended)", std_rate);
    std::printf("%-48s %12.0f locks/s  x%.2f of std::mutex\n", "AsyncMutex co_await lock() (uncontended)", co_rate,
                co_rate / std_rate);
    std::printf("%-48s %12.0f locks/s  x%.2f of std::mutex\n", "AsyncMutex lock_blocking() (uncontended)", bl_rate,
                bl_rate / std_rate);
  }
  return 0;
}
