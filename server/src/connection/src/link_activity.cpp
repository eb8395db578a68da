#include "connection/link_activity.hpp"

namespace quillon_backend::connection {

void DeviceActivity::writing(std::optional<std::size_t> unread) {
  if (quiet_write_ || !unread || *unread != 0) return;
  quiet_write_ = true;
  write_quiet_since_ = last_data_;
}

void DeviceActivity::read(std::size_t n, SteadyTime now, ReadMarks* marks) {
  if (marks) *marks = ReadMarks{seam_purges_, false, std::nullopt};
  if (n == 0) return;
  if (marks && quiet_write_) {
    marks->after_quiet_write = true;
    marks->quiet_since = write_quiet_since_;
  }
  quiet_write_ = false;
  last_data_ = now;
}

void DeviceActivity::purged(std::uint64_t discarded, SteadyTime now) {
  const bool recent = last_data_ && now - *last_data_ <= kPurgeQuietLimit;
  if (discarded > 0 || recent) ++seam_purges_;
  if (discarded == 0) return;
  // What it threw away came after any write before it: the data after the purge is no answer.
  quiet_write_ = false;
  last_data_ = now;
}

namespace {
std::int64_t ticks(SteadyTime t) { return t.time_since_epoch().count(); }
}  // namespace

void QuietWrites::wrote(SteadyTime at) {
  const std::int64_t t = ticks(at);
  std::int64_t none = kNone;
  first_.compare_exchange_strong(none, t);
  std::int64_t last = last_.load();
  while (t > last && !last_.compare_exchange_weak(last, t)) {
  }
}

std::optional<SteadyTime> QuietWrites::first() const {
  const std::int64_t t = first_.load();
  if (t == kNone) return std::nullopt;
  return SteadyTime(SteadyTime::duration(t));
}

void QuietWrites::spend(SteadyTime through) {
  const std::int64_t until = ticks(through);
  if (first_.load() > until) return;  // none, or not yet due
  first_.store(kNone);
  // A write recorded meanwhile, or one after `through`, is the latest: it stays.
  const std::int64_t last = last_.load();
  if (last > until) {
    std::int64_t none = kNone;
    first_.compare_exchange_strong(none, last);
  }
}

}  // namespace quillon_backend::connection
