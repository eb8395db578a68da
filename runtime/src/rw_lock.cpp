/*
 * Implements an asynchronous reader-writer lock whose shared State keeps the reader count, the
 * writer flag and a FIFO of waiters, all changed under the mutex it inherits from WaitOwner. The
 * coroutine, blocking and try acquire paths take the lock at once only when it is free and no one
 * is queued, so a newcomer never overtakes a queued waiter; otherwise the coroutine and blocking
 * paths enqueue. Unlocking a guard calls release, which clears this guard's share and lets
 * grant_locked pass the lock to compatible waiters at the head of the queue. Waiters are completed
 * after the mutex is dropped, each with a GrantToken that carries drop_grant for its kind.
 */
#include "runtime/rw_lock.hpp"

#include <vector>

namespace runtime {

using detail::WaiterPtr;

struct AsyncRwLock::State final : detail::WaitOwner {
  std::size_t readers = 0;  // guarded by mutex
  bool writer = false;
  detail::WaiterList waiters;  // Waiter::exclusive marks writers

  // Both checks demand an empty queue, so a queued writer cannot be starved by a steady stream of
  // arriving readers.
  bool can_read() const { return !writer && waiters.empty(); }
  bool can_write() const { return !writer && readers == 0 && waiters.empty(); }

  // Under mutex: hands the lock to waiters at the front of the queue, in
  // order, as long as they are compatible with the current owners.
  void grant_locked(std::vector<WaiterPtr>& wake) {
    // Example: with the lock free and a queue of R, R, W, R, both readers are granted (readers
    // becomes 2) and the loop stops at W; once readers falls back to 0, W alone is granted and the
    // loop returns, leaving the last R queued.
    while (!waiters.empty()) {
      const auto& w = waiters.front();
      if (w->exclusive) {
        if (writer || readers != 0) return;
        writer = true;
        wake.push_back(detail::pop_front(waiters));
        return;
      }
      // A reader is never admitted past a queued writer, because the loop only looks at the front
      // of the queue.
      if (writer) return;
      ++readers;
      wake.push_back(detail::pop_front(waiters));
    }
  }
  // When a cancelled waiter leaves the queue, whoever is now at the front may be compatible, for
  // example readers that were stuck behind a cancelled writer while other readers held the lock.
  void on_cancelled(std::vector<WaiterPtr>& wake) override { grant_locked(wake); }
};

namespace {

void release(const std::shared_ptr<AsyncRwLock::State>& st, bool exclusive);

void drop_grant(const std::shared_ptr<void>& owner, bool exclusive) {
  release(std::static_pointer_cast<AsyncRwLock::State>(owner), exclusive);
}

void wake_all(const std::shared_ptr<AsyncRwLock::State>& st, std::vector<WaiterPtr>& wake) {
  for (auto& w : wake) detail::complete(w, {}, detail::GrantToken(st, &drop_grant, w->exclusive));
  wake.clear();
}

void release(const std::shared_ptr<AsyncRwLock::State>& st, bool exclusive) {
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lk(st->mutex);
    if (exclusive)
      st->writer = false;
    else
      --st->readers;
    st->grant_locked(wake);
  }
  // Completion runs outside the mutex, so woken waiters never run their continuation while State's
  // mutex is held.
  wake_all(st, wake);
}

}  // namespace

template <bool Exclusive>
void AsyncRwLock::Guard<Exclusive>::unlock() {
  // Moving st_ out makes a second unlock, or an unlock of a moved-from guard, a no-op.
  if (auto st = std::move(st_)) release(st, Exclusive);
}
template class AsyncRwLock::Guard<false>;
template class AsyncRwLock::Guard<true>;

AsyncRwLock::AsyncRwLock() : st_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() = default;

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  auto st = st_;
  {
    std::lock_guard lk(st->mutex);
    if (st->can_read()) {
      ++st->readers;
      co_return ReadGuard(st);
    }
  }
  co_await detail::wait_async(st, st->waiters, [&] {
    if (!st->can_read()) return false;
    ++st->readers;
    return true;
  });
  co_return ReadGuard(st);
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  auto st = st_;
  {
    std::lock_guard lk(st->mutex);
    if (st->can_write()) {
      st->writer = true;
      co_return WriteGuard(st);
    }
  }
  co_await detail::wait_async(
      st, st->waiters,
      [&] {
        if (!st->can_write()) return false;
        st->writer = true;
        return true;
      },
      true);
  co_return WriteGuard(st);
}

AsyncRwLock::ReadGuard AsyncRwLock::read_blocking() {
  std::unique_lock lk(st_->mutex);
  if (st_->can_read())
    ++st_->readers;
  else
    detail::wait_blocking(lk, st_->waiters, false);
  return ReadGuard(st_);
}

AsyncRwLock::WriteGuard AsyncRwLock::write_blocking() {
  std::unique_lock lk(st_->mutex);
  if (st_->can_write())
    st_->writer = true;
  else
    detail::wait_blocking(lk, st_->waiters, true);
  return WriteGuard(st_);
}

// Counts only queued waiters, not current holders.
std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lk(st_->mutex);
  return st_->waiters.size();
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(st_->mutex);
  if (!st_->can_read()) return std::nullopt;
  ++st_->readers;
  return ReadGuard(st_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(st_->mutex);
  if (!st_->can_write()) return std::nullopt;
  st_->writer = true;
  return WriteGuard(st_);
}

}  // namespace runtime
