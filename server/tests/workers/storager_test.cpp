#include "workers/storager.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "logging/capture.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "quillstore/acquisition/util.hpp"
#include "test_support.hpp"

namespace quillon_backend::workers::storager {
namespace {

using namespace testing;
using error::StorageWorkerError;
using quillstore::acquisition::Acquisition;
using quill_test::descriptors_on;

const std::string kMetadata = "params:\n  model: mavik\n";  // 23 bytes
constexpr std::uint64_t kHeader = 8 + 23;

Bytes Event(std::size_t len, std::uint8_t tag) {
  Bytes e(len);
  for (std::size_t i = 0; i < len; ++i) e[i] = static_cast<std::uint8_t>(tag + i);
  return e;
}

// The storage worker over a temporary root with two acquisitions, its command loop running.
class StorageWorkerTest : public ::testing::Test {
 protected:
  explicit StorageWorkerTest(StorageOptions options = {}, Settle settle = {}) {
    make_acquisition(root.path() / "a", kMetadata);
    make_acquisition(root.path() / "b", kMetadata);
    make_acquisition(root.path() / "x" / "y", kMetadata);
    auto [tx, rx] = runtime::unbounded_channel<EventBatch>();
    events_tx = tx;
    worker.emplace(root.path(), rx, options, std::move(settle));
    loop = rt.start(worker->start());
  }
  ~StorageWorkerTest() override {
    if (loop.valid()) {
      rt.run(worker->stop());
      loop.get();
    }
  }

  Result<void, StorageWorkerError> set(std::optional<std::string> name) {
    return rt.run(worker->set_output(std::move(name)));
  }
  std::optional<std::string> output() { return rt.run(worker->output()); }
  void send(const Bytes& e) { ASSERT_EQ(events_tx.try_send(e), runtime::TrySend::ok); }
  // Waits until the write loop has taken every queued event.
  void wait_taken() { ASSERT_TRUE(eventually([&] { return worker->events_rx.size() == 0; })); }
  void stop() {
    rt.run(worker->stop());
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    loop.get();
  }
  std::vector<Bytes> read_all(const std::string& name) {
    auto acq = Acquisition::open(root.path() / name);
    std::vector<Bytes> out;
    auto n = acq->len();
    for (std::uint64_t i = 0; i < *n; ++i) out.push_back(*acq->get(i));
    return out;
  }
  // 0 while the file does not exist.
  std::uint64_t bin_size(const std::string& name, int n) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(root.path() / name / (std::to_string(n) + ".bin"), ec);
    return ec ? 0 : size;
  }
  // Sends one more event to the output being written, "name", ends the writing and checks that
  // "name" holds `stored` then that event, the first of chunk `next_chunk`.
  void write_one_more_and_end(const std::string& name, std::vector<Bytes> stored, int next_chunk) {
    const Bytes later = Event(30, 99);
    send(later);
    ASSERT_TRUE(eventually([&] { return read_all(name).size() == stored.size() + 1; }));
    ASSERT_TRUE(set(std::nullopt).ok());
    stored.push_back(later);
    EXPECT_EQ(read_all(name), stored);
    EXPECT_EQ(bin_size(name, next_chunk), kHeader + 30);
  }
  // Every file of an acquisition with its bytes.
  std::map<std::string, std::string> files(const std::string& name) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root.path() / name))
      out[e.path().filename().string()] = read_file(e.path());
    return out;
  }
  // Events and bytes of the "Discarded ... <why>" lines logged so far.
  std::pair<std::uint64_t, std::uint64_t> discarded(const std::string& why = "that arrived while no output was set") {
    std::pair<std::uint64_t, std::uint64_t> sum;
    const std::string format = "Discarded %llu event%c (%llu bytes) " + why + "%n";
    for (const auto& e : capture.events()) {
      unsigned long long events = 0, bytes = 0;
      char plural = 0;  // "events (" or "event ("
      int end = 0;
      if (std::sscanf(e.message.c_str(), format.c_str(), &events, &plural, &bytes, &end) == 3 &&
          static_cast<std::size_t>(end) == e.message.size()) {
        sum.first += events;
        sum.second += bytes;
      }
    }
    return sum;
  }

  logging::CaptureGuard capture;
  TempDir root;
  TestRuntime rt;
  runtime::Sender<EventBatch> events_tx;
  std::optional<StorageWorker> worker;
  std::future<void> loop;
};

TEST_F(StorageWorkerTest, FirstEventOpensChunk0WithTheMetadataAndStopFinalizesIt) {
  send(Event(5, 100));  // queued before any output: never written
  ASSERT_TRUE(set("a").ok());
  EXPECT_TRUE(capture.contains("Changing output acquisition to: \"a\""));
  ASSERT_TRUE(eventually([&] { return capture.contains("Running storager for root: \"a\""); }));
  const Bytes e1 = Event(5, 1), e2 = Event(300, 2);
  send(e1);
  send(e2);
  wait_taken();
  EXPECT_TRUE(eventually([&] { return capture.contains("Allocating chunk with capacity 500 MB"); }));
  stop();
  EXPECT_TRUE(capture.contains("Stopping storage worker"));
  EXPECT_TRUE(capture.contains("Received shutdown request for storager worker"));

  const std::string bin = read_file(root.path() / "a" / "0.bin");
  ASSERT_EQ(bin.size(), kHeader + 5 + 300);  // cut back to its data
  EXPECT_EQ(bin.substr(0, 8), std::string("\x01\0\0\0\x17\0\0\0", 8));
  EXPECT_EQ(bin.substr(8, kMetadata.size()), kMetadata);
  EXPECT_EQ(read_all("a"), (std::vector<Bytes>{e1, e2}));
}

TEST_F(StorageWorkerTest, GetOutputForms) {
  EXPECT_EQ(output(), std::nullopt);
  EXPECT_TRUE(set(std::nullopt).ok());  // clearing with nothing set is fine
  EXPECT_TRUE(capture.contains("Stopping acquisition output"));
  ASSERT_TRUE(set("a").ok());
  EXPECT_EQ(output(), "a");
  ASSERT_TRUE(set("x/y").ok());  // nested names are valid; the output is named by its last part
  EXPECT_EQ(output(), "y");
  ASSERT_TRUE(set("b/").ok());
  EXPECT_EQ(output(), "b");
  EXPECT_TRUE(set(std::nullopt).ok());
  EXPECT_EQ(output(), std::nullopt);
  EXPECT_EQ(ResponseInner(OutputName{"a"}).debug(), "OutputName(Some(\"a\"))");
  EXPECT_EQ(ResponseInner(OutputName{}).debug(), "OutputName(None)");
  EXPECT_EQ(ResponseInner(None{}).debug(), "None");
}

TEST_F(StorageWorkerTest, InvalidOutputKeepsThePreviousOneWriting) {
  ASSERT_TRUE(set("a").ok());
  const Bytes e1 = Event(10, 1), e2 = Event(10, 2);
  send(e1);
  wait_taken();
  std::filesystem::create_directories(root.path() / "plain");
  const std::string outside = (root.path() / "b").string();  // absolute, though it is an acquisition
  for (const std::string bad : {"missing", "plain", outside.c_str(), "../a", "b/../a", ""}) {
    SCOPED_TRACE(bad);
    capture.clear();
    const auto r = set(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), StorageWorkerError::InvalidPath);
    EXPECT_TRUE(capture.contains("Could not open acquisition for writing: InvalidPath"));
    EXPECT_EQ(output(), "a");
  }
  send(e2);
  wait_taken();
  stop();
  EXPECT_EQ(read_all("a"), (std::vector<Bytes>{e1, e2}));
  EXPECT_EQ(read_all("b"), std::vector<Bytes>{});
}

TEST_F(StorageWorkerTest, ReselectingAnAcquisitionKeepsItsEventsAndAddsChunks) {
  std::vector<Bytes> sent;
  ASSERT_TRUE(set("a").ok());
  for (int k = 0; k < 5; ++k) send(sent.emplace_back(Event(20 + k, k)));
  wait_taken();
  ASSERT_TRUE(set("b").ok());  // a's loop finishes before b's starts
  send(Event(7, 50));
  wait_taken();
  ASSERT_TRUE(set(std::nullopt).ok());
  ASSERT_TRUE(set("a").ok());
  for (int k = 0; k < 3; ++k) send(sent.emplace_back(Event(30 + k, 10 + k)));
  wait_taken();
  stop();
  EXPECT_EQ(read_all("a"), sent);
  EXPECT_EQ(Acquisition::open(root.path() / "a")->chunk_count(), 2u);
  EXPECT_EQ(read_all("b"), (std::vector<Bytes>{Event(7, 50)}));
}

// The write loop's passes, seen through its test hook: counted with the time each began, and
// held back while the test holds `gate`.
struct PassWatch {
  std::mutex gate;
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> starts;

  StorageOptions options() {
    StorageOptions o;
    o.on_pass = [this] {
      std::lock_guard hold(gate);
      std::lock_guard lock(m);
      starts.push_back(std::chrono::steady_clock::now());
    };
    return o;
  }
  // Passes begun after `t`.
  std::size_t since(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(m);
    return static_cast<std::size_t>(std::count_if(starts.begin(), starts.end(), [&](auto s) { return s > t; }));
  }
};

struct WithPassWatch {
  PassWatch watch_;
};

// Initialised after the watch it hooks into the loop, and ended (the loop stopped) before it.
class IdleFlushTest : protected WithPassWatch, public StorageWorkerTest {
 protected:
  IdleFlushTest() : StorageWorkerTest(watch_.options()) {}
  // Waits until the loop has begun two passes later than the flush limit after `t`: an idle
  // flush due for what was written before `t` has happened by then.
  void wait_past_flush_limit(std::chrono::steady_clock::time_point t) {
    ASSERT_TRUE(eventually([&] { return watch_.since(t + kFlushAfter) >= 2; }));
  }
};

