// Reads every event of a 3-chunk acquisition with Acquisition::get, and times len().
//
//   store_read [--dir PATH] [--events N]

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "quillstore/acquisition/acquisition.hpp"

namespace fs = std::filesystem;
using namespace quillstore::acquisition;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  std::uint64_t per_chunk = 20'000;
  bench_support::Options cli("store_read",
                             "Reads every event of a 3-chunk acquisition with Acquisition::get, and times len().");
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
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("get over every event: {:.0f} events/s ({:.1f} MB/s)\n", total / seconds, bytes / seconds / 1e6);

  const int rounds = 20'000;
  start = Clock::now();
  std::uint64_t sum = 0;
  for (int r = 0; r < rounds; ++r) sum += a.len().value();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print("len(): {:.0f} calls/s ({} events each)\n", rounds / seconds, sum / rounds);
  return 0;
}
