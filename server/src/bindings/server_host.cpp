/*
 * Runs the web server behind the Python binding. The constructor parses the address and loads the
 * D3XX library. start() spawns serve_forever on the runtime, then waits for the bind result and an
 * HTTP answer; stop() sends a shutdown request, then aborts and joins the task. Impl holds the
 * shared state (runtime, task handle, task_mutex). The three task methods each hold the mutex, and
 * an invalid or finished handle means no server.
 */
#include "server_host.hpp"

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <optional>

#include "ft60x/ffi.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "web_api/client.hpp"
#include "web_api/mod.hpp"

namespace quillon_backend::bindings {

namespace asio = boost::asio;
using web_api::SocketAddress;

namespace {

constexpr std::string_view kTarget = "quillon_backend::bindings";

// The process-wide D3XX library: the system's copy first, else the one this module carries.
void load_d3xx() {
  // AlreadyLoaded also ends the search, since the library is then present.
  if (ft60x::is_loaded()) return;
  auto system = ft60x::load_dylib("libftd3xx.so");
  if (system || system.error().kind() == ft60x::D3xxError::Kind::AlreadyLoaded) return;
  auto bundled = ft60x::load_bundled_dylib();
  if (bundled || bundled.error().kind() == ft60x::D3xxError::Kind::AlreadyLoaded) return;
  // Failure is only logged; the server still starts, without D3XX devices.
  QLOG_WARN(logging::Span(), kTarget,
            "The D3XX library could not be loaded: D3XX devices will not be usable.");
}

}  // namespace

struct ServerHost::Impl {
  Impl(SocketAddress a, std::filesystem::path o) : address(a), output(std::move(o)) {}

  SocketAddress address;
  std::filesystem::path output;
  runtime::Runtime runtime;
  std::mutex task_mutex;  // held by start(), stop() and is_running() for their whole run
  runtime::TaskHandle task;

  // Any HTTP answer at the address within the limit, retrying every 10 ms.
  bool probe() {
    auto addr = address;
    return runtime.block_on([addr]() -> asio::awaitable<bool> {
      co_return co_await runtime::with_timeout(
          [](SocketAddress a) -> asio::awaitable<void> {
            // Any status counts, even an error for this unknown route; only a request with no
            // answer loops again, until with_timeout ends it after kBringupTimeout.
            while (!co_await web_api::request_status(a, "GET", "/the/route/does/not/matter")) {
              co_await runtime::sleep(kProbeRetry);
            }
          }(addr),
          kBringupTimeout);
    });
  }

  // The shutdown request (outcome ignored), then the task's end.
  void stop_sequence() {
    if (!task.valid()) return;
    // The handle is moved out first, so the object holds no task whatever happens below.
    auto current = std::move(task);
    task = {};
    // A finished task gets no shutdown request but is still joined below.
    if (!current.is_finished()) {
      auto addr = address;
      try {
        runtime.block_on([addr]() -> asio::awaitable<void> {
          co_await runtime::with_timeout(web_api::request_status(addr, "PUT", "/server/shutdown"),
                                         kShutdownRequestLimit);
        });
      } catch (...) {
      }
    }
    // Abort follows the request whether it succeeded, failed or timed out.
    current.abort();
    try {
      current.join_blocking();
    } catch (...) {
    }
  }
};

ServerHost::ServerHost(const std::string& host, std::uint16_t port, std::filesystem::path output) {
  // An IPv6 host must already carry brackets, e.g. "[::1]" and 8080 give "[::1]:8080".
  auto text = fmt::format("{}:{}", host, port);
  auto parsed = SocketAddress::parse(text);
  if (!parsed) throw std::invalid_argument("invalid socket address syntax: " + text);
  impl_ = std::make_unique<Impl>(*parsed, std::move(output));
  load_d3xx();
}

ServerHost::~ServerHost() {
  // Dropping the runtime ends every task at its next suspension point; no drain.
  impl_->runtime.shutdown();
}

void ServerHost::start() {
  auto logging_result = logging::setup_default_global_logging();
  // SetGlobalDefault is tolerated, so start() works again once logging is already set up.
  if (!logging_result && logging_result.error().kind() != logging::Error::Kind::SetGlobalDefault) {
    throw StartError(StartError::Kind::Os, logging_result.error().to_string());
  }
  auto& d = *impl_;
  std::lock_guard lock(d.task_mutex);
  if (d.task.valid() && !d.task.is_finished()) return;  // this server is already running

  // The callback may fire after this call returns, so it shares ownership of the promise;
  // call_once keeps a second report from setting it twice, which would throw.
  auto bound = std::make_shared<std::promise<std::error_code>>();
  auto bound_future = bound->get_future();
  auto once = std::make_shared<std::once_flag>();
  web_api::ServeOptions options;
  options.on_bound = [bound, once](const std::error_code& ec) {
    std::call_once(*once, [&] { bound->set_value(ec); });
  };
  d.task = d.runtime.spawn(web_api::serve_forever(d.address, d.output, false, std::move(options)));

  // With no bind report within kBringupTimeout, the probe below decides the outcome.
  if (bound_future.wait_for(kBringupTimeout) == std::future_status::ready) {
    auto ec = bound_future.get();
    if (ec) {
      // The failed task is joined before throwing, so none is left running.
      d.task.join_blocking();
      d.task = {};
      throw StartError(StartError::Kind::Os,
                       fmt::format("could not listen on {}: {}", d.address.to_string(), ec.message()),
                       ec.value());
    }
  }
  if (!d.probe()) {
    // An unresponsive server is stopped before the timeout error.
    d.stop_sequence();
    throw StartError(StartError::Kind::Timeout, "Server is unresponsive");
  }
}

void ServerHost::stop() {
  // Catching everything, lock failure included, keeps stop() from throwing.
  try {
    std::lock_guard lock(impl_->task_mutex);
    impl_->stop_sequence();
  } catch (...) {
  }
}

bool ServerHost::is_running() {
  auto& d = *impl_;
  std::lock_guard lock(d.task_mutex);
  if (!d.task.valid() || d.task.is_finished()) return false;
  auto addr = d.address;
  try {
    auto connected = d.runtime.block_on([addr]() -> asio::awaitable<std::optional<bool>> {
      co_return co_await runtime::with_timeout(web_api::can_connect(addr), kConnectLimit);
    });
    // A connect that ran past kConnectLimit yields no value, counted as not running.
    return connected.value_or(false);
  } catch (...) {
    return false;
  }
}

std::pair<std::string, std::uint16_t> ServerHost::address() const {
  return {impl_->address.ip_string(), impl_->address.port};
}

const std::filesystem::path& ServerHost::output() const { return impl_->output; }

}  // namespace quillon_backend::bindings
