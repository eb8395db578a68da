// The board simulator streams 1472-byte datagrams (1 KiB events) over loopback to an open UDP
// link whose events go into an output acquisition, for a fixed time at each offered rate. The
// program runs as a user runs it: logging set up as `Server.start()` sets it up (the default
// set-up: debug level, a verbose console and a log file, here under the run's directory; the
// console lines go to /dev/null, as if its output were redirected there, so that standard output
// holds only figures), no capture of log events.
// For each rate it prints the offered and achieved send rate, the events sent, stored and lost
// (sent minus stored) with the kernel's drop count for the link's socket beside them (in
// receives: a datagram, or a run of datagrams the system joined, each), the
// sustained rate from the first datagram to the last event on disk, the process's CPU time per
// stored GB (the simulator's sending thread left out) and the peak resident memory. Before the
// runs it prints the simulator's own ceiling: its send rate into a socket that nobody reads.
// With --busy N, N threads spin beside each run (from the first datagram until the last event is
// on disk), as on a busy machine whose other work takes the processors from the data path's
// threads at any moment; their CPU time is left out too.
//
//   udp_ingest [--seconds S] [--gbps G[,G...]] [--dir PATH] [--busy N]
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_support/bench_support.hpp"
#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "board_sim/board_sim.hpp"
#include "logging/setup.hpp"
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
  double sustained_seconds = 0;  // first datagram sent to the last event on disk
  double drain_seconds = 0;      // end of the stream to the last event on disk
  std::uint64_t kernel_drops = 0;
  double cpu_seconds = 0;  // the process without the simulator's sending thread
  std::uint64_t peak_rss = 0;
  std::size_t peak_raw = 0, peak_batches = 0;  // longest queues seen: raw blocks, event batches
  bool memory_cut = false;
};

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Peak resident memory since the last reset_peak_rss().
std::uint64_t peak_rss() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The kernel's drop count of the UDP socket bound to local port `port` (the last column of
// /proc/net/udp).
std::uint64_t kernel_drops(std::uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    std::string last, word;
    while (fields >> word) last = word;
    return std::stoull(last);
  }
  return 0;
}

// Threads that spin until `stop` (or until dropped); `stop` tells their CPU time.
class BusyThreads {
 public:
  explicit BusyThreads(std::size_t n) : cpu_(n, 0.0) {
    for (std::size_t i = 0; i < n; ++i)
      threads_.emplace_back([this, i] {
        const double start = thread_cpu_seconds();
        while (!stop_.load(std::memory_order_relaxed)) {
        }
        cpu_[i] = thread_cpu_seconds() - start;
      });
  }
  ~BusyThreads() { stop(); }
  // Stops the threads; their CPU seconds in all.
  double stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    double sum = 0;
    for (double c : cpu_) sum += c;
    return sum;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<double> cpu_;
  std::vector<std::thread> threads_;
};

