// board_sim: a readout board on loopback UDP.
//
//   board_sim [--bind ADDR] [--port N] [--peer ADDR:PORT] [--answer-stop HEX] [--plain]
//             [--stop HEX] [--event-size N] [--datagram N] [--rate BITS_PER_S]
//             [--events N] [--seconds S] [--start-on HEX] [--stop-on HEX]
//             [--serve-seconds S] [--mute-prefix HEX]... [--log-received] [--dump FILE]
//
// The usage text below says what each option does.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_sim/board_sim.hpp"

namespace {

// Set to 1 by the SIGINT and SIGTERM handlers. The serve loop and the stream watcher each poll it
// every 20 ms, so a signal takes effect within about that time.
volatile std::sig_atomic_t g_stop = 0;

// Reads two hex digits per byte, high digit first, so "ad01" gives {0xAD, 0x01}. An odd length
// throws invalid_argument, and so does std::stoul when a pair does not start with a hex digit;
// main catches both.
board_sim::Bytes parse_hex(const std::string& text) {
  if (text.size() % 2) throw std::invalid_argument("odd hex length: " + text);
  board_sim::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes each byte high nibble first, in lowercase, so {0xAD, 0x0B} gives "ad0b". The output is
// the inverse of parse_hex.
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
  std::cerr
      << "usage: board_sim [--bind ADDR] [--port N] [--peer ADDR:PORT] [--answer-stop HEX]\n"
         "                 [--plain] [--stop HEX] [--event-size N] [--datagram N]\n"
         "                 [--rate BITS_PER_S] [--events N] [--seconds S] [--start-on HEX]\n"
         "                 [--stop-on HEX] [--serve-seconds S] [--mute-prefix HEX]...\n"
         "                 [--log-received] [--dump FILE]\n"
         "\n"
         "A readout board on a UDP socket. Prints \"port N\" once bound, then answers register reads\n"
         "(commands of 4 bytes or more that start with AD) until SIGINT/SIGTERM, or for\n"
         "--serve-seconds; sends to --peer, or else to the sender of the last command.\n"
         "  --plain            also answer other commands: 00, the command's first bytes, the stop word\n"
         "  --answer-stop HEX  the stop word of answers (default eb0b); --stop HEX, that of events\n"
         "                     (default fa5a)\n"
         "  --events N, --seconds S\n"
         "                     stream events at once, N of them or for S seconds (at --rate bits/s,\n"
         "                     --event-size bytes each, in datagrams of --datagram bytes), print the\n"
         "                     stream's figures as one line, then answer for --serve-seconds (default 0)\n"
         "  --start-on HEX     stream only when started: a received command of exactly these bytes\n"
         "                     starts the stream (again after a stop: its events are numbered on),\n"
         "                     answered as --plain answers it, before the stream's first event; the\n"
         "                     stream runs until stopped, or for --events/--seconds, and its figures\n"
         "                     are printed as one line when it ends\n"
         "  --stop-on HEX      with --start-on: a received command of exactly these bytes ends the\n"
         "                     stream after the event in progress, answered as --plain answers it,\n"
         "                     after that event\n"
         "  --mute-prefix HEX  leave commands that start with these bytes unanswered (given again, it\n"
         "                     adds a prefix)\n"
         "  --log-received     print \"datagram HEX\" for every datagram received, as it arrives\n"
         "  --dump FILE        write the events streamed, back to back, to FILE (with --events or\n"
         "                     --seconds before the figures are printed, with --start-on at the end)\n"
         "At the end it prints \"received N answered M\": the commands received, and the answers sent\n"
         "outside a stream.\n";
}

// Flushes stdout so a process reading through a pipe sees the line as soon as it is printed.
void print_figures(const board_sim::StreamStats& s) {
  std::printf("datagrams %llu bytes %llu events %llu answers %llu send_errors %llu seconds %.3f\n",
              (unsigned long long)s.datagrams, (unsigned long long)s.datagram_bytes, (unsigned long long)s.events,
              (unsigned long long)s.answers, (unsigned long long)s.send_errors, s.seconds);
  std::fflush(stdout);
}

// Rebuilds the events from EventPattern rather than recording what was sent. It numbers them from
// stream.first_event up to that plus events. The bytes therefore match the stream only because the
// pattern depends on the index alone.
void dump_events(const std::string& file, const board_sim::StreamConfig& stream, std::uint64_t events) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  board_sim::EventPattern pattern(stream);
  for (std::uint64_t i = 0; i < events; ++i) {
    auto event = pattern.event(stream.first_event + i);
    out.write(reinterpret_cast<const char*>(event.data()), static_cast<std::streamsize>(event.size()));
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
}

}  // namespace