TEST_F(IdleFlushTest, OneIdleFlushAfterABurst) {
  ASSERT_TRUE(set("a").ok());
  const std::string flush = "No event received within timeout; flushing chunk";
  {
    // The burst reaches the loop as one: it takes no idle pass between its events.
    std::lock_guard hold(watch_.gate);
    for (int k = 0; k < 3; ++k) send(Event(100, k));
  }
  ASSERT_TRUE(eventually([&] { return capture.contains(flush); }));
  // While the loop still runs, the .bin is cut back to the end of its last event (the line
  // is logged as the flush begins).
  EXPECT_TRUE(eventually([&] { return bin_size("a", 0) == kHeader + 300; }));
  EXPECT_EQ(read_all("a").size(), 3u);
  wait_past_flush_limit(std::chrono::steady_clock::now());
  EXPECT_EQ(capture.find(flush).size(), 1u);
  // Events of 8192 bytes and more pass the write buffer: nothing to flush.
  capture.clear();
  send(Event(9000, 1));
  wait_taken();
  wait_past_flush_limit(std::chrono::steady_clock::now());
  EXPECT_EQ(capture.find(flush).size(), 0u);
}

// A chunk whose pre-allocation is refused (a file size limit below the chunk capacity) stays
// the open chunk: each refused batch costs one ERROR line and no new pair, and once the limit is
// lifted the next event is its first.
class RefusedPreallocationTest : protected WithPassWatch, public StorageWorkerTest {
 protected:
  RefusedPreallocationTest() : StorageWorkerTest(watch_.options()) {}
};

TEST_F(RefusedPreallocationTest, TheChunkStaysOpenAndTakesTheNextBatch) {
  ASSERT_TRUE(set("a").ok());
  const std::string refused = "Failed to write data to chunk 1: WriteError";
  {
    quill_test::FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.active());
    for (std::size_t k = 1; k <= 3; ++k) {
      send(Event(100, static_cast<std::uint8_t>(k)));
      ASSERT_TRUE(eventually([&] { return capture.find(refused).size() == k; })) << "batch " << k;
      // A pass begun after the refusal: what the refusal discards is gone by then.
      ASSERT_TRUE(eventually([&, t = std::chrono::steady_clock::now()] { return watch_.since(t) >= 1; }));
    }
  }
  const Bytes e = Event(100, 9);
  send(e);
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == 1; }));
  stop();
  EXPECT_EQ(read_all("a"), std::vector<Bytes>{e});
  EXPECT_EQ(capture.find(refused).size(), 3u);
  std::vector<std::string> names;
  for (const auto& [file, bytes] : files("a")) names.push_back(file);
  EXPECT_EQ(names, (std::vector<std::string>{"0.bin", "0.idx", "metadata.yml"}));
}

// The chunk's own buffered bytes refused once the stream has paused: the loop keeps handing
// them over (they are stored once the disk takes data again), but a try that carries no new
// event is logged at most once a second, so an idle recording on a full disk does not flood the
// log. The loop is held at its gate while the events are queued, so that it takes them in one
// run: whole MiBs go out, the tail stays in the chunk's buffer, and the file size limit comes
// with the next write, the tail's.
struct TailRefusal {
  std::mutex gate;
  std::atomic<int> writes{0};
  std::optional<quill_test::FileSizeLimit> limit;

  StorageOptions options() {
    StorageOptions o;
    o.on_pass = [this] { std::lock_guard hold(gate); };
    o.on_write = [this](std::uint64_t) {
      if (writes.fetch_add(1) == 1) limit.emplace(std::uint64_t{1} << 20);
    };
    return o;
  }
};

class RefusedTailTest : protected TailRefusal, public StorageWorkerTest {
 protected:
  RefusedTailTest() : StorageWorkerTest(TailRefusal::options()) {}
  ~RefusedTailTest() override { limit.reset(); }
};

TEST_F(RefusedTailTest, IsTriedAgainUntilStoredAndLoggedAtMostOnceASecond) {
  ASSERT_TRUE(set("a").ok());
  std::vector<Bytes> sent;
  {
    std::lock_guard hold(gate);
    for (std::uint8_t k = 0; k < 10; ++k) send(sent.emplace_back(Event(110'000, k)));
  }
  const std::string refused = "Failed to write data to chunk 1: WriteError";
  const auto start = std::chrono::steady_clock::now();
  // Twenty tries of the tail, at the idle sleep's pace.
  ASSERT_TRUE(eventually([&] { return writes.load() >= 22; }));
  const auto window = std::chrono::steady_clock::now() - start;
  const auto lines = capture.find(refused).size();
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<std::size_t>(window / std::chrono::seconds(1)) + 2);
  limit.reset();  // the disk takes data again
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == sent.size(); }));
  stop();
  EXPECT_EQ(read_all("a"), sent);
}

// The open chunk's .idx refuses while its .bin takes data (a full disk where the .bin writes
// into its reserved blocks, or an immutable .idx), with entries waiting, and then the stream
// pauses. The loop is held at its gate while ten events of 110,000 bytes are queued, so that it
// takes them in one run: the first MiB goes out with the entries of events 0 to 8, event 9 stays
// in the chunk's buffer, and its flush (the second write) meets the refusal. From then on the
// .idx refuses until `lift` has the loop's next pass make it take data again.
// `waiting` counts the passes held at the gate: events queued while the loop waits there reach
// its next write, whereas a pass already past the gate may end in a refused try, which drops
// whatever is queued then without writing it.
struct IndexRefusal {
  std::mutex gate;
  std::atomic<int> waiting{0};
  std::atomic<int> writes{0};
  std::atomic<int> passes{0};
  std::atomic<bool> refusing{false};
  std::atomic<bool> lift{false};
  std::atomic<std::uint64_t> refused_event_bytes{0};  // of writes that carried events meanwhile
  std::filesystem::path idx;                          // set before the events are sent
  std::optional<quill_test::RefusedWrites> refused;   // used on the loop's thread only

  StorageOptions options() {
    StorageOptions o;
    o.on_pass = [this] {
      waiting.fetch_add(1);
      std::lock_guard hold(gate);
      waiting.fetch_sub(1);
      if (lift.load() && refused) {
        refused->allow();
        refused.reset();
        refusing.store(false);
      }
      passes.fetch_add(1);
    };
    o.on_write = [this](std::uint64_t bytes) {
      if (writes.fetch_add(1) == 1) {
        refused.emplace(idx);
        refusing.store(refused->active());
      } else if (refusing.load()) {
        refused_event_bytes.fetch_add(bytes);
      }
    };
    return o;
  }
};

class RefusedIndexTest : protected IndexRefusal, public StorageWorkerTest {
 protected:
  static constexpr std::size_t kEventSize = 110'000;
  static constexpr std::uint64_t kIndexed = 9;  // events whose entries went out with the first MiB
  RefusedIndexTest() : StorageWorkerTest(IndexRefusal::options()) {}

  // Chooses "a" and sends the ten events; returns once the .idx refuses and the loop has
  // tried the paused stream's flush again at least `tries` times.
  std::vector<Bytes> start_refused(std::size_t tries) {
    std::vector<Bytes> sent;
    EXPECT_TRUE(set("a").ok());
    idx = root.path() / "a" / "0.idx";
    {
      std::lock_guard hold(gate);
      for (std::uint8_t k = 0; k < 10; ++k) send(sent.emplace_back(Event(kEventSize, k)));
    }
    EXPECT_TRUE(eventually([&] { return refusing.load(); }));
    EXPECT_TRUE(eventually([&] { return capture.find("Finalizing chunk").size() >= tries; }));
    return sent;
  }
  std::size_t errors() {
    std::size_t n = 0;
    for (const auto& e : capture.events()) n += e.level == logging::Level::Error ? 1 : 0;
    return n;
  }
  std::pair<std::uint64_t, std::uint64_t> refused_here() { return discarded("that could not be written to \"a\""); }
};

// The loop goes on: the chunk stays open, is cut back to its data while the .idx refuses (its
// pre-allocation given back), and is tried again at the idle sleep's pace, logged at most once a
// second. Events sent meanwhile are discarded and counted; once the .idx takes data, the waiting
// entry goes out, and the events sent after it follow in order. Stored and counted make up sent.
TEST_F(RefusedIndexTest, TheLoopGoesOnAndTheWaitingEntryIsWrittenOnceTheIndexTakesData) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Bytes> sent = start_refused(20);
  // Counted before the window is measured: every line counted came within it.
  const std::size_t logged = errors();
  const auto window = std::chrono::steady_clock::now() - start;
  EXPECT_LE(logged, static_cast<std::size_t>(window / std::chrono::seconds(1)) + 2);
  EXPECT_EQ(output(), "a");
  EXPECT_TRUE(eventually([&] { return bin_size("a", 0) == kHeader + 10 * kEventSize; }));
  EXPECT_EQ(read_all("a").size(), kIndexed);

  const Bytes lost1 = Event(500, 50), lost2 = Event(600, 51);
  {
    // Queued while the loop waits at its gate, so that they reach its next write: a try of the
    // paused stream's flush, refused, would drop them unseen.
    std::lock_guard hold(gate);
    ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
    send(lost1);
    send(lost2);
  }
  ASSERT_TRUE(eventually([&] { return refused_event_bytes.load() == 1100; }));
  // A pass begun after that write: its refusal has been counted.
  ASSERT_TRUE(eventually([&, p = passes.load()] { return passes.load() > p + 1; }));
  lift.store(true);
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == sent.size(); }));

  std::vector<Bytes> stored = sent;
  {
    std::lock_guard hold(gate);
    for (std::uint8_t k = 0; k < 5; ++k) send(stored.emplace_back(Event(1000, 60 + k)));
  }
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == stored.size(); }));
  stop();
  EXPECT_EQ(read_all("a"), stored);
  EXPECT_EQ(refused_here(), (std::pair<std::uint64_t, std::uint64_t>{2, 1100}));
  EXPECT_EQ(bin_size("a", 0), kHeader + 10 * kEventSize + 5 * 1000);
  EXPECT_FALSE(capture.contains("The write loop of \"a\" has ended; the output is cleared"));
}

