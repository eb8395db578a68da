// Cutting throughput of the stop-word packager on one core: a synthetic stream of events with
// 4-byte stop words and an 8-byte answer after every 8th event, fed in 4096-byte blocks.
// Baseline, in the same run on the same blocks: the least any packager must do, a memchr(3)
// scan of the blocks for the two stop words with each package copied into a buffer of its own.
// The ratio is the packager's rate over the baseline's.
//   build/bench/packager/bench_packager [--seconds S]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr std::size_t kBlock = 4096;

// The baseline's cutter: the blocks appended to one buffer, searched for the next event stop
// word and the next answer stop word (an answer is at most 16 bytes long, as the packager's
// are); each package is copied into a vector of its own.
class PlainCutter {
 public:
  void append(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

  Packages cut() {
    Packages out;
    const std::uint8_t* data = buffer_.data();
    const std::size_t size = buffer_.size();
    // A stop word may have begun in the bytes scanned before.
    const std::size_t from = resume_ > kWord - 1 ? resume_ - (kWord - 1) : 0;
    std::size_t start = 0;
    std::size_t event = find(kEventWord, from), answer = find(kAnswerWord, from);
    while (event < size || answer < size) {
      if (answer < event) {
        if (answer + kWord - start <= kMaxAnswerLength) {
          out.answers.emplace_back(data + start, data + answer + kWord);
          start = answer + kWord;
        }
        answer = find(kAnswerWord, std::max(answer + 1, start));
      } else {
        out.events.emplace_back(data + start, data + event + kWord);
        start = event + kWord;
        event = find(kEventWord, start);
        if (answer < start) answer = find(kAnswerWord, start);
      }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    resume_ = buffer_.size();
    return out;
  }

 private:
  static constexpr std::size_t kWord = 4;  // both stop words

  // The offset of the first `word` at or after `from`, or past the end: memchr(3) for its first
  // byte, then the rest compared.
  std::size_t find(const Bytes& word, std::size_t from) const {
    const std::uint8_t* data = buffer_.data();
    const std::size_t size = buffer_.size();
    while (from + kWord <= size) {
      const void* at = std::memchr(data + from, word[0], size - from - (kWord - 1));
      if (at == nullptr) break;
      const std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - data);
      if (std::memcmp(data + i + 1, word.data() + 1, kWord - 1) == 0) return i;
      from = i + 1;
    }
    return SIZE_MAX;
  }

  Bytes buffer_;
  std::size_t resume_ = 0;
};

struct Rates {
  double mb, events, answers;
};

// Feeds `stream` in 4096-byte blocks to a new cutter from `make`, again and again for at least
// `seconds`; `cut(cutter)` cuts what it holds.
template <class Make, class Cut>
Rates Feed(const Bytes& stream, std::size_t events_in_stream, double seconds, Make&& make, Cut&& cut) {
  std::size_t bytes = 0, events = 0, answers = 0;
  const auto start = std::chrono::steady_clock::now();
  double elapsed = 0;
  do {
    auto cutter = make();
    for (std::size_t off = 0; off < stream.size(); off += kBlock) {
      const std::size_t len = std::min(kBlock, stream.size() - off);
      cutter.append(std::span(stream).subspan(off, len));
      Packages p = cut(cutter);
      events += p.events.size();
      answers += p.answers.size();
    }
    bytes += stream.size();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < seconds);
  if (events % events_in_stream != 0) std::printf("  (event count mismatch!)\n");
  return {bytes / elapsed / 1e6, events / elapsed, answers / elapsed};
}

void Run(const char* label, std::size_t event_size, double seconds) {
  std::size_t events_in_stream = 0;
  const Bytes stream = MakeStream(event_size, std::size_t{64} << 20, &events_in_stream);
  const PackagerConfig config{"mavik", kEventWord, kAnswerWord};

  const Rates ours = Feed(stream, events_in_stream, seconds, [&] { return StreamCutter(config); },
                          [](StreamCutter& cutter) { return cutter.cut({}); });
  std::printf("%-28s %9.1f MB/s %12.0f events/s %11.0f answers/s\n", label, ours.mb, ours.events, ours.answers);
  const Rates plain = Feed(stream, events_in_stream, seconds, [] { return PlainCutter(); },
                           [](PlainCutter& cutter) { return cutter.cut(); });
  std::printf("%-28s %9.1f MB/s %12.0f events/s %11.0f answers/s  ratio %.2f\n", "    baseline: memchr + copy",
              plain.mb, plain.events, plain.answers, ours.mb / plain.mb);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  bench_support::Options cli("bench_packager",
                             "Cutting throughput of the stop-word packager on one core, for 1 KiB, 16 B and 64 KiB\n"
                             "events fed in 4096-byte blocks. Baseline, in the same run on the same blocks: a memchr(3)\n"
                             "scan for the two stop words with each package copied into a buffer of its own (the least\n"
                             "any packager does); ratio: the packager's rate over the baseline's.");
  cli.add("--seconds", "S", "seconds per case", seconds);
  if (auto status = cli.parse(argc, argv)) return *status;
  std::printf("stop-word packager, 4096-byte blocks, one core\n");
  Run("1 KiB events (1020+4 B)", 1024, seconds);
  Run("16 B events (16+4 B)", 20, seconds);
  Run("64 KiB events (65532+4 B)", 65536, seconds);
  return 0;
}
