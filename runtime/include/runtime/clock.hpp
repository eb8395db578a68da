#pragma once
// Injectable monotonic clock. Code that measures time limits takes a
// `std::shared_ptr<const Clock>`; production passes `system_clock()`, tests a
// `ManualClock` they move by hand.

#include <atomic>
#include <chrono>
#include <memory>

namespace runtime {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
};

// The process's monotonic clock (std::chrono::steady_clock).
class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{}) : now_(start.time_since_epoch().count()) {}
  time_point now() const override { return time_point(duration(now_.load(std::memory_order_acquire))); }
  void advance(duration d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }
  void set(time_point t) { now_.store(t.time_since_epoch().count(), std::memory_order_release); }

 private:
  std::atomic<duration::rep> now_;
};

// The shared system clock.
inline std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace runtime
