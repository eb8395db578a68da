#pragma once
// Multi-producer multi-consumer FIFO channels with cloneable ends.
//
//   auto [tx, rx] = runtime::unbounded_channel<std::vector<std::uint8_t>>();
//   tx.try_send(bytes);                     // never waits on an unbounded channel
//   std::optional<T> v = co_await rx.recv(); // empty once every sender is gone and the queue is empty
//
// Copying an end clones it; the channel counts its live senders and receivers.
// When the last receiver goes, queued items are dropped and sends fail; when
// the last sender goes, receivers get the queued items and then an empty
// optional. A cancelled `recv()` takes no item; an item handed to a woken
// receiver stays queued until that receiver takes it. Note that Asio's
// `operator||` drops the result of the losing branch: to bound a receive in
// time, use `runtime::with_timeout(rx.recv(), d)`, which never drops an item.

#include "runtime/detail/waiters.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace runtime {

// Outcome of `Sender::try_send`. On failure the value is left with the caller.
enum class TrySend { ok, full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState final : WaitOwner {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;  // max() for unbounded
  std::deque<T> queue;         // guarded by mutex
  WaiterList recv_waiters;     // receivers waiting for an item or the end
  WaiterList send_waiters;     // senders waiting for room (bounded only)
  std::atomic<std::size_t> senders{0};
  std::atomic<std::size_t> receivers{0};

  void on_cancelled(std::vector<WaiterPtr>&) override {}

  // Under mutex: wake one waiting receiver, if any.
  void wake_receiver(std::vector<WaiterPtr>& wake) {
    if (!recv_waiters.empty()) wake.push_back(pop_front(recv_waiters));
  }
  void wake_senders(std::size_t n, std::vector<WaiterPtr>& wake) {
    while (n-- > 0 && !send_waiters.empty()) wake.push_back(pop_front(send_waiters));
  }
  bool full() const { return queue.size() >= capacity; }

  // Under mutex. Returns the outcome; moves from `value` only on success.
  TrySend push_locked(T& value, std::vector<WaiterPtr>& wake) {
    if (receivers.load(std::memory_order_relaxed) == 0) return TrySend::closed;
    if (full()) return TrySend::full;
    queue.push_back(std::move(value));
    wake_receiver(wake);
    return TrySend::ok;
  }
  std::optional<T> pop_locked(std::vector<WaiterPtr>& wake) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    wake_senders(1, wake);
    return v;
  }

  void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }
  void add_receiver() { receivers.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    std::vector<WaiterPtr> wake;
    {
      std::lock_guard lk(mutex);
      if (senders.fetch_sub(1, std::memory_order_relaxed) != 1) return;
      while (!recv_waiters.empty()) wake.push_back(pop_front(recv_waiters));
    }
    complete_all(wake);
  }
  void drop_receiver() {
    std::vector<WaiterPtr> wake;
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(mutex);
      if (receivers.fetch_sub(1, std::memory_order_relaxed) != 1) return;
      dropped.swap(queue);
      while (!send_waiters.empty()) wake.push_back(pop_front(send_waiters));
    }
    complete_all(wake);
  }
};

}  // namespace detail

