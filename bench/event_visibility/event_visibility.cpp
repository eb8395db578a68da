// How soon a stored event can be read: the time from the simulator's send of an event to the
// first GET /acq/event that answers it, while the board streams into the output acquisition.
//
//   event_visibility [--seconds S] [--dir PATH]
//
// Two streams, S seconds each (default 4): 200-byte events, one per datagram every 10 ms
// (20 KB/s of events), and 1 KiB events in 1472-byte datagrams at 1 Gb/s. The server runs as
// `Server.start()` runs it (default log set-up, its log files under the run's directory), on a
// UDP link to the simulator in this process; everything is set up over HTTP. One client probes
// one event at a time: it picks an event the simulator is about to send, waits for its send,
// then asks for it until the answer is 200 (and checks its bytes). The send time is the
// simulator's schedule for the datagram that ends the event (its pacing starts when the stream
// starts); an event that is still unreadable 10 s after the stream's end counts as never read.
// Prints, per stream, the median, 99th percentile and worst delay of the probed events.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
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
    "params:\\n  model: mavik\\n  channels: 8\\n  windows: 4\\n  samples: 64\\nregisters: {}\\n";
// Time between two asks for an event that is not readable yet.
constexpr auto kPollGap = 200us;
// An event not readable this long after the stream's end is never read.
constexpr auto kGiveUp = 10s;

struct Case {
  const char* name;
  std::size_t event_size;
  std::size_t datagram_size;
  double bits_per_second;  // datagram bytes on the wire
};

struct Delays {
  std::vector<double> ms;  // of the events read
  std::size_t never = 0;   // probed events never read
  std::uint64_t sent = 0;
};

void expect(const HttpClient::Response& r, const std::string& what) {
  if (r.status != 200) throw std::runtime_error(fmt::format("{}: {} {}", what, r.status, r.body));
}

Delays run_case(std::uint16_t port, board_sim::Simulator& sim, const Case& c, const std::string& acquisition,
                std::chrono::duration<double> seconds) {
  HttpClient http(port);
  expect(http.request("POST", "/acq?name=" + acquisition, fmt::format("{{\"metadata\": \"{}\"}}", kMetadata)),
         "POST /acq");
  expect(http.request("PUT", "/acq/output?name=" + acquisition), "PUT /acq/output");

  board_sim::StreamConfig config;
  config.event_size = c.event_size;
  config.datagram_size = c.datagram_size;
  config.rate_bits_per_second = c.bits_per_second;
  config.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
  const board_sim::EventPattern pattern(config);
  const double payload = static_cast<double>(c.datagram_size - board_sim::kHeaderSize);
  const double ns_per_datagram = static_cast<double>(c.datagram_size) * 8e9 / c.bits_per_second;
  // When the simulator sends the datagram that completes event k, counted from its start.
  auto send_offset = [&](std::uint64_t k) {
    const double last_byte = static_cast<double>((k + 1) * c.event_size - 1);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::floor(last_byte / payload) * ns_per_datagram));
  };

  const auto start = Clock::now();
  sim.start_stream(config);
  const auto stream_end = start + seconds;
  // Phases of the probes spread over 0..20 ms, so that none follows a flush period.
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int> spread_us(0, 20'000);
  Delays out;
  std::uint64_t k = 0;
  for (;;) {
    const auto from = Clock::now() + std::chrono::microseconds(spread_us(random));
    while (start + send_offset(k) < from) ++k;
    const auto sent_at = start + send_offset(k);
    if (sent_at + 50ms > stream_end) break;  // the stream may end before it
    std::this_thread::sleep_until(sent_at);
    const std::string target = fmt::format("/acq/event?acquisition={}&index={}", acquisition, k);
    bool read = false;
    while (Clock::now() < stream_end + kGiveUp) {
      auto answer = http.request("GET", target);
      if (answer.status == 200) {
        const auto at = Clock::now();
        const auto want = pattern.event(k);
        if (answer.body != std::string(want.begin(), want.end()))
          throw std::runtime_error(fmt::format("event {} read back with other bytes", k));
        out.ms.push_back(std::chrono::duration<double, std::milli>(at - sent_at).count());
        read = true;
        break;
      }
      std::this_thread::sleep_for(kPollGap);
    }
    if (!read) ++out.never;
    ++k;
  }
  out.sent = sim.join_stream().events;
  expect(http.request("PUT", "/acq/output"), "PUT /acq/output (clear)");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  fs::path base = fs::temp_directory_path();
  bench_support::Options cli("event_visibility",
                             "The delay from the simulator's send of an event to the first GET /acq/event that\n"
                             "answers it, at 20 KB/s and at 1 Gb/s.");
  cli.add("--seconds", "S", "length of each stream", seconds)
      .add("--dir", "PATH", "directory for the acquisitions and the server's logs", base);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir dir("event-visibility", base);
  const fs::path root = dir / "root";
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);  // the server's log files go here

  runtime::Runtime rt;
  std::optional<bench_support::LocalServer> server;
  int status = 0;
  try {
    server.emplace(rt, root);
    const std::uint16_t port = server->port();
    board_sim::Simulator sim;
    const std::uint16_t receiver = bench_support::free_port(SOCK_DGRAM);
    sim.set_peer("127.0.0.1", receiver);
    HttpClient http(port);
    expect(http.request("PUT", fmt::format("/connection/udp?board=127.0.0.1:{}&receiver=127.0.0.1:{}", sim.port(),
                                           receiver)),
           "PUT /connection/udp");
    expect(http.request("PUT", "/server/data-format?model=mavik&events=fa5a&answers=eb0b"), "PUT /server/data-format");

    fmt::print("event_visibility: send of an event to its first successful GET /acq/event, {} s per stream, "
               "machine shared with other jobs\n",
               seconds);
    const Case cases[] = {
        {"20 KB/s (200 B events every 10 ms)", 200, 216, 216 * 8 * 100.0},
        {"1 Gb/s (1 KiB events, 1472 B datagrams)", 1024, 1472, 1e9},
    };
    int n = 0;
    for (const Case& c : cases) {
      Delays d = run_case(port, sim, c, fmt::format("run{}", n++), std::chrono::duration<double>(seconds));
      if (d.ms.empty()) {
        fmt::print("{:<42} no probed event was read ({} never read; {} events sent)\n", c.name, d.never, d.sent);
        status = 1;
        continue;
      }
      const auto f = bench_support::figures(d.ms);
      fmt::print("{:<42} median {:8.1f} ms, p99 {:8.1f} ms, worst {:8.1f} ms over {} probed events ({} never "
                 "read; {} events sent)\n",
                 c.name, f.median, f.p99, *std::max_element(d.ms.begin(), d.ms.end()), d.ms.size(), d.never,
                 d.sent);
      std::fflush(stdout);
      if (d.never > 0) status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event_visibility: %s\n", e.what());
    status = 1;
  }
  if (server) server->stop();
  rt.shutdown();
  return status;
}
