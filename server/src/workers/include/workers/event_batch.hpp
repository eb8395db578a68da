// Byte buffers on the data path and the batches of events that travel in them.
//
// The bytes between the link and the chunk file live in pooled buffers: a `BufferPool`
// hands out `PooledBuffer`s, takes them back (for reuse) when their owner drops them, and
// counts the bytes of every buffer that is out, those of the raw blocks apart. Two bounds keep
// that count in check without ever holding up the link, so that answers to register reads keep
// flowing whatever the disk does: a packager hands the events of a pass on only while the
// events out are below the pool's cap, and drops them otherwise; a reader drops a raw block
// while the raw blocks out fill the room that the events leave under the cap and the pool's raw
// bound beyond it (the packager is behind the link). So a stalled packager's backlog may take
// whatever the events leave of the cap, and with the cap full of events (a slow disk) the raw
// blocks still have their raw bound, through which the board's answers come. The pool counts
// both kinds of drop, and the events that a drop (the reader's, or the system's on a UDP
// socket) cut short (dropped too, by the packager), and the readers report them once a second.
// What the pool counts stays within the cap plus the raw bound, one raw block and the events of
// one pass (in a buffer of up to twice their size).
// The pool is what the readers and the packager of one worker graph share: it also carries the
// readers' empty reads to the packager (`reads`, workers/arrival.hpp).
// A `RawBlock` is the unit of the raw data channel: the bytes of one read (or one batch of
// datagrams, up to a pause or a loss), with when they arrived. An `EventBatch` is the unit of
// the events channel: one buffer holding events back to back, with the end of each, handed from
// the packager to the storage worker without a copy per event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "connection/link_activity.hpp"
#include "workers/arrival.hpp"

namespace quillon_backend::workers {

using Bytes = std::vector<std::uint8_t>;

// In-flight bytes allowed between the reader and the storage worker.
inline constexpr std::size_t kInFlightCap = std::size_t{1} << 30;
// Raw blocks allowed to wait for the packager beyond the room that the events leave under the
// cap: all that they may hold while events fill the cap. At 10 Gb/s this is about
// 50 ms of the link and three times the longest backlog seen at that rate while the packager
// keeps up (up to 21 MiB); the packager cuts it in about 15 ms (1 KiB events), so that an answer
// behind it is still within its 50 ms. A packager stalled longer (a busy machine) finds the
// backlog in the room under the cap.
inline constexpr std::size_t kRawBound = std::size_t{64} << 20;

class BufferPool;

// A byte vector taken from a pool (or none). Move-only; its capacity counts as in flight until
// it is dropped, which gives the vector back to its pool.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  // Not counted by any pool.
  explicit PooledBuffer(Bytes bytes) : bytes_(std::move(bytes)) {}
  PooledBuffer(PooledBuffer&& other) noexcept
      : bytes_(std::move(other.bytes_)), pool_(std::move(other.pool_)), counted_(other.counted_), raw_(other.raw_) {
    other.bytes_.clear();
    other.counted_ = 0;
  }
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  // Counts a grown capacity as in flight (call after appending past the capacity taken).
  void sync();

 private:
  friend class BufferPool;
  PooledBuffer(Bytes bytes, std::shared_ptr<BufferPool> pool, bool raw);
  void release();

  Bytes bytes_;
  std::shared_ptr<BufferPool> pool_;
  std::size_t counted_ = 0;  // bytes this buffer adds to its pool's in-flight count
  bool raw_ = false;         // counted among the raw blocks too
};

// Board data dropped on the data path to keep within the pool's bounds.
struct DropCounts {
  std::uint64_t events = 0, event_bytes = 0;    // events cut at the cap
  std::uint64_t raw_blocks = 0, raw_bytes = 0;  // raw blocks beyond the raw bound
  // Events that a packager dropped because board bytes were lost before a block (by a reader
  // or by the system; `RawBlock::after_drop`), so that no event is stored in part: each such
  // event once, with the bytes of them that arrived.
  std::uint64_t cut_events = 0, cut_bytes = 0;

  bool empty() const { return events == 0 && raw_blocks == 0 && cut_events == 0 && cut_bytes == 0; }
  DropCounts& operator+=(const DropCounts& other);
  friend bool operator==(const DropCounts&, const DropCounts&) = default;
};

