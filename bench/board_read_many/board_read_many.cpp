// What one GET /board/raw of many commands costs the server: the process's CPU seconds, the
// wall time and the growth of its peak memory, for N commands and, as the baseline measured in
// the same run, for N/10. A read whose cost follows the commands it carries costs about ten
// times its baseline. Two cases: N empty commands (about 3 bytes of request each) that the board
// leaves unanswered, where the wait for the answers (5 s, every command's limit) should cost next
// to nothing; and N register reads with id, each answered at once.
//
// The server runs as `Server.start()` runs it (bench_support::LocalServer) with a UDP link to the
// board simulator, muted for empty commands, and a data format set.
//
//   board_read_many [--commands N]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "bench_support/http_client.hpp"
#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "bench_support/server.hpp"
#include "board_sim/board_sim.hpp"
#include "runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The peak resident size is reset to the present one, so that the next reading is the peak
// since (Linux's /proc/self/clear_refs, value 5).
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak and present resident size in KiB (VmHWM, VmRSS).
std::pair<long, long> memory_kib() {
  std::ifstream status("/proc/self/status");
  long peak = 0, now = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
  }
  return {peak, now};
}

struct Run {
  int status = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  double peak_growth_mib = 0;
};

// One read of `commands` copies of `command` (hex).
Run read_many(bench_support::HttpClient& client, std::size_t commands, const std::string& command) {
  std::string body = R"({"packages":[)";
  body.reserve(body.size() + (command.size() + 3) * commands + 2);
  for (std::size_t i = 0; i < commands; ++i) body += (i == 0 ? "\"" : ",\"") + command + "\"";
  body += "]}";
  reset_peak_memory();
  const long before = memory_kib().second;
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  const auto response = client.request("GET", "/board/raw", body);
  Run run;
  run.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = process_cpu_seconds() - cpu;
  run.peak_growth_mib = static_cast<double>(memory_kib().first - before) / 1024.0;
  run.status = response.status;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int commands = 100'000;
  bench_support::Options cli("board_read_many",
                             "One GET /board/raw of N commands, unanswered empty ones and then answered register\n"
                             "reads: the server's CPU seconds, wall time and peak memory, beside the same for N/10\n"
                             "commands (the baseline: a cost in proportion to the commands is ten times its).");
  cli.add("--commands", "N", "commands in the measured read (at least 10)", commands);
  if (auto status = cli.parse(argc, argv)) return *status;
  if (commands < 10) {
    std::fputs(cli.usage(false).c_str(), stderr);
    std::fputs("board_read_many: argument --commands: at least 10\n", stderr);
    return 2;
  }

  const bench_support::ScratchDir dir("board-read-many");
  std::filesystem::create_directories(dir / "root");
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);  // the server's log files go here

  runtime::Runtime rt;
  std::optional<bench_support::LocalServer> server;
  try {
    server.emplace(rt, dir / "root");
  } catch (const std::exception& e) {
    fmt::print(stderr, "board_read_many: {}\n", e.what());
    return 1;
  }
  board_sim::Simulator board(board_sim::Options{.answer_stop_word = {0xEB, 0x0B}});
  board.set_mute([](const board_sim::Bytes& command) { return command.empty(); });
  bench_support::HttpClient client(server->port());
  for (const std::string& target :
       {"/connection/udp?board=127.0.0.1:" + std::to_string(board.port()) + "&receiver=127.0.0.1:0",
        std::string("/server/data-format?model=mavik&events=fa5a&answers=eb0b")}) {
    if (auto r = client.request("PUT", target); r.status != 200) {
      fmt::print(stderr, "board_read_many: PUT {}: {} {}\n", target, r.status, r.body);
      return 1;
    }
  }

  const auto n = static_cast<std::size_t>(commands);
  auto figures = [](std::size_t count, const Run& r) {
    return fmt::format("{} commands: status {}, CPU {:.3f} s ({:.2f} us per command), wall {:.2f} s, peak memory "
                       "+{:.1f} MiB",
                       count, r.status, r.cpu_seconds, r.cpu_seconds * 1e6 / static_cast<double>(count),
                       r.wall_seconds, r.peak_growth_mib);
  };
  bool as_expected = true;
  // Empty commands, which the board leaves unanswered (each waits under key 0 until its
  // limit), then register reads with id, each answered at once (but an answer the kernel drops
  // on the way, as a burst of many may be, ends its read with 408 too).
  for (const auto& [what, command, answered] : {std::tuple{"unanswered empty commands", "", false},
                                                std::tuple{"answered register reads", "ad010000", true}}) {
    (void)read_many(client, 10, command);  // warm-up
    const Run baseline = read_many(client, n / 10, command);
    const Run measured = read_many(client, n, command);
    for (const Run& r : {baseline, measured})
      as_expected = as_expected && (r.status == 408 || (answered && r.status == 200));
    fmt::print("board_read_many: one GET /board/raw of {}\n", what);
    fmt::print("  {}\n", figures(n, measured));
    fmt::print("    baseline: {}\n", figures(n / 10, baseline));
    fmt::print("  ratio {} / {} commands: CPU {:.1f}x, peak memory {:.1f}x (in proportion to the commands: 10x)\n",
               n, n / 10, measured.cpu_seconds / baseline.cpu_seconds,
               measured.peak_growth_mib / std::max(baseline.peak_growth_mib, 0.1));
    std::fflush(stdout);
  }
  server->stop();
  rt.shutdown();
  return as_expected ? 0 : 1;
}
