// What one GET /board/raw of many commands costs the server: the process's CPU seconds, the
// wall time and the growth of its peak memory, for N commands and, as the baseline measured in
// the same run, for N/10. A read whose cost follows the commands it carries costs about ten
// times its baseline. Two cases: N empty commands (about 3 bytes of request each) that the board
// leaves unanswered, where the wait for the answers (5 s, every command's limit) should cost next
// to nothing; and N register reads with id, each answered at once.
//
// Then reads side by side: K reads of N empty commands at once to a silent board (a socket that
// takes the datagrams and never answers), beside one such read alone in the same run. Reads
// whose cost follows their number cost K times the one alone together, and each ends by its
// own limit: 5 s after its last command went out.
//
// The server runs as `Server.start()` runs it (bench_support::LocalServer) with a UDP link to the
// board simulator, muted for empty commands, and a data format set.
//
//   board_read_many [--commands N] [--side-by-side K]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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

// The body of a read of `commands` copies of `command` (hex).
std::string read_body(std::size_t commands, const std::string& command) {
  std::string body = R"({"packages":[)";
  body.reserve(body.size() + (command.size() + 3) * commands + 2);
  for (std::size_t i = 0; i < commands; ++i) body += (i == 0 ? "\"" : ",\"") + command + "\"";
  body += "]}";
  return body;
}

// One read of `commands` copies of `command` (hex).
Run read_many(bench_support::HttpClient& client, std::size_t commands, const std::string& command) {
  const std::string body = read_body(commands, command);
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

// Reads of `commands` empty commands side by side, one client each, sent together; the
// process's CPU seconds and wall time from their start until the last has its answer.
struct SideBySide {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::vector<double> read_seconds;  // each read's own, in the order they ended
  std::vector<int> statuses;
};

SideBySide reads_at_once(std::uint16_t port, std::size_t reads, std::size_t commands) {
  const std::string body = read_body(commands, "");
  std::vector<std::unique_ptr<bench_support::HttpClient>> clients;
  for (std::size_t i = 0; i < reads; ++i) clients.push_back(std::make_unique<bench_support::HttpClient>(port));
  SideBySide out;
  std::mutex mutex;
  std::latch ready(static_cast<std::ptrdiff_t>(reads) + 1);
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&, c = client.get()] {
      ready.arrive_and_wait();
      const auto start = Clock::now();
      const int status = c->request("GET", "/board/raw", body).status;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::lock_guard g(mutex);
      out.read_seconds.push_back(seconds);
      out.statuses.push_back(status);
    });
  }
  const double cpu = process_cpu_seconds();
  const auto start = Clock::now();
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  out.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.cpu_seconds = process_cpu_seconds() - cpu;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int commands = 100'000;
  int side_by_side = 10;
  bench_support::Options cli("board_read_many",
                             "One GET /board/raw of N commands, unanswered empty ones and then answered register\n"
                             "reads: the server's CPU seconds, wall time and peak memory, beside the same for N/10\n"
                             "commands (the baseline: a cost in proportion to the commands is ten times its);\n"
                             "then K reads of N unanswered commands at once against one alone (in proportion: K\n"
                             "times its CPU, and each ends about when one alone does).");
  cli.add("--commands", "N", "commands in the measured read (at least 10)", commands);
  cli.add("--side-by-side", "K", "reads of N commands at once, against one alone", side_by_side);
  if (auto status = cli.parse(argc, argv)) return *status;
  if (commands < 10) {
    std::fputs(cli.usage(false).c_str(), stderr);
    std::fputs("board_read_many: argument --commands: at least 10\n", stderr);
    return 2;
  }

  const bench_support::ScratchDir dir("board-read-many");
  const std::filesystem::path root = dir.server_root();  // the server's log files go in `dir` too

  runtime::Runtime rt;
  std::optional<bench_support::LocalServer> server;
  try {
    server.emplace(rt, root);
  } catch (const std::exception& e) {
    fmt::print(stderr, "board_read_many: {}\n", e.what());
    return 1;
  }
  // Room for a whole burst of commands: the board must not drop what the server sends at once.
  board_sim::Simulator board(board_sim::Options{.answer_stop_word = {0xEB, 0x0B}, .receive_buffer = 128 << 20});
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
  // A silent board: a socket that takes the datagrams and never reads or answers them.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::uint16_t silent_port = bench_support::bind_loopback(silent);
  const std::string silent_link =
      "/connection/udp?board=127.0.0.1:" + std::to_string(silent_port) + "&receiver=127.0.0.1:0";
  if (auto r = client.request("PUT", silent_link); r.status != 200) {
    fmt::print(stderr, "board_read_many: PUT {}: {} {}\n", silent_link, r.status, r.body);
    return 1;
  }
  const auto k = static_cast<std::size_t>(side_by_side);
  auto side_figures = [](const SideBySide& r) {
    const auto [first, last] = std::minmax_element(r.read_seconds.begin(), r.read_seconds.end());
    std::string statuses;
    for (int status : r.statuses) statuses += (statuses.empty() ? "" : ",") + std::to_string(status);
    return fmt::format("CPU {:.3f} s, wall {:.2f} s (reads ended after {:.2f} to {:.2f} s), status {}", r.cpu_seconds,
                       r.wall_seconds, *first, *last, statuses);
  };
  const SideBySide alone = reads_at_once(server->port(), 1, n);
  const SideBySide together = reads_at_once(server->port(), k, n);
  for (const SideBySide& r : {alone, together})
    for (int status : r.statuses) as_expected = as_expected && status == 408;
  fmt::print("board_read_many: GET /board/raw of {} empty commands to a silent board, {} at once\n", n, k);
  fmt::print("  {} at once: {}\n", k, side_figures(together));
  fmt::print("    baseline, one alone: {}\n", side_figures(alone));
  fmt::print("  ratio {} at once / one alone: CPU {:.1f}x (in proportion to the reads: {}x), wall {:.1f}x (each by its "
             "own limit: about 1x)\n",
             k, together.cpu_seconds / alone.cpu_seconds, k, together.wall_seconds / alone.wall_seconds);
  std::fflush(stdout);
  ::close(silent);
  server->stop();
  rt.shutdown();
  return as_expected ? 0 : 1;
}