Outcome run_pipeline(const fs::path& root, double rate, double seconds, std::size_t busy_threads) {
  fs::remove_all(root);
  fs::create_directories(root);
  auto metadata = quillstore::acquisition::Metadata::try_from(
      "params:\n  model: mavik\n  channels: 4\n  windows: 8\n  samples: 64\nregisters: {}\n");
  auto created = quillstore::acquisition::Acquisition::create(root / "ingest", *metadata);
  if (!metadata.ok() || !created.ok()) throw std::runtime_error("cannot create the acquisition");

  Outcome out;
  runtime::Runtime rt;
  Workers workers(root);
  auto running = rt.spawn(workers.run());
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  auto board = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), sim.port());
  auto receiver = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  if (!rt.block_on(workers.connection.connect_udp(board, receiver)).ok()) throw std::runtime_error("connect failed");
  const auto opened_by = Clock::now();
  auto link = rt.block_on(workers.connection.connection());
  const std::uint16_t link_port = (*link->udp())->local_endpoint().port();
  sim.set_peer("127.0.0.1", link_port);
  link.reset();
  if (!rt.block_on(workers.package.set_configuration({"mavik", kEventStop, kAnswerStop})).ok())
    throw std::runtime_error("data format refused");
  if (!rt.block_on(workers.storage.set_output("ingest")).ok()) throw std::runtime_error("output refused");

  auto count = [&]() -> std::uint64_t {
    auto acquisition = quillstore::acquisition::Acquisition::open(root / "ingest");
    if (!acquisition.ok()) return 0;
    auto len = acquisition->len();
    return len.ok() ? *len : 0;
  };
  // The board starts once the reader has found the link quiet for more than 50 ms since it opened:
  // data before that may begin inside an event, and its first event package would be dropped.
  for (;;) {
    const auto empty = workers.package.pool->reads().last_empty();
    if (empty && *empty > opened_by + 50ms) break;
    if (Clock::now() > opened_by + 10s) throw std::runtime_error("the link's reader does not read");
    std::this_thread::sleep_for(5ms);
  }
  const std::uint64_t drops_before = kernel_drops(link_port);
  reset_peak_rss();
  const double cpu_before = process_cpu_seconds();
  double sender_cpu = 0;
  BusyThreads busy(busy_threads);
  const auto stream_start = Clock::now();
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      out.peak_raw = std::max(out.peak_raw, workers.package.data_rx.size());
      out.peak_batches = std::max(out.peak_batches, workers.storage.events_rx.size());
      std::this_thread::sleep_for(100ms);
    }
  });
  {
    MemoryGuard guard{sim};
    const double sender_before = thread_cpu_seconds();
    out.sent = sim.stream(stream_config(rate, seconds));
    sender_cpu = thread_cpu_seconds() - sender_before;
    out.memory_cut = guard.tripped;
  }
  // The pipeline drains: every event on disk, or no progress for 2 s. The time of the last
  // change is the time the last event reached the disk.
  const auto stream_end = Clock::now();
  auto last_change = stream_end;
  std::uint64_t last = count();
  while (last < out.sent.events && Clock::now() - last_change < 2s && Clock::now() - stream_end < 120s) {
    std::this_thread::sleep_for(10ms);
    std::uint64_t now = count();
    if (now != last) last_change = Clock::now();
    last = now;
  }
  out.sustained_seconds = std::chrono::duration<double>(last_change - stream_start).count();
  out.drain_seconds = std::chrono::duration<double>(last_change - stream_end).count();
  sampling = false;
  sampler.join();
  const double busy_cpu = busy.stop();
  out.cpu_seconds = process_cpu_seconds() - cpu_before - sender_cpu - busy_cpu;
  out.peak_rss = peak_rss();
  out.kernel_drops = kernel_drops(link_port) - drops_before;
  rt.block_on(workers.stop());
  out.stored = count();
  rt.shutdown();
  fs::remove_all(root);
  return out;
}

// The simulator's ceiling: as fast as it can send into a bound socket that nobody reads.
board_sim::StreamStats simulator_ceiling(double seconds) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::uint16_t port = bench_support::bind_loopback(fd);
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  sim.set_peer("127.0.0.1", port);
  auto stats = sim.stream(stream_config(0, seconds));
  ::close(fd);
  return stats;
}

