/*
 * Wraps an opened serial port as an asynchronous link. Configuration, purges and writes run
 * through device_call with the guard of the shared async mutex handed over to it, and reads take
 * the same mutex, so these device accesses do not interleave. The port, mutex, activity record and
 * atomic baud-rate and flow-control values live behind shared pointers that the deferred lambdas
 * capture, keeping them alive for the call. Settings are stored only after the port accepts them.
 * create opens the port, then turns RTS/CTS off before handing the link out.
 */
#include "connection/serial_connection.hpp"

#include <fmt/format.h>

#include "connection/link_util.hpp"
#include "link_log.hpp"

namespace quillon_backend::connection {

using logging::Level;

// Flow control starts recorded as off; create then sets the device to off, so the record and the
// device agree.
SerialConnection::SerialConnection(std::unique_ptr<serial::Port> port, std::string name, std::uint32_t baud_rate)
    : inner_(std::make_shared<Inner>(std::move(port))),
      port_(std::move(name)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

boost::asio::awaitable<ConnectionResult<SerialConnection>> SerialConnection::create(std::string port,
                                                                                   std::uint32_t baud_rate,
                                                                                   logging::Span parent) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "new",
                                   {{"port", logging::debug_str(port)}, {"baud_rate", std::to_string(baud_rate)}});
  QLOG_INFO(span, kLogTarget, "Attempting to connect serial device");
  // (Callables and guards are built outside co_await expressions: g++ 12 mishandles temporaries there.)
  auto open = [backend = serial::backend(), port, baud_rate] { return backend->open(port, baud_rate); };
  // The open result is a port pointer. Any failure, whatever its system error, is logged and
  // returned as ConnectFailed.
  auto opened = co_await device_call(std::move(open));
  if (!opened) co_return fail(span, ConnectionError::ConnectFailed);
  SerialConnection link(std::move(*opened), std::move(port), baud_rate);
  // A failure here returns the configure error from set_flow_control, logged once more in this
  // span.
  auto flow = co_await link.set_flow_control_rts_cts(false, span);
  if (!flow) co_return fail(span, flow.error());  // dropping `link` closes the port
  co_return link;
}

boost::asio::awaitable<ConnectionResult<void>> SerialConnection::set_baud_rate(std::uint32_t baud_rate,
                                                                               logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "set_baud_rate",
                                   {{"baud_rate", std::to_string(baud_rate)}});
  QLOG_INFO(span, kLogTarget, "Setting baud rate");
  // Port setters return an error code, so success is its negation. The stored rate changes only on
  // success, so baud_rate() keeps the last rate the port accepted.
  auto call = [inner = inner_, baud_rate, stored = baud_rate_] {
    const bool done = !inner->port->set_baud_rate(baud_rate);
    if (done) stored->store(baud_rate);
    return done;
  };
  // The lock is taken before the device call and its guard is handed to device_call together with
  // the work.
  auto guard = co_await inner_->mutex.lock();
  const bool ok = co_await device_call(std::move(call), std::move(guard));
  if (!ok) co_return fail(span, ConnectionError::ConfigureFailed);
  co_return ConnectionResult<void>();
}

boost::asio::awaitable<ConnectionResult<void>> SerialConnection::set_timeout(std::chrono::nanoseconds timeout,
                                                                             logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "set_timeout",
                                   {{"timeout", debug_duration(timeout)}});
  { auto guard = co_await inner_->mutex.lock(); }
  co_return ConnectionResult<void>();
}

boost::asio::awaitable<ConnectionResult<void>> SerialConnection::set_flow_control_rts_cts(bool enabled,
                                                                                          logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "set_flow_control_rts_cts",
                                   {{"enabled", enabled ? "true" : "false"}});
  QLOG_DEBUG(span, kLogTarget, std::string("Setting flow control (RTS/CTS) to ") + (enabled ? "true" : "false"));
  auto call = [inner = inner_, enabled, stored = rts_cts_enabled_] {
    const bool done = !inner->port->set_flow_control(enabled);
    if (done) stored->store(enabled);
    return done;
  };
  auto guard = co_await inner_->mutex.lock();
  const bool ok = co_await device_call(std::move(call), std::move(guard));
  if (!ok) co_return fail(span, ConnectionError::ConfigureFailed);
  co_return ConnectionResult<void>();
}

