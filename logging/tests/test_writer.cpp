#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "logging/setup.hpp"
#include "logging/writer.hpp"
#include "test_files.hpp"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

using logging_test::read_file;
using logging_test::TempDir;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> micros = std::make_shared<std::atomic<std::int64_t>>(0);
  void set(system_clock::time_point t) {
    micros->store(duration_cast<microseconds>(t.time_since_epoch()).count());
  }
  logging::Clock clock() const {
    return [m = micros] { return system_clock::time_point(microseconds(m->load())); };
  }
};

const system_clock::time_point kDay = sys_days{year{2024} / 3 / 5};

TEST(LogFileName, PeriodIsTheUtcHourOrDay) {
  struct Case {
    logging::Rotation rotation;
    system_clock::time_point time;
    std::string_view name;
  };
  const Case cases[] = {
      {logging::Rotation::Hourly, kDay + 14h + 59min + 59s, "proc 4711.2024-03-05-14"},
      {logging::Rotation::Hourly, kDay + 15h, "proc 4711.2024-03-05-15"},
      {logging::Rotation::Hourly, kDay + 3min, "proc 4711.2024-03-05-00"},
      {logging::Rotation::Hourly, kDay - 1us, "proc 4711.2024-03-04-23"},
      {logging::Rotation::Daily, kDay + 23h + 59min, "proc 4711.2024-03-05"},
      {logging::Rotation::Daily, sys_days{year{2023} / 12 / 31} + 23h, "proc 4711.2023-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::log_file_name("proc 4711", c.rotation, c.time), c.name);
}

TEST(RollingFileWriter, SwitchesFileAtTheFirstWriteOfANewHour) {
  TempDir dir;
  ManualClock clock;
  clock.set(kDay + 14h + 59min);
  std::error_code error;
  auto writer = logging::RollingFileWriter::open(dir.path(), "proc 7", logging::Rotation::Hourly,
                                                 clock.clock(), error);
  ASSERT_TRUE(writer) << error.message();
  EXPECT_EQ(writer->current_path(), dir.path() / "proc 7.2024-03-05-14");
  EXPECT_TRUE(fs::exists(dir.path() / "proc 7.2024-03-05-14"));  // opened before any line

  writer->write("a\n");
  clock.set(kDay + 15h);
  EXPECT_FALSE(fs::exists(dir.path() / "proc 7.2024-03-05-15"));  // only at the next write
  writer->write("b\nc\n");
  clock.set(kDay + 15h + 59min + 59s);
  writer->write("d\n");
  EXPECT_EQ(read_file(dir.path() / "proc 7.2024-03-05-14"), "a\n");
  EXPECT_EQ(read_file(dir.path() / "proc 7.2024-03-05-15"), "b\nc\nd\n");
}

TEST(RollingFileWriter, ReopeningTheSamePeriodAppends) {
  TempDir dir;
  ManualClock clock;
  clock.set(kDay + 9h);
  for (const char* line : {"first run\n", "second run\n"}) {
    std::error_code error;
    auto writer = logging::RollingFileWriter::open(dir.path(), "proc 7", logging::Rotation::Daily,
                                                   clock.clock(), error);
    ASSERT_TRUE(writer);
    writer->write(line);
  }
  EXPECT_EQ(read_file(dir.path() / "proc 7.2024-03-05"), "first run\nsecond run\n");
}

TEST(RollingFileWriter, CreatesMissingDirectories) {
  TempDir dir;
  const fs::path logs = dir.path() / "Corvane" / "logs";
  std::error_code error;
  auto writer = logging::RollingFileWriter::open(logs, "proc 1", logging::Rotation::Hourly, {}, error);
  ASSERT_TRUE(writer) << error.message();
  EXPECT_TRUE(fs::is_directory(logs));
}

TEST(RollingFileWriter, UncreatableDirectoryIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  std::error_code error;
  auto writer = logging::RollingFileWriter::open(dir.path() / "file" / "logs", "proc 1",
                                                 logging::Rotation::Hourly, {}, error);
  EXPECT_FALSE(writer);
  EXPECT_EQ(error, std::error_code(ENOTDIR, std::system_category()));
}

// A sink that holds the writer thread until opened.
struct GateSink : logging::LineSink {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int writes_started = 0;
  std::string data;

  void write(std::string_view lines) override {
    std::unique_lock lock(mutex);
    ++writes_started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    data.append(lines);
  }
  // Until the writer thread is in its `n`th write; false after a minute without it.
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::minutes(1), [&] { return writes_started >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  std::string contents() {
    std::lock_guard lock(mutex);
    return data;
  }
};

TEST(NonBlockingWriter, FloodDropsNewLinesInsteadOfBlocking) {
  constexpr int kLines = 500'000;
  auto owned = std::make_unique<GateSink>();
  GateSink* sink = owned.get();
  logging::NonBlockingWriter writer(std::move(owned));  // 128,000 lines
  ASSERT_EQ(writer.capacity(), 128'000u);

  // The writer thread is stuck in the sink with the first line for the whole flood (held there
  // before the flood, so that the queue fills from empty whenever that thread gets to run):
  // every call must still return.
  ASSERT_TRUE(writer.try_write("line 0\n"));
  ASSERT_TRUE(sink->wait_started(1));
  int accepted = 1;
  for (int i = 1; i < kLines; ++i) accepted += writer.try_write(fmt::format("line {}\n", i)) ? 1 : 0;

  EXPECT_EQ(writer.written(), 0u);
  EXPECT_EQ(accepted + writer.dropped(), static_cast<std::uint64_t>(kLines));
  // The line in the sink and a full queue.
  EXPECT_EQ(accepted, 1 + 128'000);

  sink->release();
  ASSERT_TRUE(writer.flush(seconds(60)));
  // The accepted lines arrive complete and in order: the oldest are kept, the newest dropped.
  std::istringstream lines(sink->contents());
  std::string line;
  int expected = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, fmt::format("line {}", expected)) << "at line " << expected;
    ++expected;
  }
  EXPECT_EQ(expected, accepted);

  // Once drained, the queue takes lines again.
  EXPECT_TRUE(writer.try_write("after\n"));
  ASSERT_TRUE(writer.flush(seconds(60)));
  EXPECT_TRUE(sink->contents().ends_with("after\n"));
}

TEST(NonBlockingWriter, LinesFromManyThreadsAllArriveWhenTheQueueKeepsUp) {
  struct Collect : logging::LineSink {
    explicit Collect(std::string& data) : data(data) {}
    std::string& data;
    void write(std::string_view lines) override { data.append(lines); }
  };
  std::string data;  // outlives the writer, which owns the sink
  auto owned = std::make_unique<Collect>(data);
  constexpr int kThreads = 8, kPerThread = 10'000;
  {
    logging::NonBlockingWriter writer(std::move(owned), kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) writer.try_write(fmt::format("{} {}\n", t, i));
      });
    for (auto& th : threads) th.join();
    EXPECT_EQ(writer.dropped(), 0u);
    writer.shutdown();  // writes what is queued
  }
  // Every line once, and each thread's lines in its own order.
  std::vector<int> next(kThreads, 0);
  std::istringstream in(data);
  int t, i, total = 0;
  while (in >> t >> i) {
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++total;
  }
  EXPECT_EQ(total, kThreads * kPerThread);
}

TEST(NonBlockingWriter, LinesAfterShutdownAreDropped) {
  logging::NonBlockingWriter writer(std::make_unique<GateSink>());
  writer.shutdown();
  EXPECT_FALSE(writer.try_write("late\n"));
  EXPECT_EQ(writer.dropped(), 1u);
}

// The outputs of one set-up, built by hand: console into a pipe, file into a temporary directory.
TEST(Subscriber, WritesBothFormatsAndLeavesOutFilteredSpans) {
  TempDir dir;
  ManualClock clock;
  clock.set(kDay + 14h + 7min + 9s + 123us);
  std::error_code error;
  auto file = logging::RollingFileWriter::open(dir.path(), "proc 9", logging::Rotation::Hourly,
                                               clock.clock(), error);
  ASSERT_TRUE(file);
  auto writer = std::make_shared<logging::NonBlockingWriter>(std::move(file));
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);

  logging::Subscriber subscriber(logging::Filter::parse("quillon_backend=debug"), pipe_fds[1], true,
                                 writer, clock.clock());
  // Build spans through a capture so that they are recorded whatever the global state.
  logging::Span outer, inner, hidden;
  {
    logging::CaptureGuard capture;
    outer = logging::Span::enter({}, logging::Level::Info, "quillon_backend::web_api", "set_output",
                                 {{"name", "\"run\""}});
    hidden = logging::Span::enter(outer, logging::Level::Info, "quillstore::acquisition", "create");
    inner = logging::Span::enter(hidden, logging::Level::Debug, "quillon_backend::workers", "request");
  }
  const logging::Fields fields{{"id", "4"}};
  subscriber.on_event(logging::Level::Debug, inner, "quillon_backend::workers", "/x/storager.cpp",
                      12, "Sent", fields);

  char buffer[4096];
  const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string thread = fmt::format("{:02}", logging::current_thread_number());
  EXPECT_EQ(std::string(buffer, n), "2024-03-05T14:07:09.000123Z DEBUG ThreadId(" + thread +
                                        ") set_output:request: /x/storager.cpp:12: Sent id=4 "
                                        "name=\"run\"\n");
  ASSERT_TRUE(writer->flush(seconds(60)));
  EXPECT_EQ(read_file(dir.path() / "proc 9.2024-03-05-14"),
            "2024-03-05T14:07:09.000123Z DEBUG set_output{name=\"run\"}:request: "
            "quillon_backend::workers: Sent id=4\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A pipe as standard output is one: blocking, its reader stalled or not.
class ConsolePipe {
 public:
  explicit ConsolePipe(int capacity = 0) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    if (capacity > 0) {
      EXPECT_EQ(::fcntl(fds_[1], F_SETPIPE_SZ, capacity), capacity);
    }
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);  // the test's reads never wait
  }
  ~ConsolePipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int writer() const { return fds_[1]; }
  // Fills the pipe to the last byte (briefly non-blocking, then blocking again).
  void fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    while (::write(fds_[1], block.data(), block.size()) > 0) {
    }
    while (::write(fds_[1], block.data(), 1) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  // Everything in the pipe now.
  std::string take() {
    std::string out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The thread that logs never waits for a full console: its lines are dropped and counted, and
// the count comes first once the console takes lines again.
TEST(ConsoleWriter, AFullPipeDropsLinesAndTheCountFollowsWhenItDrains) {
  ConsolePipe pipe;
  pipe.fill();
  logging::Subscriber subscriber(logging::Filter::parse("quillon_backend=debug"), pipe.writer(), false, nullptr,
                                 ManualClock{}.clock());
  const logging::Fields none;
  const auto log = [&](const char* message) {
    subscriber.on_event(logging::Level::Info, logging::Span{}, "quillon_backend::web_api", nullptr, 0, message, none);
  };
  // From another thread, so that a console that blocks is seen as a failure and drained.
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) log("while blocked");
  });
  if (logged.wait_for(seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the thread that logs waited for the full console";
    while (logged.wait_for(milliseconds(1)) != std::future_status::ready) pipe.take();
  }
  ASSERT_NE(subscriber.console_writer(), nullptr);
  EXPECT_EQ(subscriber.console_writer()->dropped(), 5u);
  EXPECT_EQ(pipe.take().find_first_not_of('f'), std::string::npos);  // only the filler got through

  log("drained");
  EXPECT_EQ(pipe.take(),
            "5 log lines were dropped: the console did not take them\n"
            "1970-01-01T00:00:00.000000Z  INFO drained\n");
  log("flowing");
  EXPECT_EQ(pipe.take(), "1970-01-01T00:00:00.000000Z  INFO flowing\n");
  EXPECT_EQ(subscriber.console_writer()->dropped(), 5u);
}

// A line longer than the pipe holds is taken in part; its rest goes out before anything else.
TEST(ConsoleWriter, ALineTakenInPartIsFinishedFirst) {
  ConsolePipe pipe(4096);
  logging::ConsoleWriter console(pipe.writer());
  const std::string long_line = std::string(6000, 'x') + "\n";
  console.write(long_line);  // 4096 bytes taken, the rest pending
  console.write("lost\n");   // the pipe is still full
  EXPECT_EQ(console.dropped(), 1u);
  std::string got = pipe.take();
  console.write("next\n");
  got += pipe.take();
  EXPECT_EQ(got, long_line + "1 log lines were dropped: the console did not take them\nnext\n");
}

// Files (and other consoles that never block) are written as they are, in order.
TEST(ConsoleWriter, AFileTakesEveryLine) {
  TempDir dir;
  const fs::path path = dir.path() / "console.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    logging::ConsoleWriter console(fd);
    for (int i = 0; i < 3; ++i) console.write(fmt::format("line {}\n", i));
    EXPECT_EQ(console.dropped(), 0u);
  }
  ::close(fd);
  EXPECT_EQ(read_file(path), "line 0\nline 1\nline 2\n");
}

}  // namespace
