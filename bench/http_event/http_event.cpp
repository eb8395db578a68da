// Single events of a 3-chunk acquisition of 1 KiB events: GET /acq/event over 8 keep-alive
// connections to a running server, beside Acquisition::get called directly in the same run
// (the baseline: the ratio is the rate over HTTP over the direct one).
//
//   http_event [--dir PATH] [--events N] [--rounds N]
//
// The server runs as `Server.start()` runs it (default log set-up, its log files in a
// temporary data directory); the clients are plain blocking sockets, one thread each.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillstore/acquisition/acquisition.hpp"
#include "runtime/runtime.hpp"
#include "bench_support/http_client.hpp"
#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "bench_support/server.hpp"

namespace fs = std::filesystem;
using namespace quillstore::acquisition;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 8;
constexpr std::size_t kEventSize = 1024;

// The body length of the answer to GET `target`; throws unless its status is `status`.
std::size_t exchange(bench_support::HttpClient& client, const std::string& target, int status) {
  auto answer = client.request("GET", target);
  if (answer.status != status) throw std::runtime_error(fmt::format("status {} for {}", answer.status, target));
  return answer.body.size();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  std::uint64_t per_chunk = 20'000;
  int rounds = 2;
  bench_support::Options cli("http_event",
                             "Single events of a 3-chunk acquisition of 1 KiB events: GET /acq/event over 8\n"
                             "keep-alive connections, beside Acquisition::get called directly (the baseline; ratio:\n"
                             "the rate over HTTP over the direct one). The server's log lines go to its log files\n"
                             "under the run's directory, not among the figures.");
  cli.add("--dir", "PATH", "directory for the acquisition and the server's logs", base)
      .add("--events", "N", "events per chunk", per_chunk)
      .add("--rounds", "N", "reads of every event", rounds);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir dir("http-event-bench", base);
  const fs::path root = dir.server_root();  // the server's log files go in `dir` too

  Metadata metadata;
  metadata.params.model = "mavik";
  metadata.params.channels = 8;
  auto created = Acquisition::create(root / "acq", metadata);
  if (!created.ok()) return 1;
  for (std::uint64_t n = 0; n < 3; ++n) {
    auto chunk = chunk::WriteChunkFileBuilder().metadata(created->metadata_str().value()).open(created->path, n);
    if (!chunk.ok()) return 1;
    for (std::uint64_t i = 0; i < per_chunk; ++i)
      if (!chunk->write(std::vector<std::uint8_t>(kEventSize, static_cast<std::uint8_t>(i))).ok()) return 1;
  }
  const std::uint64_t total = created->len().value();
  fmt::print("http_event: 3 chunks, {} events of {} B, {} connections, machine shared with other jobs\n", total,
             kEventSize, kConnections);

  double direct = 0, fresh = 0;  // events/s
  // Directly, on one handle: the baseline.
  {
    auto a = Acquisition::open(root / "acq").value();
    auto start = Clock::now();
    std::uint64_t bytes = 0;
    for (int r = 0; r < rounds; ++r)
      for (std::uint64_t i = 0; i < total; ++i) bytes += a.get(i).value().size();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    direct = rounds * total / s;
    fmt::print("Acquisition::get directly:   {:>10.0f} events/s ({:.0f} MB/s)\n", direct, bytes / s / 1e6);
  }
  // A fresh handle per event, as the endpoint opens the acquisition for every request.
  {
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < total; ++i) (void)Acquisition::open(root / "acq").value().get(i).value();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    fresh = total / s;
    fmt::print("open + get per event:        {:>10.0f} events/s\n", fresh);
  }

  runtime::Runtime rt;
  std::optional<bench_support::LocalServer> server;
  try {
    server.emplace(rt, root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_event: %s\n", e.what());
    return 1;
  }
  const std::uint16_t port = server->port();

  std::atomic<bool> failed{false};
  // `requests` requests over each of the 8 connections at once; the rate over all of them.
  auto over_http = [&](std::uint64_t requests, auto&& one) {
    std::atomic<std::uint64_t> done{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        try {
          bench_support::HttpClient client(port);
          for (std::uint64_t k = 0; k < requests; ++k) {
            one(client, static_cast<std::uint64_t>(c) + k * kConnections);
            done.fetch_add(1, std::memory_order_relaxed);
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "client %d: %s\n", c, e.what());
          failed = true;
        }
      });
    }
    for (auto& t : clients) t.join();
    return done.load() / std::chrono::duration<double>(Clock::now() - start).count();
  };
  const std::uint64_t per_connection = rounds * total / kConnections;
  // The server's floor: a route it does not have (404, no body, no disk, no blocking job).
  double floor = over_http(per_connection, [](bench_support::HttpClient& client, std::uint64_t) {
    exchange(client, "/no/such/route", 404);
  });
  double events = over_http(per_connection, [&](bench_support::HttpClient& client, std::uint64_t i) {
    if (exchange(client, fmt::format("/acq/event?acquisition=acq&index={}", i % total), 200) != kEventSize)
      throw std::runtime_error("short event");
  });
  fmt::print("GET of an unknown route:     {:>10.0f} requests/s (the HTTP floor)\n", floor);
  fmt::print("GET /acq/event over HTTP:    {:>10.0f} events/s ({} requests)\n", events, per_connection * kConnections);
  fmt::print("ratio GET /acq/event over HTTP / Acquisition::get directly: {:.3f} (/ open + get per event: {:.2f})\n",
             events / direct, events / fresh);

  server->stop();
  rt.shutdown();
  return failed ? 1 : 0;
}
