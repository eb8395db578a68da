// Round trip of one register read through `read_all` (UDP link, reader, packager, answer task,
// answer store) against the board simulator on loopback: median, 99th percentile and mean
// over 10,000 reads. The baseline, measured in the same run, is the bare round trip of the same
// command through a plain blocking UDP socket to the same simulator.
//
//   board_read [--reads N]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "board_sim/board_sim.hpp"
#include "runtime/runtime.hpp"
#include "workers/workers.hpp"
#include "bench_support/bench_support.hpp"
#include "bench_support/options.hpp"

using namespace std::chrono_literals;
using quillon_backend::workers::Workers;
using Clock = std::chrono::steady_clock;
using Micros = std::vector<double>;

namespace {

using bench_support::Figures;
using bench_support::figures;

// Both stop words go to the packager's configuration; the answer stop word is also the one the
// simulator is built with, so the two sides agree on where an answer ends.
const board_sim::Bytes kEventStop{0xFA, 0x5A};
const board_sim::Bytes kAnswerStop{0xEB, 0x0B};

// Times each read_all call from before the call until it resumes. A read that yields no value
// still adds its time to the samples and only increments *failures, so the figures include failed
// round trips.
boost::asio::awaitable<Micros> timed_reads(Workers workers, quillon_backend::connection::Connection link, int count,
                                           int* failures) {
  Micros out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // Rebuilt each iteration because it is moved into read_all.
    std::vector<board_sim::Bytes> commands{{0xAD, 0x01, 0x00, 0x00}};
    auto start = Clock::now();
    auto answers = co_await workers.answer.read_all(link, std::move(commands));
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!answers.has_value()) ++*failures;
    out.push_back(took);
  }
  co_return out;
}

// The socket is connected, so plain send and recv reach the simulator. The 1 s receive timeout
// bounds a lost answer: recv gives up and that wait, up to 1 s, enters the samples. Return values
// of send and recv are ignored.
Micros bare_round_trips(std::uint16_t board_port, int count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(board_port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Micros out;
  std::uint8_t buffer[1500];
  for (int i = 0; i < count; ++i) {
    // Unlike timed_reads, the last two bytes follow i. For example, i = 2 gives {0xAD, 0x01, 0x00,
    // 0x03}, and i = 256 gives {0xAD, 0x01, 0x01, 0x01}.
    std::uint8_t command[4] = {0xAD, 0x01, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i | 1)};
    auto start = Clock::now();
    (void)::send(fd, command, sizeof command, 0);
    (void)::recv(fd, buffer, sizeof buffer, 0);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int reads = 10000;
  bench_support::Options cli("board_read",
                             "Round trips of one register read through read_all (UDP link, reader, packager,\n"
                             "answer store) against the board simulator, beside a plain UDP socket's.");
  cli.add("--reads", "N", "register reads per case", reads);
  if (auto status = cli.parse(argc, argv)) return *status;

  // The workers' run loop is spawned before any block_on, so the connect and configuration calls
  // below have a running service to answer them.
  runtime::Runtime rt;
  Workers workers(std::filesystem::temp_directory_path());
  auto running = rt.spawn(workers.run());
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop});
  auto board = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), sim.port());
  // Port 0 lets the system pick the receiver's port.
  auto receiver = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  if (!rt.block_on(workers.connection.connect_udp(board, receiver)).ok()) return 1;
  if (!rt.block_on(workers.package.set_configuration({"mavik", kEventStop, kAnswerStop})).ok()) return 1;
  auto link = rt.block_on(workers.connection.connection());
  if (!link) return 1;

  // The 200 warm-up reads fill caches and paths; their failures are discarded by the reset below.
  int failures = 0;
  (void)rt.block_on(timed_reads(workers, *link, 200, &failures));  // warm-up
  failures = 0;
  Figures through = figures(rt.block_on(timed_reads(workers, *link, reads, &failures)));

  // A second simulator gives the bare socket a board of its own, apart from the one the link is
  // connected to.
  board_sim::Simulator bare_board(board_sim::Options{.answer_stop_word = kAnswerStop});
  (void)bare_round_trips(bare_board.port(), 200);
  Figures bare = figures(bare_round_trips(bare_board.port(), reads));

  fmt::print("board_read: {} register reads through read_all ({} failed)\n", reads, failures);
  fmt::print("  read_all:        median {:8.1f} us, p99 {:8.1f} us, mean {:8.1f} us\n", through.median, through.p99,
             through.mean);
  fmt::print("  bare UDP socket: median {:8.1f} us, p99 {:8.1f} us, mean {:8.1f} us\n", bare.median, bare.p99, bare.mean);
  fmt::print("  ratio read_all / bare: median {:.1f}x, p99 {:.1f}x\n", through.median / bare.median, through.p99 / bare.p99);
  // Teardown order: the link is dropped first, then the workers are stopped on the runtime, then
  // the runtime is shut down.
  link.reset();
  rt.block_on(workers.stop());
  rt.shutdown();
  // Only failures among the measured reads decide the exit status.
  return failures == 0 ? 0 : 1;
}
