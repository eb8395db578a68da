// Two servers on one acquisition root, as two boards write beside each other: the other server
// holds "held" as its output. Measured against this server, over HTTP:
// - a choice that succeeds (PUT /acq/output?name=free, then a clear): the baseline;
// - a choice of "held", which is refused (400 kind 9);
// - this server's own choice of "free" and its clear while N clients choose "held" all along.
// Each figure is the median of its rounds, with its ratio to the baseline.
//
//   acquisition_refusal [--dir PATH] [--rounds N] [--clients N]
//
// Both servers run as `Server.start()` runs them (default log set-up, their log files in the
// run's directory), each on a runtime of its own; the clients are plain blocking sockets.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quillstore/acquisition/acquisition.hpp"
#include "runtime/runtime.hpp"
#include "bench_support/bench_support.hpp"
#include "bench_support/http_client.hpp"
#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"
#include "bench_support/server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds one PUT takes; throws unless it answers `status`.
double put_ms(bench_support::HttpClient& client, const std::string& target, int status) {
  const auto start = Clock::now();
  const auto answer = client.request("PUT", target);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (answer.status != status)
    throw std::runtime_error(fmt::format("status {} for PUT {}: {}", answer.status, target, answer.body));
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  int rounds = 20;
  int clients = 32;
  bench_support::Options cli(
      "acquisition_refusal",
      "Two servers on one root; the other holds \"held\" as its output. The median time of this\n"
      "server's refused choice of \"held\", and of its own choice and clear of \"free\" while\n"
      "N clients choose \"held\" all along, beside a choice that succeeds (the baseline; ratio:\n"
      "the figure over the baseline). The servers' log lines go to their log files under the\n"
      "run's directory, not among the figures.");
  cli.add("--dir", "PATH", "directory for the acquisitions and the servers' logs", base)
      .add("--rounds", "N", "requests measured per figure", rounds)
      .add("--clients", "N", "clients choosing the held acquisition all along", clients);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir dir("acquisition-refusal-bench", base);
  const fs::path root = dir.server_root();  // the server's log files go in `dir` too

  quillstore::acquisition::Metadata metadata;
  metadata.params.model = "mavik";
  for (const char* name : {"held", "free"})
    if (!quillstore::acquisition::Acquisition::create(root / name, metadata).ok()) return 1;

  runtime::Runtime here_rt, other_rt;
  std::optional<bench_support::LocalServer> here, other;
  try {
    here.emplace(here_rt, root);
    other.emplace(other_rt, root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acquisition_refusal: %s\n", e.what());
    return 1;
  }
  fmt::print("acquisition_refusal: {} rounds, {} clients, machine shared with other jobs\n", rounds, clients);

  std::atomic<bool> failed{false};
  std::vector<double> chosen, refused, own_choice, own_clear;
  try {
    bench_support::HttpClient holder(other->port());
    (void)put_ms(holder, "/acq/output?name=held", 200);
    bench_support::HttpClient client(here->port());
    for (int r = 0; r < rounds; ++r) {
      chosen.push_back(put_ms(client, "/acq/output?name=free", 200));
      (void)put_ms(client, "/acq/output", 200);
    }
    for (int r = 0; r < rounds; ++r) refused.push_back(put_ms(client, "/acq/output?name=held", 400));

    std::atomic<bool> choosing{true};
    std::atomic<std::uint64_t> tries{0};
    std::vector<std::thread> others;
    for (int c = 0; c < clients; ++c)
      others.emplace_back([&] {
        try {
          bench_support::HttpClient retrier(here->port());
          while (choosing.load()) {
            (void)put_ms(retrier, "/acq/output?name=held", 400);
            tries.fetch_add(1);
          }
        } catch (const std::exception& e) {
          std::fprintf(stderr, "client: %s\n", e.what());
          failed = true;
        }
      });
    while (tries.load() < static_cast<std::uint64_t>(clients) && !failed) std::this_thread::yield();
    for (int r = 0; r < rounds && !failed; ++r) {
      own_choice.push_back(put_ms(client, "/acq/output?name=free", 200));
      own_clear.push_back(put_ms(client, "/acq/output", 200));
    }
    choosing = false;
    for (auto& t : others) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "acquisition_refusal: %s\n", e.what());
    return 1;
  }
  if (failed) return 1;

  const double baseline = bench_support::figures(chosen).median;
  const auto row = [&](const char* what, const std::vector<double>& samples) {
    const double median = bench_support::figures(samples).median;
    fmt::print("{:<58} median {:>9.3f} ms  ratio {:>8.2f}\n", what, median, median / baseline);
  };
  row("choice that succeeds (the baseline)", chosen);
  row("choice refused: the other server holds it", refused);
  row(fmt::format("own choice while {} clients choose the held one", clients).c_str(), own_choice);
  row(fmt::format("own clear while {} clients choose the held one", clients).c_str(), own_clear);

  here.reset();
  other.reset();
  here_rt.shutdown();
  other_rt.shutdown();
  return 0;
}
