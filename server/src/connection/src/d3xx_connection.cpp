/*
 * Provides the D3XX link and the RetryTimer used to retry opening it. On this build, create only
 * logs an error and fails, so new_with_timeout retries with growing pauses until the timeout
 * passes and then returns the first error. Every device operation locks Inner's async mutex and
 * calls the ft60x device directly on the coroutine. Writes go to kD3xxWritePipe and reads to
 * kD3xxReadPipe.
 */
#include "connection/d3xx_connection.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connection/link_util.hpp"
#include "link_log.hpp"

namespace quillon_backend::connection {

using logging::Level;
using namespace std::chrono_literals;

namespace {
// The pause before attempt n is n steps: 30, 60, 90 ms and so on.
constexpr auto kRetryStep = 30ms;
}

// The real clock and an asio timer on the current coroutine's executor. new_with_timeout uses only
// these two callables, so another RetryTimer can replace them.
RetryTimer RetryTimer::steady() {
  return RetryTimer{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::nanoseconds pause) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
      },
  };
}

D3xxConnection::D3xxConnection(ft60x::Device device, std::string serial_number)
    : inner_(std::make_shared<Inner>(std::move(device))), serial_number_(std::move(serial_number)) {}

boost::asio::awaitable<ConnectionResult<D3xxConnection>> D3xxConnection::create(std::string serial,
                                                                               logging::Span parent) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "new", {{"_serial", logging::debug_str(serial)}});
  QLOG_ERROR(span, kLogTarget, "D3XX connections are only supported on Windows");
  co_return fail(span, ConnectionError::ConnectFailed);
}

boost::asio::awaitable<ConnectionResult<D3xxConnection>> D3xxConnection::new_with_timeout(std::string serial,
                                                                                         std::chrono::nanoseconds timeout,
                                                                                         logging::Span parent,
                                                                                         RetryTimer timer) {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "new_with_timeout",
                                   {{"serial", logging::debug_str(serial)}, {"timeout", debug_duration(timeout)}});
  auto first = co_await create(serial, span);
  if (first) co_return first;
  ConnectionError first_error = first.error();

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;  // none when it cannot be represented
  const auto start = timer.now();
  // A timeout that would overflow the clock leaves no deadline, and the loop then retries until
  // create succeeds.
  if (timeout <= Clock::time_point::max() - start) deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);

  for (std::uint64_t attempt = 1;; ++attempt) {
    std::chrono::nanoseconds pause = kRetryStep * attempt;
    if (deadline) {
      auto now = timer.now();
      if (now >= *deadline) break;
      auto left = *deadline - now;
      // When the next pause would reach the deadline, it sleeps only the time left and stops
      // without a last attempt. With a 100 ms timeout, it tries at 30 and 90 ms, then 10 ms are
      // left against a 90 ms pause, so it sleeps 10 and gives up.
      if (pause >= left) {
        co_await timer.sleep(left);
        break;
      }
    }
    co_await timer.sleep(pause);
    auto next = co_await create(serial, span);
    if (next) co_return next;
  }
  // The first error, not the latest, is reported.
  co_return fail(span, first_error);
}

boost::asio::awaitable<ConnectionResult<D3xxConnectionInfo>> D3xxConnection::info(logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "info");
  std::string serial = serial_number_;
  std::optional<std::string> description;
  {
    auto guard = co_await inner_->mutex.lock();
    // If device info fails, description stays empty and the call fails with Other. A missing
    // description text becomes an empty string instead.
    auto entry = inner_->device.info();
    if (entry) {
      auto text = entry->description();
      description = text ? std::move(*text) : std::string();
    }
  }
  if (!description) co_return fail(span, ConnectionError::Other);
  co_return D3xxConnectionInfo{std::move(serial), std::move(*description)};
}

boost::asio::awaitable<ConnectionResult<void>> D3xxConnection::set_timeouts(std::chrono::nanoseconds read,
                                                                            std::chrono::nanoseconds write,
                                                                            logging::Span parent) const {
  auto span = logging::Span::enter(parent, Level::Info, kLogTarget, "set_timeouts",
                                   {{"read", debug_duration(read)}, {"write", debug_duration(write)}});
  bool ok;
  {
    auto guard = co_await inner_->mutex.lock();
    // The write pipe is set first; if that fails, the read pipe is not touched.
    ok = inner_->device.set_timeout(kD3xxWritePipe, write).has_value() &&
         inner_->device.set_timeout(kD3xxReadPipe, read).has_value();
  }
  if (!ok) co_return fail(span, ConnectionError::ConfigureFailed);
  co_return ConnectionResult<void>();
}

boost::asio::awaitable<ConnectionResult<std::size_t>> D3xxConnection::send(std::span<const std::uint8_t> bytes) const {
  ft60x::D3xxResult<std::uint64_t> written = ft60x::D3xxError();
  {
    auto guard = co_await inner_->mutex.lock();
    written = inner_->device.write(kD3xxWritePipe, bytes);
  }
  // Every write failure is reported as Timeout.
  if (!written) co_return ConnectionError::Timeout;
  co_return static_cast<std::size_t>(*written);
}

boost::asio::awaitable<std::optional<std::size_t>> D3xxConnection::recv(std::span<std::uint8_t> buffer) const {
  ft60x::D3xxResult<std::uint64_t> read = ft60x::D3xxError();
  {
    auto guard = co_await inner_->mutex.lock();
    read = inner_->device.read(kD3xxReadPipe, buffer);
  }
  // Failed reads, reads under 2 bytes and a read of exactly 0xFA 0xCE all count as no data.
  if (!read || *read < 2) co_return std::nullopt;
  if (*read == 2 && buffer[0] == 0xFA && buffer[1] == 0xCE) co_return std::nullopt;
  co_return static_cast<std::size_t>(*read);
}

std::string D3xxConnection::debug() const {
  return fmt::format("D3xxConnection {{ inner: AsyncMutex {{ data: {} }}, serial_number: {} }}", inner_->device.debug(),
                     logging::debug_str(serial_number_));
}

}  // namespace quillon_backend::connection
