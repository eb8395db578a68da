// When the board's data arrived, and when its source was last found empty: what the time rules
// about the data (a pause in it) go by, from the readers to the packager.
//
// A reader stamps each raw block with the arrivals of its first and of its last bytes
// (`RawBlock::first_arrival`, `last_arrival`) and tells an `EmptyReads` each time a read finds
// its source empty. "Nothing came for 50 ms" is known only from that: the packager's own clock
// says only when it got to the data, which on a busy machine may be long after it arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "runtime/notify.hpp"

namespace quillon_backend::workers {

// A pause in the board's data longer than this ends a SONDREL event. A UDP reader ends a raw
// block at such a pause between two datagrams of one batch, so that no block hides one.
inline constexpr std::chrono::milliseconds kArrivalGapLimit{50};

// When the readers of one worker graph last found their source empty, for the packager's idle
// rule. A reader registers for as long as it reads (`start_reading`) and publishes, after each
// read that came back empty, the time it read before that read (everything it received earlier
// was forwarded by then). The packager asks when that was and waits for a later one (a
// notification, sent only while it watches). Thread-safe: readers publish from their own
// threads, the packager waits on the runtime.
class EmptyReads {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  EmptyReads() = default;
  EmptyReads(const EmptyReads&) = delete;
  EmptyReads& operator=(const EmptyReads&) = delete;

  // A reader reads until this is dropped (moved onto or destroyed, on any thread).
  class Reading {
   public:
    Reading() = default;
    explicit Reading(EmptyReads& reads);
    Reading(Reading&& other) noexcept : reads_(std::exchange(other.reads_, nullptr)) {}
    Reading& operator=(Reading&& other) noexcept;
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() { end(); }

   private:
    void end();
    EmptyReads* reads_ = nullptr;
  };
  Reading start_reading() { return Reading(*this); }

  // A read that began at `before` found the source empty. An atomic store and a load, and a
  // notification only when the packager watches for a time this reaches.
  void found_empty(TimePoint before);

  // The start of the last read that found the source empty (the earliest time point while
  // none has yet), or none while no reader reads: the caller then goes by its own clock.
  std::optional<TimePoint> last_empty() const;
  // Whether a reader reads now (one may start or end right after).
  bool reading() const { return readers_.load() > 0; }
  // The packager asks to be told once a reader has found the source empty in a read that began
  // at `at` or later, or once no reader reads; false when that is so already. Until `unwatch`,
  // `async_wait` then completes on such news (or at once, for news meant for an earlier watch:
  // the caller looks again). One watcher at a time.
  bool watch(TimePoint at);
  void unwatch() { wake_at_.store(kNobody); }
  // Whether the packager watches now (for tests).
  bool watched() const { return wake_at_.load() != kNobody; }
  // The wait for news, as an operation that completes with an error code (operation_aborted
  // when cancelled): with `asio::deferred`, the other operation of `runtime::until`.
  template <class Token>
  auto async_wait(Token&& token) {
    return notify_.async_wait(std::forward<Token>(token));
  }

 private:
  static constexpr std::int64_t kNobody = INT64_MAX;
  static constexpr std::int64_t kNever = INT64_MIN;
  // Tells the watcher, if any (once).
  void wake();

  std::atomic<int> readers_{0};
  std::atomic<std::int64_t> last_empty_{kNever};  // steady clock ticks
  std::atomic<std::int64_t> wake_at_{kNobody};    // what the watcher waits for; kNobody: none
  runtime::Notify notify_;
};

// How a reader told to stop ends: it reads on until the pause rule can tell whether the link's
// last event was whole (the SONDREL packager closes an event at a pause of more than
// `kArrivalGapLimit`, and drops the event in progress at a link's end that no pause came before):
// until a read that began more than `kArrivalGapLimit` after the link's last data finds the link
// empty, or a read brings data (the board still streams, and the reader ends once it has forwarded
// it, as when the stop came during a read). So a board stopped before its link is closed has its
// last event stored whole, and a stop costs at most about `kArrivalGapLimit` more. Owned by the
// reader's loop.
class QuietEnd {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Tells the reader to stop. `last_data`: when the link's last data arrived (none: none came);
  // `quiet_since`: the start of the last read, since that data, that found the link empty. True
  // when it ends now: no data came, or the link was found quiet long enough already.
  bool tell(std::optional<TimePoint> last_data, std::optional<TimePoint> quiet_since);
  // Whether it was told to stop and reads on.
  bool told() const { return told_; }
  // A read after that, which began at `started`, found the link empty: whether it ends now.
  bool quiet(TimePoint started) const { return started > deadline_; }
  // The start of a read that would find the link quiet long enough.
  TimePoint deadline() const { return deadline_ + std::chrono::nanoseconds(1); }

 private:
  bool told_ = false;
  TimePoint deadline_{};  // the last data's arrival and the pause limit
};

}  // namespace quillon_backend::workers
