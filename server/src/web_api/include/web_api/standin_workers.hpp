// A stand-in for the acquisition workers: one command loop that keeps the data format, with
// the request layer's time-out once it has been stopped. Used until the real workers are
// plugged in through `WorkersFactory`, and by tests of the HTTP core.
#pragma once

#include <chrono>
#include <mutex>

#include "runtime/channel.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

class StandInWorkers : public WorkersApi {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{5};

  explicit StandInWorkers(std::chrono::milliseconds request_timeout = kRequestTimeout);

  boost::asio::awaitable<void> run() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<std::optional<WorkerRequestFailure>> set_packager_configuration(
      PackagerConfig config) override;
  std::string debug_text() const override;

  std::optional<PackagerConfig> configuration() const;

 private:
  boost::asio::awaitable<void> wait_timeout();

  std::chrono::milliseconds request_timeout_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::optional<PackagerConfig> config_;
  runtime::Sender<int> stop_tx_;
  runtime::Receiver<int> stop_rx_;
};

}  // namespace quillon_backend::web_api
