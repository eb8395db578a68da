// Events handed over as the packager hands them (batches of events copied once out of a reused
// receive buffer into a pooled buffer), pushed into the events channel by a producer thread and
// written by the storage worker, against plain sequential write(2) calls of
// the same bytes in 1 MiB blocks, in one run and on one file system. The producer's own rate is
// printed too, to show it is not what limits the pipeline, and the write loop's own rate over
// batches made before it starts (nothing beside it competing for memory). Every run checks
// that the acquisition holds every event afterwards.
//   build/bench/storage_pipeline/bench_storage_pipeline [--megabytes N] [--dir PATH]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "runtime/runtime.hpp"
#include "workers/storager.hpp"

using namespace quillon_backend::workers;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double plain_writes(const std::filesystem::path& file, std::size_t total, std::size_t block_size) {
  std::vector<char> block(block_size, 'x');
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(block.size(), total - done);
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      std::perror("write");
      std::exit(1);
    }
    done += n;
  }
  ::close(fd);
  return seconds_since(start);
}

// Events per batch: about what the packager cuts in one pass at full rate (64 KiB).
std::size_t batch_events(std::size_t event_size) { return std::max<std::size_t>(1, 65536 / event_size); }

// What the packager does per pass: the events of a received block copied once into a buffer
// of the pool (appended, as the packager appends them: no zero fill before the copy), handed on
// as one batch.
EventBatch make_batch(BufferPool& pool, const std::vector<std::uint8_t>& block, std::size_t event_size,
                      std::size_t first, std::size_t count) {
  PooledBuffer buffer = pool.take(count * event_size);
  Bytes& bytes = buffer.bytes();
  std::vector<std::uint32_t> ends(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* from = block.data() + ((first + k) * 64) % (block.size() - event_size + 1);
    bytes.insert(bytes.end(), from, from + event_size);
    ends[k] = static_cast<std::uint32_t>((k + 1) * event_size);
  }
  return EventBatch(std::move(buffer), std::move(ends));
}

// Sends `events` events in batches on `tx`.
void produce(runtime::Sender<EventBatch>& tx, BufferPool& pool, std::size_t event_size, std::size_t events) {
  // The receive buffer the bytes come from: reused, never allocated per event.
  const std::vector<std::uint8_t> block(event_size + 4096, 0x5A);
  const std::size_t per_batch = batch_events(event_size);
  for (std::size_t i = 0; i < events; i += per_batch)
    tx.try_send(make_batch(pool, block, event_size, i, std::min(per_batch, events - i)));
}

// The producer and the hand-off alone: the same producer, and a consumer that drains the
// channel and drops the batches without writing them (the pipeline's ceiling).
double producer_alone(std::size_t event_size, std::size_t events) {
  auto [tx, rx] = runtime::unbounded_channel<EventBatch>();
  auto pool = BufferPool::create();
  // It polls rather than waits, so that the producer never pays for waking it.
  std::thread consumer([rx = std::move(rx)]() mutable {
    while (!rx.drain().empty() || !rx.is_closed() || !rx.is_empty()) std::this_thread::yield();
  });
  const auto start = Clock::now();
  produce(tx, *pool, event_size, events);
  tx = {};
  consumer.join();
  return seconds_since(start);
}

struct PipelineTimes {
  double total;  // first event made until the last chunk is finalized
  double push;   // the producer's share: first event made until the last one is queued
};

// Stops the program unless the acquisition "bench" under `root` holds `events` events.
void check_stored(const std::filesystem::path& root, std::size_t events) {
  auto stored = quillstore::acquisition::Acquisition::open(root / "bench");
  if (!stored.ok() || !stored->len().ok() || *stored->len() != events) {
    std::fprintf(stderr, "the acquisition does not hold the %zu events sent\n", events);
    std::exit(1);
  }
}

void make_acquisition(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "bench");
  std::ofstream(root / "bench" / "metadata.yml") << "params:\n  model: mavik\n";
}

