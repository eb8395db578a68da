// Cutting throughput of the stop-word packager on one core: a synthetic stream of events with
// 4-byte stop words and an 8-byte answer after every 8th event, fed in 4096-byte blocks.
//   build/bench/packager/bench_packager [--seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bench_support/options.hpp"
#include "workers/packager.hpp"

using namespace quillon_backend::workers::packager;

namespace {

const Bytes kEventWord{0xFE, 0xEB, 0xDA, 0xFF};
const Bytes kAnswerWord{0xA5, 0x5A, 0xA5, 0x5A};

Bytes MakeStream(std::size_t event_size, std::size_t target_bytes, std::size_t* events) {
  std::mt19937 rng(1);
  Bytes s;
  s.reserve(target_bytes + event_size + 64);
  *events = 0;
  while (s.size() < target_bytes) {
    // Payload bytes below 0xA0 never start a stop word.
    for (std::size_t i = 0; i + kEventWord.size() < event_size + 0; ++i) s.push_back(rng() % 0xA0);
    s.insert(s.end(), kEventWord.begin(), kEventWord.end());
    if (++*events % 8 == 0) {
      for (int i = 0; i < 4; ++i) s.push_back(rng() % 0xA0);
      s.insert(s.end(), kAnswerWord.begin(), kAnswerWord.end());
    }
  }
  return s;
}

void Run(const char* label, std::size_t event_size, double seconds) {
  std::size_t events_in_stream = 0;
  const Bytes stream = MakeStream(event_size, std::size_t{64} << 20, &events_in_stream);
  const PackagerConfig config{"mavik", kEventWord, kAnswerWord};
  constexpr std::size_t kBlock = 4096;

  std::size_t bytes = 0, events = 0, answers = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    StreamCutter cutter(config);
    for (std::size_t off = 0; off < stream.size(); off += kBlock) {
      const std::size_t len = std::min(kBlock, stream.size() - off);
      cutter.append(std::span(stream).subspan(off, len));
      Packages p = cutter.cut({});
      events += p.events.size();
      answers += p.answers.size();
    }
    bytes += stream.size();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  if (events % events_in_stream != 0) std::printf("  (event count mismatch!)\n");
  std::printf("%-28s %9.1f MB/s %12.0f events/s %11.0f answers/s\n", label, bytes / elapsed / 1e6,
              events / elapsed, answers / elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  bench_support::Options cli("bench_packager",
                             "Cutting throughput of the stop-word packager on one core, for 1 KiB, 16 B and 64 KiB\n"
                             "events fed in 4096-byte blocks.");
  cli.add("--seconds", "S", "seconds per case", seconds);
  if (auto status = cli.parse(argc, argv)) return *status;
  std::printf("stop-word packager, 4096-byte blocks, one core\n");
  Run("1 KiB events (1020+4 B)", 1024, seconds);
  Run("16 B events (16+4 B)", 20, seconds);
  Run("64 KiB events (65532+4 B)", 65536, seconds);
  return 0;
}
