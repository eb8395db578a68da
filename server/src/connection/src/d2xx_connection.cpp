/*
 * Wraps an opened D2XX device as an asynchronous serial link. create opens the device by serial
 * number through device_call, then applies the baud rate, 5 ms timeouts and no flow control, and
 * drops the link if any step fails. Each later operation captures the shared Inner (API pointer,
 * handle, async mutex and activity record) in a callable. Except for recv, it runs that callable
 * through device_call together with the guard taken from Inner's mutex, so device calls on one
 * link never overlap. Baud rate and RTS/CTS state live in shared atomics, and the callables update
 * them only after the vendor call succeeds, so info and debug report the last applied values.
 * send, recv and input purges also feed Inner's activity record.
 */
#include "connection/d2xx_connection.hpp"

#include <limits>

#include <fmt/format.h>

#include "connection/device_list_entry.hpp"
#include "connection/link_util.hpp"
#include "link_log.hpp"
#include "text/utf8.hpp"

namespace quillon_backend::connection {

using logging::Level;
using namespace std::chrono_literals;

namespace {

// Used by create as both the read and the write timeout; whole_ms turns it into 5 for the vendor
// call.
constexpr auto kDefaultTimeout = 5ms;

// Whole milliseconds, or nothing when the value does not fit the vendor's 32-bit field.
std::optional<std::uint32_t> whole_ms(std::chrono::nanoseconds duration) {
  // A negative duration has no form the vendor's unsigned field can take, so set_timeouts fails
  // without calling the device.
  if (duration.count() < 0) return std::nullopt;
  // duration_cast truncates toward zero, so 1'999'999 ns gives 1 ms and anything under 1 ms gives
  // 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // For example, 50 days is 4'320'000'000 ms, which is above 4'294'967'295, so this yields
  // nullopt.
  if (ms > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

// Receives an already opened Inner from create. The two settings are held in shared atomics so
// that the callables run by device_call can capture and update them. RTS/CTS starts as false until
// set_flow_control_rts_cts confirms a value.
D2xxConnection::D2xxConnection(std::shared_ptr<Inner> inner, std::string serial, std::uint32_t baud_rate)
    : inner_(std::move(inner)),
      serial_number_(std::move(serial)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

boost::asio::awaitable<ConnectionResult<D2xxConnection>> D2xxConnection::create(std::string serial,
                                                                               std::uint32_t baud_rate,
                                                                               logging::Span parent) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "new",
                                   {{"serial", serial}, {"baud_rate", std::to_string(baud_rate)}});
  QLOG_INFO(span, kLogTarget, "Attempting to connect D2XX device");
  // The vendor call takes a NUL-terminated text: an embedded NUL would open another device.
  if (serial.find('\0') != std::string::npos) co_return fail(span, ConnectionError::ConnectFailed);
  // The open and the first setting, on the blocking pool: an opened device whose caller gave
  // up is closed when the job's result is dropped.
  // (Callables are built outside co_await expressions: g++ 12 mishandles temporaries there.)
  auto open = [api = d2xx::api(), serial]() mutable -> std::pair<std::shared_ptr<Inner>, ConnectionError> {
    // FT_OpenEx receives the serial text itself, and the flag tells it to match by serial number.
    d2xx::FT_HANDLE handle = nullptr;
    if (api->FT_OpenEx(serial.data(), d2xx::FT_OPEN_BY_SERIAL_NUMBER, &handle) != d2xx::FT_OK)
      return {nullptr, ConnectionError::ConnectFailed};
    auto opened = std::make_shared<Inner>(std::move(api), handle);  // closes the handle when dropped
    // Sets 8 data bits, 1 stop bit and no parity. On failure, opened is dropped on return, which
    // closes the handle just opened.
    if (opened->api->FT_SetDataCharacteristics(handle, d2xx::FT_BITS_8, d2xx::FT_STOP_BITS_1,
                                               d2xx::FT_PARITY_NONE) != d2xx::FT_OK)
      return {nullptr, ConnectionError::ConfigureFailed};
    // Other only fills the pair here: create checks the pointer, not the error, when the open
    // succeeded.
    return {std::move(opened), ConnectionError::Other};
  };
  auto [inner, failure] = co_await device_call(std::move(open));
  if (!inner) co_return fail(span, failure);
  // Kept in an optional so that a failed setting can destroy the link, and release its Inner,
  // before the failure is returned.
  std::optional<D2xxConnection> link(D2xxConnection(std::move(inner), std::move(serial), baud_rate));
  // Applies the constructor's baud rate to the device as well. Each later step runs only if every
  // earlier one succeeded, and the first error is the one reported.
  auto configured = co_await link->set_baud_rate(baud_rate, span);
  if (configured) configured = co_await link->set_timeouts(kDefaultTimeout, kDefaultTimeout, span);
  if (configured) configured = co_await link->set_flow_control_rts_cts(false, span);
  if (!configured) {
    link.reset();
    co_return fail(span, configured.error());
  }
  co_return std::move(*link);
}

boost::asio::awaitable<D2xxConnectionInfo> D2xxConnection::info(logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "info");
  // Reads only the cached atomics, so it takes neither the mutex nor the device. The second field
  // is left empty for D2XX links.
  co_return D2xxConnectionInfo{serial_number_, std::nullopt, baud_rate(), rts_cts_enabled()};
}

boost::asio::awaitable<ConnectionResult<void>> D2xxConnection::set_baud_rate(std::uint32_t baud_rate,
                                                                             logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "set_baud_rate",
                                   {{"baud_rate", std::to_string(baud_rate)}});
  QLOG_INFO(span, kLogTarget, "Setting baud rate");
  // The stored rate changes only if the vendor accepts it, so a refused rate leaves info reporting
  // the previous one.
  auto call = [inner = inner_, baud_rate, stored = baud_rate_] {
    const bool done = inner->api->FT_SetBaudRate(inner->handle, baud_rate) == d2xx::FT_OK;
    if (done) stored->store(baud_rate);
    return done;
  };
  // The guard is moved into device_call along with the job, so the mutex stays owned by that job
  // rather than by this coroutine's scope.
  auto guard = co_await inner_->mutex.lock();
  const bool ok = co_await device_call(std::move(call), std::move(guard));
  if (!ok) co_return fail(span, ConnectionError::ConfigureFailed);
  co_return ConnectionResult<void>();
}

boost::asio::awaitable<ConnectionResult<void>> D2xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                                            std::chrono::nanoseconds write,
                                                                            logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "set_timeouts",
                                   {{"read", debug_duration(read)}, {"write", debug_duration(write)}});
  // The conversion happens when the callable is built. An unrepresentable duration leaves an empty
  // optional, and the call then fails without touching the device.
  auto call = [inner = inner_, read_ms = whole_ms(read), write_ms = whole_ms(write)] {
    return read_ms && write_ms && inner->api->FT_SetTimeouts(inner->handle, *read_ms, *write_ms) == d2xx::FT_OK;
  };
  auto guard = co_await inner_->mutex.lock();
  const bool ok = co_await device_call(std::move(call), std::move(guard));
  if (!ok) co_return fail(span, ConnectionError::ConfigureFailed);
  co_return ConnectionResult<void>();
}

