/*
 * Hands out request ids counting up from zero across threads, and waits until a StopAfter receiver
 * yields nothing more (returns at once without one).
 */
#include "workers/request.hpp"

#include <atomic>

namespace quillon_backend::workers {

std::uint64_t next_request_id() {
  static std::atomic<std::uint64_t> current_id{0};
  return current_id.fetch_add(1, std::memory_order_relaxed);
}

boost::asio::awaitable<void> wait_for(StopAfter after) {
  if (!after) co_return;
  for (;;) {
    auto next = after->recv();
    if (!co_await std::move(next)) co_return;
  }
}

}  // namespace quillon_backend::workers
