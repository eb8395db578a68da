// The board simulator streams 1472-byte datagrams (1 KiB events) over loopback to an open UDP
// link whose events go into an output acquisition, for a fixed time at 1 Gb/s, then at twice
// the rate, and so on until events are lost. For each rate it prints the datagrams sent, the
// events sent and stored, the events lost and the stored MB/s, and, as a baseline measured in
// the same run, how many of the same datagrams a bare socket (no workers) receives.
//
//   udp_ingest [--seconds S] [--start-gbps G] [--max-gbps G] [--dir PATH] [--no-baseline]
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "board_sim/board_sim.hpp"
#include "logging/capture.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/metadata.hpp"
#include "runtime/runtime.hpp"
#include "workers/workers.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon_backend::workers::Workers;
using Clock = std::chrono::steady_clock;

namespace {

const board_sim::Bytes kEventStop{0xFA, 0x5A};
const board_sim::Bytes kAnswerStop{0xEB, 0x0B};
constexpr std::uint64_t kMemoryBudget = 6ull << 30;  // backlog in memory before a run is cut short

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

board_sim::StreamConfig stream_config(double rate, double seconds) {
  board_sim::StreamConfig c;
  c.event_stop_word = kEventStop;
  c.answer_stop_word = kAnswerStop;
  c.event_size = 1024;
  c.datagram_size = 1472;
  c.rate_bits_per_second = rate;
  c.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  return c;
}

// Stops the stream when the process holds more than the memory budget (the pipeline is
// falling behind and its queues grow).
struct MemoryGuard {
  board_sim::Simulator& sim;
  std::atomic<bool> done{false};
  std::atomic<bool> tripped{false};
  std::thread thread{[this] {
    while (!done) {
      if (resident_bytes() > kMemoryBudget) {
        tripped = true;
        sim.stop_stream();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }};
  ~MemoryGuard() {
    done = true;
    thread.join();
  }
};

struct Outcome {
  board_sim::StreamStats sent;
  std::uint64_t stored = 0;
  double drain_seconds = 0;
  bool memory_cut = false;
};

Outcome run_pipeline(const fs::path& root, double rate, double seconds) {
  fs::remove_all(root);
  fs::create_directories(root);
  auto metadata = quillstore::acquisition::Metadata::try_from(
      "params:\n  model: mavik\n  channels: 4\n  windows: 8\n  samples: 64\nregisters: {}\n");
  auto created = quillstore::acquisition::Acquisition::create(root / "ingest", *metadata);
  if (!metadata.ok() || !created.ok()) throw std::runtime_error("cannot create the acquisition");

  runtime::Runtime rt;
  Workers workers(root);
  auto running = rt.spawn(workers.run());
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  auto board = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), sim.port());
  auto receiver = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  if (!rt.block_on(workers.connection.connect_udp(board, receiver)).ok()) throw std::runtime_error("connect failed");
  auto link = rt.block_on(workers.connection.connection());
  sim.set_peer("127.0.0.1", (*link->udp())->local_endpoint().port());
  link.reset();
  if (!rt.block_on(workers.package.set_configuration({"mavik", kEventStop, kAnswerStop})).ok())
    throw std::runtime_error("data format refused");
  if (!rt.block_on(workers.storage.set_output("ingest")).ok()) throw std::runtime_error("output refused");

