#pragma once
// Fair asynchronous reader-writer lock: any number of readers or one writer.
// Requests are served in arrival order; a waiting writer holds back readers
// that come after it, so writers are never starved. Coroutines await `read()`
// and `write()`, blocking threads call `read_blocking()`/`write_blocking()`.

#include "runtime/detail/waiters.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace runtime {

class AsyncRwLock {
 public:
  struct State;

  // Shared or exclusive ownership; movable; released on destruction.
  template <bool Exclusive>
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        st_ = std::move(o.st_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }
    bool owns_lock() const { return st_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock();

   private:
    friend class AsyncRwLock;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  // Cancellable waits for shared / exclusive ownership.
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  ReadGuard read_blocking();
  WriteGuard write_blocking();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // Number of parties queued now (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> st_;
};

extern template class AsyncRwLock::Guard<false>;
extern template class AsyncRwLock::Guard<true>;

// A value guarded by an AsyncRwLock; the guard gives access to the value.
//   runtime::RwLocked<std::map<int, int>> m;
//   { auto r = co_await m.read(); use(*r); }
template <class T>
class RwLocked {
 public:
  template <bool Exclusive>
  class Access {
   public:
    using Value = std::conditional_t<Exclusive, T, const T>;
    Value& operator*() const { return *value_; }
    Value* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class RwLocked;
    Access(AsyncRwLock::Guard<Exclusive> g, Value* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::Guard<Exclusive> guard_;
    Value* value_;
  };

  template <class... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Access<false>> read() { co_return Access<false>(co_await lock_.read(), &value_); }
  boost::asio::awaitable<Access<true>> write() { co_return Access<true>(co_await lock_.write(), &value_); }
  Access<false> read_blocking() { return Access<false>(lock_.read_blocking(), &value_); }
  Access<true> write_blocking() { return Access<true>(lock_.write_blocking(), &value_); }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace runtime
