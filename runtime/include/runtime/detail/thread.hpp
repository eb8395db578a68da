#pragma once
// The threads the runtime starts (its workers, the blocking pool's, dedicated ones) and the stack
// each gets. A `Thread` is owned and joined by one thread at a time; it is started in runtime.cpp
// (`new_thread`), which checks the room for it first under a limit on address space.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <utility>

namespace runtime {

// The stack of every thread the runtime starts, in place of glibc's default (the stack limit,
// 8 MiB): each thread's stack is address space, and 512 pool threads of 8 MiB are 4 GiB. Nothing
// they run nests its calls with its input: the metadata reader and writer keep their nesting on
// the heap (the deepest metadata that is read, 499 levels, takes less than 64 KiB), and the JSON
// reader's deepest input 6 KB. The sanitizers' frames are larger: under them, 8 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackBytes = std::size_t{8} << 20;
#else
inline constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;
#endif

namespace detail {

// A started thread until it is joined; like std::thread, it must be joined before it is
// dropped or replaced.
class Thread {
 public:
  Thread() = default;
  explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}
  Thread(Thread&& other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (joinable_) std::terminate();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() {
    if (joinable_) std::terminate();
  }

  bool joinable() const noexcept { return joinable_; }
  void join() noexcept {
    ::pthread_join(handle_, nullptr);
    joinable_ = false;
  }
  // Whether this is the calling thread.
  bool is_current() const noexcept { return joinable_ && ::pthread_equal(handle_, ::pthread_self()) != 0; }
  pthread_t native_handle() const noexcept { return handle_; }

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

}  // namespace detail
}  // namespace runtime
