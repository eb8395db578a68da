/*
 * Matches answers read from a device to the commands written before them. read_id and answered_id
 * take a 16-bit register id from a register-read command and from its answer. CommandsWritten
 * collects up to kIds such ids plus a flag for any other command. DeviceActivity tracks which
 * commands the next read may answer and counts purges. CommandLog is a timed queue from which
 * take_before removes every command written before an arrival.
 */
#include "connection/link_activity.hpp"

#include <algorithm>

namespace quillon_backend::connection {

std::optional<std::uint16_t> read_id(std::span<const std::uint8_t> command) {
  if (command.size() < 4 || command[0] != kRegisterRead) return std::nullopt;
  // Big-endian from bytes 2 and 3, so 0x12 then 0x34 gives 0x1234.
  return static_cast<std::uint16_t>(command[2] << 8 | command[3]);
}

std::optional<std::uint16_t> answered_id(std::span<const std::uint8_t> answer) {
  if (answer.size() < 6 || answer[0] != kRegisterRead) return std::nullopt;
  // The answer carries the id in bytes 4 and 5.
  return static_cast<std::uint16_t>(answer[4] << 8 | answer[5]);
}

void CommandsWritten::add(std::span<const std::uint8_t> command) {
  const std::optional<std::uint16_t> id = read_id(command);
  if (!id) {
    // After any non-read command, every non-empty answer counts as answered, because such a reply
    // cannot be matched by id.
    other_ = true;
  } else if (reads_ < kIds) {
    // Ids beyond kIds are dropped.
    ids_[reads_++] = *id;
  }
}

void CommandsWritten::add(const CommandsWritten& other) {
  other_ = other_ || other.other_;
  for (std::size_t i = 0; i < other.reads_ && reads_ < kIds; ++i) ids_[reads_++] = other.ids_[i];
}

bool CommandsWritten::answered_by(std::span<const std::uint8_t> answer) const {
  if (answer.empty()) return false;
  if (other_) return true;
  const std::optional<std::uint16_t> id = answered_id(answer);
  return id && std::find(ids_.begin(), ids_.begin() + reads_, *id) != ids_.begin() + reads_;
}

void DeviceActivity::writing(std::optional<std::size_t> unread, std::span<const std::uint8_t> command) {
  // Once the next read is known to start with older data, nothing more is recorded until that
  // read.
  if (held_unread_) return;
  if (unread && *unread != 0) {
    // The next read begins with bytes that came before this command: it is the first data after
    // the commands before it (if any), not after this one.
    if (commands_.empty()) held_unread_ = true;
    return;
  }
  commands_.add(command);
}

void DeviceActivity::read(std::size_t n, SteadyTime now, ReadMarks* marks) {
  if (marks) *marks = ReadMarks{seam_purges_, {}};
  if (n == 0) return;
  // Commands go into the marks only when the read is not held, but any read with data clears them.
  if (marks && !held_unread_) marks->after_commands = commands_;
  commands_ = {};
  held_unread_ = false;
  last_data_ = now;
}

void DeviceActivity::purged(std::uint64_t discarded, SteadyTime now) {
  const bool recent = last_data_ && now - *last_data_ <= kPurgeQuietLimit;
  // A purge counts as a seam if it discarded bytes or if data arrived within kPurgeQuietLimit
  // before it.
  if (discarded > 0 || recent) ++seam_purges_;
  if (discarded == 0) return;
  // What it threw away came after the commands before it, and may have begun their answer.
  commands_ = {};
  held_unread_ = false;
  last_data_ = now;
}

namespace {
std::int64_t ticks(SteadyTime t) { return t.time_since_epoch().count(); }
}  // namespace

void CommandLog::wrote(SteadyTime at, std::span<const std::uint8_t> command) {
  Entry entry{ticks(at), {}};
  entry.command.add(command);
  std::lock_guard lock(mutex_);
  // When full, the oldest entry is dropped.
  if (waiting_.size() >= kMaxWaiting) waiting_.erase(waiting_.begin());
  waiting_.push_back(entry);
  std::int64_t earliest = kNone;
  for (const Entry& e : waiting_) earliest = std::min(earliest, e.at);
  earliest_.store(earliest);
}

CommandsWritten CommandLog::take_before(SteadyTime arrival) {
  CommandsWritten out;
  const std::int64_t t = ticks(arrival);
  // Exits without the lock when no entry is older than arrival. kNone also starts each minimum, so
  // it must sit above every real tick.
  if (earliest_.load() >= t) return out;
  std::lock_guard lock(mutex_);
  std::int64_t earliest = kNone;
  std::erase_if(waiting_, [&](const Entry& e) {
    if (e.at < t) {
      out.add(e.command);
      return true;
    }
    earliest = std::min(earliest, e.at);
    return false;
  });
  earliest_.store(earliest);
  return out;
}

}  // namespace quillon_backend::connection