// Sending end. Copy = clone. A default-constructed or moved-from end is
// detached: it sends nothing and counts as closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) Sender(o).swap(*this);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  void swap(Sender& o) noexcept { st_.swap(o.st_); }

  // Queues `value` without waiting. Moves from it only on success.
  TrySend try_send(T&& value) {
    if (!st_) return TrySend::closed;
    std::vector<detail::WaiterPtr> wake;
    TrySend r;
    {
      std::lock_guard lk(st_->mutex);
      r = st_->push_locked(value, wake);
    }
    detail::complete_all(wake);
    return r;
  }
  TrySend try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }

  // Queues `value`, waiting for room on a bounded channel. Returns false
  // (dropping the value) when every receiver is gone.
  boost::asio::awaitable<bool> send(T value) {
    auto st = st_;
    if (!st) co_return false;
    for (;;) {
      std::vector<detail::WaiterPtr> wake;
      TrySend r;
      {
        std::lock_guard lk(st->mutex);
        r = st->push_locked(value, wake);
      }
      detail::complete_all(wake);
      if (r != TrySend::full) co_return r == TrySend::ok;
      co_await detail::wait_async(st, st->send_waiters, [&] {
        return !st->full() || st->receivers.load(std::memory_order_relaxed) == 0;
      });
    }
  }

  // Blocking form of `send` for threads outside the runtime.
  bool send_blocking(T value) {
    if (!st_) return false;
    std::vector<detail::WaiterPtr> wake;
    bool ok = false;
    {
      std::unique_lock lk(st_->mutex);
      for (;;) {
        TrySend r = st_->push_locked(value, wake);
        if (r != TrySend::full) {
          ok = r == TrySend::ok;
          break;
        }
        detail::wait_blocking(lk, st_->send_waiters);
      }
    }
    detail::complete_all(wake);
    return ok;
  }

  // True once every receiver is gone (sends fail from then on).
  bool is_closed() const { return !st_ || st_->receivers.load(std::memory_order_acquire) == 0; }
  std::size_t capacity() const { return st_ ? st_->capacity : 0; }
  // Items queued and not yet received.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mutex);
    return st_->queue.size();
  }
  // True if both ends belong to the same channel.
  bool same_channel(const Sender& o) const { return st_ == o.st_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { st_->add_sender(); }
  void reset() {
    if (st_) {
      st_->drop_sender();
      st_.reset();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// Receiving end. Copy = clone; clones compete for items (each item goes to
// exactly one receiver).
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : st_(o.st_) {
    if (st_) st_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(const Receiver& o) {
    if (this != &o) Receiver(o).swap(*this);
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void swap(Receiver& o) noexcept { st_.swap(o.st_); }

  // Takes the oldest item without waiting; empty if none is queued (whether
  // or not senders remain: ask `is_closed()` before, to tell the two apart).
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::vector<detail::WaiterPtr> wake;
    std::optional<T> v;
    {
      std::lock_guard lk(st_->mutex);
      v = st_->pop_locked(wake);
    }
    detail::complete_all(wake);
    return v;
  }

  // Waits for the oldest item; empty once every sender is gone and nothing is
  // queued. Cancellable (throws operation_aborted, taking no item).
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      std::vector<detail::WaiterPtr> wake;
      std::optional<T> v;
      bool closed = false;
      {
        std::lock_guard lk(st->mutex);
        v = st->pop_locked(wake);
        closed = !v && st->senders.load(std::memory_order_relaxed) == 0;
      }
      detail::complete_all(wake);
      if (v || closed) co_return v;
      co_await detail::wait_async(st, st->recv_waiters, [&] {
        return !st->queue.empty() || st->senders.load(std::memory_order_relaxed) == 0;
      });
    }
  }

  // Blocks the calling thread for the oldest item; empty once every sender is
  // gone and nothing is queued, or when `timeout` passes first.
  std::optional<T> recv_blocking(std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    if (!st_) return std::nullopt;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
    std::vector<detail::WaiterPtr> wake;
    std::optional<T> v;
    {
      std::unique_lock lk(st_->mutex);
      for (;;) {
        v = st_->pop_locked(wake);
        if (v || st_->senders.load(std::memory_order_relaxed) == 0) break;
        if (!detail::wait_blocking(lk, st_->recv_waiters, false, deadline)) {
          v = st_->pop_locked(wake);
          break;
        }
      }
    }
    detail::complete_all(wake);
    return v;
  }

  // Takes every queued item, oldest first, in one step.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!st_) return out;
    std::vector<detail::WaiterPtr> wake;
    std::deque<T> taken;
    {
      std::lock_guard lk(st_->mutex);
      taken.swap(st_->queue);
      st_->wake_senders(taken.size(), wake);
    }
    detail::complete_all(wake);
    out.reserve(taken.size());
    for (auto& v : taken) out.push_back(std::move(v));
    return out;
  }

  // True once every sender is gone (queued items can still be taken).
  bool is_closed() const { return !st_ || st_->senders.load(std::memory_order_acquire) == 0; }
  bool is_empty() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mutex);
    return st_->queue.empty();
  }
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lk(st_->mutex);
    return st_->queue.size();
  }
  std::size_t capacity() const { return st_ ? st_->capacity : 0; }
  bool same_channel(const Receiver& o) const { return st_ == o.st_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { st_->add_receiver(); }
  void reset() {
    if (st_) {
      st_->drop_receiver();
      st_.reset();
    }
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

// A channel holding at most `capacity` (at least 1) queued items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("bounded_channel: capacity must be at least 1");
  return make_channel<T>(capacity);
}

}  // namespace runtime