// Hands out byte buffers, counts the bytes out and the board data dropped at its bounds.
// Thread-safe.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static std::shared_ptr<BufferPool> create(std::size_t cap = kInFlightCap, std::size_t raw_bound = kRawBound);

  // An empty buffer with room for at least `capacity` bytes: a vector given back earlier
  // when one of fitting size waits, a new one otherwise. Never refuses: the bounds are kept by
  // whoever hands bytes on (`admit` for events, `over_raw_bound` for raw blocks).
  PooledBuffer take(std::size_t capacity);
  // The same, counted among the raw blocks too until it is dropped.
  PooledBuffer take_raw(std::size_t capacity);
  // Counts a vector made elsewhere (its capacity) until the buffer is dropped.
  PooledBuffer adopt(Bytes bytes);

  std::size_t cap() const { return cap_; }
  std::size_t raw_bound() const { return raw_bound_; }
  // Bytes of the buffers handed out and not yet given back; of these, the raw blocks', and the
  // rest (the events').
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_relaxed); }
  std::size_t raw_in_flight() const { return raw_in_flight_.load(std::memory_order_relaxed); }
  std::size_t events_in_flight() const;
  // The most bytes ever out at once; of raw blocks alone.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::size_t raw_peak() const { return raw_peak_.load(std::memory_order_relaxed); }

  // Whether a pass of the packager may hand on its `events` events of `bytes` bytes: while the
  // events out are below `cap` (raw blocks waiting do not count: the events cut from them are
  // their bytes on the way to the disk). At the cap they count as dropped, and the caller drops
  // them.
  bool admit(std::size_t bytes, std::uint64_t events);
  // Whether a reader must drop the block it is about to hand on: the raw blocks out fill the room
  // that the events leave under the cap and the raw bound beyond it. The reader counts it with
  // `drop_raw`.
  bool over_raw_bound() const;
  void drop_raw(std::size_t bytes);
  // Counts `events` events a packager dropped because bytes were lost before them, with the
  // `bytes` bytes of them that arrived.
  void drop_cut(std::uint64_t events, std::uint64_t bytes);

  // Every drop counted so far.
  DropCounts drops() const;
  // The drops counted since the previous call: the readers' loss warnings take them, so that
  // each drop is reported once (those after a reader's last report go to the next reader's).
  DropCounts take_unreported_drops();

  // When the readers that use this pool last found their source empty (the packager's idle rule).
  EmptyReads& reads() { return reads_; }

 private:
  BufferPool(std::size_t cap, std::size_t raw_bound) : cap_(cap), raw_bound_(raw_bound) {}
  friend class PooledBuffer;
  // A vector with room for `capacity` bytes, given back earlier when one of fitting size waits.
  Bytes reuse(std::size_t capacity);
  void add(std::size_t bytes, bool raw);
  void give_back(Bytes bytes, std::size_t counted, bool raw);

  const std::size_t cap_;
  const std::size_t raw_bound_;
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> raw_in_flight_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> raw_peak_{0};
  std::mutex mutex_;
  std::vector<Bytes> free_;  // vectors kept for reuse, under mutex_
  std::size_t free_bytes_ = 0;
  mutable std::mutex drops_mutex_;
  DropCounts drops_;     // under drops_mutex_
  DropCounts reported_;  // under drops_mutex_
  EmptyReads reads_;
};

