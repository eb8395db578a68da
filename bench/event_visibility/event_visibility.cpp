// How soon a stored event can be read: the time from the simulator's send of an event to the
// first GET /acq/event that answers it, while the board streams into the output acquisition.
//
//   event_visibility [--seconds S] [--dir PATH]
//
// Two streams, S seconds each (default 4): 200-byte events, one per datagram every 10 ms
// (20 KB/s of events), and 1 KiB events in 1472-byte datagrams at 1 Gb/s. The server runs as
// `Server.start()` runs it (default log set-up, its log files under the run's directory, its
// console lines to /dev/null), on a UDP link to the simulator in this process; everything is set
// up over HTTP. One client probes one event at a time: it picks an event the simulator is about
// to send, waits for its send, then asks for it until the answer is 200 (and checks its bytes).
// The send time is the simulator's schedule for the datagram that ends the event (its pacing
// starts when the stream starts); an event that is still unreadable 10 s after the stream's end
// counts as never read.
//
// Baseline, in the same run: the same streams and the same probes against the plainest path
// the machine offers, a thread that takes each datagram from a UDP socket and pwrite(2)s its
// payload at its place in a file, with the probe pread(2)ing the event's bytes from that file
// until they are there. It is the delay the machine itself adds (scheduling, the socket, the
// page cache, the probe's own polling): what lies above it is the server's.
// Prints, per stream, the median, 99th percentile and worst delay of the probed events, for the
// server and for the baseline, and the server's median and 99th percentile over the baseline's.
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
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

board_sim::StreamConfig stream_config(const Case& c, std::chrono::duration<double> seconds) {
  board_sim::StreamConfig config;
  config.event_size = c.event_size;
  config.datagram_size = c.datagram_size;
  config.rate_bits_per_second = c.bits_per_second;
  config.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(seconds);
  return config;
}

// Streams `c` from `sim` and probes events one at a time: `readable(k, bytes)` says whether event
// k reads back as `bytes` now. Throws when an event reads back with other bytes.
template <class Readable>
Delays probe(board_sim::Simulator& sim, const Case& c, std::chrono::duration<double> seconds,
             Readable&& readable) {
  const board_sim::StreamConfig config = stream_config(c, seconds);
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
    const auto want = pattern.event(k);
    bool read = false;
    while (Clock::now() < stream_end + kGiveUp) {
      if (readable(k, want)) {
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
        read = true;
        break;
      }
      std::this_thread::sleep_for(kPollGap);
    }
    if (!read) ++out.never;
    ++k;
  }
  out.sent = sim.join_stream().events;
  return out;
}

