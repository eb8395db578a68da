#include "workers/package_worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <regex>
#include <span>
#include <thread>

#include "logging/capture.hpp"
#include "test_support.hpp"
#include "workers/sondrel.hpp"

namespace quillon_backend::workers::packager {
namespace {

using namespace testing;
using error::PackageWorkerError;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kEventStop{0xFA, 0x5A};
const Bytes kAnswerStop{0xEB, 0x0B};

// An event package of `size` bytes ending with kEventStop whose SONDREL key is `key`, its
// other bytes below 0xE0 (no stop word inside; nor may `key`'s low byte start one).
Bytes KeyedPackage(std::uint16_t key, std::size_t size, std::size_t seed = 0) {
  Bytes p(size);
  for (std::size_t j = 0; j < size; ++j) p[j] = static_cast<std::uint8_t>((seed * 31 + j * 7) % 0xE0);
  p[3] = static_cast<std::uint8_t>(key >> 12);
  p[4] = static_cast<std::uint8_t>((key >> 8) & 0x0F);
  p[5] = static_cast<std::uint8_t>(key & 0xFF);
  p[size - 2] = kEventStop[0];
  p[size - 1] = kEventStop[1];
  return p;
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The events that come on `rx`, whichever batches they came in, until `n` or until the channel
// closes (or nothing comes for 10 s).
std::vector<Bytes> take_events(runtime::Receiver<EventBatch>& rx, std::size_t n) {
  std::vector<Bytes> out;
  while (out.size() < n) {
    auto batch = rx.recv_blocking(10s);
    if (!batch) break;
    for (Bytes& e : batch->to_vectors()) out.push_back(std::move(e));
  }
  return out;
}

// The package worker between a raw data channel that the test feeds and the events and
// answers channels that it reads, with its command loop running.
class PackageWorkerTest : public ::testing::Test {
 protected:
  PackageWorkerTest() { start_worker(); }
  ~PackageWorkerTest() override {
    if (loop.valid()) {
      rt.run(worker->stop());
      loop.get();
    }
  }

  // A new worker with channels of its own, its command loop running.
  void start_worker() {
    auto [rtx, rrx] = runtime::unbounded_channel<RawBlock>();
    auto [etx, erx] = runtime::unbounded_channel<EventBatch>();
    auto [atx, arx] = runtime::unbounded_channel<Bytes>();
    raw_tx = rtx;
    events_rx = erx;
    answers_rx = arx;
    worker.emplace(rrx, etx, atx);
    loop = rt.start(worker->start());
  }
  ResponseInner set(PackagerConfig c) { return rt.run(worker->set_configuration(std::move(c))); }
  // One raw block from the link, counted by no pool.
  void feed(Bytes block) { raw_tx.try_send(RawBlock(std::move(block))); }
  // One that arrived at `at`.
  void feed(Bytes block, RawBlock::TimePoint at) { raw_tx.try_send(RawBlock(PooledBuffer(std::move(block)), false, at)); }
  // The raw blocks and bytes of every "Dropped N raw blocks (M bytes) of board data: <reason>" line
  // whose reason starts with `reason` (any reason: ""), and the bytes that such lines say the
  // packager held unfinished and that a purge threw away.
  struct RawDrops {
    std::uint64_t lines = 0, blocks = 0, bytes = 0, held = 0, purged = 0;
  };
  RawDrops raw_drops(std::string_view reason) const {
    RawDrops sum;
    for (const auto& e : capture.events()) {
      unsigned long long blocks = 0, bytes = 0;
      int at = 0;
      if (std::sscanf(e.message.c_str(), "Dropped %llu raw blocks (%llu bytes) of board data: %n", &blocks, &bytes,
                      &at) != 2 ||
          e.message.compare(static_cast<std::size_t>(at), reason.size(), reason) != 0)
        continue;
      const auto part = [&](const char* what) -> std::uint64_t {
        std::smatch m;
        if (!std::regex_search(e.message, m, std::regex(std::string("[(;] ?([0-9]+) of these bytes ") + what)))
          return 0;
        return std::stoull(m[1]);
      };
      ++sum.lines;
      sum.blocks += blocks;
      sum.bytes += bytes;
      sum.held += part("the packager held unfinished");
      sum.purged += part("were purged from the device's input buffer");
    }
    return sum;
  }
  // Waits until the packager task has started (it drops the raw blocks waiting when it does).
  void wait_running(std::size_t n = 1) {
    ASSERT_TRUE(eventually([&] { return capture.find_prefix("Running package worker with config: ") >= n; }));
  }
  std::vector<Bytes> take(runtime::Receiver<Bytes>& rx, std::size_t n) {
    std::vector<Bytes> out;
    while (out.size() < n) {
      auto b = rx.recv_blocking(10s);
      if (!b) break;
      out.push_back(std::move(*b));
    }
    return out;
  }
  // The next `n` events, whichever batches they came in.
  std::vector<Bytes> take(runtime::Receiver<EventBatch>& rx, std::size_t n) { return take_events(rx, n); }

  struct Capture : logging::CaptureGuard {
    std::size_t find_prefix(std::string_view prefix) const {
      std::size_t n = 0;
      for (const auto& e : events())
        if (e.message.rfind(prefix, 0) == 0) ++n;
      return n;
    }
    bool contains_substring(std::string_view text) const {
      for (const auto& e : events())
        if (e.message.find(text) != std::string::npos) return true;
      return false;
    }
  } capture;
  TestRuntime rt;
  runtime::Sender<RawBlock> raw_tx;
  runtime::Receiver<EventBatch> events_rx;
  runtime::Receiver<Bytes> answers_rx;
  std::optional<PackageWorker> worker;
  std::future<void> loop;
};

TEST_F(PackageWorkerTest, ResetBeforeAnyDataFormatDropsTheWaitingDataAndSaysNotInitialized) {
  feed(B("waiting"));
  const ResponseInner r = rt.run(worker->reset());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), PackageWorkerError::NotInitialized);
  EXPECT_EQ(worker->data_rx.size(), 0u);
  EXPECT_EQ(capture.find_prefix("Starting packager"), 0u);
  EXPECT_EQ(capture.find_prefix("Running package worker"), 0u);
}

// Before any data format, raw blocks are dropped as they arrive: none waits on the channel or
// holds bytes in flight. The drops are reported within a second, and the rest when a data
// format is set.
TEST_F(PackageWorkerTest, RawBlocksBeforeTheDataFormatAreDroppedAsTheyArriveAndCounted) {
  const auto feed_counted = [&](std::size_t blocks, std::size_t size) {
    for (std::size_t i = 0; i < blocks; ++i) {
      RawBlock block = worker->pool->take(size);
      block.bytes().assign(size, 'x');
      raw_tx.try_send(std::move(block));
    }
  };
  const auto all_dropped = [&] { return worker->data_rx.size() == 0 && worker->pool->in_flight() == 0; };
  // The blocks and bytes of every report so far.
  const auto reported = [&] {
    std::pair<std::uint64_t, std::uint64_t> sum{0, 0};
    for (const auto& e : capture.events()) {
      unsigned long long blocks = 0, bytes = 0;
      if (std::sscanf(e.message.c_str(), "Dropped %llu raw blocks (%llu bytes) of board data: no data format is set",
                      &blocks, &bytes) == 2) {
        sum.first += blocks;
        sum.second += bytes;
        EXPECT_EQ(e.level, logging::Level::Debug);
      }
    }
    return sum;
  };

  feed_counted(300, 1000);
  ASSERT_TRUE(eventually(all_dropped));
  ASSERT_TRUE(eventually([&] { return reported().first == 300; }));  // no data format needed
  EXPECT_EQ(reported().second, 300'000u);

  feed_counted(400, 1500);
  ASSERT_TRUE(eventually(all_dropped));
  EXPECT_TRUE(set({"mavik", B("EV"), B("AN")}).ok());
  wait_running();
  EXPECT_EQ(reported(), (std::pair<std::uint64_t, std::uint64_t>{700, 900'000}));

  // From the data format on, the stream is cut.
  feed(B(std::string(20, 'a') + "EV"));
  EXPECT_EQ(take(events_rx, 1), (std::vector<Bytes>{B(std::string(20, 'a') + "EV")}));
}

TEST_F(PackageWorkerTest, SetConfigurationStartsThePackagerWithItsLogLines) {
  feed(B("queued before the data format: dropped AN......................EV"));
  const PackagerConfig config{"mavik", B("EV"), B("AN")};
  EXPECT_TRUE(set(config).ok());
  wait_running();
  EXPECT_TRUE(capture.contains("Starting packager: " + config.debug()));
  EXPECT_TRUE(capture.contains("Running package worker with config: " + config.debug()));
  const auto running = capture.find("Running package worker with config: " + config.debug());
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(running[0].spans.size(), 2u);
  EXPECT_EQ(running[0].spans[0].name, "run_packager_task_controller");
  EXPECT_EQ(running[0].spans[1].name, "run_packager_impl");

  // A stream split across blocks, with an answer between two events.
  feed(B(std::string(20, 'a') + "E"));
  feed(B("V12AN" + std::string(18, 'b')));
  feed(B("EV"));
  EXPECT_EQ(take(events_rx, 2), (std::vector<Bytes>{B(std::string(20, 'a') + "EV"), B(std::string(18, 'b') + "EV")}));
  EXPECT_EQ(take(answers_rx, 1), (std::vector<Bytes>{B("12AN")}));
  EXPECT_TRUE(capture.contains("Answer: [49, 50, 65, 78]"));
  EXPECT_EQ(events_rx.size(), 0u);  // the dropped block never came through
}

// The bytes the old task held are lost, and counted; the next task's data goes on inside their
// package, whose rest is dropped.
TEST_F(PackageWorkerTest, ANewDataFormatLosesTheOldTasksBufferedBytes) {
  EXPECT_TRUE(set({"mavik", B("EV"), B("AN")}).ok());
  wait_running();
  feed(B(std::string(20, 'a')));  // no stop word yet: buffered by the task
  ASSERT_TRUE(eventually([&] { return worker->data_rx.size() == 0; }));
  EXPECT_TRUE(set({"mavik", B("EV"), B("AN")}).ok());
  wait_running(2);
  feed(B(std::string(5, 'a') + "EV" + std::string(20, 'b') + "EV"));
  EXPECT_EQ(take(events_rx, 1), (std::vector<Bytes>{B(std::string(20, 'b') + "EV")}));
  EXPECT_TRUE(capture.contains("Dropped 0 raw blocks (20 bytes) of board data: a data format was set (20 of these "
                               "bytes the packager held unfinished)"));
}

TEST_F(PackageWorkerTest, ResetRestartsWithTheStoredDataFormat) {
  EXPECT_TRUE(set({"mavik", B("EV"), B("AN")}).ok());
  wait_running();
  feed(B(std::string(20, 'a')));
  ASSERT_TRUE(eventually([&] { return worker->data_rx.size() == 0; }));
  EXPECT_TRUE(rt.run(worker->reset()).ok());
  wait_running(2);
  feed(B(std::string(5, 'a') + "EV" + std::string(20, 'c') + "EV"));
  EXPECT_EQ(take(events_rx, 1), (std::vector<Bytes>{B(std::string(20, 'c') + "EV")}));
  EXPECT_EQ(capture.find_prefix("Starting packager"), 1u);  // a reset logs nothing of its own but its drops
  EXPECT_EQ(raw_drops("the buffers were cleared").held, 20u);

  // What a purge of the device threw away before the reset is counted with the reset's drops.
  capture.clear();
  EXPECT_TRUE(rt.run(worker->reset(1000)).ok());
  wait_running(1);
  EXPECT_TRUE(capture.contains("Dropped 0 raw blocks (1000 bytes) of board data: the buffers were cleared (1000 of "
                               "these bytes were purged from the device's input buffer)"));
}

// A reset before any data format drops what waits, and what a purge threw away, at DEBUG level.
TEST_F(PackageWorkerTest, AResetBeforeADataFormatCountsWhatAPurgeThrewAway) {
  feed(B("waiting"));
  ASSERT_TRUE(eventually([&] { return worker->data_rx.size() == 0; }));  // taken by the dropping task
  EXPECT_EQ(rt.run(worker->reset(300)).error(), error::PackageWorkerError::NotInitialized);
  EXPECT_TRUE(eventually([&] {
    return capture.contains("Dropped 0 raw blocks (300 bytes) of board data: no data format is set") ||
           capture.contains("Dropped 1 raw blocks (307 bytes) of board data: no data format is set");
  }));
}

// A restart (a reset, a new data format) is a seam: the new task never saw the start of the data
// it gets first. What the old task held is dropped and counted. When it held part of a package,
// the new task's data goes on inside that package whatever the time: the package's rest is
// dropped and counted as cut short, and for the SONDREL packager the event of the package after
// it too. When it held nothing, the new task's first event package is dropped and counted when it
// came within 50 ms of the data before the restart; data after a pause of more than 50 ms starts
// whole. Either way, data that the reader marks as the first after a command written to the board,
// and that begins with the board's answer to it, begins at a package boundary: the answer is filed
// and nothing after it is dropped; an answer that carries another read's id tells nothing. The
// SONDREL packages' keys lie far apart: one event each.
TEST_F(PackageWorkerTest, ARestartDropsWhatItCutShortAndCountsIt) {
  const Bytes e1 = KeyedPackage(1000, 40, 1), e2 = KeyedPackage(5000, 40, 2), e3 = KeyedPackage(9000, 40, 3),
              e4 = KeyedPackage(13000, 40, 4);
  const Bytes head2(e2.begin(), e2.begin() + 10), tail2(e2.begin() + 10, e2.end());
  const Bytes answer{0x01, 0x02, kAnswerStop[0], kAnswerStop[1]};
  const std::string sondrel(kSondrelModel);
  // The first data after the restart is the first after a command: a plain one, which the answer
  // answers, or a register read, which it does not (it carries no id).
  enum Quiet { kNone, kAnswered, kOtherAnswer };
  struct Case {
    std::string model;
    bool reset;  // or a data format set again
    bool held;   // the old task held the first 10 bytes of e2
    std::chrono::milliseconds after;  // the first data after the restart, from the data before
    std::vector<Bytes> events;
    DropCounts cut;
    Quiet quiet = kNone;  // the first data is `answer`, then the events, marked so
    bool answered = false;
  } cases[] = {
      {"mavik", true, true, 10ms, {e3, e4}, {.cut_events = 1, .cut_bytes = 30}},
      {"mavik", false, true, 50ms, {e3, e4}, {.cut_events = 1, .cut_bytes = 30}},
      {"mavik", true, true, 60ms, {e3, e4}, {.cut_events = 1, .cut_bytes = 30}},
      {"mavik", true, false, 10ms, {e3, e4}, {.cut_events = 1, .cut_bytes = 40}},
      {"mavik", false, false, 51ms, {e2, e3, e4}, {}},
      {sondrel, false, true, 10ms, {e4}, {.cut_events = 1, .cut_bytes = 70}},
      {sondrel, true, true, 60ms, {e4}, {.cut_events = 1, .cut_bytes = 70}},
      {sondrel, true, false, 60ms, {e2, e3, e4}, {}},
      // Stray bytes held, a clear, then a command: answered, and the board starts whole.
      {"mavik", true, true, 200ms, {e3, e4}, {.cut_events = 1}, kAnswered, true},
      {sondrel, true, true, 200ms, {e3, e4}, {}, kAnswered, true},
      {"mavik", true, false, 10ms, {e3, e4}, {}, kAnswered, true},
      {sondrel, false, false, 10ms, {e3, e4}, {}, kAnswered, true},
      // A read, and an answer without its id: it goes on inside the held package.
      {"mavik", true, true, 200ms, {e3, e4}, {.cut_events = 1, .cut_bytes = 4}, kOtherAnswer, false},
      {sondrel, true, true, 200ms, {e4}, {.cut_events = 1, .cut_bytes = 4 + 40}, kOtherAnswer, false},
  };
  // Arrival times a second apart from one case to the next (the first data format of a case is a
  // restart too), all past: the idle timer's pause is over at once.
  RawBlock::TimePoint t0 = std::chrono::steady_clock::now() - 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + (c.reset ? ", reset, " : ", data format, ") + (c.held ? "held, " : "") +
                 std::to_string(c.after.count()) + " ms" +
                 (c.quiet == kNone ? "" : c.quiet == kAnswered ? ", answered" : ", not the read's answer"));
    const PackagerConfig format{c.model, kEventStop, kAnswerStop};
    capture.clear();
    EXPECT_TRUE(set(format).ok());
    wait_running();
    const DropCounts before = worker->pool->drops();
    t0 += 1s;
    feed(c.held ? Concat({e1, head2}) : e1, t0);
    EXPECT_EQ(take(events_rx, 1), std::vector<Bytes>{e1});
    ASSERT_TRUE(eventually([&] { return worker->data_rx.size() == 0; }));
    EXPECT_TRUE((c.reset ? rt.run(worker->reset()) : set(format)).ok());
    wait_running(2);
    EXPECT_EQ(raw_drops("").lines, c.held ? 1u : 0u);
    EXPECT_EQ(raw_drops(c.reset ? "the buffers were cleared" : "a data format was set").held, c.held ? 10u : 0u);
    if (c.quiet == kNone) {
      feed(c.held ? Concat({tail2, e3, e4}) : Concat({e2, e3, e4}), t0 + c.after);
    } else {
      RawBlock block(PooledBuffer(Concat({answer, e3, e4})), false, t0 + c.after);
      quillon_backend::connection::CommandsWritten commands;
      commands.add(c.quiet == kAnswered ? Bytes{0x0A, 0x0B} : Bytes{0xAD, 0x01, 0x12, 0x34});
      block.mark_after_commands(commands);
      raw_tx.try_send(std::move(block));
    }
    EXPECT_EQ(take(events_rx, c.events.size()), c.events);
    EXPECT_EQ(answers_rx.try_recv(), c.answered ? std::optional<Bytes>(answer) : std::nullopt);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events_rx.size(), 0u);
    const DropCounts after = worker->pool->drops();
    EXPECT_EQ(after.cut_events - before.cut_events, c.cut.cut_events);
    EXPECT_EQ(after.cut_bytes - before.cut_bytes, c.cut.cut_bytes);
    // No reader reports them: the packager does.
    if (c.cut.cut_events > 0) {
      EXPECT_TRUE(eventually([&] {
        return capture.contains_substring(fmt::format(
            ", {} events cut short by these losses or at seams (a link's start or end, a restart of the packager), "
            "whose other {} bytes were dropped too",
            c.cut.cut_events, c.cut.cut_bytes));
      }));
    }
  }
}

// A restart or a stop while an output change waits for the event the SONDREL packager holds: the
// packager task is aborted at once, whatever the change waits for, and the change stops waiting,
// with nothing; the event is dropped, counted as held unfinished. (A reader that never finds the
// link empty keeps the event held; the change would wait for it for an hour.)
TEST_F(PackageWorkerTest, ARestartOrAStopEndsTheWaitOfAnOutputChangeAtOnce) {
  const Bytes event = KeyedPackage(1000, 40, 1);
  for (const char* command : {"reset", "stop"}) {
    SCOPED_TRACE(command);
    capture.clear();
    const EmptyReads::Reading reading = worker->pool->reads().start_reading();
    worker->pool->reads().found_empty(std::chrono::steady_clock::now());  // and never again
    EXPECT_TRUE(set({std::string(kSondrelModel), kEventStop, kAnswerStop}).ok());
    wait_running();
    feed(event, std::chrono::steady_clock::now());
    ASSERT_TRUE(eventually([&] { return worker->pool->reads().watched(); }));  // held
    auto settled = rt.start(Settling::settle(worker->settling, std::chrono::steady_clock::now(), 1h));
    ASSERT_TRUE(eventually([&] { return worker->settling->waiting(); }));
    if (std::string_view(command) == "reset") {
      EXPECT_TRUE(rt.run(worker->reset()).ok());
    } else {
      rt.run(worker->stop());
      loop.get();
    }
    ASSERT_EQ(settled.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(settled.get().events.size(), 0u);
    EXPECT_EQ(raw_drops("").held, event.size());
  }
  start_worker();  // for the fixture's stop
}

// Two event packages with close keys: the SONDREL packager assembles them into one event,
// the default packager forwards both.
TEST_F(PackageWorkerTest, OnlyTheExactModelNameSelectsTheSondrelPackager) {
  const Bytes p1{0, 0, 0, 0x00, 0x03, 0xE8, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'E', 'V'};
  Bytes p2 = p1;
  p2[5] = 0xE9;
  struct Case {
    std::string model;
    std::size_t events;
  };
  for (const Case& c : {Case{"SONDRELV1_EVALR2", 2}, Case{"sondrelv1_evalr2 ", 2}, Case{"sondrelv1_evalr2", 1}}) {
    SCOPED_TRACE(c.model);
    capture.clear();
    EXPECT_TRUE(set({c.model, B("EV"), B("AN")}).ok());
    wait_running();
    Bytes both = p1;
    both.insert(both.end(), p2.begin(), p2.end());
    feed(both);
    auto got = take(events_rx, c.events);
    ASSERT_EQ(got.size(), c.events);
    if (c.events == 1) {
      EXPECT_EQ(got[0], both);  // sent by the idle timer: no more data comes
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(events_rx.size(), 0u);
  }
}

TEST_F(PackageWorkerTest, SondrelSendsTheAssembledEventWhenTheStreamEnds) {
  EXPECT_TRUE(set({std::string(kSondrelModel), B("EV"), B("AN")}).ok());
  wait_running();
  Bytes p{0, 0, 0, 0x01, 0x02, 0x03, 'y', 'y', 'y', 'y', 'y', 'y', 'y', 'y', 'y', 'y', 'y', 'y', 'E', 'V'};
  feed(p);
  raw_tx = {};  // the only raw sender goes right after the last block
  EXPECT_EQ(take(events_rx, 1), (std::vector<Bytes>{p}));
  ASSERT_TRUE(eventually([&] { return capture.contains("SONDREL packager stopped"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_rx.size(), 0u);  // sent once, by whichever came first
}

TEST_F(PackageWorkerTest, DefaultPackagerEndsWhenTheRawChannelCloses) {
  EXPECT_TRUE(set({"mavik", B("EV"), B("AN")}).ok());
  wait_running();
  raw_tx = {};
  ASSERT_TRUE(eventually([&] { return capture.contains("Package worker stopped"); }));
}

TEST_F(PackageWorkerTest, StopEndsTheLoopAndLaterRequestsFailAfterTheirTimeOut) {
  EXPECT_TRUE(set({"mavik", B("EV"), B("AN")}).ok());
  wait_running();
  rt.run(worker->stop());
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  loop.get();
  EXPECT_TRUE(capture.contains("Trying to stop package worker"));
  // The packager task was aborted: data no longer comes through.
  feed(B(std::string(20, 'a') + "EV"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events_rx.size(), 0u);

  const auto start = std::chrono::steady_clock::now();
  try {
    (void)rt.run(worker->reset());
    ADD_FAILURE() << "a request to a stopped worker succeeded";
  } catch (const WorkerRequestFailed& e) {
    EXPECT_STREQ(e.what(), "package worker request failed; the channels were dropped");
    EXPECT_EQ(e.reason(), RequestFailure::TimedOut);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

// A packager task of its own (no command loop) on a runtime of `threads` threads, between
// channels that the test holds, with the test's pool and clock.
class PackagerTask {
 public:
  PackagerTask(PackagerConfig config, std::shared_ptr<BufferPool> pool, std::size_t threads,
               std::shared_ptr<const runtime::Clock> clock = nullptr)
      : threads_(threads), rt_(threads) {
    auto [rtx, rrx] = runtime::unbounded_channel<RawBlock>();
    auto [etx, erx] = runtime::unbounded_channel<EventBatch>();
    auto [atx, arx] = runtime::unbounded_channel<Bytes>();
    raw_tx = rtx;
    events_rx = erx;
    answers_rx = arx;
    task_ = rt_.start(
        run_packager_impl(std::move(config), rrx, etx, atx, {}, std::move(clock), std::move(pool), nullptr, settling));
    // Blocks sent before it runs would be dropped as waiting when it starts.
    EXPECT_TRUE(eventually([&] { return capture_.contains_prefix("Running package worker with config: "); }));
  }
  ~PackagerTask() {
    release();
    raw_tx = {};  // the task ends with its raw senders
    task_.wait();
  }

  // Holds the runtime's threads until `release`, as a busy machine may: with one thread, the
  // packager cannot run meanwhile.
  void hold() {
    for (std::size_t i = 0; i < threads_; ++i) (void)rt_.start(wait_for_release(gate_));
    ASSERT_TRUE(eventually([&] { return gate_.holding.load() == threads_; }));
  }
  void release() {
    std::lock_guard lock(gate_.mutex);
    gate_.open = true;
    gate_.cv.notify_all();
  }
  // The events handed on, whichever batches they came in, until `n` or until the channel closes.
  std::vector<Bytes> events(std::size_t n = SIZE_MAX) { return take_events(events_rx, n); }
  // Ends the stream and waits for the task to end (the channels it sent on close).
  void end() {
    raw_tx = {};
    ASSERT_EQ(task_.wait_for(10s), std::future_status::ready);
  }

  // An output change at `at` (`Settling::settle`), under way on the task's runtime.
  std::future<Settling::Settled> settle(RawBlock::TimePoint at, std::chrono::nanoseconds limit = kSettleLimit) {
    return rt_.start(Settling::settle(settling, at, limit));
  }

  runtime::Sender<RawBlock> raw_tx;
  runtime::Receiver<EventBatch> events_rx;
  runtime::Receiver<Bytes> answers_rx;
  const std::shared_ptr<Settling> settling = std::make_shared<Settling>();

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<std::size_t> holding{0};
  };
  static boost::asio::awaitable<void> wait_for_release(Gate& gate) {
    ++gate.holding;
    std::unique_lock lock(gate.mutex);
    gate.cv.wait(lock, [&] { return gate.open; });
    co_return;
  }

  struct Capture : logging::CaptureGuard {
    bool contains_prefix(std::string_view prefix) const {
      for (const auto& e : events())
        if (e.message.rfind(prefix, 0) == 0) return true;
      return false;
    }
  } capture_;
  std::size_t threads_ = 1;
  Gate gate_;
  TestRuntime rt_;
  std::future<void> task_;
};

// Bytes lost in the middle of the stream (by the reader, or by the system): each packager drops
// what the loss cut short, so that nothing is stored in part, and counts each event it dropped
// for the readers' loss warning. Both drop the package cut short on either side of the gap (the
// answer after it is forwarded). The default packager, which sees only stop words, hands on
// every whole package and counts two events when the loss began inside a package (it cannot
// tell whether the lost bytes held a boundary). The SONDREL packager drops the event in progress
// with its rest, and the first event after the loss only where the first package after it is
// far from that event's key (the event's start may be lost), and counts those by their keys;
// a package pending at the loss whose key is far from the event before it shows that event
// whole. The clock stands still, so that no pause closes an event.
TEST(PackagerDrops, WhatTheLostBytesCutShortIsDroppedWholeAndCounted) {
  // Five SONDREL events of 40-byte packages: a (keys 1000...), b (5000...), c, d, e.
  std::vector<Bytes> packages;
  const std::uint16_t firsts[] = {1000, 5000, 9000, 13000, 17000};
  const std::size_t counts[] = {2, 6, 2, 2, 2};
  std::vector<std::size_t> starts;  // of each package in the stream
  Bytes stream;
  for (std::size_t e = 0; e < 5; ++e) {
    for (std::size_t k = 0; k < counts[e]; ++k) {
      starts.push_back(stream.size());
      packages.push_back(KeyedPackage(static_cast<std::uint16_t>(firsts[e] + k), 40, packages.size() + 1));
      stream.insert(stream.end(), packages.back().begin(), packages.back().end());
    }
  }
  const auto event = [&](std::size_t e) {
    std::size_t first = 0;
    for (std::size_t i = 0; i < e; ++i) first += counts[i];
    Bytes out;
    for (std::size_t k = 0; k < counts[e]; ++k)
      out.insert(out.end(), packages[first + k].begin(), packages[first + k].end());
    return out;
  };
  // Every package but those of `lost` (indices), each an event of the default packager.
  const auto packages_but = [&](std::initializer_list<std::size_t> lost) {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < packages.size(); ++i)
      if (std::find(lost.begin(), lost.end(), i) == lost.end()) out.push_back(packages[i]);
    return out;
  };
  const Bytes answer{0x01, 0x02, kAnswerStop[0], kAnswerStop[1]};
  struct Expected {
    std::vector<Bytes> events;
    DropCounts drops;
  };
  struct Case {
    const char* name;
    std::size_t from_package, from_offset, to_package, to_offset;  // the bytes lost
    Expected mavik, sondrel;
  } cases[] = {
      // b3 (package 4) loses its bytes 20 to 29. The data goes on with b: only b is lost, and
      // c, the next far key, is stored.
      {"within one package",
       4, 20, 4, 30,
       {packages_but({4}), {.cut_events = 2, .cut_bytes = 20 + 10}},
       {{event(0), event(2), event(3), event(4)}, {.cut_events = 1, .cut_bytes = 20 + 10 + 5 * 40}}},
      // The end of b3 and the start of b4, 15 bytes of b3 before the loss (no key yet) and 10 of
      // b4 after it.
      {"across two packages of one event",
       4, 15, 5, 30,
       {packages_but({4, 5}), {.cut_events = 2, .cut_bytes = 15 + 10}},
       {{event(0), event(2), event(3), event(4)}, {.cut_events = 1, .cut_bytes = 15 + 10 + 4 * 40}}},
      // All of b3, as a datagram the system drops: b4, whole, is taken as the rest of the package
      // cut short.
      {"one whole package",
       4, 0, 5, 0,
       {packages_but({4, 5}), {.cut_events = 1, .cut_bytes = 40}},
       {{event(0), event(2), event(3), event(4)}, {.cut_events = 1, .cut_bytes = 40 + 4 * 40}}},
      // The end of b6 and the start of c1: the first package after the loss, c2, starts the first
      // event after it.
      {"across two events",
       7, 20, 8, 30,
       {packages_but({7, 8}), {.cut_events = 2, .cut_bytes = 20 + 10}},
       {{event(0), event(3), event(4)}, {.cut_events = 2, .cut_bytes = 20 + 10 + 5 * 40 + 40}}},
      // The end of c1, whose first 20 bytes (and key) arrived, and the start of c2: b is whole;
      // the first package after the loss, d1, is far from c's key, so d is lost too.
      {"across two events, the key of the second known",
       8, 20, 9, 30,
       {packages_but({8, 9}), {.cut_events = 2, .cut_bytes = 20 + 10}},
       {{event(0), event(1), event(4)}, {.cut_events = 2, .cut_bytes = 20 + 10 + 2 * 40}}},
      // The start of b3: nothing of it was pending.
      {"from a package boundary",
       4, 0, 4, 30,
       {packages_but({4}), {.cut_events = 1, .cut_bytes = 10}},
       {{event(0), event(2), event(3), event(4)}, {.cut_events = 1, .cut_bytes = 10 + 5 * 40}}},
  };
  for (const Case& c : cases) {
    const std::size_t from = starts[c.from_package] + c.from_offset;
    const std::size_t to = starts[c.to_package] + c.to_offset;
    const std::size_t fragment_end = starts[c.to_package] + 40;
    const auto at = [&](std::size_t offset) { return stream.begin() + static_cast<std::ptrdiff_t>(offset); };
    const Bytes before(stream.begin(), at(from));
    const Bytes after = Concat({Bytes(at(to), at(fragment_end)), answer, Bytes(at(fragment_end), stream.end())});
    for (const std::string& model : {std::string("mavik"), std::string(kSondrelModel)}) {
      SCOPED_TRACE(std::string(c.name) + ", " + model);
      const Expected& expected = model == kSondrelModel ? c.sondrel : c.mavik;
      auto pool = BufferPool::create();
      PackagerTask packager({model, kEventStop, kAnswerStop}, pool, 4, std::make_shared<runtime::ManualClock>());
      packager.raw_tx.try_send(RawBlock(before));
      packager.raw_tx.try_send(RawBlock(PooledBuffer(after), true));
      EXPECT_EQ(packager.answers_rx.recv_blocking(10s), answer);
      packager.end();  // the last event, if assembled, goes on
      EXPECT_EQ(packager.events(), expected.events);
      EXPECT_EQ(pool->drops(), expected.drops);
    }
  }
}

// A link's end and start are seams (the readers mark them): what the packager holds unfinished
// at a link's end is dropped and counted, never joined to the next link's bytes, and the next
// link's first package goes on with it (as after a loss); the SONDREL event in progress is
// discarded unless the reader found the link empty more than 50 ms after its data; a link's first
// data that may begin inside a package loses its first event package, also after an answer,
// unless the data paused after the answer. Data that the reader marks as the first after a
// command, and that begins with the board's answer to it, begins at a package boundary: it loses
// nothing; the first data after a command that is not its answer ends nothing.
// The packages of an event have close keys (a: 1000..., b: 5000...), each event's far from the
// next; the clock stands still, so that no pause closes an event.
TEST(PackagerSeams, NothingIsJoinedAcrossALinksEndOrStart) {
  const Bytes a1 = KeyedPackage(1000, 40, 1), a2 = KeyedPackage(1001, 40, 2), b1 = KeyedPackage(5000, 40, 3),
              b2 = KeyedPackage(5001, 40, 4), c1 = KeyedPackage(9000, 40, 5), c2 = KeyedPackage(9001, 40, 6),
              d1 = KeyedPackage(13000, 40, 7);
  const Bytes head_b1(b1.begin(), b1.begin() + 25), tail_b2(b2.begin() + 10, b2.end());
  const Bytes answer{0x01, 0x02, kAnswerStop[0], kAnswerStop[1]};
  struct Expected {
    std::vector<Bytes> events;
    DropCounts cut;
  };
  struct Case {
    const char* name;
    Bytes before;                       // the old link's last data
    std::chrono::milliseconds quiet;    // from it to the link's end
    Bytes after;                        // the new link's first data
    bool unknown_start;                 // ... which may begin inside a package
    Expected mavik, sondrel;
    Bytes after_pause = {};  // what the new link brings 60 ms later
    bool after_command = false;  // the new link's first data is the first after a command
    Bytes after_answer = {};     // what the new link brings 1 ms later, the first after a command
  } cases[] = {
      // b1's head is never joined to c1; the new link's data may be b1's rest (SONDREL: and d's
      // start may be lost, as far as the packager can tell).
      {"a package pending at the end", Concat({a1, a2, head_b1}), 5ms, Concat({c1, d1}), false,
       {{a1, a2, d1}, {.cut_events = 2, .cut_bytes = 25 + 40}},
       {{Concat({a1, a2})}, {.cut_events = 2, .cut_bytes = 25 + 40 + 40}}},
      // ... unless it begins with the answer to a command written before it.
      {"a package pending at the end, then an answer", Concat({a1, a2, head_b1}), 5ms, Concat({answer, c1, d1}),
       false, {{a1, a2, c1, d1}, {.cut_events = 1, .cut_bytes = 25}},
       {{Concat({a1, a2}), c1, d1}, {.cut_events = 1, .cut_bytes = 25}}, {}, true},
      {"an event in progress at the end", Concat({a1, a2}), 5ms, Concat({c1, d1}), false,
       {{a1, a2, c1, d1}, {}},
       {{c1, d1}, {.cut_events = 1, .cut_bytes = 80}}},
      {"an event in progress at the end after a pause", Concat({a1, a2}), 51ms, Concat({c1, d1}), false,
       {{a1, a2, c1, d1}, {}},
       {{Concat({a1, a2}), c1, d1}, {}}},
      // The new link begins inside b2: its tail is dropped, and (SONDREL) c, whose start may be
      // lost as far as the packager can tell.
      {"a start inside a package", Concat({a1, a2, head_b1}), 5ms, Concat({tail_b2, c1, c2, d1}), true,
       {{a1, a2, c1, c2, d1}, {.cut_events = 2, .cut_bytes = 25 + 30}},
       {{Concat({a1, a2}), d1}, {.cut_events = 2, .cut_bytes = 25 + 30 + 80}}},
      // The board answered a read first: the answer is kept, but the event package after it may
      // be the tail of an event that held the answer stop word (SONDREL: and d after it, whose
      // event may have lost its start as far as the packager can tell).
      {"a start with an answer", Concat({a1, a2}), 51ms, Concat({answer, c1, d1}), true,
       {{a1, a2, d1}, {.cut_events = 1, .cut_bytes = 40}},
       {{Concat({a1, a2})}, {.cut_events = 1, .cut_bytes = 80}}},
      // The board answered a read and was quiet until it started: it starts whole.
      {"a start with an answer, then a pause", Concat({a1, a2}), 51ms, answer, true,
       {{a1, a2, c1, d1}, {}},
       {{Concat({a1, a2}), c1, d1}, {}},
       Concat({c1, d1})},
      // The board answered a read, then another command after that answer: what follows the
      // second answer starts whole.
      {"a start with an answer, then a command's", Concat({a1, a2}), 51ms, answer, true,
       {{a1, a2, c1, d1}, {}},
       {{Concat({a1, a2}), c1, d1}, {}},
       {}, false, Concat({answer, c1, d1})},
      // The answer to a command came as the first data after it: the board answers between its
      // events, and what follows starts whole.
      {"a start with an answer to a command", Concat({a1, a2}), 51ms, Concat({answer, c1, d1}), true,
       {{a1, a2, c1, d1}, {}},
       {{Concat({a1, a2}), c1, d1}, {}}, {}, true},
      // The first data after a command is the rest of an event, the answer comes after it: it ends
      // nothing, and the rest is dropped (SONDREL: with c's event, whose start may be lost as far
      // as the packager can tell).
      {"a start inside a package after a command", Concat({a1, a2}), 51ms, Concat({tail_b2, answer, c1, d1}),
       true, {{a1, a2, c1, d1}, {.cut_events = 1, .cut_bytes = 30}},
       {{Concat({a1, a2}), d1}, {.cut_events = 1, .cut_bytes = 30 + 40}}, {}, true},
  };
  for (const Case& c : cases) {
    for (const std::string& model : {std::string("mavik"), std::string(kSondrelModel)}) {
      SCOPED_TRACE(std::string(c.name) + ", " + model);
      const Expected& expected = model == kSondrelModel ? c.sondrel : c.mavik;
      auto clock = std::make_shared<runtime::ManualClock>();
      const auto t0 = clock->now();
      auto pool = BufferPool::create();
      PackagerTask packager({model, kEventStop, kAnswerStop}, pool, 4, clock);
      packager.raw_tx.try_send(RawBlock(PooledBuffer(c.before), false, t0));
      packager.raw_tx.try_send(RawBlock::link_end(t0 + c.quiet));
      RawBlock first(PooledBuffer(c.after), false, t0 + c.quiet + 1ms);
      if (c.unknown_start) first.mark_unknown_start();
      quillon_backend::connection::CommandsWritten command;
      command.add(Bytes{0x0A, 0x0B});  // answered by any answer package
      if (c.after_command) first.mark_after_commands(command);
      packager.raw_tx.try_send(std::move(first));
      if (!c.after_pause.empty())
        packager.raw_tx.try_send(RawBlock(PooledBuffer(c.after_pause), false, t0 + c.quiet + 61ms));
      if (!c.after_answer.empty()) {
        RawBlock block(PooledBuffer(c.after_answer), false, t0 + c.quiet + 2ms);
        block.mark_after_commands(command);
        packager.raw_tx.try_send(std::move(block));
      }
      if (std::equal(answer.begin(), answer.end(), c.after.begin())) {
        EXPECT_EQ(packager.answers_rx.recv_blocking(10s), answer);
      }
      packager.end();  // the last event, if assembled, goes on
      EXPECT_EQ(packager.events(), expected.events);
      EXPECT_EQ(pool->drops(), expected.cut);
    }
  }
}

// Every byte a restart drops is counted: inside a stream of events that arrive as a link brings
// them (blocks that cut through events, stamped as they are sent), the buffers are cleared and
// the data format set again thirty times, and the bytes of the events handed on, of the restarts'
// "Dropped N raw blocks (M bytes) of board data: ..." lines and of the events cut short that the
// packager reports (no reader runs to report them) add up to the bytes sent. For the SONDREL
// packager the events are runs of four packages with close keys.
TEST_F(PackageWorkerTest, ARestartInAStreamCountsEveryByteItDrops) {
  constexpr std::size_t kPackage = 300, kBlock = 1000;
  for (const std::string& model : {std::string("mavik"), std::string(kSondrelModel)}) {
    SCOPED_TRACE(model);
    capture.clear();
    const PackagerConfig format{model, kEventStop, kAnswerStop};
    EXPECT_TRUE(set(format).ok());
    wait_running();
    const DropCounts before = worker->pool->drops();
    std::atomic<bool> streaming{true};
    std::uint64_t sent = 0;
    std::thread link([&] {
      Bytes pending;
      for (std::size_t i = 0; streaming || pending.size() > 0; ++i) {
        if (streaming) {
          const Bytes p = KeyedPackage(static_cast<std::uint16_t>((i / 4 % 16) * 4096), kPackage, i);
          pending.insert(pending.end(), p.begin(), p.end());
        }
        if (pending.size() < kBlock && streaming) continue;
        const std::size_t n = std::min(kBlock, pending.size());
        feed(Bytes(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n)), std::chrono::steady_clock::now());
        sent += n;
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        // As fast as the packager takes them.
        while (worker->data_rx.size() > 8) std::this_thread::yield();
      }
    });
    std::uint64_t stored = 0, events = 0;
    const auto take_some = [&](std::size_t n) {
      for (const Bytes& e : take(events_rx, n)) {
        stored += e.size();
        ++events;
      }
    };
    for (int k = 0; k < 30; ++k) {
      // The stream flows. The count varies: where the link sets the pace (a loaded machine), a
      // fixed count of 8 events (the restart's cut package and 8 more, 2,700 bytes) is met by
      // the third 1,000-byte block each time, and every restart would come at a package boundary,
      // with nothing held.
      take_some(8 + k % 3);
      if (k % 2 == 0)
        EXPECT_TRUE(rt.run(worker->reset()).ok());
      else
        EXPECT_TRUE(set(format).ok());
    }
    take_some(8);
    streaming = false;
    link.join();
    // The last event of the stream (SONDREL: once its pause is over) goes on; what is left is
    // counted when the worker stops.
    ASSERT_TRUE(eventually([&] { return worker->data_rx.size() == 0; }));
    std::this_thread::sleep_for(100ms);
    rt.run(worker->stop());
    loop.get();
    for (EventBatch& batch : events_rx.drain()) {
      stored += batch.byte_size();
      events += batch.size();
    }
    std::uint64_t cut = 0;  // reported by the packager: "..., whose other B bytes were dropped too"
    for (const auto& e : capture.events()) {
      const auto at = e.message.find(", whose other ");
      if (e.message.rfind("Board data lost: ", 0) == 0 && at != std::string::npos)
        cut += std::stoull(e.message.substr(at + 14));
    }
    const RawDrops dropped = raw_drops("");
    EXPECT_EQ(stored + dropped.bytes + cut, sent)
        << events << " events stored (" << stored << " bytes), " << dropped.bytes << " bytes dropped in "
        << dropped.lines << " lines, " << cut << " bytes of events cut short";
    EXPECT_EQ(cut, worker->pool->drops().cut_bytes - before.cut_bytes);
    // One line per restart that dropped anything.
    const std::uint64_t lines = raw_drops("the buffers were cleared").lines + raw_drops("a data format was set").lines;
    EXPECT_GT(lines, 0u);
    EXPECT_LE(lines, 30u);
    EXPECT_GT(dropped.held, 0u);
    EXPECT_GT(cut, 0u);
    start_worker();  // the next model's
  }
}

// The SONDREL packager's 50 ms rule goes by when the data arrived (the readers' stamps), not by
// when the packager got to it: two packages of one event that arrived `gap` apart form one event
// unless the gap is more than 50 ms, whether the packager took them together (it was held while
// both came) or took the first, was held past 50 ms, and then found the second waiting (the
// idle timer closes nothing while data waits that arrived in time). The test's clock moves
// only when told.
TEST(SondrelStall, APauseIsMeasuredBetweenArrivalsNotWhenThePackagerTakesTheData) {
  const Bytes first = KeyedPackage(1000, 40, 1), second = KeyedPackage(1001, 40, 2);
  struct Case {
    std::chrono::milliseconds gap;
    bool apart;  // taken in two passes, the packager held in between
    std::vector<Bytes> events;
  } cases[] = {
      {15ms, true, {Concat({first, second})}},  {15ms, false, {Concat({first, second})}},
      {50ms, true, {Concat({first, second})}},  {50ms, false, {Concat({first, second})}},
      {51ms, true, {first, second}},            {60ms, false, {first, second}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap.count()) + " ms, " + (c.apart ? "held between" : "taken together"));
    auto clock = std::make_shared<runtime::ManualClock>();
    const auto t0 = clock->now();
    PackagerTask packager({std::string(kSondrelModel), kEventStop, kAnswerStop}, BufferPool::create(), 1, clock);
    const auto send = [&](const Bytes& bytes, RawBlock::TimePoint arrival) {
      packager.raw_tx.try_send(RawBlock(PooledBuffer(bytes), false, arrival));
    };
    if (c.apart) {
      send(first, t0);
      ASSERT_TRUE(eventually([&] { return packager.raw_tx.size() == 0; }));  // taken
    }
    packager.hold();
    if (!c.apart) send(first, t0);
    send(second, t0 + c.gap);
    clock->advance(200ms);  // the packager gets to it long after
    packager.release();
    packager.end();
    EXPECT_EQ(packager.events(), c.events);
  }
}

// The SONDREL packager's idle timer closes an event only once the reader has found its source
// empty in a read that began more than 50 ms after the event's last arrival. A reader held up
// past that (on a busy machine) keeps the event open until what it brings has come: the halves
// of an event that arrived 15 ms apart form one event, and halves 60 ms apart two (the pause
// closes the first, the idle timer the second, the stream still open). The test plays the reader
// on the pool's `EmptyReads`; the packager's clock moves only when told.
TEST(SondrelStall, TheIdleTimerWaitsForTheReaderToFindItsSourceEmptyAfterThePause) {
  const Bytes first = KeyedPackage(1000, 40, 1), second = KeyedPackage(1001, 40, 2);
  struct Case {
    std::chrono::milliseconds gap;
    std::vector<Bytes> events;
  } cases[] = {{15ms, {Concat({first, second})}}, {60ms, {first, second}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap.count()) + " ms apart");
    auto clock = std::make_shared<runtime::ManualClock>();
    const auto t0 = clock->now();
    auto pool = BufferPool::create();
    EmptyReads& reads = pool->reads();
    const EmptyReads::Reading reading = reads.start_reading();
    PackagerTask packager({std::string(kSondrelModel), kEventStop, kAnswerStop}, pool, 1, clock);
    packager.raw_tx.try_send(RawBlock(PooledBuffer(first), false, t0));
    reads.found_empty(t0 + 1ms);  // forwarded, and then the source was empty
    clock->advance(200ms);         // the packager's deadline passed long ago
    // The reader is held up: the packager waits for it instead of closing the event.
    ASSERT_TRUE(eventually([&] { return reads.watched(); }));
    packager.raw_tx.try_send(RawBlock(PooledBuffer(second), false, t0 + c.gap));
    reads.found_empty(t0 + c.gap + 51ms);
    EXPECT_EQ(packager.events(c.events.size()), c.events);
    packager.end();
    EXPECT_EQ(packager.events(), std::vector<Bytes>{});
  }
}

// No event waits for a reader that is gone: once no reader reads any more, the idle timer goes
// by the packager's own clock.
TEST(SondrelStall, TheIdleTimerGoesByThePackagersClockOnceTheReaderEnds) {
  const Bytes first = KeyedPackage(1000, 40, 1);
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto t0 = clock->now();
  auto pool = BufferPool::create();
  EmptyReads& reads = pool->reads();
  EmptyReads::Reading reading = reads.start_reading();
  PackagerTask packager({std::string(kSondrelModel), kEventStop, kAnswerStop}, pool, 1, clock);
  packager.raw_tx.try_send(RawBlock(PooledBuffer(first), false, t0));
  clock->advance(200ms);
  ASSERT_TRUE(eventually([&] { return reads.watched(); }));
  reading = EmptyReads::Reading();  // the reader ends without having found the source empty
  EXPECT_EQ(packager.events(1), std::vector<Bytes>{first});
}

// Each event a settle gave as its own vector.
std::vector<Bytes> vectors(const Settling::Settled& settled) {
  std::vector<Bytes> out;
  for (const EventBatch& batch : settled.events)
    for (Bytes& e : batch.to_vectors()) out.push_back(std::move(e));
  return out;
}

// An output change settles with the SONDREL packager: the event it holds goes to the change when
// all its packages arrived before the change's time and something closes it (the pause rule once
// the reader finds the link empty, a far key, a pause before the next data, the stream's end);
// a package that arrived after the change and goes on with it makes it span the change, and it is
// sent on as usual, as is an event whose packages came after the change, and one the change
// stopped waiting for (its limit). The test plays the reader on the pool's `EmptyReads`; the
// packager's clock moves only when told.
TEST(SondrelSettle, TheEventInProgressGoesToTheChangeOnlyIfAllItsPackagesCameBefore) {
  const Bytes p1 = KeyedPackage(1000, 40, 1), p2 = KeyedPackage(1001, 40, 2);
  const Bytes near = KeyedPackage(1002, 40, 3), far = KeyedPackage(5000, 40, 4);
  const Bytes held = Concat({p1, p2});  // arrived at t0
  struct Case {
    const char* what;
    std::chrono::milliseconds at;  // the change, after t0
    std::optional<std::pair<Bytes, std::chrono::milliseconds>> then;  // arrives while the change waits
    bool end = false;                                                  // the stream ends then
    std::chrono::nanoseconds limit = kSettleLimit;
    std::vector<Bytes> settled, sent;
  } const cases[] = {
      {"closed by the pause rule", 10ms, std::nullopt, false, kSettleLimit, {held}, {}},
      {"a package after the change goes on with it", 10ms, {{near, 20ms}}, false, kSettleLimit, {},
       {Concat({held, near})}},
      {"a package after the change closes it", 10ms, {{far, 20ms}}, false, kSettleLimit, {held}, {far}},
      {"a pause closes it before data after the change", 10ms, {{near, 70ms}}, false, kSettleLimit, {held}, {near}},
      {"the stream ends", 10ms, std::nullopt, true, kSettleLimit, {held}, {}},
      {"its packages came at the change's time", 0ms, std::nullopt, false, kSettleLimit, {}, {held}},
      {"the change stops waiting", 10ms, std::nullopt, false, 1ms, {}, {held}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto clock = std::make_shared<runtime::ManualClock>();
    const auto t0 = clock->now();
    auto pool = BufferPool::create();
    EmptyReads& reads = pool->reads();
    const EmptyReads::Reading reading = reads.start_reading();
    PackagerTask packager({std::string(kSondrelModel), kEventStop, kAnswerStop}, pool, 1, clock);
    packager.raw_tx.try_send(RawBlock(PooledBuffer(held), false, t0));
    clock->advance(200ms);
    // Held: the packager waits for the reader to find the link empty after the pause.
    ASSERT_TRUE(eventually([&] { return reads.watched(); }));
    auto settled = packager.settle(t0 + c.at, c.limit);
    ASSERT_TRUE(eventually([&] {
      return packager.settling->waiting() || settled.wait_for(0s) == std::future_status::ready;
    }));
    if (c.then) packager.raw_tx.try_send(RawBlock(PooledBuffer(c.then->first), false, t0 + c.then->second));
    if (c.end) packager.end();
    // The reader finds the link empty after the pause: the pause rule closes what is held. (Told
    // only once the change has stopped waiting, when something else ends its wait.)
    const bool by_the_pause = !c.then && !c.end && c.limit == kSettleLimit;
    if (by_the_pause) reads.found_empty(t0 + 1s);
    EXPECT_EQ(vectors(settled.get()), c.settled);
    if (!by_the_pause) reads.found_empty(t0 + 1s);
    EXPECT_EQ(packager.events(c.sent.size()), c.sent);
    if (!c.end) packager.end();
    EXPECT_EQ(packager.events(), std::vector<Bytes>{});
  }
}

// The events the packager closes after a change that took an event wait until the change lets go
// of its hold (once the next output's loop runs): the previous output's loop, which writes the
// change's events as it ends, takes none of those that come after them.
TEST(SondrelSettle, WhatClosesAfterTheChangeWaitsForItsHold) {
  const Bytes held = KeyedPackage(1000, 40, 1), far = KeyedPackage(5000, 40, 2);
  auto clock = std::make_shared<runtime::ManualClock>();
  const auto t0 = clock->now();
  auto pool = BufferPool::create();
  EmptyReads& reads = pool->reads();
  const EmptyReads::Reading reading = reads.start_reading();
  PackagerTask packager({std::string(kSondrelModel), kEventStop, kAnswerStop}, pool, 1, clock);
  packager.raw_tx.try_send(RawBlock(PooledBuffer(held), false, t0));
  clock->advance(200ms);
  ASSERT_TRUE(eventually([&] { return reads.watched(); }));
  auto settle = packager.settle(t0 + 10ms);
  ASSERT_TRUE(eventually([&] { return packager.settling->waiting(); }));
  packager.raw_tx.try_send(RawBlock(PooledBuffer(far), false, t0 + 20ms));  // closes `held`
  Settling::Settled settled = settle.get();
  EXPECT_EQ(vectors(settled), std::vector<Bytes>{held});
  reads.found_empty(t0 + 1s);  // closes `far`
  ASSERT_TRUE(eventually([&] { return packager.settling->held_back() == 1; }));
  EXPECT_EQ(packager.events_rx.size(), 0u);
  settled.hold.reset();
  EXPECT_EQ(packager.events(1), std::vector<Bytes>{far});
}

// A settle answers at once, with nothing, while no SONDREL event is in progress: the default
// packager (even with part of a package held), the SONDREL packager with no event, or after its
// last event was closed.
TEST(SondrelSettle, NothingInProgressAnswersAtOnce) {
  const Bytes event = KeyedPackage(1000, 40, 1);
  for (const std::string& model : {std::string("mavik"), std::string(kSondrelModel)}) {
    SCOPED_TRACE(model);
    auto clock = std::make_shared<runtime::ManualClock>();
    const auto t0 = clock->now();
    PackagerTask packager({model, kEventStop, kAnswerStop}, BufferPool::create(), 1, clock);
    EXPECT_EQ(vectors(packager.settle(t0 + 1s).get()), std::vector<Bytes>{});
    // An event, then part of the next package: the default packager cuts the event, the SONDREL
    // one holds it until the pause rule closes it (no reader reads: by its own clock).
    packager.raw_tx.try_send(RawBlock(PooledBuffer(Concat({event, Bytes{1, 2, 3}})), false, t0));
    if (model == "mavik") {
      EXPECT_EQ(packager.events(1), std::vector<Bytes>{event});
    } else {
      clock->advance(200ms);
      EXPECT_EQ(packager.events(1), std::vector<Bytes>{event});
    }
    EXPECT_EQ(vectors(packager.settle(t0 + 1s).get()), std::vector<Bytes>{});
  }
}

// The packager's thread held (a busy machine) while the link brings, at 10 Gb/s, twelve times
// the raw bound: the backlog waits in the room that the events leave under the cap, and once
// the packager runs again every event is handed on, in order, and no raw block was dropped.
// The pool is the standard one scaled down 16 times (the backlog stands for about 600 ms of the
// link), the producer drops as a reader does.
TEST(PackagerStall, ABacklogBeyondTheRawBoundWaitsUnderTheCapAndNothingIsLost) {
  constexpr std::size_t kCap = std::size_t{64} << 20;
  constexpr std::size_t kRawBound = std::size_t{4} << 20;
  constexpr std::size_t kBlock = 1'800'000;  // a UDP reader's block at 10 Gb/s
  constexpr std::size_t kEventSize = 1024;
  constexpr std::size_t kEvents = (std::size_t{48} << 20) / kEventSize;
  Bytes stream;
  for (std::size_t i = 0; i < kEvents; ++i) {
    const Bytes event = KeyedPackage(i % 2 == 0 ? 0 : 2048, kEventSize, i);  // a SONDREL event each
    stream.insert(stream.end(), event.begin(), event.end());
  }
  for (const std::string& model : {std::string("mavik"), std::string(kSondrelModel)}) {
    SCOPED_TRACE(model);
    auto pool = BufferPool::create(kCap, kRawBound);
    PackagerTask packager({model, kEventStop, kAnswerStop}, pool, 1);
    packager.hold();
    bool after_drop = false;
    for (std::size_t at = 0; at < stream.size(); at += kBlock) {
      const std::size_t n = std::min(kBlock, stream.size() - at);
      if (pool->over_raw_bound()) {
        pool->drop_raw(n);
        after_drop = true;
        continue;
      }
      RawBlock block(pool->take_raw(n), after_drop);
      block.bytes().assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                           stream.begin() + static_cast<std::ptrdiff_t>(at + n));
      packager.raw_tx.try_send(std::move(block));
      after_drop = false;
    }
    EXPECT_EQ(pool->drops(), DropCounts{});
    EXPECT_EQ(pool->raw_in_flight(), stream.size());  // all of it waits for the packager
    packager.release();
    // Each event as it comes, against the stream.
    std::size_t got = 0, wrong = 0;
    while (got < kEvents) {
      auto batch = packager.events_rx.recv_blocking(10s);
      if (!batch) break;
      for (std::size_t i = 0; i < batch->size(); ++i, ++got) {
        const auto event = (*batch)[i];
        const auto sent = std::span(stream).subspan(std::min(got * kEventSize, stream.size())).first(
            got < kEvents ? kEventSize : 0);  // none past the last
        if (!std::equal(event.begin(), event.end(), sent.begin(), sent.end())) ++wrong;
      }
    }
    EXPECT_EQ(got, kEvents);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(pool->drops(), DropCounts{});
    EXPECT_LE(pool->peak(), kCap + kRawBound + kBlock);
  }
}

}  // namespace
}  // namespace quillon_backend::workers::packager
