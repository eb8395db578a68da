// Cost of log calls with the process set-up installed (console to /dev/null, file in a temporary
// directory): a filtered-out event, a written event from one thread and from many threads.
//   build/bench/logging/logging_bench [--events N]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
  int per_thread = 100'000;
  bench_support::Options cli("logging_bench",
                             "Cost of log calls with the process set-up installed: a filtered-out event, a written\n"
                             "event from one thread and from many threads.");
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

  const std::uint64_t dropped_before = writer->dropped();
  const double one = run(1, per_thread, kTarget);
  fmt::print("written event, 1 thread:       {:8.1f} ns/event  ({:.2f} M events/s)\n", 1e9 / one,
             one / 1e6);
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  const double many = run(static_cast<int>(cores), per_thread, kTarget);
  fmt::print("written event, {} threads:      {:8.1f} ns/event  ({:.2f} M events/s)\n", cores,
             1e9 / many, many / 1e6);
  fmt::print("throughput ratio {} threads / 1 thread: {:.2f}\n", cores, many / one);
  fmt::print("file lines dropped by the full queue: {} of {}\n", writer->dropped() - dropped_before,
             static_cast<std::uint64_t>(per_thread) * (cores + 1));

  result.value().writer_guard()->writer()->flush(std::chrono::seconds(30));
  return 0;
}