boost::asio::awaitable<ConnectionResult<std::uint64_t>> SerialConnection::clear(bool input,
                                                                                logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget,
                                   input ? "clear_input_buffer" : "clear_output_buffer");
  // For input, returns the number of bytes drained. For output, nothing is counted and success is
  // reported as 0.
  auto call = [inner = inner_, input]() -> std::optional<std::uint64_t> {
    if (!input) return inner->port->clear_output() ? std::nullopt : std::optional<std::uint64_t>(0);
    // Under the lock, where no read comes between.
    const boost::system::result<std::size_t> discarded = inner->port->clear_input();
    if (!discarded) return std::nullopt;
    // The purge counter and the activity record are updated in the same locked step as the drain,
    // using the drained byte count and the current time.
    inner->purges.fetch_add(1);
    inner->activity.purged(*discarded, std::chrono::steady_clock::now());
    return *discarded;
  };
  auto guard = co_await inner_->mutex.lock();
  const std::optional<std::uint64_t> discarded = co_await device_call(std::move(call), std::move(guard));
  // Any device failure, on either side, is reported as Other.
  if (!discarded) co_return fail(span, ConnectionError::Other);
  co_return *discarded;
}

boost::asio::awaitable<ConnectionResult<std::uint64_t>> SerialConnection::clear_input_buffer(
    logging::Span parent) const {
  co_return co_await clear(true, parent);
}

boost::asio::awaitable<ConnectionResult<void>> SerialConnection::clear_output_buffer(logging::Span parent) const {
  auto output = co_await clear(false, parent);
  // Only the error is passed on; the output side's count of zero is dropped.
  if (!output) co_return output.error();
  co_return ConnectionResult<void>();
}

// Clears input first, then output, and returns the input count. For example, 300 bytes drained
// followed by a successful output flush returns 300. An input failure returns before the output is
// touched.
boost::asio::awaitable<ConnectionResult<std::uint64_t>> SerialConnection::clear_buffers(logging::Span parent) const {
  auto input = co_await clear(true, parent);
  if (!input) co_return input;
  auto output = co_await clear(false, parent);
  if (!output) co_return output;
  co_return input;
}

boost::asio::awaitable<ConnectionResult<std::size_t>> SerialConnection::send(std::span<const std::uint8_t> bytes) const {
  // Copies the bytes so the deferred call owns its data whatever happens to the caller's buffer.
  // The waiting-input count is taken just before the write and recorded together with the written
  // bytes.
  auto call = [inner = inner_, copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())] {
    const std::optional<std::size_t> unread = inner->port->input_waiting();
    boost::system::result<std::size_t> written = inner->port->try_write(copy);
    // Activity is recorded only when at least one byte went out; failed or zero-byte writes leave
    // it unchanged.
    if (written && *written > 0) inner->activity.writing(unread, copy);
    return written;
  };
  auto guard = co_await inner_->mutex.lock();
  boost::system::result<std::size_t> written = co_await device_call(std::move(call), std::move(guard));
  // Every write error is reported as Timeout, including would-block from the non-blocking port.
  if (!written) co_return ConnectionError::Timeout;
  co_return *written;
}

// Unlike send, the read is a single direct attempt under the lock, without device_call. A failed
// read is recorded as zero bytes and returned as an empty optional, carrying no error kind.
boost::asio::awaitable<std::optional<std::size_t>> SerialConnection::recv(std::span<std::uint8_t> buffer,
                                                                           ReadMarks* marks) const {
  boost::system::result<std::size_t> read;
  {
    auto guard = co_await inner_->mutex.lock();
    read = inner_->port->try_read(buffer);
    inner_->activity.read(read ? *read : 0, std::chrono::steady_clock::now(), marks);
  }
  if (!read) co_return std::nullopt;
  co_return *read;
}

// Reports the stored settings, not values read back from the device.
std::string SerialConnection::debug() const {
  return fmt::format("SerialConnection {{ inner: AsyncMutex {{ data: {} }}, port: {}, baud_rate: {}, rts_cts_enabled: {} }}",
                     inner_->port->debug(), logging::debug_str(port_), baud_rate(), rts_cts_enabled());
}

}  // namespace quillon_backend::connection
