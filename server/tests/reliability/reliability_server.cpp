// The HTTP server alone in a process of its own, for the tests that kill it or load it.
//
//   reliability_server ROOT [--chunk-capacity BYTES] [--limits-ms MS]
//
// --limits-ms sets every connection time limit (idle, request head, each body or answer step).
//
// Prints "port N" once it listens on an ephemeral loopback port, then serves until its
// standard input ends (or it is killed).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"
#include "web_api/mod.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using namespace quillon_backend::web_api;
  if (argc < 2) {
    std::cerr << "usage: reliability_server ROOT [--chunk-capacity BYTES] [--limits-ms MS]\n";
    return 2;
  }
  ServeOptions options;
  options.handle_interrupt = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--chunk-capacity") options.storage.chunk_capacity = std::stoull(argv[i + 1]);
    if (arg == "--limits-ms") {
      const std::chrono::milliseconds limit(std::stoll(argv[i + 1]));
      options.limits.keep_alive = options.limits.request_head = options.limits.io_step = limit;
    }
  }
  // The port stays bound by `reserved` (SO_REUSEADDR, never listening) while the process lives:
  // no other socket on the machine is given it between this choice and the server's bind, which
  // shares it. A port only found free and closed again could be taken by a test running beside.
  asio::io_context io;
  std::optional<asio::ip::tcp::socket> reserved;
  runtime::Runtime runtime(4);
  runtime::TaskHandle task;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
    reserved.emplace(io, asio::ip::tcp::v4());
    reserved->set_option(asio::socket_base::reuse_address(true));
    reserved->bind({asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t candidate = reserved->local_endpoint().port();
    auto bound = std::make_shared<std::promise<std::error_code>>();
    auto result = bound->get_future();
    options.on_bound = [bound](const std::error_code& ec) { bound->set_value(ec); };
    auto spawned = runtime.spawn(
        serve_forever(*SocketAddress::parse("127.0.0.1:" + std::to_string(candidate)), argv[1], false, options));
    if (!result.get()) {
      port = candidate;
      task = std::move(spawned);
    }
  }
  if (port == 0) return 1;
  std::printf("port %u\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  task.abort();
  task.join_blocking();
  return 0;
}
