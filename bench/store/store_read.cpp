// Reads every event of a 3-chunk acquisition with Acquisition::get, and times len(). Baseline,
// in the same run on the same files: each event read by hand with pread(2), its .idx entry
// first, from chunk files opened once, and len() as a walk of the chunk pairs with stat(2)
// summing the .idx sizes (what a call that keeps nothing must do). The ratios are Acquisition's
// rates over the baseline's.
//
//   store_read [--dir PATH] [--events N]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "quillstore/acquisition/acquisition.hpp"

namespace fs = std::filesystem;
using namespace quillstore::acquisition;
using Clock = std::chrono::steady_clock;

namespace {

// The chunk files of an acquisition, opened once, read by hand with pread(2).
class PlainReader {
 public:
  explicit PlainReader(const fs::path& dir) {
    for (std::uint64_t n = 0;; ++n) {
      const int bin = ::open((dir / fmt::format("{}.bin", n)).c_str(), O_RDONLY | O_CLOEXEC);
      const int idx = ::open((dir / fmt::format("{}.idx", n)).c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (bin < 0 || idx < 0 || ::fstat(idx, &st) != 0) {
        if (bin >= 0) ::close(bin);
        if (idx >= 0) ::close(idx);
        break;
      }
      chunks_.push_back({bin, idx, static_cast<std::uint64_t>(st.st_size) / 8});
    }
  }
  ~PlainReader() {
    for (const Chunk& c : chunks_) ::close(c.bin), ::close(c.idx);
  }
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  // Event `index` of all the chunks' events, or nothing.
  std::optional<std::vector<std::uint8_t>> get(std::uint64_t index) const {
    for (const Chunk& c : chunks_) {
      if (index >= c.events) {
        index -= c.events;
        continue;
      }
      std::uint8_t entry[8];  // little-endian offset and length
      if (::pread(c.idx, entry, sizeof entry, static_cast<off_t>(index * 8)) != sizeof entry) return std::nullopt;
      std::uint32_t offset = 0, length = 0;
      std::memcpy(&offset, entry, 4);
      std::memcpy(&length, entry + 4, 4);
      std::vector<std::uint8_t> event(length);
      if (::pread(c.bin, event.data(), length, offset) != static_cast<ssize_t>(length)) return std::nullopt;
      return event;
    }
    return std::nullopt;
  }

 private:
  struct Chunk {
    int bin, idx;
    std::uint64_t events;
  };
  std::vector<Chunk> chunks_;
};

// The events of `dir` as a call that keeps nothing finds them: the pairs <n>.bin/<n>.idx from 0
// that stat(2) finds, their .idx sizes summed.
std::uint64_t plain_len(const std::string& dir) {
  std::uint64_t events = 0;
  for (std::uint64_t n = 0;; ++n) {
    struct stat bin {}, idx {};
    if (::stat(fmt::format("{}/{}.bin", dir, n).c_str(), &bin) != 0 ||
        ::stat(fmt::format("{}/{}.idx", dir, n).c_str(), &idx) != 0)
      return events;
    events += static_cast<std::uint64_t>(idx.st_size) / 8;
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  std::uint64_t per_chunk = 20'000;
  bench_support::Options cli("store_read",
                             "Reads every event of a 3-chunk acquisition with Acquisition::get, and times len().\n"
                             "Baseline, in the same run on the same files: pread(2) of each event through its .idx\n"
                             "entry read by hand, the files opened once; len() as a stat(2) walk of the chunk pairs\n"
                             "summing the .idx sizes. Ratio: Acquisition's rate over the baseline's.");
  cli.add("--dir", "PATH", "directory for the acquisition", base).add("--events", "N", "events per chunk", per_chunk);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir scratch("store-read-bench", base);
  const fs::path& root = scratch.path();

  Metadata metadata;
  metadata.params.model = "mavik";
  metadata.params.channels = 8;
  auto acquisition = Acquisition::create(root / "acq", metadata);
  if (!acquisition.ok()) return 1;
  const auto& a = acquisition.value();
  const std::size_t event_size = 1024;
  for (std::uint64_t n = 0; n < 3; ++n) {
    auto chunk = chunk::WriteChunkFileBuilder().metadata(a.metadata_str().value()).open(a.path, n);
    if (!chunk.ok()) return 1;
    for (std::uint64_t i = 0; i < per_chunk; ++i)
      if (!chunk->write(std::vector<std::uint8_t>(event_size, static_cast<std::uint8_t>(i))).ok()) return 1;
  }
  const std::uint64_t total = a.len().value();
  fmt::print("store_read: 3 chunks, {} events of {} B in {}\n", total, event_size, root.string());

  auto start = Clock::now();
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    auto event = a.get(i);
    if (!event.ok()) {
      fmt::print(stderr, "get({}) failed: {}\n", i, event.error().debug_string());
      return 1;
    }
    bytes += event->size();
  }
  double seconds = seconds_since(start);
  fmt::print("get over every event: {:.0f} events/s ({:.1f} MB/s)\n", total / seconds, bytes / seconds / 1e6);
  {
    const PlainReader plain(a.path);
    // The same bytes as get, or the baseline measures something else.
    for (std::uint64_t i : {std::uint64_t{0}, per_chunk, total - 1})
      if (plain.get(i) != std::optional(a.get(i).value())) {
        fmt::print(stderr, "the baseline reads event {} otherwise than get\n", i);
        return 1;
      }
    start = Clock::now();
    std::uint64_t plain_bytes = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
      auto event = plain.get(i);
      if (!event) {
        fmt::print(stderr, "the baseline cannot read event {}\n", i);
        return 1;
      }
      plain_bytes += event->size();
    }
    const double plain_seconds = seconds_since(start);
    fmt::print("    baseline: pread(2) of the .idx entry and the event, files opened once: {:.0f} events/s "
               "({:.1f} MB/s); ratio {:.2f}\n",
               total / plain_seconds, plain_bytes / plain_seconds / 1e6, plain_seconds / seconds);
  }

  const int rounds = 20'000;
  start = Clock::now();
  std::uint64_t sum = 0;
  for (int r = 0; r < rounds; ++r) sum += a.len().value();
  seconds = seconds_since(start);
  fmt::print("len(): {:.0f} calls/s ({} events each)\n", rounds / seconds, sum / rounds);
  const std::string dir = a.path.string();
  start = Clock::now();
  std::uint64_t plain_sum = 0;
  for (int r = 0; r < rounds; ++r) plain_sum += plain_len(dir);
  const double plain_seconds = seconds_since(start);
  if (plain_sum != sum) {
    fmt::print(stderr, "the baseline counts {} events, len() {}\n", plain_sum / rounds, sum / rounds);
    return 1;
  }
  fmt::print("    baseline: stat(2) of each chunk pair, .idx sizes summed: {:.0f} calls/s; ratio {:.2f}\n",
             rounds / plain_seconds, plain_seconds / seconds);
  return 0;
}
