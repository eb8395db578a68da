// The whole worker graph against the board simulator: the stream stored byte-exact in chunk
// files, register reads answered from inside the stream, board writes, start and stop.
#include "workers/workers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "workers/udp_reader.hpp"

#include "board_sim/board_sim.hpp"
#include "dataflow_support.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/metadata.hpp"
#include "runtime/runtime.hpp"

namespace quillon_backend::workers {
namespace {

using namespace dataflow_test;
namespace fs = std::filesystem;
using quillstore::acquisition::Acquisition;

const Bytes kEventStop{0xFA, 0x5A};
const Bytes kAnswerStop{0xEB, 0x0B};

class DataPath : public ::testing::Test {
 protected:
  explicit DataPath(storager::StorageOptions options = {.chunk_capacity = 1'000'000},
                    std::shared_ptr<BufferPool> pool = nullptr) {
    // One directory whatever the test's name: a parameterized test's ("Name/0") would nest one.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    root_ = fs::temp_directory_path() / ("quill_dataflow_" + std::to_string(::getpid()) + "_" + test);
    fs::remove_all(root_);
    fs::create_directories(root_);
    workers_.emplace(root_, std::move(options), std::move(pool));
    run_ = rt_.spawn(workers_->run());
  }
  ~DataPath() override {
    if (!run_.is_finished()) rt_.block_on(workers_->stop());
    rt_.shutdown();
    fs::remove_all(root_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  void run(boost::asio::awaitable<void> task) { rt_.block_on(std::move(task)); }

  fs::path create_acquisition(const std::string& name) {
    auto metadata = quillstore::acquisition::Metadata::try_from(
        "params:\n  model: mavik\n  channels: 4\n  windows: 8\n  samples: 64\nregisters: {}\n");
    EXPECT_TRUE(metadata.ok());
    auto acquisition = Acquisition::create(root_ / name, *metadata);
    EXPECT_TRUE(acquisition.ok());
    return root_ / name;
  }
  // Opens a UDP link to the simulator and sets the data format. Returns once the reader has found
  // the link quiet for more than 50 ms since it opened, so that the board's first data starts
  // whole: data before that may begin inside an event, and the packager drops its first event
  // package.
  void link(board_sim::Simulator& sim) {
    ASSERT_TRUE(run(workers_->connection.connect_udp(loopback(sim.port()), loopback(0))).ok());
    const auto opened_by = std::chrono::steady_clock::now();
    auto connection = run(workers_->connection.connection());
    ASSERT_TRUE(connection && connection->udp());
    sim.set_peer("127.0.0.1", (*connection->udp())->local_endpoint().port());
    auto configured = run(workers_->package.set_configuration({"mavik", kEventStop, kAnswerStop}));
    ASSERT_TRUE(configured.ok());
    ASSERT_TRUE(link_found_quiet(*workers_->package.pool, opened_by));
  }
  std::optional<quillon_backend::connection::Connection> connection() {
    return run(workers_->connection.connection());
  }
  // Events stored in the acquisition at `path` so far.
  static std::uint64_t stored(const fs::path& path) {
    auto acquisition = Acquisition::open(path);
    if (!acquisition.ok()) return 0;
    auto len = acquisition->len();
    return len.ok() ? *len : 0;
  }
  static std::vector<Bytes> read_back(const fs::path& path) {
    auto acquisition = Acquisition::open(path);
    std::vector<Bytes> events;
    if (!acquisition.ok()) return events;
    for (std::uint64_t i = 0; i < *acquisition->len(); ++i) events.push_back(*acquisition->get(i));
    return events;
  }

  runtime::Runtime rt_{4};
  fs::path root_;
  std::optional<Workers> workers_;
  runtime::TaskHandle run_;
};

std::uint16_t id_of(const Bytes& command) { return static_cast<std::uint16_t>(command[2] << 8 | command[3]); }

TEST_F(DataPath, StreamIsStoredByteExactAndStopFinalizesTheChunk) {
  board_sim::Simulator sim;
  link(sim);
  fs::path path = create_acquisition("run1");
  ASSERT_TRUE(run(workers_->storage.set_output("run1")).ok());

  board_sim::StreamConfig stream;
  stream.events = 3000;
  stream.event_size = 1024;
  stream.rate_bits_per_second = 100e6;
  sim.start_stream(stream);
  // Register reads while the stream runs: their answers travel between two events. (100 reads
  // give each the longest limit, 5 s, so that a loaded machine does not fail the test.)
  auto link_clone = connection();
  ASSERT_TRUE(link_clone);
  std::vector<Bytes> reads;
  for (std::uint8_t r = 1; r <= 100; ++r) reads.push_back({0xAD, r, 0, 0});
  auto answers = run(workers_->answer.read_all(*link_clone, reads));
  auto stats = sim.join_stream();
  ASSERT_EQ(stats.events, 3000u);
  ASSERT_TRUE(answers.has_value());
  const std::vector<Bytes> received = sim.received();
  ASSERT_EQ(received.size(), 100u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    const Bytes& sent = received[i];
    auto answer = std::find_if(answers->begin(), answers->end(), [&](const Bytes& a) { return a[1] == sent[1]; });
    ASSERT_NE(answer, answers->end());
    EXPECT_EQ(*answer, *board_sim::answer_for(sent, kAnswerStop, false));
  }

  auto stored = [&]() -> std::uint64_t {
    auto acquisition = Acquisition::open(path);
    if (!acquisition.ok()) return 0;
    auto len = acquisition->len();
    return len.ok() ? *len : 0;
  };
  ASSERT_TRUE(eventually([&] { return stored() == 3000; }, 30s)) << stored() << " events stored";

  logging::CaptureGuard capture;
  run(workers_->stop());
  EXPECT_TRUE(eventually([&] { return run_.is_finished(); }));

  auto acquisition = Acquisition::open(path);
  ASSERT_TRUE(acquisition.ok());
  EXPECT_GT(acquisition->chunk_count(), 1u);  // 3 MB over chunks of 1 MB
  board_sim::EventPattern pattern(stream);
  for (std::uint64_t i = 0; i < 3000; ++i) {
    auto event = acquisition->get(i);
    ASSERT_TRUE(event.ok()) << i;
    ASSERT_EQ(*event, pattern.event(i)) << "event " << i;
  }
  // Every chunk ends with its last event: the last one was cut back when the worker stopped.
  for (std::uint64_t n = 0; n < acquisition->chunk_count(); ++n) {
    auto idx = path / (std::to_string(n) + ".idx");
    std::ifstream in(idx, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 8u);
    auto u32 = [&](std::size_t at) {
      std::uint32_t v;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    std::uint64_t end = std::uint64_t{u32(bytes.size() - 8)} + u32(bytes.size() - 4);
    EXPECT_EQ(fs::file_size(path / (std::to_string(n) + ".bin")), end) << "chunk " << n;
  }
}

TEST_F(DataPath, ReadAllStampsIdsMissesAnAnswerAndGivesKey0CommandsTheirOwnAnswers) {
  board_sim::Simulator sim;
  sim.set_answer_plain(true);
  link(sim);
  auto link_clone = connection();
  ASSERT_TRUE(link_clone);

  // Ids in command order, answers matched by id, the key-0 commands each with its own answer.
  std::vector<Bytes> commands{{0x10, 0x01}, {0xAD, 0x21, 0xFF, 0xFF}, {0x10, 0x02}, {0xAD, 0x22, 0, 0}, {0x10, 0x03}};
  auto answers = run(workers_->answer.read_all(*link_clone, commands));
  ASSERT_TRUE(answers.has_value());
  auto received = sim.received();
  ASSERT_EQ(received.size(), 5u);
  std::vector<Bytes> reads;
  for (auto& r : received)
    if (r[0] == 0xAD) reads.push_back(r);
  ASSERT_EQ(reads.size(), 2u);
  std::sort(reads.begin(), reads.end(), [](const Bytes& a, const Bytes& b) { return a[1] < b[1]; });
  EXPECT_LT(id_of(reads[0]), id_of(reads[1]));
  EXPECT_NE(id_of(reads[0]), 0xFFFF);  // stamped over the bytes given
  EXPECT_EQ((*answers)[1], *board_sim::answer_for(reads[0], kAnswerStop, true));
  EXPECT_EQ((*answers)[3], *board_sim::answer_for(reads[1], kAnswerStop, true));
  for (std::size_t i : {0u, 2u, 4u}) EXPECT_EQ((*answers)[i], *board_sim::answer_for(commands[i], kAnswerStop, true));

  // A read the board leaves unanswered times out after its 50 ms; the whole call fails with it.
  sim.set_mute([](const Bytes& c) { return c.size() > 1 && c[1] == 0x66; });
  auto missing = run(workers_->answer.read_all(*link_clone, {{0xAD, 0x21, 0, 0}, {0xAD, 0x66, 0, 0}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), error::AnswerWorkerError::ReceiveTimeout);
}

TEST_F(DataPath, WriteCommandsGoInOrderAndStopAtTheFirstFailure) {
  logging::CaptureGuard capture;
  EXPECT_TRUE(run(workers_->send_write_commands({})).ok());
  EXPECT_FALSE(has_prefix(capture, "Sending command: "));

  auto no_link = run(workers_->send_write_commands({{0x01}}));
  ASSERT_FALSE(no_link.ok());
  EXPECT_EQ(no_link.error().debug(), "Connection(NoConnection)");

  board_sim::Simulator sim;
  link(sim);
  // The second command is too long for one datagram: its write fails, the third is not sent.
  Bytes too_long(70000, 0x11);
  auto r = run(workers_->send_write_commands({{0x01, 0x02}, too_long, {0x03}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), "Connection(SendFailed)");
  ASSERT_TRUE(sim.wait_received(1, 5000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sim.received(), std::vector<Bytes>{(Bytes{0x01, 0x02})});

  EXPECT_TRUE(run(workers_->send_write_commands({{0x04}, {0x05}})).ok());
  ASSERT_TRUE(sim.wait_received(3, 5000ms));
  EXPECT_EQ(sim.received().back(), Bytes{0x05});
}

TEST_F(DataPath, RunLogsOnceAndTheAnswerTaskOutlivesStop) {
  (void)connection();  // the fixture's graph runs (and has logged its start) once it answers
  logging::CaptureGuard capture;
  // A second graph, run and stopped under the capture.
  Workers second(root_);
  auto task = rt_.spawn(second.run());
  ASSERT_TRUE(eventually([&] { return capture.contains("Starting workers"); }));
  run(second.stop());
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(capture.find("Starting workers").size(), 1u);
  EXPECT_EQ(capture.find("Starting workers").front().spans.back().name, "run");
  // Answers still reach the store.
  second.package.answers_tx.try_send(Bytes{0xAD, 0, 0, 0, 0x12, 0x34, 0xEB, 0x0B});
  EXPECT_TRUE(eventually([&] {
    auto s = run(second.answer.answers().snapshot());
    return !s.order.empty() && s.order.front() == 0x1234;
  }));
  EXPECT_EQ(second.debug().rfind("Workers { connection: ConnectionWorker { ", 0), 0u);

  // A second stop: its three Stop commands are queued together, and their requests wait side by
  // side (none waits for another's time limit), though no loop is left to answer them.
  auto again = rt_.spawn(second.stop());
  EXPECT_TRUE(eventually([&] {
    return second.connection.command_rx.size() == 1 && second.package.command_rx.size() == 1 &&
           second.storage.command_rx.size() == 1 && second.connection.response_handler.waiting() == 1 &&
           second.package.response_handler.waiting() == 1 && second.storage.response_handler.waiting() == 1;
  }));
  EXPECT_TRUE(eventually([&] { return again.is_finished(); }, 30s));
}

// An event body of `length` bytes (stop word included) that holds neither stop word's first byte
// elsewhere.
Bytes event_of(std::size_t length, std::uint8_t seed) {
  Bytes e(length);
  for (std::size_t i = 0; i + kEventStop.size() < length + 0; ++i) e[i] = static_cast<std::uint8_t>((seed + i * 13) % 0xE0);
  std::copy(kEventStop.begin(), kEventStop.end(), e.end() - static_cast<std::ptrdiff_t>(kEventStop.size()));
  return e;
}

// Events whose bytes are cut into datagrams anywhere: the stored events are the events sent.
TEST_F(DataPath, EventsCutAcrossDatagramsAndReceiveBlocksAreStoredWhole) {
  board_sim::Simulator sim;
  link(sim);
  constexpr std::size_t kLength = 64;
  struct Case {
    std::string name;
    std::vector<Bytes> events;
    std::vector<std::size_t> cuts;  // datagram boundaries, as offsets into the byte stream
  };
  std::vector<Case> cases;
  // A datagram boundary at every offset of the second event, 0 (before its first byte) through
  // 64 (after its stop word); 63 splits the stop word across two datagrams.
  for (std::size_t k = 0; k <= kLength; ++k)
    cases.push_back({"boundary at offset " + std::to_string(k),
                     {event_of(kLength, 1), event_of(kLength, 2), event_of(kLength, 3)},
                     {kLength + k}});
  // Every datagram ends inside a stop word.
  cases.push_back({"stop words split", {event_of(40, 4), event_of(50, 5), event_of(60, 6)}, {39, 89, 149}});
  // An event longer than a receive slot (64 KiB), a raw block of the reader's batches and the
  // chunk writer's buffered size, between two small ones; 1456 payload bytes per datagram.
  {
    Case big{"event of 200000 bytes", {event_of(100, 7), event_of(200000, 8), event_of(100, 9)}, {}};
    for (std::size_t at = 1456; at < 200200; at += 1456) big.cuts.push_back(at);
    cases.push_back(std::move(big));
  }
  // Datagrams of one byte of payload each.
  {
    Case bytes{"one byte per datagram", {event_of(20, 10), event_of(30, 11)}, {}};
    for (std::size_t at = 1; at < 50; ++at) bytes.cuts.push_back(at);
    cases.push_back(std::move(bytes));
  }

  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string name = "case" + std::to_string(n);
    fs::path path = create_acquisition(name);
    ASSERT_TRUE(run(workers_->storage.set_output(name)).ok()) << c.name;
    Bytes stream;
    for (const Bytes& e : c.events) stream.insert(stream.end(), e.begin(), e.end());
    std::size_t from = 0;
    std::vector<std::size_t> cuts = c.cuts;
    cuts.push_back(stream.size());
    for (std::size_t to : cuts) {
      if (to <= from || to > stream.size()) continue;
      ASSERT_TRUE(sim.send_payload(std::span<const std::uint8_t>(stream.data() + from, to - from))) << c.name;
      from = to;
    }
    ASSERT_TRUE(eventually([&] { return stored(path) == c.events.size(); }, 30s))
        << c.name << ": " << stored(path) << " events stored";
    EXPECT_EQ(read_back(path), c.events) << c.name;
  }
}

// The storage worker held on purpose while the board streams (a disk slower than the link): the
// reader takes the whole stream, so register reads are answered as on an idle board; the events
// beyond the in-flight cap are dropped as they are cut, counted and reported; the bytes in flight
// stay within the cap; and what was stored reads back exactly as sent.
class SlowStorage : public DataPath {
 protected:
  // Holds the write loop at the start of its passes until opened.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    void pass() {
      std::unique_lock lock(mutex);
      ++waiting;
      cv.wait(lock, [&] { return open; });
      --waiting;
    }
    void release() {
      std::lock_guard lock(mutex);
      open = true;
      cv.notify_all();
    }
  };
  static constexpr std::size_t kCap = std::size_t{4} << 20;

  SlowStorage() : SlowStorage(std::make_shared<Gate>(), BufferPool::create(kCap)) {}
  SlowStorage(std::shared_ptr<Gate> gate, std::shared_ptr<BufferPool> pool)
      : DataPath(storager::StorageOptions{.chunk_capacity = 10'000'000, .on_pass = [gate] { gate->pass(); }}, pool),
        gate_(std::move(gate)),
        pool_(std::move(pool)) {}
  ~SlowStorage() override { gate_->release(); }

  std::shared_ptr<Gate> gate_;
  std::shared_ptr<BufferPool> pool_;
};

std::vector<logging::CapturedEvent> lost_warnings(const logging::CaptureGuard& capture) {
  std::vector<logging::CapturedEvent> found;
  for (auto& e : capture.events())
    if (e.message.rfind("Board data lost: ", 0) == 0) found.push_back(std::move(e));
  return found;
}

// The kernel drops reported so far: the "since the reader started" total of the last warning.
std::uint64_t reported_drops(const logging::CaptureGuard& capture) {
  std::uint64_t total = 0;
  for (const auto& e : lost_warnings(capture)) {
    const auto at = e.message.find("(receive queue full; ");
    if (at != std::string::npos) total = std::stoull(e.message.substr(at + 21));
  }
  return total;
}

// Packets the system dropped before any socket (its per-processor input queues, full when the
// machine is too busy to deliver loopback traffic at once): the second column of
// /proc/net/softnet_stat, summed.
std::uint64_t input_queue_drops() {
  std::ifstream stat("/proc/net/softnet_stat");
  std::uint64_t total = 0;
  std::string processed, dropped, rest;
  while (stat >> processed >> dropped && std::getline(stat, rest)) total += std::stoull(dropped, nullptr, 16);
  return total;
}

TEST_F(SlowStorage, RegisterReadsAreAnsweredAtTheCapAndEveryEventIsStoredOrReportedDropped) {
  const std::uint64_t queue_drops_before = input_queue_drops();
  logging::CaptureGuard capture;
  board_sim::Simulator sim;
  link(sim);
  auto link_clone = connection();
  ASSERT_TRUE(link_clone);
  fs::path path = create_acquisition("held");
  ASSERT_TRUE(run(workers_->storage.set_output("held")).ok());
  ASSERT_TRUE(eventually([&] { return gate_->waiting.load() == 1; }));  // the write loop is held

  // Register reads answered, each with its own answer. (100 reads give each the longest limit,
  // 5 s, so that a loaded machine does not fail the test.)
  std::uint8_t next_read = 0;
  const auto read_registers = [&] {
    std::vector<Bytes> reads;
    for (int r = 0; r < 100; ++r) reads.push_back({0xAD, next_read++, 0, 0});
    auto answers = run(workers_->answer.read_all(*link_clone, reads));
    ASSERT_TRUE(answers.has_value()) << "register reads unanswered";
    ASSERT_EQ(answers->size(), reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) ASSERT_EQ((*answers)[i].at(1), reads[i][1]) << "read " << i;
  };

  // One event per datagram, so that every datagram lost is one whole event lost; one datagram
  // per send, so that the system counts drops in datagrams.
  board_sim::StreamConfig stream;
  stream.event_size = 1008;
  stream.datagram_size = 1024;
  stream.events = 20000;  // 20 MB: five times the cap
  stream.segmentation = false;
  stream.rate_bits_per_second = 400e6;
  sim.start_stream(stream);
  // At the cap, while the stream goes on (and once it has ended, with the storage still held),
  // the board's answers come through.
  ASSERT_TRUE(eventually([&] { return pool_->drops().events > 0; }, 30s));
  read_registers();
  const auto stats = sim.join_stream();
  ASSERT_EQ(stats.events, 20000u);
  read_registers();
  EXPECT_EQ(pool_->drops().raw_blocks, 0u);  // the packager kept up with the link
  EXPECT_LE(pool_->peak(), kCap + packager::kPassBytes + connection::kRawBlockBytes + pool_->raw_peak());

  gate_->release();
  // Every event is stored, or reported dropped at the cap or by the socket; on a machine so busy
  // that the system dropped loopback packets before any socket (not this socket's to count),
  // those are the only ones missing.
  const auto accounted = [&] { return stored(path) + reported_losses(capture).events + reported_drops(capture); };
  const bool all = eventually([&] { return accounted() == stats.events; }, 60s);
  if (!all) {
    const std::uint64_t queue_drops = input_queue_drops() - queue_drops_before;
    EXPECT_LT(accounted(), stats.events);
    EXPECT_GE(accounted() + queue_drops, stats.events)
        << stored(path) << " stored, " << reported_losses(capture).events << " reported dropped at the cap, "
        << reported_drops(capture) << " by the socket, " << queue_drops << " dropped before the socket, of "
        << stats.events;
  }
  EXPECT_EQ(reported_losses(capture).events, pool_->drops().events);
  EXPECT_GT(reported_losses(capture).events, 0u);
  EXPECT_LE(pool_->peak(), kCap + packager::kPassBytes + connection::kRawBlockBytes + pool_->raw_peak());
  const auto warnings = lost_warnings(capture);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings.front().level, logging::Level::Warn);

  // What was stored is what was sent, in order, byte for byte.
  board_sim::EventPattern pattern(stream);
  std::uint64_t next = 0;
  std::vector<Bytes> events = read_back(path);
  ASSERT_EQ(events.size(), stored(path));
  for (std::size_t i = 0; i < events.size(); ++i) {
    while (next < stats.events && pattern.event(next) != events[i]) ++next;
    ASSERT_LT(next, stats.events) << "stored event " << i << " is no event sent after the previous one";
    ++next;
  }
}

// While no output is set, events are dropped as they arrive instead of waiting in memory for
// one: the reader goes on taking the board's stream however long it is (so register reads are
// answered), and no event sent before an output is set is ever stored.
class NoOutput : public DataPath {
 protected:
  static constexpr std::size_t kCap = std::size_t{1} << 20;
  NoOutput() : NoOutput(BufferPool::create(kCap)) {}
  explicit NoOutput(std::shared_ptr<BufferPool> pool)
      : DataPath(storager::StorageOptions{.chunk_capacity = 10'000'000}, pool), pool_(std::move(pool)) {}

  std::shared_ptr<BufferPool> pool_;
};

TEST_F(NoOutput, RegisterReadsAreAnsweredAndEventsSentBeforeAreNeverStored) {
  board_sim::Simulator sim;
  link(sim);
  auto link_clone = connection();
  ASSERT_TRUE(link_clone);
  // One whole event per datagram, paced so that the socket keeps up.
  board_sim::StreamConfig stream;
  stream.event_size = 1008;
  stream.datagram_size = 1024;
  stream.segmentation = false;
  stream.rate_bits_per_second = 400e6;
  const board_sim::EventPattern pattern(stream);
  std::uint64_t next_event = 0;  // events are numbered on across the cases
  const auto send_events = [&](std::uint64_t count) {
    board_sim::StreamConfig part = stream;
    part.first_event = next_event;
    part.events = count;
    ASSERT_EQ(sim.stream(part).events, count);
    next_event += count;
  };

  struct Case {
    std::string name;
    std::function<void()> no_output;  // brings the graph to a state without output
  };
  const Case cases[] = {
      {"never set", [] {}},
      {"write loop ended by itself",
       [&] {
         fs::path ends = create_acquisition("ends");
         ASSERT_TRUE(run(workers_->storage.set_output("ends")).ok());
         fs::remove(ends / "metadata.yml");  // no chunk can be opened now
         send_events(1);
         ASSERT_TRUE(eventually([&] { return !run(workers_->storage.output()).has_value(); }));
       }},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    c.no_output();
    send_events(20 * kCap / stream.event_size);  // 20 times the cap

    // Answered within the longest limit (100 reads: 5 s), behind whatever is still queued.
    std::vector<Bytes> reads;
    for (std::uint8_t r = 1; r <= 100; ++r) reads.push_back({0xAD, r, 0, 0});
    auto answers = run(workers_->answer.read_all(*link_clone, reads));
    ASSERT_TRUE(answers.has_value()) << "register reads unanswered";
    // Every event sent so far has been dropped: none waits in memory.
    ASSERT_TRUE(eventually([&] { return pool_->in_flight() == 0; })) << pool_->in_flight() << " bytes in flight";

    const std::string name = "after" + std::to_string(n);
    fs::path path = create_acquisition(name);
    ASSERT_TRUE(run(workers_->storage.set_output(name)).ok());
    const std::uint64_t first = next_event;
    send_events(100);
    ASSERT_TRUE(eventually([&] { return stored(path) == 100; }, 30s)) << stored(path) << " events stored";
    const std::vector<Bytes> events = read_back(path);
    ASSERT_EQ(events.size(), 100u);
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i], pattern.event(first + i)) << "event " << i;
    ASSERT_TRUE(run(workers_->storage.set_output(std::nullopt)).ok());
  }
}

// A file system that stops taking the stream's data for a while, and then takes it again.
enum class Refusal {
  kDiskFull,       // a small tmpfs runs full: writes (and a new chunk's header) fail with ENOSPC
  kNoInodes,       // a tmpfs out of inodes: no new file, so the next chunk does not open
  kFileSizeLimit,  // the process's file size limit (RLIMIT_FSIZE): writes past it fail with EFBIG
};
struct RefusalCase {
  Refusal refusal;
  const char* name;
  std::uint64_t chunk_capacity;
  const char* tmpfs;  // options of the tmpfs mounted under the acquisition; none: a plain directory
};
// Chunks of 100 kB, a fraction of a second of the stream: the next chunk is due while the disk
// refuses (a chunk that does not open is what the inode case shows).
const RefusalCase kRefusals[] = {
    {Refusal::kDiskFull, "DiskFull", 100'000, "size=32m"},
    {Refusal::kNoInodes, "NoInodes", 100'000, "size=32m,nr_inodes=64"},
    {Refusal::kFileSizeLimit, "FileSizeLimit", 1'000'000, nullptr},
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// The acquisition "disk/run" on a file system that refuses data on demand, written from the
// board's stream. A pause of the stream meanwhile (a busy machine) has the write loop flush a
// chunk the disk refuses, which is tried again as any refused write.
class DiskRefusal : public DataPath, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  static constexpr std::size_t kEventSize = 1024;

  DiskRefusal() : DataPath(storager::StorageOptions{.chunk_capacity = GetParam().chunk_capacity}) {}

  void SetUp() override {
    disk_ = root_ / "disk";
    fs::create_directories(disk_);
    if (GetParam().tmpfs != nullptr) {
      if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, GetParam().tmpfs) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
      mounted_ = true;
    }
  }
  void TearDown() override {
    if (!run_.is_finished()) run(workers_->stop());
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // The file system refuses from now on.
  void refuse() {
    switch (GetParam().refusal) {
      case Refusal::kDiskFull: {
        std::ofstream filler(disk_ / "filler", std::ios::binary);
        const std::vector<char> block(64 << 10, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
        break;
      }
      case Refusal::kNoInodes:
        for (int n = 0;; ++n) {
          const fs::path file = disk_ / ("filler" + std::to_string(n));
          const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
          if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC);
            break;
          }
          ::close(fd);
          fillers_.push_back(file);
        }
        break;
      case Refusal::kFileSizeLimit:
        limit_.emplace(4096);  // below what chunk 0 holds already
        ASSERT_TRUE(limit_->active());
        break;
    }
  }
  // The file system takes data again.
  void allow() {
    switch (GetParam().refusal) {
      case Refusal::kDiskFull: fs::remove(disk_ / "filler"); break;
      case Refusal::kNoInodes:
        for (const fs::path& file : fillers_) fs::remove(file);
        fillers_.clear();
        break;
      case Refusal::kFileSizeLimit: limit_.reset(); break;
    }
  }

  fs::path disk_;
  bool mounted_ = false;
  std::vector<fs::path> fillers_;
  std::optional<quill_test::FileSizeLimit> limit_;
};

std::uint64_t storage_errors(const logging::CaptureGuard& capture) {
  std::uint64_t n = 0;
  for (const auto& e : capture.events())
    if (e.level == logging::Level::Error && e.target == storager::kTarget) ++n;
  return n;
}

// Events counted in the storage worker's "Discarded ..." warnings for the output "run".
std::uint64_t discarded_events(const logging::CaptureGuard& capture) {
  std::uint64_t total = 0;
  for (const auto& e : capture.events()) {
    unsigned long long events = 0, bytes = 0;
    char plural = 0;
    if (e.level == logging::Level::Warn &&
        std::sscanf(e.message.c_str(), "Discarded %llu event%c (%llu bytes) that could not be written to \"run\"",
                    &events, &plural, &bytes) == 3)
      total += events;
  }
  return total;
}

// While the disk refuses, the recording keeps its place: the open chunk stays open and takes
// the stream again once the disk does, no chunk is made for a failure, the log shows one ERROR
// line per try (tries are at least the idle sleep apart) instead of one per event, what could
// not be stored is discarded as it comes and counted, and register reads are answered as on a
// healthy disk. Stored events never move.
TEST_P(DiskRefusal, TheRecordingGoesOnInItsChunkOnceTheDiskTakesDataAgain) {
  logging::CaptureGuard capture;
  board_sim::Simulator sim;
  link(sim);
  const fs::path path = create_acquisition("disk/run");
  ASSERT_TRUE(run(workers_->storage.set_output("disk/run")).ok());
  board_sim::StreamConfig stream;
  stream.event_size = kEventSize;
  stream.rate_bits_per_second = 40e6;
  sim.start_stream(stream);  // until stopped (at the latest by the simulator's end)

  ASSERT_TRUE(eventually([&] { return stored(path) >= 200; }, 30s)) << stored(path) << " events stored";
  ASSERT_EQ(storage_errors(capture), 0u);
  const std::vector<Bytes> before = read_back(path);

  using Clock = std::chrono::steady_clock;
  const auto refused_at = Clock::now();
  ASSERT_NO_FATAL_FAILURE(refuse());
  ASSERT_TRUE(eventually([&] { return storage_errors(capture) >= 5; }, 30s)) << "the disk never refused";
  // Register reads are answered from inside the stream meanwhile (100 reads: each within 5 s).
  auto link_clone = connection();
  ASSERT_TRUE(link_clone);
  std::vector<Bytes> reads;
  for (std::uint8_t r = 1; r <= 100; ++r) reads.push_back({0xAD, r, 0, 0});
  auto answers = run(workers_->answer.read_all(*link_clone, reads));
  ASSERT_TRUE(answers.has_value()) << "register reads unanswered while the disk refuses";
  ASSERT_NO_FATAL_FAILURE(allow());
  const auto window = Clock::now() - refused_at;

  const std::uint64_t at_recovery = stored(path);
  ASSERT_TRUE(eventually([&] { return stored(path) >= at_recovery + 200; }, 30s))
      << stored(path) - at_recovery << " events stored since the disk took data again";
  EXPECT_EQ(run(workers_->storage.output()), "run");
  sim.stop_stream();
  const std::uint64_t sent = sim.join_stream().events;
  run(workers_->stop());

  // One ERROR line per try, and tries at least the idle sleep apart (the last one perhaps
  // under way when the disk took data again).
  const std::uint64_t errors = storage_errors(capture);
  const std::uint64_t tries = static_cast<std::uint64_t>(window / storager::kIdleSleep) + 2;
  EXPECT_LE(errors, tries) << "over " << std::chrono::duration<double>(window).count() << " s";
  std::uint64_t all_errors = 0;
  for (const auto& e : capture.events()) all_errors += e.level == logging::Level::Error ? 1 : 0;
  EXPECT_LE(all_errors, 2 * tries);
  EXPECT_GT(discarded_events(capture), 0u);

  // Stored events stay where they were, and every one stored reads back as sent, in order.
  const std::vector<Bytes> after = read_back(path);
  ASSERT_GE(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], before[i]) << "event " << i << " moved";
  const board_sim::EventPattern pattern(stream);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    while (next < sent && pattern.event(next) != after[i]) ++next;
    ASSERT_LT(next++, sent) << "stored event " << i << " is no event sent after the previous one";
  }

  // Chunks numbered from 0, each closed only when full: a failure made none.
  auto acquisition = Acquisition::open(path);
  ASSERT_TRUE(acquisition.ok());
  const std::uint64_t chunks = acquisition->chunk_count();
  std::set<std::string> expected{"metadata.yml"};
  for (std::uint64_t n = 0; n < chunks; ++n) {
    expected.insert(std::to_string(n) + ".bin");
    expected.insert(std::to_string(n) + ".idx");
    if (n + 1 < chunks) {
      EXPECT_GE(fs::file_size(path / (std::to_string(n) + ".bin")) + kEventSize, GetParam().chunk_capacity)
          << "chunk " << n << " of " << chunks << " was closed before it was full";
    }
  }
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(path)) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DiskRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillon_backend::workers
