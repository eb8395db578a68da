#include "runtime/notify.hpp"

#include "runtime/task.hpp"

#include <vector>

namespace runtime {

using detail::WaiterPtr;

Notify::Notify() : st_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  WaiterPtr w;
  {
    std::lock_guard lk(st_->mutex);
    if (st_->waiters.empty()) {
      st_->permit = true;
      return;
    }
    w = detail::pop_front(st_->waiters);
  }
  detail::complete(w);
}

void Notify::notify_waiters() {
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lk(st_->mutex);
    while (!st_->waiters.empty()) wake.push_back(detail::pop_front(st_->waiters));
  }
  detail::complete_all(wake);
}

boost::asio::awaitable<void> Notify::wait() {
  auto st = st_;
  co_await detail::wait_async(st, st->waiters, [&] { return std::exchange(st->permit, false); });
}

boost::asio::awaitable<bool> Notify::wait_for(std::chrono::nanoseconds timeout) {
  co_return co_await with_timeout(wait(), timeout);
}

std::size_t Notify::waiting() const {
  std::lock_guard lk(st_->mutex);
  return st_->waiters.size();
}

bool Notify::wait_blocking(std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  std::unique_lock lk(st_->mutex);
  if (std::exchange(st_->permit, false)) return true;
  return detail::wait_blocking(lk, st_->waiters, false, deadline);
}

}  // namespace runtime
