/*
 * Lets an output change collect the events a packager task closes from data that arrived before a
 * given time. `settle` takes its turn on `turns_`, sets `until_`, and waits on `done_`, for at
 * most `limit`, until the task is idle with no event still assembling from before then. Meanwhile
 * `hand_on` keeps earlier events for the settler and holds later ones back. Dropping the returned
 * hold sends those held events and frees the turn.
 */
#include "workers/settle.hpp"

#include <utility>

namespace quillon_backend::workers::packager {

// A settle's hold: what the task closes waits until it is let go, and so does the next settle.
struct Settling::Hold {
  std::shared_ptr<Settling> settling;
  runtime::AsyncMutex::Guard turn;  // let go after the events

  // The body runs before `turn` is destroyed, so held events go out before the next settle can
  // take its turn.
  ~Hold() {
    std::lock_guard lock(settling->mutex_);
    settling->holding_ = false;
    settling->send_held();
    settling->let_go_of_channel();
  }
};

boost::asio::awaitable<Settling::Settled> Settling::settle(std::shared_ptr<Settling> self, TimePoint at,
                                                           std::chrono::nanoseconds limit) {
  auto take_turn = self->turns_.lock();
  runtime::AsyncMutex::Guard turn = co_await std::move(take_turn);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(self->mutex_);
    // Nothing to wait for: there is no task, or the task is idle and any event it still assembles
    // did not arrive before `at`.
    if (!self->task_ || (!self->busy_ && !(self->holds_ && *self->holds_ < at))) co_return Settled();
    self->until_ = at;
    self->settled_ = false;
  }
  for (;;) {
    {
      std::lock_guard lock(self->mutex_);
      if (self->settled_) break;
    }
    // (A notification left over from an earlier settle only brings a look more.)
    auto wait = self->done_.wait_until(deadline);
    // A timeout ends the wait, and whatever was kept by then is returned.
    if (!co_await std::move(wait)) break;
  }
  Settled out;
  std::lock_guard lock(self->mutex_);
  self->until_.reset();
  self->settled_ = false;
  out.events = std::exchange(self->kept_, {});
  if (out.events.empty() && self->held_.empty()) {
    self->let_go_of_channel();
  } else {
    self->holding_ = true;
    auto hold = std::make_shared<Hold>();
    hold->settling = self;
    hold->turn = std::move(turn);
    out.hold = std::move(hold);
  }
  co_return out;
}

bool Settling::waiting() const {
  std::lock_guard lock(mutex_);
  return until_.has_value() && !settled_;
}

std::size_t Settling::held_back() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void Settling::settle_if_done() {
  // For example, with `until_` at 10 and the assembling event's arrival at 8, the settle keeps
  // waiting; at 12 it is done.
  if (!until_ || settled_ || busy_ || (holds_ && *holds_ < *until_)) return;
  settled_ = true;
  done_.notify_one();
}

void Settling::send_held() {
  for (EventBatch& batch : held_) (void)tx_.try_send(std::move(batch));
  held_.clear();
}

void Settling::let_go_of_channel() {
  if (!task_ && !until_ && !holding_) tx_ = runtime::Sender<EventBatch>();
}

Settling::Task::Task(Settling& settling, runtime::Sender<EventBatch> tx) : settling_(settling) {
  std::lock_guard lock(settling_.mutex_);
  settling_.task_ = true;
  settling_.busy_ = false;
  settling_.holds_.reset();
  settling_.tx_ = std::move(tx);
}

Settling::Task::~Task() {
  std::lock_guard lock(settling_.mutex_);
  settling_.task_ = false;
  settling_.busy_ = false;
  settling_.holds_.reset();
  settling_.settle_if_done();
  settling_.let_go_of_channel();
}

std::optional<Settling::TimePoint> Settling::Task::taking() {
  std::lock_guard lock(settling_.mutex_);
  settling_.busy_ = true;
  return settling_.until_;
}

void Settling::Task::hand_on(std::vector<EventBatch> events, std::span<const TimePoint> arrivals,
                             std::optional<TimePoint> holds, bool busy) {
  std::lock_guard lock(settling_.mutex_);
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Events that arrived before the cutoff go to the settler. Later ones wait while a settle or
    // hold is under way, and otherwise go out at once.
    if (settling_.until_ && i < arrivals.size() && arrivals[i] < *settling_.until_)
      settling_.kept_.push_back(std::move(events[i]));
    else if (settling_.until_ || settling_.holding_)
      settling_.held_.push_back(std::move(events[i]));
    else
      (void)settling_.tx_.try_send(std::move(events[i]));
  }
  settling_.busy_ = busy;
  settling_.holds_ = holds;
  settling_.settle_if_done();
}

}  // namespace quillon_backend::workers::packager
