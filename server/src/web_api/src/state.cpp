#include "web_api/state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "web_api/standin_workers.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;

ServerState ServerState::create(std::filesystem::path root, const WorkersFactory& factory) {
  auto workers = factory(root);
  return ServerState{std::move(root), std::move(workers)};
}

std::string ServerState::debug_text() const {
  return logging::DebugRecord("ServerState")
      .field("root", logging::debug_path(root))
      .field("workers", workers ? workers->debug_text() : "None")
      .str();
}

WorkersFactory default_workers_factory() {
  return [](const std::filesystem::path&) -> std::shared_ptr<WorkersApi> {
    return std::make_shared<StandInWorkers>();
  };
}

StandInWorkers::StandInWorkers(std::chrono::milliseconds request_timeout)
    : request_timeout_(request_timeout) {
  auto [tx, rx] = runtime::unbounded_channel<int>();
  stop_tx_ = std::move(tx);
  stop_rx_ = std::move(rx);
}

asio::awaitable<void> StandInWorkers::run() {
  QLOG_INFO(logging::Span(), "quillon_backend::workers", "Starting workers");
  auto rx = stop_rx_;
  co_await rx.recv();
}

asio::awaitable<void> StandInWorkers::wait_timeout() {
  asio::steady_timer timer(co_await asio::this_coro::executor, request_timeout_);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> StandInWorkers::stop() {
  bool already;
  {
    std::lock_guard lock(mutex_);
    already = stopped_;
    stopped_ = true;
  }
  if (already) {
    // Nobody serves the stop requests any more: they end by the time-out.
    co_await wait_timeout();
    co_return;
  }
  stop_tx_.try_send(0);
}

asio::awaitable<std::optional<WorkerRequestFailure>> StandInWorkers::set_packager_configuration(
    PackagerConfig config) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      config_ = std::move(config);
      co_return std::nullopt;
    }
  }
  co_await wait_timeout();
  co_return WorkerRequestFailure::Timeout;
}

std::string StandInWorkers::debug_text() const { return "StandInWorkers"; }

std::optional<PackagerConfig> StandInWorkers::configuration() const {
  std::lock_guard lock(mutex_);
  return config_;
}

}  // namespace quillon_backend::web_api
