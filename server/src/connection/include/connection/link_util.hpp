// Small helpers shared by the links.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace quillon_backend::connection {

inline constexpr std::string_view kLogTarget = "quillon_backend::connection";

// Debug form of a duration: "5ms", "1.5ms", "2s", "250µs", "0ns".
std::string debug_duration(std::chrono::nanoseconds duration);

// Bytes of a fixed-width text field up to its first zero byte, never beyond the field.
std::span<const std::uint8_t> field_bytes(const char* field, std::size_t width);

// Runs `call`, a blocking call into a device or its driver (open, write, settings), on the
// blocking pool, so that no runtime thread waits for a device; `guard`, the link's lock when
// given, is held until the call returns. The job owns the lock and what `call` captured, so a
// caller that gives up (an aborted task) leaves the call to finish under the lock. The caller's
// io_context counts the job as work meanwhile.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> device_call(F call, runtime::AsyncMutex::Guard guard = {}) {
  static_assert(!std::is_void_v<std::invoke_result_t<F&>>, "a device call returns its outcome");
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::any_io_executor work =
      boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  auto job = runtime::spawn_blocking(executor, [call = std::move(call), guard = std::move(guard),
                                                work = std::move(work)]() mutable {
    auto result = call();
    guard.unlock();
    return result;
  });
  co_return co_await job.join();
}

}  // namespace quillon_backend::connection