// How the writing of "a" ends while its .idx still refuses.
enum class RefusedEnd { kClear, kOtherOutput, kSameOutput, kShutdown };

class RefusedIndexEndTest : public RefusedIndexTest, public ::testing::WithParamInterface<RefusedEnd> {};

// The chunk is finalized with the entry still refused: event 9 is given up and counted, and the
// .bin is cut back to the end of event 8, so that no reserved tail stays; chosen again, the
// acquisition goes on in the next chunk after the stored events.
TEST_P(RefusedIndexEndTest, TheChunkIsCutBackToItsIndexedEventsAndTheRestCounted) {
  std::vector<Bytes> sent = start_refused(5);
  switch (GetParam()) {
    case RefusedEnd::kClear: ASSERT_TRUE(set(std::nullopt).ok()); break;
    case RefusedEnd::kOtherOutput: ASSERT_TRUE(set("b").ok()); break;
    case RefusedEnd::kSameOutput: ASSERT_TRUE(set("a").ok()); break;
    case RefusedEnd::kShutdown: stop(); break;
  }
  const std::vector<Bytes> indexed(sent.begin(), sent.begin() + kIndexed);
  EXPECT_EQ(bin_size("a", 0), kHeader + kIndexed * kEventSize);
  EXPECT_EQ(read_all("a"), indexed);
  EXPECT_EQ(refused_here(), (std::pair<std::uint64_t, std::uint64_t>{1, kEventSize}));
  if (GetParam() == RefusedEnd::kShutdown) return;

  ASSERT_TRUE(set("a").ok());
  const Bytes later = Event(1000, 70);
  send(later);
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == kIndexed + 1; }));
  stop();
  std::vector<Bytes> stored = indexed;
  stored.push_back(later);
  EXPECT_EQ(read_all("a"), stored);
  EXPECT_EQ(Acquisition::open(root.path() / "a")->chunk_count(), 2u);
  EXPECT_EQ(bin_size("a", 0), kHeader + kIndexed * kEventSize);
}

std::string refused_end_name(const ::testing::TestParamInfo<RefusedEnd>& info) {
  static const char* const kNames[] = {"Clear", "OtherOutput", "SameOutput", "Shutdown"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ends, RefusedIndexEndTest,
                         ::testing::Values(RefusedEnd::kClear, RefusedEnd::kOtherOutput, RefusedEnd::kSameOutput,
                                           RefusedEnd::kShutdown),
                         refused_end_name);

// A write loop that ends by itself at its first chunk, its loop gate held while the events are
// queued so that it takes them all in one pass: every event it gives up is counted in its
// "Discarded" line, whichever way it ends, and nothing of it is written.
class EarlyEndTest : protected WithPassWatch, public StorageWorkerTest {
 protected:
  EarlyEndTest() : StorageWorkerTest(watch_.options()) {}
};

TEST_F(EarlyEndTest, EveryEventTheLoopGivesUpIsCounted) {
  namespace chunk = quillstore::acquisition::chunk;
  std::optional<chunk::WriteChunkFile> other;  // another writer of "a" (another server)
  struct Case {
    std::string name;
    std::function<void()> spoil;  // done once the loop runs: what ends it at its first chunk
    std::string why;              // the start of its ERROR line
    std::uint64_t chunk0;         // the size of "a"'s 0.bin afterwards (0: none)
  };
  const Case cases[] = {
      {"chunk held by another writer",
       [&] { other.emplace(std::move(chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", 0)).value()); },
       "Failed to open next chunk file: InvalidPath (chunk 0 of \"a\" is held open by another writer)", kHeader},
      {"stray chunk file", [&] { std::ofstream(root.path() / "a" / "1.bin") << "stray"; },
       "Failed to open next chunk file: InvalidPath (chunk 0 of \"a\" is missing, but 1.bin exists)", 0},
      {"unreadable metadata", [&] { std::filesystem::remove(root.path() / "a" / "metadata.yml"); },
       "acquisition metadata is unreadable: ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set(std::nullopt).ok());
    other.reset();
    std::filesystem::remove_all(root.path() / "a");
    make_acquisition(root.path() / "a", kMetadata);
    capture.clear();
    const auto chosen = std::chrono::steady_clock::now();
    ASSERT_TRUE(set("a").ok());
    // Past its start, where a held last chunk would end it before it takes anything.
    ASSERT_TRUE(eventually([&] { return watch_.since(chosen) >= 1; }));
    c.spoil();
    std::pair<std::uint64_t, std::uint64_t> sent;
    {
      std::lock_guard hold(watch_.gate);
      for (std::uint8_t k = 0; k < 40; ++k) {
        send(Event(100 + k, k));
        sent.first += 1;
        sent.second += 100 + k;
      }
    }
    ASSERT_TRUE(eventually([&] { return !output().has_value(); }));
    bool logged = false;
    for (const auto& e : capture.events()) logged |= e.message.rfind(c.why, 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_EQ(discarded("that could not be written to \"a\""), sent);
    EXPECT_EQ(bin_size("a", 0), c.chunk0);
  }
}

// An acquisition whose last chunk is longer than its indexed events (its writer was killed, or
// the disk refused its last entries and then the cut) is cut back when chosen as the output,
// before new events follow in the next chunk; the chunks before it and every stored event stay.
TEST_F(StorageWorkerTest, ChoosingAnAcquisitionCutsItsLastChunkBackToItsIndexedEvents) {
  struct Case {
    const char* name;
    std::vector<std::size_t> last;  // the events of the last chunk (chunk 1)
  };
  for (const Case& c : {Case{"events", {100, 20'000}}, Case{"header only", {}}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set(std::nullopt).ok());
    std::filesystem::remove_all(root.path() / "a");
    make_acquisition(root.path() / "a", kMetadata);
    std::vector<Bytes> stored;
    std::uint64_t data = kHeader;
    for (std::uint64_t n = 0; n < 2; ++n) {
      auto chunk = quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", n);
      ASSERT_TRUE(chunk.ok());
      for (std::size_t len : n == 0 ? std::vector<std::size_t>{50} : c.last) {
        ASSERT_TRUE(chunk->write(stored.emplace_back(Event(len, static_cast<std::uint8_t>(stored.size())))).ok());
        if (n == 1) data += len;
      }
    }
    std::filesystem::resize_file(root.path() / "a" / "0.bin", kHeader + 60);  // not the last: left alone
    std::filesystem::resize_file(root.path() / "a" / "1.bin", quillstore::acquisition::chunk::kChunkCapacity);
    capture.clear();

    ASSERT_TRUE(set("a").ok());
    // The write loop logs the cut after it (on its own thread).
    const std::string cut = "Chunk 1 of \"a\" cut back to its last indexed event (" +
                            std::to_string(quillstore::acquisition::chunk::kChunkCapacity - data) +
                            " bytes no entry covered)";
    ASSERT_TRUE(eventually([&] { return capture.contains(cut); }));
    EXPECT_EQ(bin_size("a", 1), data);
    ASSERT_NO_FATAL_FAILURE(write_one_more_and_end("a", stored, 2));
    EXPECT_EQ(capture.find(cut).size(), 1u);  // the write loop has ended: no cut comes after this
    EXPECT_EQ(bin_size("a", 0), kHeader + 60);
    EXPECT_EQ(bin_size("a", 1), data);
  }
}

TEST_F(StorageWorkerTest, WriteLoopEndingByItselfClearsTheOutput) {
  ASSERT_TRUE(set("a").ok());
  std::filesystem::remove(root.path() / "a" / "metadata.yml");  // no chunk can be opened now
  send(Event(10, 1));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : capture.events())
      if (e.message.rfind("acquisition metadata is unreadable", 0) == 0) return true;
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return !output().has_value(); }));
  bool learned = false;
  for (const auto& e : capture.events())
    learned |= e.level == logging::Level::Error && e.message.find("write loop of \"a\" has ended") != std::string::npos;
  EXPECT_TRUE(learned);
}

// While nothing writes an output, events are taken off the channel as they arrive (nothing
// piles up for an output that may never come), counted in the debug log, and never stored.
TEST_F(StorageWorkerTest, EventsAreDiscardedAsTheyArriveWhileNoOutputIsWritten) {
  struct Case {
    std::string name;
    std::function<void()> no_output;  // brings the worker to a state without output
  };
  const Case cases[] = {
      {"never set", [] {}},
      {"cleared",
       [&] {
         ASSERT_TRUE(set("a").ok());
         ASSERT_TRUE(set(std::nullopt).ok());
       }},
      {"write loop ended by itself",
       [&] {
         ASSERT_TRUE(set("a").ok());
         std::filesystem::remove(root.path() / "a" / "metadata.yml");  // no chunk can be opened now
         send(Event(10, 1));
         ASSERT_TRUE(eventually([&] { return !output().has_value(); }));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set(std::nullopt).ok());
    make_acquisition(root.path() / "a", kMetadata);
    make_acquisition(root.path() / "b", kMetadata);
    for (const auto& acq : {"a", "b"})
      for (const auto& e : std::filesystem::directory_iterator(root.path() / acq))
        if (e.path().filename() != "metadata.yml") std::filesystem::remove(e.path());
    c.no_output();
    capture.clear();
    const Bytes e1 = Event(5, 1), e2 = Event(300, 2), e3 = Event(0, 3);
    send(e1);
    send(e2);
    send(e3);
    wait_taken();
    EXPECT_EQ(output(), std::nullopt);
    // The count is shown once the discarding ends, if not before.
    ASSERT_TRUE(set("b").ok());
    EXPECT_EQ(discarded(), (std::pair<std::uint64_t, std::uint64_t>{3, 305}));
    const Bytes kept = Event(7, 9);
    send(kept);
    wait_taken();
    ASSERT_TRUE(set(std::nullopt).ok());
    EXPECT_EQ(read_all("b"), std::vector<Bytes>{kept});
    for (const auto& [file, bytes] : files("a")) EXPECT_EQ(file, "metadata.yml");  // no chunk
  }
}

// Events that arrive while no output is set are counted in the log soon after the last of them,
// with no event after them and no stop to bring the line out: stored and reported add up to
// what came while the server runs.
TEST_F(StorageWorkerTest, WhatArrivesWithNoOutputIsCountedWithoutWaitingForMore) {
  std::pair<std::uint64_t, std::uint64_t> sent;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 50; ++k) {
      send(Event(100 + k, static_cast<std::uint8_t>(k)));
      sent.first += 1;
      sent.second += 100 + k;
    }
    wait_taken();
  }
  EXPECT_TRUE(eventually([&] { return discarded() == sent; }));
  EXPECT_EQ(discarded(), sent);
  EXPECT_EQ(output(), std::nullopt);
}

// While the system refuses a thread for the discarding (the output cleared meanwhile), nothing
// takes the events off the channel: each later request drops what waits, counted as ever, and
// tries the thread again, with one ERROR line until a discarding has started. Then events are
// taken as they arrive again, and an output can be chosen.
TEST_F(StorageWorkerTest, WithoutAThreadToDiscardOnEachRequestDropsWhatWaits) {
  auto& service = runtime::detail::service_of(rt.rt().executor());
  ASSERT_TRUE(set("a").ok());
  const Bytes stored = Event(10, 1);
  send(stored);
  wait_taken();
  service.refuse_new_dedicated_threads(true);
  capture.clear();
  ASSERT_TRUE(set(std::nullopt).ok());
  EXPECT_EQ(read_all("a"), std::vector<Bytes>{stored});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    send(Event(5, 2));
    send(Event(7, 3));
    EXPECT_EQ(output(), std::nullopt);
    EXPECT_EQ(worker->events_rx.size(), 0u);  // dropped by the request
  }
  EXPECT_EQ(discarded(), (std::pair<std::uint64_t, std::uint64_t>{4, 24}));
  EXPECT_EQ(capture
                .find("Could not start discarding events while no output is set: the system refused a thread "
                      "(Resource temporarily unavailable); what arrives meanwhile is discarded at the storage "
                      "worker's next request")
                .size(),
            1u);

  service.refuse_new_dedicated_threads(false);
  EXPECT_EQ(output(), std::nullopt);  // the discarding starts
  send(Event(9, 4));
  wait_taken();
  ASSERT_TRUE(set("b").ok());
  EXPECT_EQ(discarded(), (std::pair<std::uint64_t, std::uint64_t>{5, 33}));
  write_one_more_and_end("b", {}, 0);
}

// Choosing an acquisition whose chunks have a gap is refused: new events would come before
// the events of the chunks beyond the gap, which readers would then see moved. Nothing of it
// changes, and the previous output goes on. Without a gap, new events come after the stored ones.
TEST_F(StorageWorkerTest, AcquisitionWithAChunkGapIsRefusedAndKeepsEveryStoredEvent) {
  struct Case {
    std::string name;
    std::vector<std::string> removed;  // from chunks 0 to 3 of two events each
    std::optional<std::string> gap;    // the error line's account of the gap; none: accepted
  };
  const Case cases[] = {
      {"no gap", {}, std::nullopt},
      {"gap right after chunk 0", {"1.bin", "1.idx"}, "chunk 1 of \"a\" is missing, but 2.bin exists"},
      {"gap in the middle", {"2.bin", "2.idx"}, "chunk 2 of \"a\" is missing, but 3.bin exists"},
      {"gap before chunk 0", {"0.bin", "0.idx"}, "chunk 0 of \"a\" is missing, but 1.bin exists"},
      {"last chunk only an .idx", {"3.bin"}, "chunk 3 of \"a\" is missing, but 3.idx exists"},
      {"last chunk only a .bin", {"3.idx"}, "chunk 3 of \"a\" is missing, but 3.bin exists"},
      {"half pair in the middle", {"1.idx"}, "chunk 1 of \"a\" is missing, but 1.bin exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(set("b").ok());
    std::filesystem::remove_all(root.path() / "a");
    make_acquisition(root.path() / "a", kMetadata);
    for (std::uint64_t n = 0; n < 4; ++n) {
      auto chunk = quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", n);
      ASSERT_TRUE(chunk.ok());
      for (std::uint8_t k = 0; k < 2; ++k) ASSERT_TRUE(chunk->write(Event(10 + n, static_cast<std::uint8_t>(2 * n + k))).ok());
    }
    for (const std::string& file : c.removed) std::filesystem::remove(root.path() / "a" / file);
    const auto files_before = files("a");
    const auto events_before = read_all("a");
    capture.clear();

    const auto chosen = set("a");
    const Bytes e = Event(20, 99);
    send(e);
    wait_taken();
    ASSERT_TRUE(set(std::nullopt).ok());  // "a" or "b" finalizes its chunk
    if (!c.gap) {
      ASSERT_TRUE(chosen.ok());
      std::vector<Bytes> after = events_before;
      after.push_back(e);
      EXPECT_EQ(read_all("a"), after);
      auto files_after = files("a");
      for (const auto& [file, bytes] : files_before) EXPECT_EQ(files_after[file], bytes) << file;
      EXPECT_EQ(files_after.size(), files_before.size() + 2);  // chunk 4
      continue;
    }
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error(), StorageWorkerError::InvalidPath);
    EXPECT_EQ(capture.find("Could not open acquisition for writing: InvalidPath (" + *c.gap + ")").size(), 1u);
    EXPECT_EQ(files("a"), files_before);
    EXPECT_EQ(read_all("a"), events_before);
    EXPECT_EQ(read_all("b").back(), e);  // the previous output was written on
  }
}

// Choosing again the output being written, refused because a stray chunk file lies beyond its
// chunks, leaves it as it was: still named, its open chunk taking the next events after the
// stored ones, and the stray file untouched.
TEST_F(StorageWorkerTest, ARefusedChoiceOfTheOutputBeingWrittenKeepsItWriting) {
  ASSERT_TRUE(set("a").ok());
  const Bytes e1 = Event(10, 1), e2 = Event(20, 2);
  send(e1);
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == 1; }));  // in chunk 0, open
  std::ofstream(root.path() / "a" / "9.bin", std::ios::binary) << "stray";
  capture.clear();

  const auto chosen = set("a");
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error(), StorageWorkerError::InvalidPath);
  EXPECT_EQ(capture.find("Could not open acquisition for writing: InvalidPath (chunk 1 of \"a\" is missing, but "
                         "9.bin exists)")
                .size(),
            1u);
  EXPECT_EQ(output(), "a");
  send(e2);
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == 2; }));
  stop();
  EXPECT_EQ(read_all("a"), (std::vector<Bytes>{e1, e2}));
  auto after = files("a");
  EXPECT_EQ(after.size(), 4u);  // metadata.yml, chunk 0 and the stray file
  EXPECT_EQ(after["9.bin"], "stray");
  EXPECT_EQ(after["0.bin"].size(), kHeader + 10 + 20);
}

