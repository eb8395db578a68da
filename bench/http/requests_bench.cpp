// Requests per second of the HTTP server as a user runs it (the server's routes, logging set up
// as `Server.start()` sets it up, its log files in a scratch directory and its console lines to
// /dev/null), over HTTP/1.1 with keep-alive and over cleartext HTTP/2 in the same run, measured
// by h2load (from nghttp2-client) as the client. HTTP/1.1 is the baseline: the ratio is HTTP/2
// over HTTP/1.1. Besides routing alone and a worker's round trip, the answers read from stored
// data: a 1 KiB event, and misc data records of 4 KiB and 1 MiB.
//
//   bench_http_requests

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support/options.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "bench_support/scratch_dir.hpp"
#include "bench_support/server.hpp"
#include "runtime/runtime.hpp"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  ::pclose(pipe);
  return out;
}

// Requests per second of one h2load run, or 0 when it did not finish every request with a
// status of the class `status_class` ('2' for 2xx, '4' for 4xx).
double h2load(const std::string& args, std::size_t requests, char status_class) {
  auto out = run("h2load " + args + " 2>&1");
  const std::string done = "requests: " + std::to_string(requests) + " total, " + std::to_string(requests) +
                           " started, " + std::to_string(requests) + " done";
  const std::string statuses = std::to_string(requests) + " " + status_class + "xx";
  auto finished = out.find("finished in ");
  if (out.find(done) == std::string::npos || out.find(statuses) == std::string::npos ||
      finished == std::string::npos) {
    std::fprintf(stderr, "h2load %s:\n%s\n", args.c_str(), out.c_str());
    return 0;
  }
  auto comma = out.find(", ", finished);
  return std::strtod(out.c_str() + comma + 2, nullptr);
}

// The acquisition "run" under `root`: 1,000 events of 1 KiB in one chunk, and misc data records
// of 4 KiB (readout_metadata) and 1 MiB (pedestals_calibration).
bool stored_answers(const std::filesystem::path& root) {
  using namespace quillstore::acquisition;
  Metadata metadata;
  metadata.params.model = "mavik";
  metadata.params.channels = 8;
  auto created = Acquisition::create(root / "run", metadata);
  if (!created.ok()) return false;
  auto chunk = chunk::WriteChunkFileBuilder().metadata(created->metadata_str().value()).open(created->path, 0);
  if (!chunk.ok()) return false;
  for (int i = 0; i < 1000; ++i)
    if (!chunk->write(std::vector<std::uint8_t>(1024, static_cast<std::uint8_t>(i))).ok()) return false;
  return created->set_misc_data({MiscDataKind::ReadoutMetadata, std::vector<std::uint8_t>(4096, 'm')}).ok() &&
         created->set_misc_data({MiscDataKind::PedestalsCalibration, std::vector<std::uint8_t>(1 << 20, 'p')}).ok();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bench_support::Options cli("bench_http_requests",
                             "Requests per second of the HTTP server over HTTP/1.1 with keep-alive and over\n"
                             "cleartext HTTP/2, measured by h2load (Debian package nghttp2-client). HTTP/1.1 is the\n"
                             "baseline; ratio: HTTP/2 over HTTP/1.1. The server's log lines go to its log files in the\n"
                             "run's directory, not among the figures.");
  std::string only;
  int rounds = 3;
  cli.add("--only", "TEXT", "only the routes whose name holds TEXT", only)
      .add("--rounds", "N", "h2load runs of each route and protocol (the median is printed)", rounds);
  if (auto status = cli.parse(argc, argv)) return *status;
  if (std::system("h2load --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "h2load is missing (Debian package nghttp2-client)\n");
    return 1;
  }
  // The server's log files (its local data directory) and its acquisition root.
  const bench_support::ScratchDir scratch("bench_http_requests");
  const std::filesystem::path root = scratch / "root";
  std::filesystem::create_directories(root);
  if (!stored_answers(root)) {
    std::fprintf(stderr, "could not write the acquisition the reads ask for\n");
    return 1;
  }
  ::setenv("XDG_DATA_HOME", scratch.path().c_str(), 1);

  runtime::Runtime rt;
  std::optional<bench_support::LocalServer> server;
  try {
    server.emplace(rt, root);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "could not listen: %s\n", e.what());
    return 1;
  }
  const auto port = server->port();

  struct Route {
    const char* name;
    std::string args;  // method and target
    std::size_t requests;
    char status_class = '2';
  };
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const Route routes[] = {
      {"GET /nothing (404: routing only)", base + "/nothing", 200000, '4'},
      {"PUT /server/data-format (through the package worker)",
       "-H ':method: PUT' '" + base + "/server/data-format?model=m&events=ab&answers=cd'", 20000},
      {"GET /acq/event (1 KiB)", "'" + base + "/acq/event?acquisition=run&index=500'", 100000},
      {"GET /acq/misc-data (4 KiB)", "'" + base + "/acq/misc-data?acquisition=run&type=readout_metadata'", 100000},
      {"GET /acq/misc-data (1 MiB)", "'" + base + "/acq/misc-data?acquisition=run&type=pedestals_calibration'", 3000},
  };
  const int clients = 16, threads = 2;
  std::printf("h2load, %d connections on %d threads, median of %d runs; HTTP/1.1 keep-alive one request at a "
              "time per connection, HTTP/2 up to 10 streams per connection\n",
              clients, threads, rounds);
  std::fflush(stdout);
  for (const auto& r : routes) {
    if (std::string_view(r.name).find(only) == std::string_view::npos) continue;
    std::vector<double> one, two;
    const std::string common = "-n " + std::to_string(r.requests) + " -c " + std::to_string(clients) + " -t " +
                               std::to_string(threads) + " ";
    for (int i = 0; i < rounds; ++i) {
      one.push_back(h2load("--h1 -m 1 " + common + r.args, r.requests, r.status_class));
      two.push_back(h2load("-m 10 " + common + r.args, r.requests, r.status_class));
    }
    const double h1 = median(one), h2 = median(two);
    std::printf("%-55s HTTP/1.1 %9.0f req/s   HTTP/2 %9.0f req/s   ratio %.2f\n", r.name, h1, h2,
                h1 > 0 ? h2 / h1 : 0.0);
    std::fflush(stdout);
  }

  server->stop();
  rt.shutdown();
  return 0;
}