// The baseline: plain sequential write(2) calls of `bytes` bytes in 1 MiB blocks into a file in
// `dir` (the same file system and page cache), in MB/s.
double plain_write_rate(const fs::path& dir, std::uint64_t bytes) {
  const fs::path file = dir / "plain.bin";
  std::vector<char> block(1 << 20, 'x');
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  ::close(fd);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(file);
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::vector<double> rates{2.5, 5, 10};
  fs::path dir = fs::temp_directory_path();
  std::size_t busy = 0;
  bench_support::Options cli("udp_ingest",
                             "The board simulator streams 1 KiB events over loopback into an output acquisition, for\n"
                             "a fixed time at each offered rate; events sent, stored and lost, rates, CPU and memory.\n"
                             "Baseline, in the same run: plain 1 MiB write(2) calls of the stored bytes in the same\n"
                             "directory; ratio: the sustained rate over it. The server's log lines go to its log file\n"
                             "under the run's directory, not among the figures.");
  cli.add("--seconds", "S", "seconds per rate", seconds)
      .add("--gbps", "G[,G...]", "offered rates in Gb/s", rates)
      .add("--dir", "PATH", "directory for the acquisition and the log files", dir)
      .add("--busy", "N", "threads spinning beside each run, as on a busy machine", busy);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir scratch("udp_ingest", dir);
  dir = scratch.path();
  // The server's own set-up; its log file goes to the run's directory (the local data directory
  // is made that) and the console lines to /dev/null, out of the figures.
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  logging::SinkOptions sinks;
  sinks.console_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // kept by the logging for the process
  if (!logging::setup_default_global_logging(sinks)) fmt::print(stderr, "logging set-up failed\n");

  fmt::print("udp_ingest: 1472-byte datagrams, 1 KiB events, {} s per rate, acquisition under {}{}\n", seconds,
             dir.string(), busy > 0 ? fmt::format(", {} busy threads beside each run", busy) : "");
  const auto ceiling = simulator_ceiling(std::min(seconds, 3.0));
  fmt::print("simulator ceiling (into a socket nobody reads): {:.2f} Gb/s\n",
             ceiling.seconds > 0 ? ceiling.datagram_bytes * 8 / ceiling.seconds / 1e9 : 0.0);
  std::fflush(stdout);
  for (double gbps : rates) {
    Outcome o = run_pipeline(dir / "acq", gbps * 1e9, seconds, busy);
    const double achieved = o.sent.seconds > 0 ? o.sent.datagram_bytes * 8 / o.sent.seconds / 1e9 : 0;
    const std::uint64_t lost = o.sent.events > o.stored ? o.sent.events - o.stored : 0;
    const double stored_bytes = static_cast<double>(o.stored) * 1024.0;
    // Datagram bytes of the stored events, on the wire's terms (1472 per 1456 payload bytes).
    const double sustained =
        o.sustained_seconds > 0 ? stored_bytes * 1472.0 / 1456.0 * 8 / o.sustained_seconds / 1e9 : 0;
    fmt::print("offered {:5.2f} Gb/s, sent {:5.2f} Gb/s: events sent {:>9}, stored {:>9}, lost {:>8} (kernel "
               "drops {:>7} receives); sustained {:5.2f} Gb/s ({:6.1f} MB/s) to the last event on disk, "
               "{:.1f} s after the stream; CPU {:.2f} s per stored GB; peak RSS {} MiB; longest queues: {} raw "
               "blocks, {} event batches{}\n",
               gbps, achieved, o.sent.events, o.stored, lost, o.kernel_drops, sustained,
               stored_bytes / 1e6 / std::max(o.sustained_seconds, 1e-9), o.drain_seconds,
               stored_bytes > 0 ? o.cpu_seconds / (stored_bytes / 1e9) : 0.0, o.peak_rss >> 20,
               o.peak_raw, o.peak_batches, o.memory_cut ? " (stream cut: backlog over the memory budget)" : "");
    // What the file system takes here: the sustained rate can be no better.
    const double plain = plain_write_rate(dir, static_cast<std::uint64_t>(stored_bytes));
    fmt::print("    baseline: plain 1 MiB write(2) calls of the same {:.0f} MB in the same directory: {:.1f} MB/s "
               "({:.2f} Gb/s); sustained / plain = {:.2f}\n",
               stored_bytes / 1e6, plain, plain * 8 / 1e3,
               plain > 0 ? stored_bytes / 1e6 / std::max(o.sustained_seconds, 1e-9) / plain : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