// Another writer (another server) holds "a"'s last chunk open, with events in its write buffer
// (one of them partly in the file already, its entry waiting) and the .bin's reserved tail past
// its last entry. Choosing "a" is refused as for a gap, with the reason in the log; the output
// being written goes on, and "a" is left to the other writer: once that writer has closed its
// chunk, every event it wrote reads back exactly. Then "a" can be chosen, and new events follow
// in a chunk of their own.
TEST_F(StorageWorkerTest, AnAcquisitionWhoseLastChunkAnotherWriterHoldsIsRefusedAndLeftToIt) {
  namespace chunk = quillstore::acquisition::chunk;
  ASSERT_TRUE(set("b").ok());
  std::vector<Bytes> stored;
  {
    auto first = chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", 0);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->write(stored.emplace_back(Event(50, 0))).ok());
  }
  auto other = chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", 1);
  ASSERT_TRUE(other.ok());
  const auto other_writes = [&](std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
      ASSERT_TRUE(other->write(stored.emplace_back(Event(1000 + k % 300, static_cast<std::uint8_t>(k)))).ok());
  };
  other_writes(1500);  // more than a write buffer: part of it is out, the rest waits
  ASSERT_LT(read_all("a").size(), stored.size());
  capture.clear();

  const auto chosen = set("a");
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error(), StorageWorkerError::InvalidPath);
  EXPECT_EQ(capture
                .find("Could not open acquisition for writing: InvalidPath (chunk 1 of \"a\" is held open by "
                      "another writer)")
                .size(),
            1u);
  EXPECT_EQ(output(), "b");
  const Bytes e = Event(20, 99);
  send(e);
  ASSERT_TRUE(eventually([&] { return read_all("b") == std::vector<Bytes>{e}; }));
  EXPECT_EQ(bin_size("a", 1), quillstore::acquisition::chunk::kChunkCapacity);  // its tail is still reserved

  other_writes(1000);
  other->close();
  EXPECT_EQ(read_all("a"), stored);

  ASSERT_TRUE(set("a").ok());
  write_one_more_and_end("a", stored, 2);
}

