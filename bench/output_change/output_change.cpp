// How long PUT /acq/output takes to answer on a board linked over UDP (the board simulator):
// a switch between two acquisitions, and a clear, while the board sends nothing
// - with no data format set (the baseline: no packager runs);
// - with the default packager ("mavik");
// - with the SONDREL packager ("sondrelv1_evalr2"), holding no event;
// and a switch a moment after a burst of three SONDREL events, whose last event the packager
// still holds: that switch waits until the pause after the burst closes the event, which it
// stores in the output it came for. Each figure is the median of its rounds, with its ratio to
// the baseline's.
//
//   output_change [--dir PATH] [--rounds N]
//
// The server runs as `Server.start()` runs it (default log set-up, its log files in the run's
// directory).
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support/bench_support.hpp"
#include "bench_support/http_client.hpp"
#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "bench_support/server.hpp"
#include "board_sim/board_sim.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench_support::HttpClient;

namespace {

constexpr const char* kMetadata =
    "params:\\n  model: mavik\\n  channels: 4\\n  windows: 8\\n  samples: 64\\nregisters: {}\\n";
// More than the pause that ends a SONDREL event (50 ms): the board is quiet.
constexpr auto kQuiet = 120ms;

void expect(const HttpClient::Response& r, const std::string& what) {
  if (r.status != 200) throw std::runtime_error(fmt::format("{}: status {}: {}", what, r.status, r.body));
}

// Milliseconds one PUT takes to answer 200.
double put_ms(HttpClient& http, const std::string& target) {
  const auto start = Clock::now();
  const auto answer = http.request("PUT", target);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  expect(answer, "PUT " + target);
  return ms;
}

struct Samples {
  std::vector<double> change, clear;
};

// `rounds` switches from "a" to "b" and clears, the board quiet.
Samples idle_changes(HttpClient& http, int rounds) {
  Samples s;
  for (int r = 0; r < rounds; ++r) {
    (void)put_ms(http, "/acq/output?name=a");
    s.change.push_back(put_ms(http, "/acq/output?name=b"));
    s.clear.push_back(put_ms(http, "/acq/output"));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  int rounds = 20;
  bench_support::Options cli(
      "output_change",
      "The median time PUT /acq/output takes to answer, a switch between two acquisitions and a\n"
      "clear, on an idle board linked over UDP: with the default packager and with the SONDREL\n"
      "packager holding no event, beside the same with no data format set (the baseline; ratio:\n"
      "the figure over the baseline); and a switch right after a burst of three SONDREL events,\n"
      "which waits for the pause that closes the last one. The server's log lines go to its log\n"
      "files under the run's directory, not among the figures.");
  cli.add("--dir", "PATH", "directory for the acquisitions and the server's logs", base)
      .add("--rounds", "N", "requests measured per figure", rounds);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir dir("output-change-bench", base);
  const fs::path root = dir.server_root();  // the server's log files go in `dir` too

  runtime::Runtime rt;
  std::optional<bench_support::LocalServer> server;
  int status = 0;
  try {
    server.emplace(rt, root);
    HttpClient http(server->port());
    for (const char* name : {"a", "b"})
      expect(http.request("POST", fmt::format("/acq?name={}", name), fmt::format("{{\"metadata\": \"{}\"}}", kMetadata)),
             "POST /acq");
    board_sim::Simulator sim;
    const std::uint16_t receiver = bench_support::free_port(SOCK_DGRAM);
    sim.set_peer("127.0.0.1", receiver);
    expect(http.request("PUT", fmt::format("/connection/udp?board=127.0.0.1:{}&receiver=127.0.0.1:{}", sim.port(),
                                           receiver)),
           "PUT /connection/udp");
    std::this_thread::sleep_for(kQuiet);  // the link's start is known to be quiet

    fmt::print("output_change: PUT /acq/output on an idle board linked over UDP, {} rounds, machine shared with "
               "other jobs\n",
               rounds);
    const Samples none = idle_changes(http, rounds);
    expect(http.request("PUT", "/server/data-format?model=mavik&events=fa5a&answers=eb0b"), "PUT /server/data-format");
    const Samples plain = idle_changes(http, rounds);
    expect(http.request("PUT", "/server/data-format?model=sondrelv1_evalr2&events=fa5a&answers=eb0b"),
           "PUT /server/data-format");
    const Samples sondrel = idle_changes(http, rounds);

    // Bursts of three SONDREL events (8 packages each), each followed at once by a switch.
    std::vector<double> after_burst;
    board_sim::StreamConfig burst;
    burst.event_size = 512;
    burst.key_run = 8;
    burst.events = 3 * burst.key_run;
    for (int r = 0; r < rounds; ++r) {
      (void)put_ms(http, "/acq/output?name=a");
      std::this_thread::sleep_for(kQuiet);
      sim.start_stream(burst);
      (void)sim.join_stream();
      after_burst.push_back(put_ms(http, "/acq/output?name=b"));
    }

    const auto median = [](const std::vector<double>& samples) { return bench_support::figures(samples).median; };
    const double base_change = median(none.change), base_clear = median(none.clear);
    fmt::print("{:<46} switch median {:>8.3f} ms, clear median {:>8.3f} ms\n", "no data format (the baseline)",
               base_change, base_clear);
    const auto row = [&](const char* what, const Samples& s) {
      fmt::print("{:<46} switch median {:>8.3f} ms ratio {:>6.2f}, clear median {:>8.3f} ms ratio {:>6.2f}\n", what,
                 median(s.change), median(s.change) / base_change, median(s.clear), median(s.clear) / base_clear);
    };
    row("default packager, idle board", plain);
    row("SONDREL packager, idle board", sondrel);
    fmt::print("{:<46} switch median {:>8.3f} ms ratio {:>6.2f}\n", "SONDREL packager, right after a burst",
               median(after_burst), median(after_burst) / base_change);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "output_change: %s\n", e.what());
    status = 1;
  }
  if (server) server->stop();
  rt.shutdown();
  return status;
}
