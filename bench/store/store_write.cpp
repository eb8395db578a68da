// Writes events of 64 B, 1 KiB and 64 KiB through WriteChunkFile into a fresh directory and,
// in the same run and on the same file system, the same bytes with plain write(2) in 1 MiB
// blocks. Prints MB/s and events/s of both and their ratio. For reference it also times plain
// write(2) in 8 KiB blocks, the event size from which the chunk writer writes events directly.
//
//   store_write [--dir PATH] [--megabytes N]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "quillstore/acquisition/chunk.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double chunk_run(const fs::path& dir, const std::vector<std::uint8_t>& event, std::uint64_t count) {
  fs::remove(dir / "0.bin");
  fs::remove(dir / "0.idx");
  auto start = Clock::now();
  {
    auto chunk = quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata("benchmark").open(dir, 0);
    if (!chunk.ok()) {
      fmt::print(stderr, "cannot open chunk: {}\n", chunk.error().debug_string());
      std::exit(1);
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!chunk->write(std::span<const std::uint8_t>(event)).ok()) {
        fmt::print(stderr, "write failed\n");
        std::exit(1);
      }
    }
  }  // destruction: flush and cut the file to its data
  return seconds_since(start);
}

double plain_run(const fs::path& dir, std::uint64_t total_bytes, std::size_t block_size) {
  const auto path = dir / "plain.bin";
  fs::remove(path);
  std::vector<std::uint8_t> block(block_size, 0x5A);
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) std::exit(1);
  std::uint64_t left = total_bytes;
  while (left > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    ssize_t w = ::write(fd, block.data(), n);
    if (w <= 0) std::exit(1);
    left -= static_cast<std::uint64_t>(w);
  }
  ::close(fd);
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  std::uint64_t megabytes = 256;
  bench_support::Options cli("store_write",
                             "Writes events of 64 B, 1 KiB and 64 KiB through the chunk writer and the same bytes\n"
                             "with plain write(2) in 1 MiB blocks, on the same file system: MB/s, events/s, ratio.");
  cli.add("--dir", "PATH", "directory for the files", base).add("--megabytes", "N", "megabytes per case", megabytes);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir scratch("store-write-bench", base);
  const fs::path& dir = scratch.path();
  fmt::print("store_write: {} MB per case in {}\n", megabytes, dir.string());
  fmt::print("{:>8} {:>12} {:>14} {:>12} {:>14} {:>7} {:>14} {:>10}\n", "event", "chunk MB/s", "chunk ev/s",
             "write MB/s", "write ev/s", "ratio", "8KiB-write MB/s", "ratio 8KiB");
  for (std::size_t size : {std::size_t{64}, std::size_t{1024}, std::size_t{65536}}) {
    std::vector<std::uint8_t> event(size);
    for (std::size_t i = 0; i < size; ++i) event[i] = static_cast<std::uint8_t>(i * 7);
    const std::uint64_t count = megabytes * 1'000'000 / size;
    const std::uint64_t bytes = count * size;
    // Alternate the two, best of three each, so both see the same state of the machine.
    double chunk_best = 1e30, plain_best = 1e30, small_best = 1e30;
    for (int round = 0; round < 3; ++round) {
      chunk_best = std::min(chunk_best, chunk_run(dir, event, count));
      plain_best = std::min(plain_best, plain_run(dir, bytes, 1 << 20));
      small_best = std::min(small_best, plain_run(dir, bytes, 8192));
    }
    const double chunk_mbs = bytes / chunk_best / 1e6, plain_mbs = bytes / plain_best / 1e6;
    const double small_mbs = bytes / small_best / 1e6;
    fmt::print("{:>8} {:>12.1f} {:>14.0f} {:>12.1f} {:>14.0f} {:>7.2f} {:>14.1f} {:>10.2f}\n", size, chunk_mbs,
               count / chunk_best, plain_mbs, count / plain_best, chunk_mbs / plain_mbs, small_mbs,
               chunk_mbs / small_mbs);
  }
  return 0;
}
