#include "workers/arrival.hpp"

namespace quillon_backend::workers {

bool QuietEnd::tell(std::optional<TimePoint> last_data, std::optional<TimePoint> quiet_since) {
  told_ = true;
  if (!last_data) return true;
  deadline_ = *last_data + kArrivalGapLimit;
  return quiet_since && quiet(*quiet_since);
}

namespace {
std::int64_t ticks(EmptyReads::TimePoint t) { return t.time_since_epoch().count(); }
}  // namespace

// The watcher stores what it waits for, then looks at the readers; a reader stores what it found
// (or that it ends), then looks at the watcher. Sequentially consistent, so that at least one of
// the two sees the other's store: news is never missed by a watcher about to wait.

EmptyReads::Reading::Reading(EmptyReads& reads) : reads_(&reads) { reads_->readers_.fetch_add(1); }

EmptyReads::Reading& EmptyReads::Reading::operator=(Reading&& other) noexcept {
  if (this != &other) {
    end();
    reads_ = std::exchange(other.reads_, nullptr);
  }
  return *this;
}

void EmptyReads::Reading::end() {
  if (reads_ == nullptr) return;
  reads_->readers_.fetch_sub(1);
  // The watcher goes by its own clock once no reader reads.
  reads_->wake();
  reads_ = nullptr;
}

void EmptyReads::found_empty(TimePoint before) {
  last_empty_.store(ticks(before));
  if (ticks(before) >= wake_at_.load()) wake();
}

void EmptyReads::wake() {
  if (wake_at_.exchange(kNobody) != kNobody) notify_.notify_one();
}

std::optional<EmptyReads::TimePoint> EmptyReads::last_empty() const {
  if (readers_.load() == 0) return std::nullopt;
  return TimePoint(TimePoint::duration(last_empty_.load()));
}

bool EmptyReads::watch(TimePoint at) {
  wake_at_.store(ticks(at));
  if (readers_.load() > 0 && last_empty_.load() < ticks(at)) return true;
  unwatch();
  return false;
}

}  // namespace quillon_backend::workers
