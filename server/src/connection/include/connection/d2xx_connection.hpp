// D2xxConnection: a board behind an FT4232H, driven through the D2XX calls. Clones share the
// handle, its lock and the baud_rate and rts_cts_enabled cells; the handle is closed when
// the last clone is dropped.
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
#include "connection/d2xx_api.hpp"
#include "connection/link_activity.hpp"
#include "error/connection_error.hpp"
#include "logging/log.hpp"
#include "runtime/async_mutex.hpp"

namespace quillon_backend::connection {

class D2xxConnection {
 public:
  // Opens the device with serial number `serial` and leaves it at 8N1, `baud_rate`, 5 ms read
  // and write time-outs and no flow control. A serial number with a NUL byte is refused.
  static boost::asio::awaitable<ConnectionResult<D2xxConnection>> create(std::string serial, std::uint32_t baud_rate,
                                                                        logging::Span parent = {});

  // From the stored values; no lock, no device call.
  boost::asio::awaitable<D2xxConnectionInfo> info(logging::Span parent = {}) const;
  boost::asio::awaitable<ConnectionResult<void>> set_baud_rate(std::uint32_t baud_rate, logging::Span parent = {}) const;
  // Whole milliseconds, truncated; a time-out that does not fit 32 bits fails.
  boost::asio::awaitable<ConnectionResult<void>> set_timeouts(std::chrono::nanoseconds read, std::chrono::nanoseconds write,
                                                              logging::Span parent = {}) const;
  boost::asio::awaitable<ConnectionResult<void>> set_flow_control_rts_cts(bool enabled, logging::Span parent = {}) const;
  // FT_Purge of the receive buffer: the bytes discarded, as far as the library tells
  // (FT_GetQueueStatus right before; 0 when it does not). Each one counts in `purges`; one that
  // threw bytes away, or came within `kPurgeQuietLimit` of data, is a seam
  // (`ReadMarks::seam_purges`).
  boost::asio::awaitable<ConnectionResult<std::uint64_t>> clear_input_buffer(logging::Span parent = {}) const;
  boost::asio::awaitable<ConnectionResult<void>> clear_output_buffer(logging::Span parent = {}) const;
  // Input first (its count is the result); when that fails the output buffer is left alone.
  boost::asio::awaitable<ConnectionResult<std::uint64_t>> clear_buffers(logging::Span parent = {}) const;
  // The device's description text (replacement characters for invalid UTF-8), or Other.
  boost::asio::awaitable<ConnectionResult<std::string>> description() const;

  // One FT_Write: the count written (may be smaller), or Timeout for any failure. The first data
  // read after it is marked with it (`ReadMarks::after_commands`), unless the device held bytes
  // unread when it went out (FT_GetQueueStatus, where the library has it).
  boost::asio::awaitable<ConnectionResult<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
  // One FT_Read of the whole buffer: the count read (0 when nothing came), or nothing on failure.
  // `marks`, when given, is set to what came before the read (under the same lock), so that a
  // reader knows which of its reads came after a purge or after commands.
  boost::asio::awaitable<std::optional<std::size_t>> recv(std::span<std::uint8_t> buffer,
                                                          ReadMarks* marks = nullptr) const;
  // Input purges of the device so far (by any clone).
  std::uint64_t purges() const { return inner_->purges.load(); }

  const std::string& serial_number() const { return serial_number_; }
  std::uint32_t baud_rate() const { return baud_rate_->load(); }
  bool rts_cts_enabled() const { return rts_cts_enabled_->load(); }

  // D2xxConnection { inner: ..., serial_number: "...", baud_rate: B, rts_cts_enabled: R }
  std::string debug() const;

 private:
  struct Inner {
    Inner(std::shared_ptr<d2xx::Api> a, d2xx::FT_HANDLE h) : api(std::move(a)), handle(h) {}
    ~Inner() { (void)api->FT_Close(handle); }
    runtime::AsyncMutex mutex;
    std::shared_ptr<d2xx::Api> api;
    d2xx::FT_HANDLE handle;
    std::atomic<std::uint64_t> purges{0};  // input purges, counted under `mutex`
    DeviceActivity activity;               // under `mutex`
  };
  D2xxConnection(std::shared_ptr<Inner> inner, std::string serial, std::uint32_t baud_rate);
  // The bytes discarded (0 for the output, and when the library does not tell).
  boost::asio::awaitable<ConnectionResult<std::uint64_t>> purge(bool input, logging::Span parent) const;

  std::shared_ptr<Inner> inner_;
  std::string serial_number_;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace quillon_backend::connection