int main(int argc, char** argv) {
  board_sim::Options options;
  board_sim::StreamConfig stream;
  std::string peer;
  std::string dump;
  // A negative value means serve until a signal arrives. After a one-shot stream it becomes 0
  // unless --serve-seconds was given.
  double serve_seconds = -1;
  bool do_stream = false;
  bool log_received = false;
  std::optional<board_sim::Bytes> start_on, stop_on;
  std::vector<board_sim::Bytes> mute_prefixes;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Takes the next argument and advances i past it, so the loop does not read it as an option.
      // It throws when the option is the last argument.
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
        // Converts seconds to nanoseconds: --seconds 1.5 gives 1500000000 ns.
        stream.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(std::stod(value()) * 1e9));
        do_stream = true;
      }
      else if (arg == "--start-on") start_on = parse_hex(value());
      else if (arg == "--stop-on") stop_on = parse_hex(value());
      else if (arg == "--serve-seconds") serve_seconds = std::stod(value());
      else if (arg == "--mute-prefix") mute_prefixes.push_back(parse_hex(value()));
      else if (arg == "--log-received") log_received = true;
      else if (arg == "--dump") dump = value();
      else if (arg == "--help" || arg == "-h") { usage(); return 0; }
      else throw std::invalid_argument("unknown argument " + arg);
    }
    // An empty start command is rejected. A stop command equal to the start command is also
    // rejected, because the same bytes could not both start and stop the stream.
    if (stop_on && !start_on) throw std::invalid_argument("--stop-on needs --start-on");
    if (start_on && (start_on->empty() || (stop_on && (stop_on->empty() || *stop_on == *start_on))))
      throw std::invalid_argument("--start-on and --stop-on need two different commands");
    board_sim::Simulator sim(options);
    if (!mute_prefixes.empty()) {
      // The list is captured by copy, so the callback owns its prefixes. A command is muted when
      // any prefix is its leading bytes: prefix ad01 mutes ad01002a but not ad02002a, and a prefix
      // longer than the command never matches.
      sim.set_mute([mute_prefixes](const board_sim::Bytes& command) {
        for (const auto& prefix : mute_prefixes) {
          if (command.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), command.begin())) return true;
        }
        return false;
      });
    }
    // Captureless lambdas convert to the plain function pointers that std::signal takes.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    if (!peer.empty()) {
      // The port is split at the last colon so that an IPv6 host passes. With "[::1]:5000" the
      // colon is at 5, the host is "[::1]", and the code strips the first and last characters to
      // give "::1".
      auto colon = peer.rfind(':');
      if (colon == std::string::npos) throw std::invalid_argument("--peer needs ADDR:PORT");
      std::string host = peer.substr(0, colon);
      if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
      sim.set_peer(host, static_cast<std::uint16_t>(std::stoul(peer.substr(colon + 1))));
    }
    // The events streams started on command sent, numbered from 0 on.
    std::atomic<std::uint64_t> commanded_events{0};
    // Each time a commanded stream ends, its event count is added to the total. A restarted stream
    // numbers its events on from the previous one, so dumping events 0 to the total covers every
    // run in order.
    if (start_on) {
      sim.stream_on_commands(stream, *start_on, stop_on, [&](const board_sim::StreamStats& s) {
        commanded_events += s.events;
        print_figures(s);
      });
    }
    // Ready once it says its port: its peer is set, and it acts on its commands.
    std::cout << "port " << sim.port() << std::endl;
    // The one-shot stream runs only without --start-on. With --start-on, --events and --seconds
    // instead bound each commanded run.
    if (!start_on && do_stream) {
      sim.start_stream(stream);
      // SIGINT/SIGTERM end a running stream too, at the end of its current event.
      std::atomic<bool> streamed{false};
      // Asked again until the stream ends: a stop that comes before the stream's thread runs
      // would otherwise be missed.
      std::thread watch([&] {
        // The watcher keeps calling stop_stream while g_stop is set until the stream has been
        // joined. This way a stop is not lost if it arrives before the stream has started.
        while (!streamed.load()) {
          if (g_stop) sim.stop_stream();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      // join_stream blocks until the stream ends. Only after that does streamed become true, which
      // releases the watcher so it can be joined.
      auto s = sim.join_stream();
      streamed = true;
      watch.join();
      // The dump is written before the figures, so when the figures line appears the file is
      // already complete.
      if (!dump.empty()) dump_events(dump, stream, s.events);
      print_figures(s);
      if (serve_seconds < 0) serve_seconds = 0;
    }
    // With serve_seconds at -1 this deadline lies in the past. The loop then ignores it because of
    // its serve_seconds < 0 test.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<std::int64_t>(serve_seconds * 1000));
    std::size_t logged = 0;
    while (!g_stop && (serve_seconds < 0 || std::chrono::steady_clock::now() < until)) {
      // Without logging, the loop only sleeps so that it rechecks g_stop and the deadline every 20
      // ms.
      if (!log_received) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Waits up to 20 ms for the received count to pass logged. The timeout lets the loop recheck
      // the signal and the deadline.
      if (!sim.wait_received(logged + 1, std::chrono::milliseconds(20))) continue;
      auto received = sim.received();
      // received() returns every datagram so far. logged indexes the first one not yet printed, so
      // each datagram is printed once, in arrival order.
      for (; logged < received.size(); ++logged) std::printf("datagram %s\n", to_hex(received[logged]).c_str());
      std::fflush(stdout);
    }
    if (start_on) {
      // A running stream ends at the end of its event, and its figures are printed.
      sim.stop_streaming_on_commands();
      if (!dump.empty()) dump_events(dump, stream, commanded_events.load());
    }
    std::printf("received %zu answered %llu\n", sim.received_count(), (unsigned long long)sim.answers_sent());
  } catch (const std::exception& e) {
    std::cerr << "board_sim: " << e.what() << "\n";
    usage();
    return 2;
  }
  return 0;
}
