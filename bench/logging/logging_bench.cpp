// Cost of log calls with the process set-up installed (console to /dev/null, file in a temporary
// directory): a filtered-out event, a written event from one thread and from many threads.
// Baselines, in the same run: for the filtered-out event, one directive's check (the level and
// the target's module prefix) in a plain function; for written events, a plain synchronous
// logger that formats the same two lines with fmt and writes the console line with write(2) to
// /dev/null and the file line with fwrite(3) into a file of the same directory. The ratios are
// the log calls' rates over the baseline's.
//   build/bench/logging/logging_bench [--events N]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "logging/setup.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "quillon_backend::workers::storager";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Events per second over `threads` threads, each logging `per_thread` events inside a span.
double run(int threads, int per_thread, std::string_view target) {
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([=] {
      auto span = logging::Span::enter({}, logging::Level::Info, target, "write_loop",
                                       {{"name", "\"bench\""}});
      for (int i = 0; i < per_thread; ++i)
        QLOG_DEBUG(span, target, "Wrote event", {"index", std::to_string(i)}, {"size", "1024"});
    });
  for (auto& th : pool) th.join();
  return threads * static_cast<double>(per_thread) / seconds_since(start);
}

// The baseline's filter: one directive, "quillon_backend=debug".
std::atomic<int> g_plain_level{static_cast<int>(logging::Level::Debug)};
constexpr std::string_view kPlainModule = "quillon_backend";

// Whether the directive passes an event: its level at least the directive's, and its target the
// module or one below it. Kept out of the caller's sight, so that the check is made on every
// call, as a log call makes it.
[[gnu::noipa]] bool plain_enabled(logging::Level level, std::string_view target) {
  if (static_cast<int>(level) < g_plain_level.load(std::memory_order_relaxed)) return false;
  return target.starts_with(kPlainModule) &&
         (target.size() == kPlainModule.size() || target.substr(kPlainModule.size()).starts_with("::"));
}

// Checks per second of `plain_enabled`, `events` times, on a debug event of `target` (one that
// the directive filters out).
double plain_filter(int events, std::string_view target) {
  int passed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < events; ++i) passed += plain_enabled(logging::Level::Debug, target) ? 1 : 0;
  const double rate = events / seconds_since(start);
  if (passed != 0) std::abort();  // not the case measured
  return rate;
}

// The baseline's logger: the event's console line (as the verbose console shows it) written with
// write(2) to `console`, and its file line with fwrite(3) into `file`, both formatted with fmt.
// Events per second over `threads` threads, each writing `per_thread` events.
double plain_run(int threads, int per_thread, int console, std::FILE* file) {
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([=] {
      std::string line;
      for (int i = 0; i < per_thread; ++i) {
        const auto now = std::chrono::system_clock::now();
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
        const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char stamp[32];
        const std::size_t stamp_size = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        const std::string_view time(stamp, stamp_size);
        line.clear();
        fmt::format_to(std::back_inserter(line),
                       "{}.{:06}Z DEBUG ThreadId({:02}) write_loop: {}:{}: Wrote event index={} size=1024 "
                       "name=\"bench\"\n",
                       time, micros, t + 1, __FILE__, __LINE__, i);
        if (::write(console, line.data(), line.size()) < 0) std::abort();
        line.clear();
        fmt::format_to(std::back_inserter(line),
                       "{}.{:06}Z DEBUG write_loop{{name=\"bench\"}}: {}: Wrote event index={} size=1024\n", time,
                       micros, kTarget, i);
        std::fwrite(line.data(), 1, line.size(), file);
      }
    });
  for (auto& th : pool) th.join();
  std::fflush(file);
  return threads * static_cast<double>(per_thread) / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int per_thread = 100'000;
  bench_support::Options cli("logging_bench",
                             "Cost of log calls with the process set-up installed: a filtered-out event, a written\n"
                             "event from one thread and from many threads. Baselines, in the same run: one filter\n"
                             "directive's check in a plain function; a plain synchronous logger that formats the same\n"
                             "two lines with fmt, write(2)s the console line to /dev/null and fwrite(3)s the file line.\n"
                             "Ratios: the log calls' rates over the baseline's.");
  cli.add("--events", "N", "events per thread", per_thread);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir dir("quill-log-bench");
  logging::SinkOptions sink;
  sink.console_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto result = logging::LogHandler::install(logging::LogHandler(dir.path(), false, true, true, sink));
  if (!result.ok()) {
    fmt::print(stderr, "set-up failed: {}\n", result.error().to_string());
    return 1;
  }
  const logging::NonBlockingWriter* writer = result.value().writer_guard()->writer();

  const double filtered = run(1, per_thread * 10, "quillstore::acquisition");
  fmt::print("filtered-out event, 1 thread:  {:8.1f} ns/event\n", 1e9 / filtered);
  const double plain_filtered = plain_filter(per_thread * 10, "quillstore::acquisition");
  fmt::print("    baseline: one directive's level and module check: {:.1f} ns/event; ratio {:.2f}\n",
             1e9 / plain_filtered, filtered / plain_filtered);

  // The baseline's outputs: its own descriptor of /dev/null and a file beside the log files.
  const int plain_console = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::FILE* plain_file = std::fopen((dir / "plain.log").c_str(), "we");
  if (plain_console < 0 || plain_file == nullptr) {
    fmt::print(stderr, "cannot open the baseline's outputs\n");
    return 1;
  }
  auto print_plain = [&](double plain, double ours) {
    fmt::print("    baseline: fmt lines, write(2) to /dev/null, fwrite(3) to a file: {:8.1f} ns/event  "
               "({:.2f} M events/s); ratio {:.2f}\n",
               1e9 / plain, plain / 1e6, ours / plain);
  };

  const std::uint64_t dropped_before = writer->dropped();
  const double one = run(1, per_thread, kTarget);
  fmt::print("written event, 1 thread:       {:8.1f} ns/event  ({:.2f} M events/s)\n", 1e9 / one,
             one / 1e6);
  print_plain(plain_run(1, per_thread, plain_console, plain_file), one);
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const double many = run(static_cast<int>(cores), per_thread, kTarget);
  fmt::print("written event, {} threads:      {:8.1f} ns/event  ({:.2f} M events/s)\n", cores,
             1e9 / many, many / 1e6);
  print_plain(plain_run(static_cast<int>(cores), per_thread, plain_console, plain_file), many);
  fmt::print("throughput ratio {} threads / 1 thread: {:.2f}\n", cores, many / one);
  fmt::print("file lines dropped by the full queue: {} of {}\n", writer->dropped() - dropped_before,
             static_cast<std::uint64_t>(per_thread) * (cores + 1));
  std::fclose(plain_file);
  ::close(plain_console);

  result.value().writer_guard()->writer()->flush(std::chrono::seconds(30));
  return 0;
}