boost::asio::awaitable<ConnectionResult<void>> D2xxConnection::set_flow_control_rts_cts(bool enabled,
                                                                                        logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "set_flow_control_rts_cts",
                                   {{"enabled", enabled ? "true" : "false"}});
  QLOG_DEBUG(span, kLogTarget, std::string("Setting flow control (RTS/CTS) to ") + (enabled ? "true" : "false"));
  // Like set_baud_rate, it stores the new state only after the vendor call succeeds.
  auto call = [inner = inner_, enabled, stored = rts_cts_enabled_] {
    // The libftdi1 implementation in d2xx_ftdi.cpp ignores the last two arguments.
    const bool done =
        inner->api->FT_SetFlowControl(inner->handle, enabled ? d2xx::FT_FLOW_RTS_CTS : d2xx::FT_FLOW_NONE, 0, 0) ==
        d2xx::FT_OK;
    if (done) stored->store(enabled);
    return done;
  };
  auto guard = co_await inner_->mutex.lock();
  const bool ok = co_await device_call(std::move(call), std::move(guard));
  if (!ok) co_return fail(span, ConnectionError::ConfigureFailed);
  co_return ConnectionResult<void>();
}

// Shared by the three clear_ methods. An input purge empties RX and reports how many bytes were
// waiting; an output purge empties TX and always reports 0.
boost::asio::awaitable<ConnectionResult<std::uint64_t>> D2xxConnection::purge(bool input,
                                                                              logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget,
                                   input ? "clear_input_buffer" : "clear_output_buffer");
  auto call = [inner = inner_, input]() -> std::optional<std::uint64_t> {
    // Counted and purged under the lock, where no read comes between.
    std::uint32_t waiting = 0;
    // A failed count is treated as nothing waiting rather than failing the purge. For output,
    // waiting stays 0.
    if (input && inner->api->FT_GetQueueStatus(inner->handle, &waiting) != d2xx::FT_OK) waiting = 0;
    if (inner->api->FT_Purge(inner->handle, input ? d2xx::FT_PURGE_RX : d2xx::FT_PURGE_TX) != d2xx::FT_OK)
      return std::nullopt;
    // Only an input purge is counted and reported to the activity record. For example, 12 bytes
    // waiting passes 12 to purged, which then forgets the commands written before.
    if (input) {
      inner->purges.fetch_add(1);
      inner->activity.purged(waiting, std::chrono::steady_clock::now());
    }
    return waiting;
  };
  auto guard = co_await inner_->mutex.lock();
  const std::optional<std::uint64_t> discarded = co_await device_call(std::move(call), std::move(guard));
  // Any vendor failure in the purge maps to Other.
  if (!discarded) co_return fail(span, ConnectionError::Other);
  co_return *discarded;
}

