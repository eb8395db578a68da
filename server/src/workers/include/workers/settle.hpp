// An output change and the SONDREL packager: an event the packager still closes from data that
// arrived before the change belongs to the output it came for, never to the next one.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "workers/event_batch.hpp"

namespace quillon_backend::workers::packager {

// The longest a settle waits. The pause rule closes the event it waits for about 50 ms after the
// event's last package, once a reader has found the link empty (without a reader, by the
// packager's clock); this only ends a wait that something held up far longer.
inline constexpr std::chrono::milliseconds kSettleLimit{300};

// The hand-off between an output change (the storage worker's) and the packager task that runs:
// the events the task closes from data that arrived before the change's time go to the change,
// to be written into the output they came for, and not on the events channel, where the next
// output's write loop would take them. Only the SONDREL packager holds an event from one pass to
// the next (until a pause or a far key closes it), so only its task takes part (`Task`); while
// none runs, a settle answers at once. The task hands its events on, and a settle begins, under
// one lock: no event slips between the two. Thread-safe; shared by the package worker's handles
// and the packager task.
class Settling {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Settled {
    // The events for the output before the change, in stream order.
    std::vector<EventBatch> events;
    // When the settle waited and something closed meanwhile: holds back the events closed after
    // the change's time (in order), so that the previous output's loop, which writes `events` as
    // it ends, takes none of them; letting go of it (once the next output's loop runs) sends them
    // on. The next settle waits for it. None when nothing is held back.
    std::shared_ptr<void> hold;
  };

  // The events the task closes from data that arrived before `at` (see `Task::hand_on`), once it
  // holds none whose packages arrived before then: at once when it holds none (the default
  // packager, no packager task, the event in progress is later), or once that event is closed
  // (the pause rule, a far key), or goes on with a package that arrived after `at` (it spans the
  // change: it is sent on as usual when it closes), or the task ends (a restart or a stop aborts
  // it at once, and what it held is dropped as at any abort); at most `limit`. The events keep
  // their place in the data path's in-flight count until they are dropped. Settles take turns.
  static boost::asio::awaitable<Settled> settle(std::shared_ptr<Settling> self, TimePoint at,
                                                std::chrono::nanoseconds limit = kSettleLimit);
  // Whether a settle waits for the task now, and the events held back now (for tests).
  bool waiting() const;
  std::size_t held_back() const;

  // The packager task's side, from its start to its end (however it ends). One task at a time.
  class Task {
   public:
    // `tx`: the events channel.
    Task(Settling& settling, runtime::Sender<EventBatch> tx);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // The task took data to cut: a settle that begins before the data's events are handed on
    // waits for them. Returns the time of the settle under way, if any.
    std::optional<TimePoint> taking();
    // Hands on the events a pass closed, in order, with when the packages of each had arrived
    // at the latest (`arrivals`, as `EventAssembler::closed_arrival` tells): while a settle is
    // under way, those that arrived before its time go to it, and the others wait for its end
    // (and then for its hold); otherwise they go on the events channel. `holds`: when the
    // packages of the event in progress arrived at the latest (none: none is in progress);
    // `busy`: the task has taken data it has not cut yet.
    void hand_on(std::vector<EventBatch> events, std::span<const TimePoint> arrivals,
                 std::optional<TimePoint> holds, bool busy);

   private:
    Settling& settling_;
  };

 private:
  struct Hold;
  // Ends the settle under way once the task holds nothing it waits for. Under `mutex_`.
  void settle_if_done();
  // Sends on what was held back. Under `mutex_`.
  void send_held();
  // Lets go of the events channel once nothing more is to be sent on it (no task, no settle, no
  // hold), so that it closes with its other senders. Under `mutex_`.
  void let_go_of_channel();

  mutable std::mutex mutex_;
  // The task's state as of its last hand-on, under `mutex_`: whether one runs, whether it has
  // taken data since, and when the packages of the event it holds arrived at the latest.
  bool task_ = false;
  bool busy_ = false;
  std::optional<TimePoint> holds_;
  runtime::Sender<EventBatch> tx_;  // the events channel, while a task or a settle may send on it
  // The settle under way, under `mutex_`: its time, whether it is done, the events kept for it.
  std::optional<TimePoint> until_;
  bool settled_ = false;
  std::vector<EventBatch> kept_;
  // The events held back meanwhile, and while a settle's hold lasts (`holding_`).
  std::vector<EventBatch> held_;
  bool holding_ = false;
  runtime::Notify done_;
  runtime::AsyncMutex turns_;
};

}  // namespace quillon_backend::workers::packager