// Two storage workers on one root, as two servers on one board root are: while one writes an
// acquisition (or has chosen it and holds its last chunk), the other cannot choose it; once the
// first lets it go, the other writes on after its events.
TEST_F(StorageWorkerTest, TwoWorkersOnOneRootNeverWriteOneAcquisition) {
  auto [other_tx, other_rx] = runtime::unbounded_channel<EventBatch>();
  StorageWorker other(root.path(), other_rx);
  auto other_loop = rt.start(other.start());
  struct StopOther {
    TestRuntime& rt;
    StorageWorker& worker;
    std::future<void>& loop;
    ~StopOther() {
      rt.run(worker.stop());
      loop.get();
    }
  } stop_other{rt, other, other_loop};
  const auto other_set = [&](std::optional<std::string> name) { return rt.run(other.set_output(std::move(name))); };
  const auto refusal = [](int n) {
    return "Could not open acquisition for writing: InvalidPath (chunk " + std::to_string(n) +
           " of \"a\" is held open by another writer)";
  };

  std::vector<Bytes> stored;
  ASSERT_TRUE(set("a").ok());
  for (int k = 0; k < 3; ++k) send(stored.emplace_back(Event(100 + k, k)));
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == 3; }));  // in chunk 0, open
  capture.clear();
  const auto refused = other_set("a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), StorageWorkerError::InvalidPath);
  EXPECT_EQ(capture.find(refusal(0)).size(), 1u);
  EXPECT_EQ(rt.run(other.output()), std::nullopt);
  send(stored.emplace_back(Event(200, 9)));
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == 4; }));

  // The first lets "a" go: its chunk is finalized, and the other chooses and writes it.
  ASSERT_TRUE(set("b").ok());
  ASSERT_TRUE(other_set("a").ok());
  const Bytes from_other = Event(70, 40);
  ASSERT_EQ(other_tx.try_send(from_other), runtime::TrySend::ok);
  ASSERT_TRUE(eventually([&] { return read_all("a").size() == 5; }));  // in chunk 1, open
  stored.push_back(from_other);
  capture.clear();
  const auto back = set("a");
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(capture.find(refusal(1)).size(), 1u);
  EXPECT_EQ(output(), "b");  // as before the refused choice

  ASSERT_TRUE(other_set(std::nullopt).ok());
  EXPECT_EQ(read_all("a"), stored);
  EXPECT_EQ(Acquisition::open(root.path() / "a")->chunk_count(), 2u);
  EXPECT_EQ(bin_size("a", 0), kHeader + 100 + 101 + 102 + 200);
  EXPECT_EQ(bin_size("a", 1), kHeader + 70);
}