boost::asio::awaitable<ConnectionResult<std::uint64_t>> D2xxConnection::clear_input_buffer(
    logging::Span parent) const {
  co_return co_await purge(true, parent);
}

boost::asio::awaitable<ConnectionResult<void>> D2xxConnection::clear_output_buffer(logging::Span parent) const {
  // A TX purge always reports 0 discarded, so only its error is passed on.
  auto output = co_await purge(false, parent);
  if (!output) co_return output.error();
  co_return ConnectionResult<void>();
}

boost::asio::awaitable<ConnectionResult<std::uint64_t>> D2xxConnection::clear_buffers(logging::Span parent) const {
  // Input is purged first. A failed input purge returns before output is touched, and on success
  // the result is the input count: 7 waiting bytes return 7 even though TX was also emptied.
  auto input = co_await purge(true, parent);
  if (!input) co_return input;
  auto output = co_await purge(false, parent);
  if (!output) co_return output;
  co_return input;
}

boost::asio::awaitable<ConnectionResult<std::string>> D2xxConnection::description() const {
  auto call = [inner = inner_]() -> std::optional<std::string> {
    // 64-byte buffers, the size that the libftdi1 shim's copy_text writes into.
    char serial[64] = {};
    char description[64] = {};
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    if (inner->api->FT_GetDeviceInfo(inner->handle, &type, &id, serial, description, nullptr) != d2xx::FT_OK)
      return std::nullopt;
    // Only the description is kept; the serial, type and id filled by the call go unused.
    return text::utf8_lossy(field_bytes(description, sizeof description));
  };
  auto guard = co_await inner_->mutex.lock();
  std::optional<std::string> description = co_await device_call(std::move(call), std::move(guard));
  if (!description) co_return ConnectionError::Other;
  co_return std::move(*description);
}

