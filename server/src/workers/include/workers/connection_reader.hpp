// The connection reader: forwards the bytes that the board sends over the open link on the raw
// data channel, one chunk per read (UDP datagrams without their 16-byte header, reads of up to
// 4096 bytes from the device links).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "connection/connection.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "workers/event_batch.hpp"

namespace quillon_backend::workers::connection {

inline constexpr std::string_view kTarget = "quillon_backend::workers::connection";

using Bytes = std::vector<std::uint8_t>;
using Link = quillon_backend::connection::Connection;

// Read buffers: one UDP datagram, or one read of a device link.
inline constexpr std::size_t kUdpBufferSize = 1500;
inline constexpr std::size_t kUdpHeaderSize = 16;
inline constexpr std::size_t kDeviceBufferSize = 4096;
// How long an idle serial read job waits for readability before it reads (the port's time-out).
inline constexpr std::chrono::milliseconds kSerialReadWait{10};
// The D2XX read time-out: an idle D2XX read job reads at most this often.
inline constexpr std::chrono::milliseconds kD2xxReadPace{5};
// Board data lost on the way (the system's drops on a UDP link, the data path's at its bounds)
// is reported at most this often, as one warning with the counts.
inline constexpr std::chrono::seconds kLossReportInterval{1};

// The keep-alive channel of a reader: nothing is ever sent on it; dropping its only sender
// tells the reader to end.
struct KeepAlive {};
using KeepAliveSender = runtime::Sender<KeepAlive>;
using KeepAliveReceiver = runtime::Receiver<KeepAlive>;

// The reader of one link: forwards every non-empty read on `from_board_tx` (UDP datagrams
// without their 16-byte header, device reads of up to 4096 bytes) until it is aborted, finds
// `keep_alive` closed or the raw data channel without receivers, or the socket fails.
// Every forwarded block is taken from `pool` (by default a pool of its own). The reader takes
// everything the link brings, whatever the rest of the data path does: while the raw blocks that
// the pool counts fill the room its events leave under its cap and its raw bound beyond it (the
// packager is behind, `BufferPool::over_raw_bound`), it drops what it reads, marking the next
// block it forwards (`RawBlock::after_drop`), as it marks the data after datagrams that the
// system dropped on a UDP socket and after a datagram longer than `kUdpBufferSize` (whose tail is
// lost). Each block carries when its first and its last bytes arrived (`RawBlock::first_arrival`,
// `last_arrival`): for UDP the system's receive time of its first and last datagram (a batch is
// split where two datagrams arrived more than `kArrivalGapLimit` apart), for a device link the
// time its read returned. For as long as it reads, the reader tells the pool's `EmptyReads` when
// a read found the link empty (the time read before that read), which the SONDREL packager's idle
// rule waits for. It reports those drops, the tails cut from long datagrams and the events the
// packager dropped (at the pool's cap, or cut short by those losses), once a second as a warning
// ("Board data lost: ...").
// `aborted`, when given, is set by whoever aborts the reader task, so that a receive job on a
// blocking thread stops at once (the task sets it too whenever it ends).
// An aborted reader ends only once its receive or read job has ended: a UDP receive job within
// 10 ms, a device read job after its current read, at its next stop check, so whoever aborts a
// device reader drops the keep-alive too (or has it dropped soon after). A reader that has ended
// holds no clone of its link.
// The link's start and end are seams in the stream: the reader marks the link's first data
// `RawBlock::unknown_start` (it may begin inside a package) unless it found the link empty in a read
// that began more than `kArrivalGapLimit` after `opened` (when the link was opened; none: never
// marked): only then is the board known to have been quiet since the link opened. Its last block,
// however it ends, is the link's end (`RawBlock::link_end`), so that nothing the packager holds
// unfinished is joined to a later link's bytes.
// Its receive or read job runs on `thread`, which the caller reserved so that a thread the system
// refuses fails the caller's request and changes nothing; an empty one is reserved here
// (runtime::ThreadRefused then ends the reader before it reads).
boost::asio::awaitable<void> run_reader_impl(Link connection, runtime::Sender<RawBlock> from_board_tx,
                                             KeepAliveReceiver keep_alive, logging::Span parent = {},
                                             std::shared_ptr<std::atomic<bool>> aborted = nullptr,
                                             std::shared_ptr<BufferPool> pool = nullptr,
                                             std::optional<std::chrono::steady_clock::time_point> opened = std::nullopt,
                                             runtime::ReservedThread thread = {});

// A running reader: its task, and the flag that tells its UDP receive job to stop. A handle is
// used by one task at a time (the connection worker's loop); the reader runs on its own.
class ReaderHandle {
 public:
  ReaderHandle() = default;
  ReaderHandle(runtime::TaskHandle task, std::shared_ptr<std::atomic<bool>> aborted)
      : task_(std::move(task)), aborted_(std::move(aborted)) {}
  // Ends the reader: the task at its next wait, a UDP receive job before its next forward.
  void abort() const {
    if (aborted_) aborted_->store(true);
    task_.abort();
  }
  // Waits until the reader task has ended: after `abort`, its job has ended too and nothing of
  // the reader holds the link. The reader's own failure is not rethrown. Cancellable (the
  // reader goes on).
  boost::asio::awaitable<void> ended() const;
  bool valid() const { return task_.valid(); }
  const runtime::TaskHandle& task() const { return task_; }

 private:
  runtime::TaskHandle task_;
  std::shared_ptr<std::atomic<bool>> aborted_;
};

// Starts `run_reader_impl` as a task of its own on `executor`, its job on `thread`
// (runtime::reserve_thread), so that starting it cannot fail.
ReaderHandle spawn_reader(const boost::asio::any_io_executor& executor, runtime::ReservedThread thread, Link connection,
                          runtime::Sender<RawBlock> from_board_tx, KeepAliveReceiver keep_alive,
                          logging::Span parent = {}, std::shared_ptr<BufferPool> pool = nullptr,
                          std::optional<std::chrono::steady_clock::time_point> opened = std::nullopt);

}  // namespace quillon_backend::workers::connection