// A writer killed while it held "a"'s last chunk open (its lock went with its process), the
// .bin still reserved past its last entry and events lost with its write buffer: choosing "a"
// cuts that chunk back to its indexed events, as for any chunk left longer than its data, and
// new events follow in the next chunk.
TEST_F(StorageWorkerTest, TheChunkOfAKilledWriterIsCutBackWhenItsAcquisitionIsChosen) {
  const std::vector<std::size_t> lengths = {100, 100, 9000, 9000, 9000, 100, 100, 100};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto chunk = quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", 0);
    if (!chunk.ok()) ::_exit(2);
    for (std::size_t k = 0; k < lengths.size(); ++k)
      if (!chunk->write(Event(lengths[k], static_cast<std::uint8_t>(k))).ok()) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  {
    Reap reap{child};
    ::close(ready[1]);
    pollfd wait_ready{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait_ready, 1, 60'000), 1) << "the writer never got ready";
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }  // killed
  // Entries come only once their bytes are out: the three large events took the small ones
  // before them along; the small ones after them died in the write buffer.
  std::vector<Bytes> stored;
  std::uint64_t end = kHeader;
  for (std::size_t k = 0; k < 5; ++k) {
    stored.push_back(Event(lengths[k], static_cast<std::uint8_t>(k)));
    end += lengths[k];
  }
  ASSERT_EQ(read_all("a"), stored);
  ASSERT_EQ(bin_size("a", 0), quillstore::acquisition::chunk::kChunkCapacity);
  capture.clear();

  ASSERT_TRUE(set("a").ok());
  const std::string cut = "Chunk 0 of \"a\" cut back to its last indexed event (" +
                          std::to_string(quillstore::acquisition::chunk::kChunkCapacity - end) +
                          " bytes no entry covered)";
  ASSERT_TRUE(eventually([&] { return capture.contains(cut); }));
  EXPECT_EQ(capture.find(cut).front().level, logging::Level::Info);
  EXPECT_EQ(bin_size("a", 0), end);
  write_one_more_and_end("a", stored, 1);
}

TEST_F(StorageWorkerTest, WhenEveryHandleIsGoneTheWriteLoopFinalizesItsChunk) {
  ASSERT_TRUE(set("a").ok());
  send(Event(10, 1));
  wait_taken();
  worker.reset();  // the command channel closes: the command loop ends on its own
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  loop.get();
  ASSERT_TRUE(eventually([&] { return capture.contains("Received shutdown request for storager worker"); }));
  ASSERT_TRUE(eventually([&] { return bin_size("a", 0) == kHeader + 10; }));
}

// Every event becomes readable within 2 s of its send, whatever the shape of the stream:
// - a slow steady stream, an event every 2 ms (never 20 ms without one) for about 3 s, which a
//   write buffer that waits to fill would hold until the stream ends;
// - a burst of large events (which never call for an idle flush) just over one write's worth
//   (1 MiB), then silence: the bytes past the last whole buffer must still go out.
TEST_F(StorageWorkerTest, EveryEventIsReadableSoonWhateverTheStream) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* output;
    int burst;          // events of 10,000 bytes sent at once
    int steady;         // then events of 200 bytes, one every 2 ms
  };
  for (const Case c : {Case{"a", 0, 1500}, Case{"b", 105, 0}}) {
    SCOPED_TRACE(c.output);
    ASSERT_TRUE(set(c.output).ok());
    const int total = c.burst + c.steady;
    const auto event = [&](int k) { return Event(k < c.burst ? 10'000 : 200, static_cast<std::uint8_t>(k)); };
    std::vector<Clock::time_point> sent_at(total);
    std::atomic<int> sent{0};
    std::thread sender([&] {
      for (int k = 0; k < total; ++k) {
        sent_at[k] = Clock::now();
        sent.store(k + 1, std::memory_order_release);
        send(event(k));
        if (k >= c.burst) std::this_thread::sleep_for(2ms);
      }
    });
    std::vector<int> late;  // events read more than 2 s after their send
    int read = 0;
    const auto give_up = Clock::now() + 60s;  // ends a broken run only
    while (read < total && Clock::now() < give_up) {
      auto acq = Acquisition::open(root.path() / c.output);
      ASSERT_TRUE(acq.ok());
      const std::uint64_t n = *acq->len();
      const auto now = Clock::now();
      for (; read < static_cast<int>(n) && read < sent.load(std::memory_order_acquire); ++read) {
        auto got = acq->get(read);
        ASSERT_TRUE(got.ok()) << read;
        ASSERT_EQ(*got, event(read)) << read;
        if (now - sent_at[read] > 2s) late.push_back(read);
      }
      std::this_thread::sleep_for(1ms);
    }
    sender.join();
    EXPECT_EQ(read, total);
    EXPECT_TRUE(late.empty()) << late.size() << " events read late, the first one " << late.front();
  }
}

// The write loop behind a slow disk: every write of events into a chunk takes 5 ms. Passes wait
// while the test holds `gate`; `waiting` counts the passes held there, `writes` the writes.
struct SlowDisk {
  std::mutex gate;
  std::atomic<int> waiting{0};
  std::atomic<int> writes{0};

  StorageOptions options() {
    StorageOptions o;
    o.on_pass = [this] {
      waiting.fetch_add(1);
      std::lock_guard hold(gate);
      waiting.fetch_sub(1);
    };
    o.on_write = [this](std::uint64_t) {
      writes.fetch_add(1);
      std::this_thread::sleep_for(5ms);
    };
    return o;
  }
};

struct WithSlowDisk {
  SlowDisk disk_;
};

// What the client does to the output while the old write loop has a backlog to write.
enum class Switch { kOtherOutput, kSameOutput, kClear, kDelete, kShutdown };

// Events that carry their own number, behind the slow disk: what an acquisition holds is checked
// event by event, and what is missing is found in the "Discarded" counts.
class TaggedEventsTest : protected WithSlowDisk, public StorageWorkerTest {
 protected:
  static constexpr std::size_t kEventSize = 1024;
  TaggedEventsTest() : StorageWorkerTest(disk_.options()) {}

  // Event `tag`: its number in its first 8 bytes.
  static Bytes Tagged(std::uint64_t tag) {
    Bytes e = Event(kEventSize, static_cast<std::uint8_t>(tag));
    for (int i = 0; i < 8; ++i) e[i] = static_cast<std::uint8_t>(tag >> (8 * i));
    return e;
  }
  // Sends events `first`.. in batches of 64 (64 KiB each), `batches` of them.
  void send_batches(std::uint64_t first, std::size_t batches) {
    for (std::size_t b = 0; b < batches; ++b) {
      Bytes all;
      std::vector<std::uint32_t> ends;
      for (std::uint64_t k = 0; k < 64; ++k) {
        const Bytes e = Tagged(first + b * 64 + k);
        all.insert(all.end(), e.begin(), e.end());
        ends.push_back(static_cast<std::uint32_t>(all.size()));
      }
      ASSERT_EQ(events_tx.try_send(EventBatch(PooledBuffer(std::move(all)), std::move(ends))), runtime::TrySend::ok);
    }
  }
  // The tags of an acquisition's events, in order.
  std::vector<std::uint64_t> tags(const std::string& name) {
    std::vector<std::uint64_t> out;
    for (const Bytes& e : read_all(name)) {
      std::uint64_t tag = 0;
      for (int i = 0; i < 8; ++i) tag |= std::uint64_t{e.at(i)} << (8 * i);
      EXPECT_EQ(e, Tagged(tag));
      out.push_back(tag);
    }
    return out;
  }
  // Events and bytes of every "Discarded ..." line logged so far, whatever its reason.
  std::pair<std::uint64_t, std::uint64_t> all_discarded() {
    std::pair<std::uint64_t, std::uint64_t> sum;
    for (const auto& e : capture.events()) {
      unsigned long long events = 0, bytes = 0;
      if (std::sscanf(e.message.c_str(), "Discarded %llu event%*[s ](%llu bytes) ", &events, &bytes) == 2) {
        sum.first += events;
        sum.second += bytes;
      }
    }
    return sum;
  }
};

class BacklogSwitchTest : public TaggedEventsTest, public ::testing::WithParamInterface<Switch> {};

// A switch while the old write loop has 64 MiB to write (about 5 s on this disk) answers at
// once (in under 2 s): the old loop writes at most what it holds, events not yet written are
// dropped and counted (with the switch, the clear or the stop as their reason), none is written
// twice or into the other acquisition, and the same output chosen again goes on after its
// finalized chunk. Stored and counted make up what was sent.
TEST_P(BacklogSwitchTest, AnswersWithinOneWriteAndKeepsEveryEventInItsPlace) {
  using Clock = std::chrono::steady_clock;
  constexpr std::size_t kBacklog = 1024;  // batches: 65,536 events
  ASSERT_TRUE(set("a").ok());
  int writes = 0;
  {
    // The whole backlog is queued while the loop waits at the start of a pass.
    std::lock_guard hold(disk_.gate);
    ASSERT_TRUE(eventually([&] { return disk_.waiting.load() == 1; }));
    send_batches(0, kBacklog);
    writes = disk_.writes.load();
  }
  ASSERT_TRUE(eventually([&] { return disk_.writes.load() > writes; }));  // the backlog is being written

  const auto before = Clock::now();
  switch (GetParam()) {
    case Switch::kOtherOutput: ASSERT_TRUE(set("b").ok()); break;
    case Switch::kSameOutput: ASSERT_TRUE(set("a").ok()); break;
    case Switch::kClear:
    case Switch::kDelete: ASSERT_TRUE(set(std::nullopt).ok()); break;
    case Switch::kShutdown: rt.run(worker->stop()); break;
  }
  const auto took = Clock::now() - before;
  EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s";
  if (GetParam() == Switch::kDelete) {
    std::error_code ec;
    std::filesystem::remove_all(root.path() / "a", ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Events sent after the answer.
  const std::uint64_t later = 1'000'000;
  if (GetParam() == Switch::kShutdown) {
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    loop.get();
  } else {
    send_batches(later, 2);
    if (GetParam() == Switch::kOtherOutput || GetParam() == Switch::kSameOutput) wait_taken();
    stop();
  }

  std::vector<std::uint64_t> after;
  for (std::uint64_t k = 0; k < 128; ++k) after.push_back(later + k);
  if (GetParam() == Switch::kDelete) {
    EXPECT_FALSE(std::filesystem::exists(root.path() / "a"));
    return;
  }
  // a: a prefix of the backlog, then (chosen again) the later events.
  std::vector<std::uint64_t> in_a = tags("a");
  std::size_t prefix = 0;
  while (prefix < in_a.size() && in_a[prefix] == prefix) ++prefix;
  EXPECT_GT(prefix, 0u);
  EXPECT_LT(prefix, kBacklog * 64);
  const std::vector<std::uint64_t> rest(in_a.begin() + static_cast<std::ptrdiff_t>(prefix), in_a.end());
  EXPECT_EQ(rest, GetParam() == Switch::kSameOutput ? after : std::vector<std::uint64_t>{});
  EXPECT_EQ(tags("b"), GetParam() == Switch::kOtherOutput ? after : std::vector<std::uint64_t>{});
  // The old loop's chunk was finalized: cut back to its data.
  EXPECT_EQ(bin_size("a", 0), kHeader + prefix * kEventSize);
  EXPECT_EQ(Acquisition::open(root.path() / "a")->chunk_count(), GetParam() == Switch::kSameOutput ? 2u : 1u);

  const std::uint64_t sent = kBacklog * 64 + (GetParam() == Switch::kShutdown ? 0 : after.size());
  const std::uint64_t stored = in_a.size() + tags("b").size();
  EXPECT_EQ(stored + all_discarded().first, sent);
  EXPECT_EQ((stored + all_discarded().first) * kEventSize, all_discarded().second + stored * kEventSize);
  const std::string why[] = {"queued for \"a\" when the output changed to \"b\"", "queued for \"a\" when it was chosen again",
                             "that arrived while no output was set", "", "queued for \"a\" when the server stopped"};
  const auto dropped = discarded(why[static_cast<int>(GetParam())]);
  // The rest of the backlog, for that reason (and, cleared, what was sent afterwards).
  EXPECT_EQ(dropped.first, kBacklog * 64 - prefix + (GetParam() == Switch::kClear ? after.size() : 0));
  EXPECT_EQ(dropped.second, dropped.first * kEventSize);
  for (const auto& e : capture.events()) {
    if (e.message.rfind("Discarded ", 0) == 0 && e.message.ends_with(why[static_cast<int>(GetParam())])) {
      EXPECT_EQ(e.level, GetParam() == Switch::kClear ? logging::Level::Debug : logging::Level::Warn) << e.message;
    }
  }
}

std::string switch_name(const ::testing::TestParamInfo<Switch>& info) {
  static const char* const kNames[] = {"OtherOutput", "SameOutput", "Clear", "Delete", "Shutdown"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Switches, BacklogSwitchTest,
                         ::testing::Values(Switch::kOtherOutput, Switch::kSameOutput, Switch::kClear, Switch::kDelete,
                                           Switch::kShutdown),
                         switch_name);

// Ten switches between two outputs (no clear between), each with events queued for the old
// output while its loop waits at its gate: those are dropped, and counted with the switch as
// their reason in a WARN line; every other event is stored once, in order, in the output chosen
// when it was sent. Stored and counted make up what was sent.
TEST_F(TaggedEventsTest, SwitchesBetweenTwoOutputsCountWhatTheyDrop) {
  constexpr std::uint64_t kWritten = 2, kQueued = 3;  // batches of 64 events each switch
  ASSERT_TRUE(set("a").ok());
  std::map<std::string, std::vector<std::uint64_t>> expected;
  std::uint64_t next = 0;
  const auto send_written = [&](const std::string& output) {
    send_batches(next, kWritten);
    for (std::uint64_t k = 0; k < kWritten * 64; ++k) expected[output].push_back(next++);
    ASSERT_TRUE(eventually([&] { return read_all(output).size() == expected[output].size(); }));
  };
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    const std::string from = k % 2 == 0 ? "a" : "b", to = k % 2 == 0 ? "b" : "a";
    send_written(from);
    std::unique_lock hold(disk_.gate);
    ASSERT_TRUE(eventually([&] { return disk_.waiting.load() == 1; }));
    send_batches(next, kQueued);
    next += kQueued * 64;
    auto switched = rt.start(worker->set_output(to));
    ASSERT_TRUE(eventually([&] { return worker->events_rx.size() == 0; }));  // dropped by the switch
    hold.unlock();                                                          // the old loop ends
    ASSERT_EQ(switched.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(switched.get().ok());
    EXPECT_EQ(discarded("queued for \"" + from + "\" when the output changed to \"" + to + "\""),
              (std::pair<std::uint64_t, std::uint64_t>{(k / 2 + 1) * kQueued * 64, (k / 2 + 1) * kQueued * 64 * kEventSize}));
  }
  send_written("a");
  stop();
  EXPECT_EQ(tags("a"), expected["a"]);
  EXPECT_EQ(tags("b"), expected["b"]);
  const std::uint64_t stored = expected["a"].size() + expected["b"].size();
  EXPECT_EQ(all_discarded(), (std::pair<std::uint64_t, std::uint64_t>{next - stored, (next - stored) * kEventSize}));
  for (const auto& e : capture.events()) {
    if (e.message.rfind("Discarded ", 0) == 0) {
      EXPECT_EQ(e.level, logging::Level::Warn) << e.message;
    }
  }
}

// Ten refused choices while the output is written, each with events queued for it while its loop
// waits at its gate: a refused choice changes nothing, so every event sent is stored, in order,
// and nothing is counted as dropped.
TEST_F(TaggedEventsTest, RefusedChoicesDropNothing) {
  std::filesystem::create_directories(root.path() / "plain");
  // Another server's output: refused once the wait for a passing look has run out.
  auto other = quillstore::acquisition::lock_acquisition(root.path() / "b");
  ASSERT_TRUE(other.ok() && other->has_value());
  ASSERT_TRUE(set("a").ok());
  const std::string refused[] = {"missing", "plain", "../a", "b", ""};
  std::uint64_t next = 0;
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    std::unique_lock hold(disk_.gate);
    ASSERT_TRUE(eventually([&] { return disk_.waiting.load() == 1; }));
    send_batches(next, 3);
    next += 3 * 64;
    const auto chosen = set(refused[k % 5]);
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(worker->events_rx.size(), 3u);  // nothing taken off the queue
    hold.unlock();
    ASSERT_TRUE(eventually([&] { return read_all("a").size() == next; }));
    EXPECT_EQ(output(), "a");
  }
  stop();
  std::vector<std::uint64_t> sent(next);
  for (std::uint64_t k = 0; k < next; ++k) sent[k] = k;
  EXPECT_EQ(tags("a"), sent);
  EXPECT_EQ(all_discarded(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// Stands in for the packager that an output change asks for the events it closes from data that
// arrived before the change: counts the asks and answers each with the events it is given.
struct PackagerSettle {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> asked;
  std::vector<Bytes> events;  // the answer to the next ask

  static boost::asio::awaitable<Settled> answer(std::shared_ptr<PackagerSettle> self,
                                                std::chrono::steady_clock::time_point at) {
    Settled out;
    std::lock_guard lock(self->mutex);
    self->asked.push_back(at);
    for (Bytes& e : std::exchange(self->events, {})) out.events.emplace_back(std::move(e));
    co_return out;
  }
};

class SettleTest : public StorageWorkerTest {
 protected:
  SettleTest() : SettleTest(std::make_shared<PackagerSettle>()) {}
  explicit SettleTest(std::shared_ptr<PackagerSettle> packager)
      : StorageWorkerTest({},
                          [packager](std::chrono::steady_clock::time_point at) {
                            return PackagerSettle::answer(packager, at);
                          }),
        packager_(std::move(packager)) {}
  std::size_t asked() {
    std::lock_guard lock(packager_->mutex);
    return packager_->asked.size();
  }
  void settles(std::vector<Bytes> events) {
    std::lock_guard lock(packager_->mutex);
    packager_->events = std::move(events);
  }

 private:
  std::shared_ptr<PackagerSettle> packager_;
};

// A change of output (a switch, the same output chosen again, a clear) asks the packager for the
// events it closes from data that arrived before the change, once the choice is known to succeed,
// and the previous output's loop writes them before it ends, after what it had taken; the next
// output never gets them. With no output before (also when its write loop had ended by itself),
// they are discarded as while no output is set. A refused choice, a clear with no output, and a
// stop change nothing and ask nothing.
TEST_F(SettleTest, AnOutputChangeWritesWhatThePackagerSettlesIntoThePreviousOutput) {
  struct Case {
    const char* what;
    std::optional<std::string> before, change;  // the output before, and the change
    bool asks;
    std::vector<Bytes> in_a;  // stored in "a" by the end of the change
    std::uint64_t discarded;  // counted as arrived while no output was set
    bool ended = false;       // the write loop of the output before ended by itself (no event stored)
  };
  const Bytes taken = Event(20, 1), settled = Event(30, 2), later = Event(40, 3);
  const Case cases[] = {
      {"a switch", "a", "b", true, {taken, settled}, 0},
      {"the same output again", "a", "a", true, {taken, settled}, 0},
      {"a clear", "a", std::nullopt, true, {taken, settled}, 0},
      {"a choice with no output before", std::nullopt, "b", true, {}, 1},
      {"a refused choice", "a", "missing", false, {taken}, 0},
      {"a clear with no output", std::nullopt, std::nullopt, false, {}, 0},
      {"a choice after the write loop ended by itself", "a", "b", true, {}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(set(std::nullopt).ok());
    for (const auto* acq : {"a", "b"}) {
      std::filesystem::remove_all(root.path() / acq);
      make_acquisition(root.path() / acq, kMetadata);
    }
    capture.clear();
    if (c.before) {
      ASSERT_TRUE(set(c.before).ok());
      if (c.ended) {
        std::filesystem::remove(root.path() / *c.before / "metadata.yml");  // no chunk can be opened now
        send(Event(10, 9));
        ASSERT_TRUE(eventually([&] { return !output().has_value(); }));
        make_acquisition(root.path() / *c.before, kMetadata);
      } else {
        send(taken);
        ASSERT_TRUE(eventually([&] { return read_all(*c.before).size() == 1; }));
      }
    }
    const std::size_t asks = asked();
    settles({settled});
    EXPECT_EQ(set(c.change).ok(), c.change != "missing");
    EXPECT_EQ(asked() - asks, c.asks ? 1u : 0u);
    settles({});
    std::map<std::string, std::vector<Bytes>> stored{{"a", c.in_a}, {"b", {}}};
    if (const auto out = output()) {
      send(later);  // after the change: the output's now
      wait_taken();
      stored[*out].push_back(later);
    }
    ASSERT_TRUE(set(std::nullopt).ok());
    EXPECT_EQ(read_all("a"), stored["a"]);
    EXPECT_EQ(read_all("b"), stored["b"]);
    EXPECT_EQ(discarded().first, c.discarded);
  }
  // A stop asks nothing.
  ASSERT_TRUE(set("a").ok());
  const std::size_t asks = asked();
  stop();
  EXPECT_EQ(asked(), asks);
}

class SmallChunkTest : public StorageWorkerTest {
 protected:
  static constexpr std::uint64_t kCapacity = kHeader + 100;
  SmallChunkTest() : StorageWorkerTest(StorageOptions{kCapacity}) {}
};

TEST_F(SmallChunkTest, RotatesWhenAnEventWouldReachTheCapacity) {
  ASSERT_TRUE(set("a").ok());
  // 33 + 33 + 33 = 99 ends below the capacity; a fourth would reach it and opens chunk 1.
  // An event of 99 bytes still fits an empty chunk, one of 100 never does.
  std::vector<Bytes> stored;
  for (int k = 0; k < 4; ++k) send(stored.emplace_back(Event(33, k)));
  send(Event(100, 9));  // never fits: logged and skipped, the batch goes on
  send(stored.emplace_back(Event(99, 5)));
  send(stored.emplace_back(Event(1, 6)));
  wait_taken();
  stop();
  EXPECT_EQ(read_all("a"), stored);
  auto acq = Acquisition::open(root.path() / "a");
  EXPECT_EQ(acq->chunk_count(), 4u);
  EXPECT_EQ(bin_size("a", 0), kHeader + 99);
  EXPECT_EQ(bin_size("a", 1), kHeader + 33);
  EXPECT_EQ(bin_size("a", 2), kHeader + 99);
  EXPECT_EQ(bin_size("a", 3), kHeader + 1);
  EXPECT_EQ(capture.find("Failed to write data to chunk 2: FullChunk").size(), 1u);
}

// The same events handed over in one batch: cut into runs at the chunk capacity, the event
// that never fits skipped, an empty event stored as one.
TEST_F(SmallChunkTest, ABatchRotatesAndSkipsAsSingleEventsDo) {
  ASSERT_TRUE(set("a").ok());
  const std::vector<Bytes> sent{Event(33, 0), Event(33, 1), Event(33, 2), Event(33, 3), Event(100, 9),
                                Event(99, 5), Event(1, 6),  Bytes{}};
  Bytes all;
  std::vector<std::uint32_t> ends;
  for (const Bytes& e : sent) {
    all.insert(all.end(), e.begin(), e.end());
    ends.push_back(static_cast<std::uint32_t>(all.size()));
  }
  ASSERT_EQ(events_tx.try_send(EventBatch(PooledBuffer(all), ends)), runtime::TrySend::ok);
  wait_taken();
  stop();
  std::vector<Bytes> stored = sent;
  stored.erase(stored.begin() + 4);
  EXPECT_EQ(read_all("a"), stored);
  EXPECT_EQ(Acquisition::open(root.path() / "a")->chunk_count(), 4u);
  EXPECT_EQ(bin_size("a", 0), kHeader + 99);
  EXPECT_EQ(bin_size("a", 1), kHeader + 33);
  EXPECT_EQ(bin_size("a", 2), kHeader + 99);
  EXPECT_EQ(bin_size("a", 3), kHeader + 1);
  EXPECT_EQ(capture.find("Failed to write data to chunk 2: FullChunk").size(), 1u);
}

// A chunk file that appears beyond the chunks while they are written: the next chunk would
// put new events before its events (or on both sides of them) and complete a half pair, so the
// write loop ends instead, the output is cleared, and the file is left as it is.
TEST_F(SmallChunkTest, AChunkFileBeyondTheChunksEndsTheWriteLoopAtTheNextChunk) {
  for (const std::string foreign : {"1.bin", "1.idx", "2.idx"}) {
    SCOPED_TRACE(foreign);
    std::filesystem::remove_all(root.path() / "a");
    make_acquisition(root.path() / "a", kMetadata);
    ASSERT_TRUE(set("a").ok());
    const Bytes e1 = Event(60, 1);
    send(e1);
    ASSERT_TRUE(eventually([&] { return Acquisition::open(root.path() / "a")->chunk_count() == 1; }));
    std::ofstream(root.path() / "a" / foreign, std::ios::binary) << std::string(16, 'x');
    const auto before = files("a");
    capture.clear();
    send(Event(60, 2));  // does not fit chunk 0
    ASSERT_TRUE(eventually([&] { return !output().has_value(); }));
    EXPECT_EQ(capture.find("Failed to open next chunk file: InvalidPath (chunk 1 of \"a\" is missing, but " + foreign +
                           " exists)")
                  .size(),
              1u);
    ASSERT_TRUE(set(std::nullopt).ok());
    auto after = files("a");
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after[foreign], before.at(foreign));
    EXPECT_EQ(read_all("a"), std::vector<Bytes>{e1});
  }
}

// Choosing again the output being written, however often and whenever its loop is opening a
// chunk (here: one chunk per event), is never mistaken for a gap, and the chunks stay numbered
// without gaps, their events in the order sent.
TEST_F(SmallChunkTest, ChoosingTheOutputBeingWrittenAgainIsNeverRefused) {
  ASSERT_TRUE(set("a").ok());
  std::atomic<bool> sending{true};
  std::vector<Bytes> sent;
  // A few events queued at a time: the loop opens chunks all along, without a backlog.
  std::thread sender([&] {
    for (std::uint8_t k = 0; sending.load() && sent.size() < 600;) {
      if (worker->events_rx.size() >= 2) {
        std::this_thread::yield();
        continue;
      }
      events_tx.try_send(sent.emplace_back(Event(60, k++)));
    }
  });
  int refused = 0;
  for (int i = 0; i < 100; ++i) refused += set("a").ok() ? 0 : 1;
  sending.store(false);
  sender.join();
  wait_taken();
  stop();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(capture.find("Could not open acquisition for writing").size(), 0u);
  const auto numbering = Acquisition::open(root.path() / "a")->chunk_numbering();
  ASSERT_TRUE(numbering.ok());
  EXPECT_EQ(numbering->unreachable, std::nullopt);
  // Events queued when the output is chosen are dropped; the others are stored in order.
  const std::vector<Bytes> stored = read_all("a");
  EXPECT_GT(stored.size(), 0u);
  std::size_t next = 0;
  for (const Bytes& e : stored) {
    while (next < sent.size() && sent[next] != e) ++next;
    ASSERT_LT(next++, sent.size()) << "an event stored out of order";
  }
}

// Another server's looks at the output (those of its refused or passing choices, deletes and
// moves), asked for from three threads all along and made one at a time, as that server makes
// them (answering one request before it looks again), while the output is chosen, written and
// cleared a hundred times: every choice answers, and its write loop keeps the output and stores
// every event, in its first chunk and every next one (one chunk per event here), until it is
// cleared. A look finds the acquisition held and touches no chunk; a choice that meets a look
// holding it for a moment (after a clear) waits for it.
TEST_F(SmallChunkTest, AnotherServersLooksNeverEndThisServersOutput) {
  namespace util = quillstore::acquisition::util;
  std::vector<Bytes> stored;
  {
    auto chunk = quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata(kMetadata).capacity(kCapacity).open(
        root.path() / "a", 0);
    ASSERT_TRUE(chunk.ok());
    ASSERT_TRUE(chunk->write(stored.emplace_back(Event(60, 200))).ok());
  }
  std::atomic<bool> looking{true};
  std::atomic<int> through{0};  // looks that found "a" free and held it for a moment
  std::mutex one_at_a_time;     // the other server's own order of its requests
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t)
    others.emplace_back([&] {
      while (looking.load()) {
        std::lock_guard in_turn(one_at_a_time);
        {
          util::WriterLocks locks;
          if (!util::lock_writer_out(root.path() / "a", locks)) through.fetch_add(1);
        }
        // The answer, and the next request's way in (over HTTP, a millisecond at the least): a look
        // that keeps the lock all along, with no gap a waiting choice can take, is no passing one.
        std::this_thread::sleep_for(1ms);
      }
    });
  struct StopLooking {
    std::atomic<bool>& looking;
    std::vector<std::thread>& others;
    ~StopLooking() {
      looking.store(false);
      for (auto& t : others) t.join();
    }
  } stop_looking{looking, others};
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(set("a").ok());
    send(stored.emplace_back(Event(60, static_cast<std::uint8_t>(round))));
    ASSERT_TRUE(eventually([&] { return read_all("a").size() == stored.size(); }));
    ASSERT_EQ(output(), "a");
    ASSERT_TRUE(set(std::nullopt).ok());
  }
  EXPECT_EQ(read_all("a"), stored);
  EXPECT_EQ(Acquisition::open(root.path() / "a")->chunk_count(), stored.size());
  for (const auto& e : capture.events())
    for (const char* line : {"Could not open acquisition for writing", "Failed to open next chunk file", "has ended"})
      EXPECT_EQ(e.message.find(line), std::string::npos) << e.message;
  std::cout << through.load() << " looks found \"a\" free and held it for a moment\n";
}

// Another server's look holds "a" (its lock and its last chunk's) while it is chosen here: the
// choice waits for it and answers once the look lets go, logged once although it took two
// requests. Held for good (another server's output), "a" is refused, its last chunk named.
TEST_F(StorageWorkerTest, AChoiceWaitsForAnotherServersPassingLook) {
  namespace util = quillstore::acquisition::util;
  quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", 0)->close();
  const std::size_t before = descriptors_on(root.path() / "a");
  // The look lets go once the choice waits for it; should this thread be held up past the wait
  // (200 ms) on a busy machine, the choice is refused and made again.
  bool took = false;
  for (int attempt = 0; attempt < 20 && !took; ++attempt) {
    std::optional<util::WriterLocks> look(std::in_place);
    ASSERT_FALSE(util::lock_writer_out(root.path() / "a", *look));
    capture.clear();
    auto chosen = rt.start(worker->set_output("a"));
    // The choice has opened the directory to take its lock, and finds it held (or is about to).
    ASSERT_TRUE(eventually([&] {
      return descriptors_on(root.path() / "a") > before || chosen.wait_for(0s) == std::future_status::ready;
    }));
    look.reset();
    ASSERT_EQ(chosen.wait_for(10s), std::future_status::ready);
    took = chosen.get().ok();  // not before the look let go: it held "a" until then
  }
  ASSERT_TRUE(took);
  EXPECT_EQ(output(), "a");
  EXPECT_EQ(capture.find("Changing output acquisition to: \"a\"").size(), 1u);
  ASSERT_TRUE(set(std::nullopt).ok());

  util::WriterLocks kept;  // another server's output
  ASSERT_FALSE(util::lock_writer_out(root.path() / "a", kept));
  kept.hold();
  capture.clear();
  const auto refused = set("a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(capture.find("Could not open acquisition for writing: InvalidPath (chunk 0 of \"a\" is held open by "
                         "another writer)")
                .size(),
            1u);
  EXPECT_EQ(output(), std::nullopt);
}

// The lock a caller took while it waited for a look comes with its second request, and the choice
// takes it over, marked as this server's output: no moment passes in which another server could
// take "a". A lock of another directory (say "a" was renamed and made anew meanwhile) is not used.
TEST_F(StorageWorkerTest, AChoiceTakesOverTheLockItsCallerTookWhileItWaited) {
  namespace store = quillstore::acquisition;
  for (const char* locked : {"a", "b"}) {
    SCOPED_TRACE(locked);
    auto taken = store::lock_acquisition(root.path() / locked);
    ASSERT_TRUE(taken.ok() && taken->has_value());
    const Response answer = rt.run(worker->request(SetOutput{"a", false, std::move(**taken)}));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), ResponseInner(None{}));
    EXPECT_EQ(output(), "a");
    for (const char* name : {"a", "b"}) {
      auto look = store::try_lock_acquisition(root.path() / name);
      ASSERT_TRUE(look.ok());
      const auto* keeper = std::get_if<store::Keeper>(&*look);
      // "a" is this server's marked output; the lock of "b" went with the request.
      if (std::string(name) == "a") EXPECT_TRUE(keeper != nullptr && *keeper == store::Keeper::kHolder);
      else EXPECT_EQ(keeper, nullptr);
    }
    ASSERT_TRUE(set(std::nullopt).ok());
  }
}

// What the worker answers a choice of "a" while another server keeps its lock: for another
// server's output (a marked hold), the refusal at once, also when the caller would wait for a
// look; for a look, when the caller waits for looks, `PassingLook`, with nothing changed or
// logged; otherwise the refusal. A refusal names the chunk another writer holds.
TEST_F(StorageWorkerTest, AnotherServersOutputIsRefusedAtOnceAndOnlyALookIsLeftToWaitFor) {
  namespace util = quillstore::acquisition::util;
  quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata(kMetadata).open(root.path() / "a", 0)->close();
  ASSERT_TRUE(set("b").ok());
  const std::string refusal =
      "Could not open acquisition for writing: InvalidPath (chunk 0 of \"a\" is held open by another writer)";
  struct Case {
    const char* name;
    bool marked;           // another server's output, not a look
    bool waits_for_looks;  // the request's
    bool passing_look;     // answered `PassingLook` (else refused)
  };
  const Case cases[] = {
      {"another server's output", true, true, false},
      {"another server's output, no wait", true, false, false},
      {"a look, the caller waits for it", false, true, true},
      {"a look, the caller waited for it", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    util::WriterLocks other;
    ASSERT_FALSE(util::lock_writer_out(root.path() / "a", other));
    if (c.marked) other.hold();
    capture.clear();
    const Response answer = rt.run(worker->request(SetOutput{"a", c.waits_for_looks, {}}));
    if (c.passing_look) {
      ASSERT_TRUE(answer.ok());
      EXPECT_EQ(answer.value(), ResponseInner(PassingLook{root.path() / "a"}));
      EXPECT_TRUE(capture.find("Changing output acquisition to: \"a\"").empty());
      EXPECT_TRUE(capture.find(refusal).empty());
    } else {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), StorageWorkerError::InvalidPath);
      EXPECT_EQ(capture.find(refusal).size(), 1u);
    }
    EXPECT_EQ(output(), "b");
  }
}

boost::asio::awaitable<void> choose_until(const StorageWorker& worker, std::string name,
                                          const std::atomic<bool>& going, std::atomic<int>& refused,
                                          std::atomic<int>& chosen) {
  while (going.load()) {
    auto choice = worker.set_output(name);
    if ((co_await std::move(choice)).ok()) ++chosen;
    else ++refused;
  }
}

// Thirty-two clients choose "a" all along, which another server holds as its output, or which a
// look of its keeps (as a server of a build without the holder's mark holds its output): each
// choice is refused, and meanwhile this server's own choices, questions and clears are answered
// (within the request layer's time limit, which choices that each held the worker for the look's
// wait would overrun).
TEST_F(StorageWorkerTest, ChoicesOfAnAcquisitionAnotherServerHoldsHoldUpNothing) {
  namespace util = quillstore::acquisition::util;
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "another server's output" : "a look that lasts");
    util::WriterLocks other;
    ASSERT_FALSE(util::lock_writer_out(root.path() / "a", other));
    if (marked) other.hold();
    std::atomic<bool> going{true};
    std::atomic<int> refused{0}, chosen{0};
    std::vector<std::future<void>> clients;
    for (int k = 0; k < 32; ++k) clients.push_back(rt.start(choose_until(*worker, "a", going, refused, chosen)));
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(set("b").ok());
      ASSERT_EQ(output(), "b");
      ASSERT_TRUE(set(std::nullopt).ok());
    }
    going.store(false);
    for (auto& client : clients) client.get();
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(chosen.load(), 0);
    EXPECT_EQ(output(), std::nullopt);
  }
}

TEST(SpeedLine, Table) {
  struct Case {
    std::uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    std::uint64_t unwritten;
    const char* line;
  };
  const Case cases[] = {
      {2'500'000, 2500ms, 4999, "Storager speed=1000 KB/s, unwritten amount=4 KB"},
      {1'999, 1s, 0, "Storager speed=1 KB/s, unwritten amount=0 KB"},
      {std::uint64_t{1} << 62, 1ns, 8192, "Storager speed=4294967295 KB/s, unwritten amount=8 KB"},
  };
  for (const auto& c : cases) EXPECT_EQ(speed_line(c.bytes, c.elapsed, c.unwritten), c.line);
}

}  // namespace
}  // namespace quillon_backend::workers::storager