// The bytes of one read from the link (for UDP: the payloads of one batch of datagrams, up to a
// gap the system left, a datagram cut short or a pause of more than `kArrivalGapLimit`), on the
// raw data channel from a reader to the packager. A block also says where the stream has a seam
// before it, so that the packager never joins bytes across one: bytes were lost before it
// (`after_drop`), it is a link's first data and may begin inside a package (`unknown_start`), a
// purge threw bytes away before it (`after_purge`), or it is no data but the end of a link
// (`link_end`).
class RawBlock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  RawBlock() = default;
  // The end of a link: the reader sends it as its last block, however it ends. `quiet_since`: the
  // start of the reader's last read that found the link empty after the last data it forwarded,
  // or, when its last read brought data, that data's last arrival (no pause is known then).
  static RawBlock link_end(TimePoint quiet_since) {
    RawBlock block;
    block.first_arrival_ = block.last_arrival_ = quiet_since;
    block.link_end_ = true;
    return block;
  }
  // Not counted by any pool, and without an arrival time (tests).
  explicit RawBlock(Bytes bytes) : buffer_(std::move(bytes)) {}
  // `arrival`: of all its bytes (one read).
  RawBlock(PooledBuffer buffer, bool after_drop = false,  // NOLINT(google-explicit-constructor)
           std::optional<TimePoint> arrival = std::nullopt)
      : buffer_(std::move(buffer)), first_arrival_(arrival), last_arrival_(arrival), after_drop_(after_drop) {}

  Bytes& bytes() { return buffer_.bytes(); }
  const Bytes& bytes() const { return buffer_.bytes(); }
  // Board bytes were lost right before this block (dropped by the reader, by the system before
  // the reader got them, or cut from a datagram longer than the receive buffer): the package
  // they cut short is not to be cut from what follows.
  bool after_drop() const { return after_drop_; }
  void mark_after_drop() { after_drop_ = true; }
  // A link's first data, before its reader found the link quiet for more than `kArrivalGapLimit`
  // since it opened: the board may have been sending then, so the data may begin inside a package.
  bool unknown_start() const { return unknown_start_; }
  void mark_unknown_start() { unknown_start_ = true; }
  // The first data read after a purge of the device's input buffer (a clear): the bytes it threw
  // away cut short what came before them (as a loss does), and the data may begin inside a package
  // (as a link's first data may).
  bool after_purge() const { return after_purge_; }
  void mark_after_purge() { after_purge_ = true; }
  // The first data after `commands()` were written to the board. When it begins with the board's
  // answer to one of them, the board was between its events: that answer ends the rule of a seam
  // before it (a link's start, a purge, a restart of the packager, a link's end inside a package).
  // No seam of its own.
  bool after_commands() const { return !commands_.empty(); }
  const quillon_backend::connection::CommandsWritten& commands() const { return commands_; }
  void mark_after_commands(const quillon_backend::connection::CommandsWritten& commands) { commands_ = commands; }
  // Whether the stream has a seam right before this block (any of the above, or a link's end).
  bool follows_seam() const { return after_drop_ || unknown_start_ || after_purge_ || link_end_; }
  // The end of a link (no bytes; see `link_end`): what the packager holds unfinished will never end.
  bool is_link_end() const { return link_end_; }
  // Holds no board data: a mark alone (the end of a link).
  bool is_mark() const { return link_end_; }
  // When its first and its last bytes arrived (steady clock; for UDP the system's receive time
  // of the datagrams), if the reader said. Time rules about the data (a pause in it) go by
  // these: the pause before a block is from the last arrival of the block before it to its
  // first, never when a packager got to it.
  std::optional<TimePoint> first_arrival() const { return first_arrival_; }
  std::optional<TimePoint> last_arrival() const { return last_arrival_; }
  // Bytes that arrived at `at` were appended. The first and last arrivals are the earliest and
  // the latest (a datagram that the system stamped only when it was read may have a later time
  // than the ones after it).
  void arrived(TimePoint at) {
    if (!first_arrival_ || at < *first_arrival_) first_arrival_ = at;
    if (!last_arrival_ || at > *last_arrival_) last_arrival_ = at;
  }

 private:
  PooledBuffer buffer_;
  std::optional<TimePoint> first_arrival_, last_arrival_;
  bool after_drop_ = false;
  bool unknown_start_ = false;
  bool after_purge_ = false;
  bool link_end_ = false;
  quillon_backend::connection::CommandsWritten commands_;
};

// Events back to back in one buffer. A batch made from one buffer holds that one event (a
// byte vector converts implicitly, uncounted by any pool: tests send whole vectors).
class EventBatch {
 public:
  EventBatch() = default;
  explicit EventBatch(PooledBuffer single);
  EventBatch(Bytes single) : EventBatch(PooledBuffer(std::move(single))) {}  // NOLINT(google-explicit-constructor)
  EventBatch(PooledBuffer buffer, std::vector<std::uint32_t> ends)
      : buffer_(std::move(buffer)), ends_(std::move(ends)) {}

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes of event `i`.
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::uint32_t start = i == 0 ? 0 : ends_[i - 1];
    return {buffer_.bytes().data() + start, ends_[i] - start};
  }
  // Bytes of all events.
  std::size_t byte_size() const { return ends_.empty() ? 0 : ends_.back(); }
  // The events back to back, and the end of each in them.
  std::span<const std::uint8_t> bytes() const { return {buffer_.bytes().data(), byte_size()}; }
  std::span<const std::uint32_t> ends() const { return ends_; }
  // Each event as its own vector (tests).
  std::vector<Bytes> to_vectors() const;

 private:
  PooledBuffer buffer_;
  std::vector<std::uint32_t> ends_;  // end offset of each event in the buffer
};

}  // namespace quillon_backend::workers
