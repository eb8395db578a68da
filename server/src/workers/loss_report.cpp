/*
 * Builds the readers' "Board data lost" warning. PathLosses takes the drops that the BufferPool
 * counted and no reader has reported yet, adds them to running totals and formats both.
 * DeviceLossReport reports at most once per kLossReportInterval and again from its destructor,
 * logging only when a take found drops.
 */
#include "loss_report.hpp"

#include <fmt/format.h>


namespace quillon_backend::workers::connection {

bool PathLosses::take() {
  // last_ holds only what this call took, so text() shows the newest drops beside the running
  // totals.
  last_ = pool_.take_unreported_drops();
  total_ += last_;
  return !last_.empty();
}

std::string PathLosses::text() const {
  std::string text = fmt::format(
      "{} events ({} bytes) dropped at the in-flight cap ({} since {}), {} raw blocks ({} bytes) "
      "dropped while the packager was behind ({} since {})",
      last_.events, last_.event_bytes, total_.events, since_, last_.raw_blocks, last_.raw_bytes, total_.raw_blocks,
      since_);
  // Only once there are any: until then the text is what it was before such events were counted.
  if (total_.cut_events > 0 || total_.cut_bytes > 0)
    text += fmt::format(", {} events cut short by these losses or at seams (a link's start or end, a restart of the "
                        "packager), whose other {} bytes were dropped too ({} since {})",
                        last_.cut_events, last_.cut_bytes, total_.cut_events, since_);
  return text;
}

std::string PathLosses::in_flight() const {
  return fmt::format("{} MiB of {} MiB in flight", pool_.in_flight() >> 20, pool_.cap() >> 20);
}

void DeviceLossReport::maybe_report(std::chrono::steady_clock::time_point now) {
  if (now - last_report_ < kLossReportInterval) return;
  // The time is stored before report(), so a check that finds no drops still starts a new
  // interval.
  last_report_ = now;
  report();
}

void DeviceLossReport::report() {
  if (!losses_.take()) return;
  QLOG_WARN(logging::Span(), kTarget, "Board data lost: " + losses_.text() + "; " + losses_.in_flight());
}

}  // namespace quillon_backend::workers::connection