boost::asio::awaitable<ConnectionResult<std::size_t>> D2xxConnection::send(std::span<const std::uint8_t> bytes) const {
  // A count that does not fit the vendor's 32-bit field fails instead of wrapping.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) co_return ConnectionError::Timeout;
  // The callable owns a copy of the bytes, because it runs apart from the caller's coroutine and
  // also hands the command bytes to the activity record.
  auto call = [inner = inner_, copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())]() mutable {
    std::uint32_t done = 0;
    std::uint32_t waiting = 0;
    // The unread count is taken before writing, so the activity record can tell whether older
    // bytes wait ahead of this command. If the query fails, nullopt makes writing record the
    // command as usual.
    const bool told = inner->api->FT_GetQueueStatus(inner->handle, &waiting) == d2xx::FT_OK;
    const bool ok = inner->api->FT_Write(inner->handle, copy.data(), static_cast<std::uint32_t>(copy.size()), &done) ==
                    d2xx::FT_OK;
    // A write that sent nothing is not recorded as a command.
    if (ok && done > 0) inner->activity.writing(told ? std::optional<std::size_t>(waiting) : std::nullopt, copy);
    return std::optional<std::uint32_t>(ok ? std::optional<std::uint32_t>(done) : std::nullopt);
  };
  auto guard = co_await inner_->mutex.lock();
  const std::optional<std::uint32_t> written = co_await device_call(std::move(call), std::move(guard));
  // Every write failure is reported as Timeout.
  if (!written) co_return ConnectionError::Timeout;
  // Capped at the request length, so a larger count from the device never exceeds what was asked.
  co_return std::min<std::size_t>(*written, bytes.size());
}

boost::asio::awaitable<std::optional<std::size_t>> D2xxConnection::recv(std::span<std::uint8_t> buffer,
                                                                         ReadMarks* marks) const {
  // Larger buffers return no data without calling the device, for the same 32-bit reason as send.
  if (buffer.size() > std::numeric_limits<std::uint32_t>::max()) co_return std::nullopt;
  std::uint32_t read = 0;
  bool ok;
  {
    // Unlike the other operations, the vendor read runs directly on this coroutine while it holds
    // the lock, so the wait bounded by the read timeout happens here.
    auto guard = co_await inner_->mutex.lock();
    ok = inner_->api->FT_Read(inner_->handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()), &read) ==
         d2xx::FT_OK;
    // The activity record is told even on failure, with 0 bytes, so marks are always filled with
    // the current purge count.
    inner_->activity.read(ok ? std::min<std::size_t>(read, buffer.size()) : 0, std::chrono::steady_clock::now(),
                          marks);
  }
  if (!ok) co_return std::nullopt;
  co_return std::min<std::size_t>(read, buffer.size());
}

std::string D2xxConnection::debug() const {
  // Doubled braces are fmt escapes for literal braces.
  return fmt::format(
      "D2xxConnection {{ inner: AsyncMutex {{ data: D2xxHandle({}) }}, serial_number: {}, baud_rate: {}, "
      "rts_cts_enabled: {} }}",
      inner_->handle, logging::debug_str(serial_number_), baud_rate(), rts_cts_enabled());
}

// Builds a list entry from an open link: the serial comes from the link, the description is read
// from the device, and the other two fields are empty and 0.
boost::asio::awaitable<ConnectionResult<DeviceListEntry>> DeviceListEntry::from_d2xx(const D2xxConnection& link) {
  auto description = co_await link.description();
  if (!description) co_return description.error();
  co_return DeviceListEntry{DeviceListEntry::D2xx{link.serial_number(), std::nullopt, 0, std::move(*description)}};
}

}  // namespace quillon_backend::connection