// Through the server: the stream goes into a new output acquisition, read with GET /acq/event.
Delays run_case(std::uint16_t port, board_sim::Simulator& sim, const Case& c, const std::string& acquisition,
                std::chrono::duration<double> seconds) {
  HttpClient http(port);
  expect(http.request("POST", "/acq?name=" + acquisition, fmt::format("{{\"metadata\": \"{}\"}}", kMetadata)),
         "POST /acq");
  expect(http.request("PUT", "/acq/output?name=" + acquisition), "PUT /acq/output");
  Delays out = probe(sim, c, seconds, [&](std::uint64_t k, const board_sim::Bytes& want) {
    auto answer = http.request("GET", fmt::format("/acq/event?acquisition={}&index={}", acquisition, k));
    if (answer.status != 200) return false;
    if (answer.body != std::string(want.begin(), want.end()))
      throw std::runtime_error(fmt::format("event {} read back with other bytes", k));
    return true;
  });
  expect(http.request("PUT", "/acq/output"), "PUT /acq/output (clear)");
  return out;
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The baseline's path: one thread takes the datagrams of a UDP socket and pwrite(2)s each payload
// at its place in the stream (the datagram number in header bytes 8..15 times the payload size)
// into `file`, which the prober reads with pread(2).
class PlainReceiver {
 public:
  PlainReceiver(const fs::path& file, std::size_t datagram_size, std::uint16_t sender_port)
      : datagram_size_(datagram_size) {
    file_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file_ < 0) throw_errno("baseline file");
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) throw_errno("baseline socket");
    int size = 4 << 20;  // as large as the server asks for
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw_errno("baseline bind");
    socklen_t len = sizeof a;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Connected to the simulator, so that shutdown() ends the thread's wait.
    a.sin_port = htons(sender_port);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw_errno("baseline connect");
    thread_ = std::thread([this] { receive(); });
  }
  ~PlainReceiver() {
    ::shutdown(socket_, SHUT_RD);
    thread_.join();
    ::close(socket_);
    ::close(file_);
  }
  PlainReceiver(const PlainReceiver&) = delete;
  PlainReceiver& operator=(const PlainReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  // Whether the file holds `want` at `offset` now.
  bool holds(std::uint64_t offset, const board_sim::Bytes& want) const {
    thread_local std::vector<std::uint8_t> buffer;
    buffer.resize(want.size());
    const ssize_t n = ::pread(file_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    return n == static_cast<ssize_t>(want.size()) && buffer == want;
  }

 private:
  void receive() {
    std::vector<std::uint8_t> datagram(datagram_size_);
    const std::size_t payload = datagram_size_ - board_sim::kHeaderSize;
    for (;;) {
      const ssize_t n = ::recv(socket_, datagram.data(), datagram.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= static_cast<ssize_t>(board_sim::kHeaderSize)) return;  // shut down (or a failure)
      std::uint64_t number = 0;
      for (int i = 0; i < 8; ++i) number = number << 8 | datagram[8 + i];
      const auto length = static_cast<std::size_t>(n) - board_sim::kHeaderSize;
      if (::pwrite(file_, datagram.data() + board_sim::kHeaderSize, length, static_cast<off_t>(number * payload)) < 0)
        return;
    }
  }

  std::size_t datagram_size_;
  int file_ = -1;
  int socket_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The baseline: the same stream and probes through a PlainReceiver writing into `file`.
Delays run_baseline(const Case& c, const fs::path& file, std::chrono::duration<double> seconds) {
  board_sim::Simulator sim;
  PlainReceiver receiver(file, c.datagram_size, sim.port());
  sim.set_peer("127.0.0.1", receiver.port());
  return probe(sim, c, seconds, [&](std::uint64_t k, const board_sim::Bytes& want) {
    return receiver.holds(k * c.event_size, want);
  });
}

// "median ... ms, p99 ..., worst ..." of `d`, or that none was read; false when a probed event
// was never read.
bool print_delays(const std::string& label, const Delays& d) {
  if (d.ms.empty()) {
    fmt::print("{:<42} no probed event was read ({} never read; {} events sent)\n", label, d.never, d.sent);
    return false;
  }
  const auto f = bench_support::figures(d.ms);
  fmt::print("{:<42} median {:8.3f} ms, p99 {:8.3f} ms, worst {:8.3f} ms over {} probed events ({} never "
             "read; {} events sent)\n",
             label, f.median, f.p99, *std::max_element(d.ms.begin(), d.ms.end()), d.ms.size(), d.never, d.sent);
  return d.never == 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  fs::path base = fs::temp_directory_path();
  bench_support::Options cli("event_visibility",
                             "The delay from the simulator's send of an event to the first GET /acq/event that\n"
                             "answers it, at 20 KB/s and at 1 Gb/s. Baseline, measured in the same run: the same\n"
                             "streams and probes against a plain UDP receiver that pwrite(2)s each datagram into a\n"
                             "file, read back with pread(2): the delay the machine adds without the server; ratio:\n"
                             "the server's delays over the baseline's. The server's log lines go to its log files in\n"
                             "the run's directory, not among the figures.");
  cli.add("--seconds", "S", "length of each stream", seconds)
      .add("--dir", "PATH", "directory for the acquisitions, the baseline's files and the server's logs", base);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir dir("event-visibility", base);
  const fs::path root = dir.server_root();  // the server's log files go in `dir` too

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
    // The board starts well after the link's reader has found the link quiet for more than 50 ms
    // since it opened: data before that may begin inside an event, and its first event package
    // would be dropped.
    const auto quiet_until = std::chrono::steady_clock::now() + 200ms;
    expect(http.request("PUT", "/server/data-format?model=mavik&events=fa5a&answers=eb0b"), "PUT /server/data-format");
    std::this_thread::sleep_until(quiet_until);

    fmt::print("event_visibility: send of an event to its first successful GET /acq/event, {} s per stream, "
               "machine shared with other jobs\n",
               seconds);
    const Case cases[] = {
        {"20 KB/s (200 B events every 10 ms)", 200, 216, 216 * 8 * 100.0},
        {"1 Gb/s (1 KiB events, 1472 B datagrams)", 1024, 1472, 1e9},
    };
    int n = 0;
    for (const Case& c : cases) {
      const Delays server_delays =
          run_case(port, sim, c, fmt::format("run{}", n), std::chrono::duration<double>(seconds));
      if (!print_delays(c.name, server_delays)) status = 1;
      std::fflush(stdout);
      const Delays plain =
          run_baseline(c, dir / fmt::format("baseline{}.bin", n), std::chrono::duration<double>(seconds));
      (void)print_delays("    baseline: UDP receiver, pwrite, pread", plain);  // its losses are not the server's
      if (!server_delays.ms.empty() && !plain.ms.empty()) {
        const auto ours = bench_support::figures(server_delays.ms), theirs = bench_support::figures(plain.ms);
        fmt::print("    ratio server / baseline: median {:.1f}x, p99 {:.1f}x\n", ours.median / theirs.median,
                   ours.p99 / theirs.p99);
      }
      std::fflush(stdout);
      ++n;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "event_visibility: %s\n", e.what());
    status = 1;
  }
  if (server) server->stop();
  rt.shutdown();
  return status;
}
