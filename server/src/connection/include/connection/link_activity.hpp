// Where a board's byte stream starts again, as its link sees it: the commands written and the
// input purged between the reads of the link's reader. The reader marks its data with what it
// learns here, and the packager goes by those marks:
// - A command written while the link held nothing unread is answered (or the board starts)
//   after it: the first data after such a write begins at a package boundary, since the board
//   cannot be inside an event it had not begun when the command went out.
// - An input purge that threw bytes away, or that came within `kPurgeQuietLimit` of data, is a
//   seam: what came before it may have been cut short. One that threw nothing away on a link
//   quiet for longer is no seam at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillon_backend::connection {

using SteadyTime = std::chrono::steady_clock::time_point;

// Data read this recently before a purge makes the purge a seam, even when it threw nothing away
// (the data before may have ended inside a package that the stream after it goes on with).
inline constexpr std::chrono::milliseconds kPurgeQuietLimit{50};

// What one read of a serial or D2XX link learns of what came before it: taken under the device's
// lock together with the read, so that no write or purge comes between.
struct ReadMarks {
  // The input purges so far that are seams. A reader that sees the count rise marks the data it
  // reads next as after a purge.
  std::uint64_t seam_purges = 0;
  // The data read is the first since a command was written while the device held nothing unread.
  bool after_quiet_write = false;
  // Then: when the link last brought data before that write (the read of it, or the purge that
  // threw it away); none: it had brought nothing since it opened.
  std::optional<SteadyTime> quiet_since;
};

// The device side of `ReadMarks` for a serial or D2XX link. Not thread-safe: every call is made
// under the device's lock, by the link's reads, writes and purges.
class DeviceActivity {
 public:
  // A command is being written. `unread`: what the device held that no read had taken (none: the
  // device does not tell, and the write is not known to be quiet).
  void writing(std::optional<std::size_t> unread);
  // A read at `now` brought `n` bytes; fills `marks` when given.
  void read(std::size_t n, SteadyTime now, ReadMarks* marks);
  // An input purge at `now` threw `discarded` bytes away.
  void purged(std::uint64_t discarded, SteadyTime now);

 private:
  std::optional<SteadyTime> last_data_;   // the last data read or thrown away
  bool quiet_write_ = false;              // a quiet write since that data
  std::optional<SteadyTime> write_quiet_since_;  // ... and `last_data_` as it was then
  std::uint64_t seam_purges_ = 0;
};

// The writes of commands to a UDP link, for its reader. The reader goes by the system's receive
// time of each datagram: the first datagram that arrived after a write, with none between the
// data before it and that write, begins at a package boundary. Writers record the time before
// each command goes out; thread-safe and lock-free (many tasks write at once, the reader reads on
// its own thread).
class QuietWrites {
 public:
  void wrote(SteadyTime at);
  // The earliest write not yet spent, if any.
  std::optional<SteadyTime> first() const;
  // The reader has taken the data that arrived through `through`: the writes before it are spent.
  // A later write stays, the latest in place of the earliest (which can make a quiet write look
  // later than it was, never earlier).
  void spend(SteadyTime through);

 private:
  static constexpr std::int64_t kNone = INT64_MAX;
  std::atomic<std::int64_t> first_{kNone};
  std::atomic<std::int64_t> last_{INT64_MIN};
};

}  // namespace quillon_backend::connection
