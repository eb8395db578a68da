// Single events of a 3-chunk acquisition of 1 KiB events: GET /acq/event over 8 keep-alive
// connections to a running server, beside Acquisition::get called directly in the same run.
//
//   http_event [--dir PATH] [--events N] [--rounds N]
//
// The server runs as `Server.start()` runs it (default log set-up, its log files in a
// temporary data directory); the clients are plain blocking sockets, one thread each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logging/setup.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "runtime/runtime.hpp"
#include "web_api/mod.hpp"
#include "bench_support/bench_support.hpp"
#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"

namespace fs = std::filesystem;
using namespace quillstore::acquisition;
using Clock = std::chrono::steady_clock;

namespace {

using bench_support::free_port;

constexpr int kConnections = 8;
constexpr std::size_t kEventSize = 1024;

// One keep-alive connection that asks for events one at a time.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Client() { ::close(fd_); }

  // The body length of the event's answer; throws on anything but 200.
  std::size_t get(std::uint64_t index) {
    return exchange(fmt::format("/acq/event?acquisition=acq&index={}", index), "200");
  }

  // The body length of the answer to GET `target`; throws unless its status is `status`.
  std::size_t exchange(const std::string& target, std::string_view status) {
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", target);
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send");
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    if (buffer_.compare(9, 3, status) != 0) throw std::runtime_error("status: " + buffer_.substr(0, 40));
    std::string head = buffer_.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = head.find("content-length:");
    if (at == std::string::npos) throw std::runtime_error("no content-length");
    const std::size_t length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length) fill();
    buffer_.erase(0, head_end + 4 + length);
    return length;
  }

 private:
  void fill() {
    char block[16384];
    ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0) throw std::runtime_error("recv");
    buffer_.append(block, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path();
  std::uint64_t per_chunk = 20'000;
  int rounds = 2;
  bench_support::Options cli("http_event",
                             "Single events of a 3-chunk acquisition of 1 KiB events: GET /acq/event over 8\n"
                             "keep-alive connections, beside Acquisition::get called directly.");
  cli.add("--dir", "PATH", "directory for the acquisition and the server's logs", base)
      .add("--events", "N", "events per chunk", per_chunk)
      .add("--rounds", "N", "reads of every event", rounds);
  if (auto status = cli.parse(argc, argv)) return *status;
  const bench_support::ScratchDir dir("http-event-bench", base);
  const fs::path root = dir / "root";
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);  // the server's log files go here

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

  // Directly, on one handle: the baseline.
  {
    auto a = Acquisition::open(root / "acq").value();
    auto start = Clock::now();
    std::uint64_t bytes = 0;
    for (int r = 0; r < rounds; ++r)
      for (std::uint64_t i = 0; i < total; ++i) bytes += a.get(i).value().size();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("Acquisition::get directly:   {:>10.0f} events/s ({:.0f} MB/s)\n", rounds * total / s, bytes / s / 1e6);
  }
  // A fresh handle per event, as the endpoint opens the acquisition for every request.
  {
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < total; ++i) (void)Acquisition::open(root / "acq").value().get(i).value();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("open + get per event:        {:>10.0f} events/s\n", total / s);
  }

  (void)logging::setup_default_global_logging();
  runtime::Runtime rt;
  const std::uint16_t port = free_port();
  auto bound = std::make_shared<std::promise<std::error_code>>();
  auto bound_future = bound->get_future();
  quillon_backend::web_api::ServeOptions options;
  options.on_bound = [bound](const std::error_code& ec) { bound->set_value(ec); };
  options.handle_interrupt = false;
  auto addr = *quillon_backend::web_api::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  auto task = rt.spawn(quillon_backend::web_api::serve_forever(addr, root, false, std::move(options)));
  if (bound_future.get()) return 1;

  std::atomic<bool> failed{false};
  // `requests` requests over each of the 8 connections at once; the rate over all of them.
  auto over_http = [&](std::uint64_t requests, auto&& one) {
    std::atomic<std::uint64_t> done{0};
    auto start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&, c] {
        try {
          Client client(port);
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
  double floor = over_http(per_connection, [](Client& client, std::uint64_t) { client.exchange("/no/such/route", "404"); });
  double events = over_http(per_connection, [&](Client& client, std::uint64_t i) {
    if (client.get(i % total) != kEventSize) throw std::runtime_error("short event");
  });
  fmt::print("GET of an unknown route:     {:>10.0f} requests/s (the HTTP floor)\n", floor);
  fmt::print("GET /acq/event over HTTP:    {:>10.0f} events/s ({} requests)\n", events, per_connection * kConnections);

  task.abort();
  task.join_blocking();
  rt.shutdown();
  return failed ? 1 : 0;
}
