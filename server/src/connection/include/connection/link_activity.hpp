// Where a board's byte stream starts again, as its link sees it: the commands written and the
// input purged between the reads of the link's reader. The reader marks its data with what it
// learns here, and the packager goes by those marks:
// - The first data after commands were written is marked with those commands
//   (`CommandsWritten`). When it begins with the board's answer to one of them, the board was
//   between its events when it answered (a board answers between events): after a seam, the data
//   from that answer on begins at a package boundary. The write alone proves nothing: bytes of an
//   event the board was sending may still be in flight, however quiet the link looked.
// - An input purge that threw bytes away, or that came within `kPurgeQuietLimit` of data, is a
//   seam: what came before it may have been cut short. One that threw nothing away on a link
//   quiet for longer is no seam at all.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quillon_backend::connection {

using SteadyTime = std::chrono::steady_clock::time_point;

// Data read this recently before a purge makes the purge a seam, even when it threw nothing away
// (the data before may have ended inside a package that the stream after it goes on with).
inline constexpr std::chrono::milliseconds kPurgeQuietLimit{50};

// The board's protocol of register reads: a command of at least 4 bytes that starts with 0xAD
// carries an id in its bytes 2-3, and the board's answer to it starts with 0xAD and repeats the
// id in its bytes 4-5.
inline constexpr std::uint8_t kRegisterRead = 0xAD;
// The id a register read carries, or none for any other command.
std::optional<std::uint16_t> read_id(std::span<const std::uint8_t> command);
// The id an answer to a register read carries (at least 6 bytes, starting with 0xAD), or none.
std::optional<std::uint16_t> answered_id(std::span<const std::uint8_t> answer);

// The commands written to a link since its data before: what the first data after them may
// answer. Holds the ids of the first `kIds` register reads (the board answers in order, so the
// first data answers the earliest), and whether any other command was written, whose answer
// carries no id. Empty: none was written.
class CommandsWritten {
 public:
  static constexpr std::size_t kIds = 8;

  void add(std::span<const std::uint8_t> command);
  void add(const CommandsWritten& other);
  bool empty() const { return !other_ && reads_ == 0; }
  // Whether `answer`, a package of at most 16 bytes that ends in the answer stop word, can be the
  // board's answer to one of these commands: any such package when a command other than a
  // register read is among them (the rule cannot tell an event's bytes from it then), else one
  // that carries the id of one of the reads.
  bool answered_by(std::span<const std::uint8_t> answer) const;
  bool operator==(const CommandsWritten&) const = default;

 private:
  bool other_ = false;
  std::uint8_t reads_ = 0;
  std::array<std::uint16_t, kIds> ids_{};
};

// What one read of a serial or D2XX link learns of what came before it: taken under the device's
// lock together with the read, so that no write or purge comes between.
struct ReadMarks {
  // The input purges so far that are seams. A reader that sees the count rise marks the data it
  // reads next as after a purge.
  std::uint64_t seam_purges = 0;
  // The data read is the first since these commands were written (empty: it is not).
  CommandsWritten after_commands;
};

// The device side of `ReadMarks` for a serial or D2XX link. Not thread-safe: every call is made
// under the device's lock, by the link's reads, writes and purges.
class DeviceActivity {
 public:
  // `command` is being written. `unread`: what the device held that no read had taken (none: the
  // device does not tell). Bytes it held came before the command: the data read next begins with
  // them, and is the first data after the commands written before them (if any), not after this
  // one; with none before, it is not marked.
  void writing(std::optional<std::size_t> unread, std::span<const std::uint8_t> command);
  // A read at `now` brought `n` bytes; fills `marks` when given.
  void read(std::size_t n, SteadyTime now, ReadMarks* marks);
  // An input purge at `now` threw `discarded` bytes away.
  void purged(std::uint64_t discarded, SteadyTime now);

 private:
  std::optional<SteadyTime> last_data_;  // the last data read or thrown away
  CommandsWritten commands_;             // written since that data, before the next read's bytes
  bool held_unread_ = false;             // the next read's bytes came before any command since
  std::uint64_t seam_purges_ = 0;
};

// The commands written to a UDP link, for its reader, which goes by the system's receive time of
// each datagram: the first datagram that arrived after commands went out is marked with them.
// Writers record each command before it goes out; thread-safe (many tasks write at once, the
// reader takes on its own thread), and a datagram with no command before it costs the reader one
// atomic load.
class CommandLog {
 public:
  // At most this many commands wait to be taken; the oldest give way (the data after them is then
  // not known to answer them).
  static constexpr std::size_t kMaxWaiting = 256;

  void wrote(SteadyTime at, std::span<const std::uint8_t> command);
  // The commands written before `arrival` and not yet taken (the data that arrived then is the
  // first after them): taken now. Empty when there are none.
  CommandsWritten take_before(SteadyTime arrival);

 private:
  static constexpr std::int64_t kNone = INT64_MAX;
  struct Entry {
    std::int64_t at;
    CommandsWritten command;
  };
  std::atomic<std::int64_t> earliest_{kNone};  // of `waiting_`
  std::mutex mutex_;
  std::vector<Entry> waiting_;  // under `mutex_`
};

}  // namespace quillon_backend::connection
