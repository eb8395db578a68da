// board_sim: a readout board on loopback UDP.
//
//   board_sim [--bind ADDR] [--port N] [--peer ADDR:PORT] [--answer-stop HEX] [--plain]
//             [--stop HEX] [--event-size N] [--datagram N] [--rate BITS_PER_S]
//             [--events N] [--seconds S] [--serve-seconds S] [--mute-prefix HEX]...
//             [--log-received] [--dump FILE]
//
// Prints "port N" once bound. --mute-prefix leaves commands that start with those bytes
// unanswered (given again, it adds a prefix); --log-received prints "datagram HEX" for every
// datagram the board receives, as it arrives. Without --events/--seconds it only answers register reads, for
// --serve-seconds (default: until SIGINT/SIGTERM). With them it streams once and prints the
// stream's figures as one line, then keeps answering for --serve-seconds. --dump writes the
// events the stream sent, back to back, to FILE (written before the figures are printed).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board_sim.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

board_sim::Bytes parse_hex(const std::string& text) {
  if (text.size() % 2) throw std::invalid_argument("odd hex length: " + text);
  board_sim::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const board_sim::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void usage() {
  std::cerr << "usage: board_sim [--bind ADDR] [--port N] [--peer ADDR:PORT] [--answer-stop HEX]\n"
               "                 [--plain] [--stop HEX] [--event-size N] [--datagram N]\n"
               "                 [--rate BITS_PER_S] [--events N] [--seconds S] [--serve-seconds S]\n"
               "                 [--mute-prefix HEX]... [--log-received] [--dump FILE]\n";
}

}  // namespace

int main(int argc, char** argv) {
  board_sim::Options options;
  board_sim::StreamConfig stream;
  std::string peer;
  std::string dump;
  double serve_seconds = -1;
  bool do_stream = false;
  bool log_received = false;
  std::vector<board_sim::Bytes> mute_prefixes;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value for " + arg);
        return argv[++i];
      };
      if (arg == "--bind") options.address = value();
      else if (arg == "--port") options.port = static_cast<std::uint16_t>(std::stoul(value()));
      else if (arg == "--peer") peer = value();
      else if (arg == "--answer-stop") options.answer_stop_word = stream.answer_stop_word = parse_hex(value());
      else if (arg == "--plain") options.answer_plain = true;
      else if (arg == "--stop") stream.event_stop_word = parse_hex(value());
      else if (arg == "--event-size") stream.event_size = std::stoul(value());
      else if (arg == "--datagram") stream.datagram_size = std::stoul(value());
      else if (arg == "--rate") stream.rate_bits_per_second = std::stod(value());
      else if (arg == "--events") { stream.events = std::stoull(value()); do_stream = true; }
      else if (arg == "--seconds") {
        stream.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(std::stod(value()) * 1e9));
        do_stream = true;
      }
      else if (arg == "--serve-seconds") serve_seconds = std::stod(value());
      else if (arg == "--mute-prefix") mute_prefixes.push_back(parse_hex(value()));
      else if (arg == "--log-received") log_received = true;
      else if (arg == "--dump") dump = value();
      else if (arg == "--help" || arg == "-h") { usage(); return 0; }
      else throw std::invalid_argument("unknown argument " + arg);
    }
    board_sim::Simulator sim(options);
    if (!mute_prefixes.empty()) {
      sim.set_mute([mute_prefixes](const board_sim::Bytes& command) {
        for (const auto& prefix : mute_prefixes) {
          if (command.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), command.begin())) return true;
        }
        return false;
      });
    }
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::cout << "port " << sim.port() << std::endl;
    if (!peer.empty()) {
      auto colon = peer.rfind(':');
      if (colon == std::string::npos) throw std::invalid_argument("--peer needs ADDR:PORT");
      std::string host = peer.substr(0, colon);
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      sim.set_peer(host, static_cast<std::uint16_t>(std::stoul(peer.substr(colon + 1))));
    }
    if (do_stream) {
      sim.start_stream(stream);
      // SIGINT/SIGTERM end a running stream too, at the end of its current event.
      std::atomic<bool> streamed{false};
      // Asked again until the stream ends: a stop that comes before the stream's thread runs
      // would otherwise be missed.
      std::thread watch([&] {
        while (!streamed.load()) {
          if (g_stop) sim.stop_stream();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      auto s = sim.join_stream();
      streamed = true;
      watch.join();
      if (!dump.empty()) {
        std::ofstream out(dump, std::ios::binary | std::ios::trunc);
        board_sim::EventPattern pattern(stream);
        for (std::uint64_t i = 0; i < s.events; ++i) {
          auto event = pattern.event(stream.first_event + i);
          out.write(reinterpret_cast<const char*>(event.data()), static_cast<std::streamsize>(event.size()));
        }
        if (!out.flush()) throw std::runtime_error("cannot write " + dump);
      }
      std::printf("datagrams %llu bytes %llu events %llu answers %llu send_errors %llu seconds %.3f\n",
                  (unsigned long long)s.datagrams, (unsigned long long)s.datagram_bytes,
                  (unsigned long long)s.events, (unsigned long long)s.answers,
                  (unsigned long long)s.send_errors, s.seconds);
      std::fflush(stdout);
      if (serve_seconds < 0) serve_seconds = 0;
    }
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<std::int64_t>(serve_seconds * 1000));
    std::size_t logged = 0;
    while (!g_stop && (serve_seconds < 0 || std::chrono::steady_clock::now() < until)) {
      if (!log_received) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (!sim.wait_received(logged + 1, std::chrono::milliseconds(20))) continue;
      auto received = sim.received();
      for (; logged < received.size(); ++logged) std::printf("datagram %s\n", to_hex(received[logged]).c_str());
      std::fflush(stdout);
    }
    std::printf("received %zu answered %llu\n", sim.received_count(), (unsigned long long)sim.answers_sent());
  } catch (const std::exception& e) {
    std::cerr << "board_sim: " << e.what() << "\n";
    usage();
    return 2;
  }
  return 0;
}