  Outcome out;
  logging::CaptureGuard capture;  // warnings and errors of the run are printed below
  {
    MemoryGuard guard{sim};
    out.sent = sim.stream(stream_config(rate, seconds));
    out.memory_cut = guard.tripped;
  }
  // Wait for the pipeline to drain: every event stored, or no progress for 2 s.
  auto count = [&]() -> std::uint64_t {
    auto acquisition = quillstore::acquisition::Acquisition::open(root / "ingest");
    if (!acquisition.ok()) return 0;
    auto len = acquisition->len();
    return len.ok() ? *len : 0;
  };
  auto drain_start = Clock::now();
  auto last_change = Clock::now();
  std::uint64_t last = count();
  while (last < out.sent.events && Clock::now() - last_change < 2s && Clock::now() - drain_start < 120s) {
    std::this_thread::sleep_for(50ms);
    std::uint64_t now = count();
    if (now != last) last_change = Clock::now();
    last = now;
  }
  out.drain_seconds = std::chrono::duration<double>(Clock::now() - drain_start).count();
  rt.block_on(workers.stop());
  out.stored = count();
  rt.shutdown();
  for (const auto& e : capture.events())
    if (e.level >= logging::Level::Warn) fmt::print("    log: {} {}\n", e.target, e.message);
  fs::remove_all(root);
  return out;
}

// The same stream into a bare socket that only counts datagrams.
std::uint64_t run_baseline(double rate, double seconds, std::uint64_t& sent) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int size = quillon_backend::workers::connection::kUdpReceiveBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread sink([&] {
    constexpr int kBatch = 64;
    std::vector<std::uint8_t> buffer(kBatch * 1500);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    while (!stop) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buffer.data() + i * 1500, 1500};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
      if (n > 0) received += static_cast<std::uint64_t>(n);
    }
  });
  {
    board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
    sim.set_peer("127.0.0.1", ntohs(a.sin_port));
    sent = sim.stream(stream_config(rate, seconds)).datagrams;
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  sink.join();
  ::close(fd);
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20, start_gbps = 1, max_gbps = 64;
  bool baseline = true;
  fs::path dir = fs::temp_directory_path() / ("udp_ingest_" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (arg == "--seconds") seconds = std::stod(value());
    else if (arg == "--start-gbps") start_gbps = std::stod(value());
    else if (arg == "--max-gbps") max_gbps = std::stod(value());
    else if (arg == "--dir") dir = fs::path(value()) / ("udp_ingest_" + std::to_string(::getpid()));
    else if (arg == "--no-baseline") baseline = false;
    else {
      fmt::print(stderr, "usage: udp_ingest [--seconds S] [--start-gbps G] [--max-gbps G] [--dir PATH] [--no-baseline]\n");
      return 2;
    }
  }
  logging::Span none;
  fmt::print("udp_ingest: 1472-byte datagrams, 1 KiB events, {} s per rate, acquisition under {}\n", seconds,
             dir.parent_path().string());
  double best_zero_loss = 0;
  for (double gbps = start_gbps; gbps <= max_gbps; gbps *= 2) {
    Outcome o = run_pipeline(dir, gbps * 1e9, seconds);
    double achieved = o.sent.seconds > 0 ? o.sent.datagram_bytes * 8 / o.sent.seconds / 1e9 : 0;
    std::uint64_t lost = o.sent.events > o.stored ? o.sent.events - o.stored : 0;
    double mbps = o.sent.seconds > 0 ? o.stored * 1024.0 / 1e6 / o.sent.seconds : 0;
    fmt::print("rate {:5.2f} Gb/s (achieved {:5.2f}): datagrams sent {:>10}, events sent {:>10}, stored {:>10}, "
               "lost {:>9}, stored {:8.1f} MB/s, drained in {:.1f} s{}\n",
               gbps, achieved, o.sent.datagrams, o.sent.events, o.stored, lost, mbps, o.drain_seconds,
               o.memory_cut ? " (stream cut: backlog over the memory budget)" : "");
    if (baseline) {
      std::uint64_t sent = 0;
      std::uint64_t got = run_baseline(gbps * 1e9, seconds, sent);
      fmt::print("    baseline, bare socket without workers: {} of {} datagrams received ({:.4f})\n", got, sent,
                 sent ? static_cast<double>(got) / sent : 0.0);
    }
    std::fflush(stdout);
    if (lost > 0 || o.memory_cut) break;
    best_zero_loss = achieved;
  }
  fmt::print("highest rate stored with zero loss: {:.2f} Gb/s (achieved send rate)\n", best_zero_loss);
  return 0;
}
