#include "runtime/async_mutex.hpp"

#include <utility>
#include <vector>

namespace runtime {

using detail::WaiterPtr;

struct AsyncMutex::State final : detail::WaitOwner {
  bool locked = false;  // guarded by mutex
  detail::WaiterList waiters;

  // Under mutex: the owner leaves. Hands the mutex to the oldest waiter.
  WaiterPtr release_locked() {
    if (waiters.empty()) {
      locked = false;
      return nullptr;
    }
    return detail::pop_front(waiters);
  }
};

namespace {

void release(const std::shared_ptr<AsyncMutex::State>& st);

// A grant that never reached its coroutine (frame destroyed) is released.
void drop_grant(const std::shared_ptr<void>& owner, bool) {
  release(std::static_pointer_cast<AsyncMutex::State>(owner));
}

void hand_over(const std::shared_ptr<AsyncMutex::State>& st, WaiterPtr next) {
  if (next) detail::complete(next, {}, detail::GrantToken(st, &drop_grant, true));
}

void release(const std::shared_ptr<AsyncMutex::State>& st) {
  WaiterPtr next;
  {
    std::lock_guard lk(st->mutex);
    next = st->release_locked();
  }
  hand_over(st, std::move(next));
}

}  // namespace

AsyncMutex::AsyncMutex() : st_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

void AsyncMutex::Guard::unlock() {
  if (auto st = std::move(st_)) release(st);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(st_->mutex);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = st_;
  {
    std::lock_guard lk(st->mutex);
    if (!st->locked) {
      st->locked = true;
      co_return Guard(st);
    }
  }
  // Ownership arrives with the wake-up (handed over by the previous owner).
  co_await detail::wait_async(st, st->waiters, [&] {
    if (st->locked) return false;
    st->locked = true;
    return true;
  });
  co_return Guard(st);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(st_->mutex);
  return st_->waiters.size();
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  std::unique_lock lk(st_->mutex);
  if (!st_->locked) {
    st_->locked = true;
  } else {
    detail::wait_blocking(lk, st_->waiters);
  }
  return Guard(st_);
}

}  // namespace runtime