PipelineTimes pipeline(const std::filesystem::path& root, std::size_t event_size, std::size_t events) {
  make_acquisition(root);
  runtime::Runtime rt(4);
  auto [events_tx, events_rx] = runtime::unbounded_channel<EventBatch>();
  auto pool = BufferPool::create();
  StorageWorker worker(root, events_rx);
  auto loop = boost::asio::co_spawn(rt.executor(), worker.start(), boost::asio::use_future);
  if (!rt.block_on(worker.set_output("bench")).ok()) {
    std::fprintf(stderr, "set_output failed\n");
    std::exit(1);
  }
  // The producer makes the batches as it goes, on a thread of its own, as the packager would.
  const auto start = Clock::now();
  double push = 0;
  std::thread producer([&, tx = std::move(events_tx)]() mutable {
    produce(tx, *pool, event_size, events);
    push = seconds_since(start);
  });
  producer.join();
  // Once the write loop has taken every queued event, stop makes it write them and finalize
  // its chunk.
  while (!worker.events_rx.is_empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  rt.block_on(worker.stop());
  const double elapsed = seconds_since(start);
  loop.get();
  check_stored(root, events);
  return {elapsed, push};
}

// The write loop alone: every batch made and queued (the channel closed) before it starts, so
// that nothing runs beside it; the time until it has written them all and finalized its chunk.
double write_loop_alone(const std::filesystem::path& root, std::size_t event_size, std::size_t events) {
  make_acquisition(root);
  auto [events_tx, events_rx] = runtime::unbounded_channel<EventBatch>();
  auto pool = BufferPool::create();
  produce(events_tx, *pool, event_size, events);
  events_tx = {};
  auto acquisition = quillstore::acquisition::Acquisition::open(root / "bench");
  if (!acquisition.ok()) std::exit(1);
  const auto start = Clock::now();
  storager::run_storager_impl(std::move(events_rx), std::move(acquisition).value(),
                              std::make_shared<storager::WriteLoopState>(), {}, {});
  const double elapsed = seconds_since(start);
  check_stored(root, events);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 500;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  bench_support::Options cli("bench_storage_pipeline",
                             "Events handed over as the packager hands them and written by the storage worker,\n"
                             "against plain 1 MiB write(2) calls of the same bytes on the same file system.");
  cli.add("--megabytes", "N", "megabytes per case", megabytes).add("--dir", "PATH", "directory for the files", dir);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir scratch("quill-bench", dir);
  const std::filesystem::path& root = scratch.path();
  std::printf("storage pipeline vs plain 1 MiB write(2), %zu MB per case, in %s\n", megabytes, root.c_str());
  for (std::size_t event_size : {1024u, 65536u}) {
    const std::size_t events = megabytes * 1'000'000 / event_size;
    const std::size_t total = events * event_size;
    // Alternate the two, three rounds each, and keep the best of each: the page cache and the
    // write-back of earlier rounds disturb single runs.
    double plain = 1e9, plain8k = 1e9, piped = 1e9, push = 1e9, alone = 1e9, loop_alone = 1e9;
    for (int round = 0; round < 3; ++round) {
      plain = std::min(plain, plain_writes(root / "plain.bin", total, 1 << 20));
      std::filesystem::remove(root / "plain.bin");
      ::sync();
      plain8k = std::min(plain8k, plain_writes(root / "plain.bin", total, 8192));
      std::filesystem::remove(root / "plain.bin");
      ::sync();
      const PipelineTimes t = pipeline(root, event_size, events);
      if (t.total < piped) piped = t.total, push = t.push;
      std::filesystem::remove_all(root / "bench");
      ::sync();
      alone = std::min(alone, producer_alone(event_size, events));
      loop_alone = std::min(loop_alone, write_loop_alone(root, event_size, events));
      std::filesystem::remove_all(root / "bench");
      ::sync();
    }
    const double plain_mbs = total / plain / 1e6, plain8k_mbs = total / plain8k / 1e6,
                 piped_mbs = total / piped / 1e6;
    std::printf("%6zu B events: plain 1 MiB writes %7.1f MB/s, storage worker %7.1f MB/s (%8.0f events/s), "
                "ratio %.2f; against plain 8 KiB writes (%7.1f MB/s) %.2f\n",
                event_size, plain_mbs, piped_mbs, events / piped, piped_mbs / plain_mbs, plain8k_mbs,
                piped_mbs / plain8k_mbs);
    std::printf("%6zu B events: producer (batches from a reused buffer) %8.0f events/s with a consumer that only frees them, "
                "%8.0f events/s beside the storage worker (done at %.0f%% of its run)\n",
                event_size, events / alone, events / push, 100.0 * push / piped);
    std::printf("%6zu B events: the write loop alone (every batch made before it starts) %7.1f MB/s, ratio %.2f\n",
                event_size, total / loop_alone / 1e6, total / loop_alone / 1e6 / plain_mbs);
  }
  return 0;
}
