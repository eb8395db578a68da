#include "workers/request.hpp"

#include <atomic>

namespace quillon_backend::workers {

std::uint64_t next_request_id() {
  static std::atomic<std::uint64_t> current_id{0};
  return current_id.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quillon_backend::workers
