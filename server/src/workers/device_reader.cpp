// The read loop of the serial, D2XX and D3XX links.
#include <chrono>

#include "loss_report.hpp"
#include "reader_loops.hpp"
#include "runtime/task.hpp"
#include "workers/on_exit.hpp"

namespace quillon_backend::workers::connection {

namespace asio = boost::asio;

// A purge within the pause limit of data is a seam, as the data after such a pause is not.
static_assert(quillon_backend::connection::kPurgeQuietLimit == kArrivalGapLimit);

// The read loop of a serial, D2XX or D3XX link, on the read job's own thread. The job's
// messages carry no span: the reader's span stays with the reader task.
asio::awaitable<void> device_loop(Link connection, runtime::Sender<RawBlock> tx, KeepAliveReceiver keep_alive,
                                  std::shared_ptr<BufferPool> pool,
                                  std::optional<std::chrono::steady_clock::time_point> opened) {
  const logging::Span none;
  const auto kind = connection.kind();
  using Kind = Link::Kind;
  const char* stop_message =
      kind == Kind::Serial ? "Output channel dropped; aborting..." : "Received disconnect request; aborting...";
  // An idle line is waited on, never polled in a tight loop: a read that brings nothing back
  // sooner than this is followed by a pause outside the device lock.
  const std::chrono::nanoseconds pace = kind == Kind::Serial ? std::chrono::nanoseconds(kSerialReadWait)
                                        : kind == Kind::D2xx ? std::chrono::nanoseconds(kD2xxReadPace)
                                                             : std::chrono::nanoseconds(0);
  std::vector<std::uint8_t> buffer(kDeviceBufferSize);
  // The data path's drops, reported once a second and when the loop ends.
  DeviceLossReport losses(*pool);
  bool after_drop = false;   // reads were dropped since the last block forwarded
  bool after_purge = false;  // the device's input buffer was purged since then
  // Tells the packager when a read found the link empty, for as long as this loop reads.
  EmptyReads& reads = pool->reads();
  const EmptyReads::Reading reading = reads.start_reading();
  // The link's end goes last, however the loop ends, and before it stops counting as reading.
  std::optional<std::chrono::steady_clock::time_point> quiet_since;  // the last empty read after the data
  std::optional<std::chrono::steady_clock::time_point> last_data;    // when the last data came
  const auto send_end = [&] {
    (void)tx.try_send(
        RawBlock::link_end(quiet_since.value_or(last_data.value_or(std::chrono::steady_clock::now()))));
  };
  const OnExit end_of_link(send_end);
  // Told to stop (the keep-alive closed), the loop reads on while the link's last event may still
  // be whole (`QuietEnd`); without a receiver of its data it ends at once.
  QuietEnd quiet_end;
  bool brought_data = false;  // by the last read
  const auto stop_now = [&] {
    if (tx.is_closed()) return true;
    if (!keep_alive.is_closed()) return false;
    if (!quiet_end.told()) return quiet_end.tell(last_data, quiet_since);
    return brought_data || (quiet_since && quiet_end.quiet(*quiet_since));
  };
  // The device's input purges that are seams (`ReadMarks::seam_purges`) that came before the last
  // read: such a purge threw away what the device held, or came right after data, a gap in the
  // stream like a loss.
  std::optional<std::uint64_t> purges_seen;

  for (;;) {
    // Before the read: the time the link was found empty, if it is.
    const auto started = std::chrono::steady_clock::now();
    losses.maybe_report(started);
    if (kind == Kind::D3xx && stop_now()) {
      QLOG_DEBUG(none, kTarget, stop_message);
      co_return;
    }
    // Serial: wait for bytes outside the lock, so that writers are never held up by an idle
    // line, then lock and read once.
    if (kind == Kind::Serial) connection.serial()->wait_readable(kSerialReadWait);
    quillon_backend::connection::ReadMarks marks;
    std::optional<std::size_t> read = co_await connection.recv(buffer, &marks);
    const std::uint64_t purges = marks.seam_purges;
    const bool purged = std::exchange(purges_seen, purges).value_or(purges) != purges;
    if (purged) {
      // The data after the purge is marked so; what it threw away came before now.
      after_purge = true;
      opened.reset();
      quiet_since.reset();
      last_data = std::chrono::steady_clock::now();
    }
    brought_data = read && *read > 0;
    if (read && *read > 0 && pool->over_raw_bound()) {
      // The packager is behind the link: the read is dropped, the link read on.
      pool->drop_raw(*read);
      after_drop = true;
      opened.reset();  // the data after it is marked as after a loss
      quiet_since.reset();
      last_data = std::chrono::steady_clock::now();
    } else if (read && *read > 0) {
      // Stamped when the read returned (its first and last arrival): a pause in the data is
      // measured by these times.
      const auto arrival = std::chrono::steady_clock::now();
      RawBlock block(pool->take_raw(*read), after_drop, arrival);
      if (after_purge) block.mark_after_purge();
      // The first data after commands written to the board (not with bytes unread before them).
      if (!marks.after_commands.empty()) block.mark_after_commands(marks.after_commands);
      block.bytes().assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read));
      quiet_since.reset();
      last_data = arrival;
      if (opened) {
        // The link's first data, and the link was not found quiet for 50 ms since it opened: the
        // board may have been sending when the device was opened.
        block.mark_unknown_start();
        opened.reset();
      }
      if (tx.try_send(std::move(block)) != runtime::TrySend::ok) {
        QLOG_DEBUG(none, kTarget, "Output channel dropped; aborting...");
        co_return;
      }
      after_drop = after_purge = false;
    } else {
      // Nothing came (a failed read brings nothing either), and every read before was forwarded
      // (a read after a purge is no quiet: what the purge threw away came after it began).
      if (!purged) {
        reads.found_empty(started);
        quiet_since = started;
      }
      // Quiet for more than 50 ms since the link opened: its first data starts whole.
      if (opened && started - *opened > kArrivalGapLimit) opened.reset();
      if (pace.count() > 0) {
        auto elapsed = std::chrono::steady_clock::now() - started;
        if (elapsed < pace) co_await runtime::sleep(pace - elapsed);
      }
    }
    if (kind != Kind::D3xx && stop_now()) {
      QLOG_DEBUG(none, kTarget, stop_message);
      co_return;
    }
  }
}

}  // namespace quillon_backend::workers::connection
