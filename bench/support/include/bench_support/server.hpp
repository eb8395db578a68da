// A server on a free loopback port, run as `Server.start()` runs it (the default log set-up),
// for benchmarks that drive it over HTTP. Its console lines go to /dev/null, as if its output
// were redirected there, so that the benchmark's standard output holds only figures; its log
// file is written as usual. Its users link quillon_web_api.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench_support/bench_support.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "web_api/mod.hpp"

namespace bench_support {

// Serves the acquisition root `root` on `rt` from construction until `stop` or destruction.
class LocalServer {
 public:
  // Throws std::runtime_error when the server cannot bind.
  LocalServer(runtime::Runtime& rt, const std::filesystem::path& root) : port_(reserved_.port()) {
    logging::SinkOptions sinks;
    sinks.console_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // kept by the logging for the process
    (void)logging::setup_default_global_logging(sinks);
    auto bound = std::make_shared<std::promise<std::error_code>>();
    auto bound_future = bound->get_future();
    quillon_backend::web_api::ServeOptions options;
    options.on_bound = [bound](const std::error_code& ec) { bound->set_value(ec); };
    options.handle_interrupt = false;
    auto addr = *quillon_backend::web_api::SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
    task_ = rt.spawn(quillon_backend::web_api::serve_forever(addr, root, false, std::move(options)));
    if (const std::error_code ec = bound_future.get()) throw std::runtime_error("bind: " + ec.message());
  }
  ~LocalServer() { stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  void stop() {
    if (!task_.valid()) return;
    task_.abort();
    task_.join_blocking();
    task_ = {};
  }

 private:
  ReservedPort reserved_;
  std::uint16_t port_;
  runtime::TaskHandle task_;
};

}  // namespace bench_support
