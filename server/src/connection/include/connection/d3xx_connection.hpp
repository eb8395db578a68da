// D3xxConnection: a board behind an FT60x bridge. Writes go to pipe 0x02, reads come from
// pipe 0x82. On this platform no device is ever opened: `create` always fails.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_info.hpp"
#include "error/connection_error.hpp"
#include "ft60x/device.hpp"
#include "logging/log.hpp"
#include "runtime/async_mutex.hpp"

namespace quillon_backend::connection {

inline constexpr std::uint8_t kD3xxWritePipe = 0x02;
inline constexpr std::uint8_t kD3xxReadPipe = 0x82;

// The clock and the pause of the open retries (replaced in tests).
struct RetryTimer {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  static RetryTimer steady();
};

class D3xxConnection {
 public:
  // Wraps an already open device.
  D3xxConnection(ft60x::Device device, std::string serial_number);

  // Logs "D3XX connections are only supported on Windows" and fails with ConnectFailed.
  static boost::asio::awaitable<ConnectionResult<D3xxConnection>> create(std::string serial, logging::Span parent = {});
  // One attempt, then retries after 30 ms × n until `timeout` has passed since the first
  // failure; then the first attempt's error.
  static boost::asio::awaitable<ConnectionResult<D3xxConnection>> new_with_timeout(
      std::string serial, std::chrono::nanoseconds timeout, logging::Span parent = {},
      RetryTimer timer = RetryTimer::steady());

  // The serial number this link was opened with and the device's description (empty when it
  // is not text); Other when the device is not in the device list.
  boost::asio::awaitable<ConnectionResult<D3xxConnectionInfo>> info(logging::Span parent = {}) const;
  // Write pipe first, then read pipe; ConfigureFailed at the first failure.
  boost::asio::awaitable<ConnectionResult<void>> set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                                              logging::Span parent = {}) const;

  // One pipe write: the count transferred, or Timeout for any failure.
  boost::asio::awaitable<ConnectionResult<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
  // One pipe read. Nothing on failure, for fewer than 2 bytes and for the 2 bytes FA CE.
  boost::asio::awaitable<std::optional<std::size_t>> recv(std::span<std::uint8_t> buffer) const;

  const std::string& serial_number() const { return serial_number_; }
  // D3xxConnection { inner: ..., serial_number: "..." }
  std::string debug() const;

 private:
  struct Inner {
    explicit Inner(ft60x::Device d) : device(std::move(d)) {}
    runtime::AsyncMutex mutex;
    ft60x::Device device;
  };
  std::shared_ptr<Inner> inner_;
  std::string serial_number_;
};

}  // namespace quillon_backend::connection
