// SerialConnection: a board on a serial port. Clones share the port, its lock and the
// baud_rate and rts_cts_enabled cells; the port closes when the last clone is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "connection/connection_info.hpp"
#include "connection/link_activity.hpp"
#include "connection/serial_port.hpp"
#include "error/connection_error.hpp"
#include "logging/log.hpp"
#include "runtime/async_mutex.hpp"

namespace quillon_backend::connection {

class SerialConnection {
 public:
  // Opens `port` at `baud_rate`, 8N1, time-out 10 ms, then switches flow control off.
  static boost::asio::awaitable<ConnectionResult<SerialConnection>> create(std::string port, std::uint32_t baud_rate,
                                                                          logging::Span parent = {});

  boost::asio::awaitable<ConnectionResult<void>> set_baud_rate(std::uint32_t baud_rate, logging::Span parent = {}) const;
  // Waits for the port's lock and changes nothing: reads and writes never wait on a time-out.
  boost::asio::awaitable<ConnectionResult<void>> set_timeout(std::chrono::nanoseconds timeout,
                                                             logging::Span parent = {}) const;
  boost::asio::awaitable<ConnectionResult<void>> set_flow_control_rts_cts(bool enabled, logging::Span parent = {}) const;
  // Discards what the port received and was not read: the bytes discarded, every one counted
  // (the port reads them). Each one counts in `purges`; one that threw bytes away, or came within
  // `kPurgeQuietLimit` of data, is a seam (`ReadMarks::seam_purges`).
  boost::asio::awaitable<ConnectionResult<std::uint64_t>> clear_input_buffer(logging::Span parent = {}) const;
  boost::asio::awaitable<ConnectionResult<void>> clear_output_buffer(logging::Span parent = {}) const;
  // Input first (its count is the result); when that fails the output buffer is left alone.
  boost::asio::awaitable<ConnectionResult<std::uint64_t>> clear_buffers(logging::Span parent = {}) const;

  // One non-blocking write: the count the port took at once, or Timeout for any failure. The first
  // data read after it is marked with it (`ReadMarks::after_commands`), unless the port held bytes
  // unread when it went out.
  boost::asio::awaitable<ConnectionResult<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
  // One non-blocking read: the count of waiting bytes, or nothing on failure ("would block").
  // `marks`, when given, is set to what came before the read (under the same lock), so that a
  // reader knows which of its reads came after a purge or after commands.
  boost::asio::awaitable<std::optional<std::size_t>> recv(std::span<std::uint8_t> buffer,
                                                          ReadMarks* marks = nullptr) const;
  // Input purges of the port so far (by any clone).
  std::uint64_t purges() const { return inner_->purges.load(); }
  // Blocks the calling thread at most `timeout` until bytes wait to be read; takes no lock,
  // so writers are not held up meanwhile (the read job calls it before each read).
  void wait_readable(std::chrono::milliseconds timeout) const { inner_->port->wait_readable(timeout); }

  const std::string& port() const { return port_; }
  std::uint32_t baud_rate() const { return baud_rate_->load(); }
  bool rts_cts_enabled() const { return rts_cts_enabled_->load(); }
  // From the stored values alone; no device access.
  SerialConnectionInfo info() const { return {port_, baud_rate(), rts_cts_enabled()}; }

  // SerialConnection { inner: ..., port: "...", baud_rate: B, rts_cts_enabled: R }
  std::string debug() const;

 private:
  struct Inner {
    explicit Inner(std::unique_ptr<serial::Port> p) : port(std::move(p)) {}
    runtime::AsyncMutex mutex;
    std::unique_ptr<serial::Port> port;
    std::atomic<std::uint64_t> purges{0};  // input purges, counted under `mutex`
    DeviceActivity activity;               // under `mutex`
  };
  SerialConnection(std::unique_ptr<serial::Port> port, std::string name, std::uint32_t baud_rate);
  // The bytes discarded (0 for the output).
  boost::asio::awaitable<ConnectionResult<std::uint64_t>> clear(bool input, logging::Span parent) const;

  std::shared_ptr<Inner> inner_;
  std::string port_;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace quillon_backend::connection
