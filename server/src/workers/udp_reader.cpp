#include "workers/udp_reader.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/repeated_failures.hpp"
#include "loss_report.hpp"
#include "workers/on_exit.hpp"

namespace quillon_backend::workers::connection {

namespace {

using SteadyClock = std::chrono::steady_clock;

// With coalesced receives one message holds up to 64 KiB of datagrams; without, one datagram.
constexpr std::size_t kCoalescedSlot = 65536;
constexpr std::size_t kCoalescedSlots = 32;
constexpr std::size_t kPlainSlots = 64;
static_assert(kCoalescedSlot * kCoalescedSlots <= kRawBlockBytes && kUdpBufferSize * kPlainSlots <= kRawBlockBytes);
// How often an idle receive loop looks whether its reader was aborted.
constexpr int kAbortCheckMs = 10;
// Empty receives retried at once (yielding the processor in between) before the loop sleeps in
// poll(): while a stream flows this keeps the thread out of the wake-up path.
constexpr int kBusyRetries = 200;

bool transient(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EINTR;
}

std::string io_error_text(int error) { return logging::debug_io_error(std::error_code(error, std::generic_category())); }

bool enable(int fd, int level, int option) {
  int on = 1;
  return ::setsockopt(fd, level, option, &on, sizeof on) == 0;
}

// Room for the control messages of one receive: the segment size, the drop counter and the
// receive time.
struct Control {
  alignas(cmsghdr) std::uint8_t
      bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec)) + 64];
};

// The system's receive times (CLOCK_REALTIME) on the data path's steady clock, for one batch.
// Both clocks are read after the receive, the real one between two steady reads: a thread held
// up between the reads would put the batch's times late by that long, never early, so a pair
// read further apart than `kPairSpread` is read again (a few times at most, on a busy machine).
// No time is put after the steady time read, also when the real clock was stepped back since.
class ReceiveClock {
 public:
  ReceiveClock() {
    auto before = SteadyClock::now();
    for (int tries = 1;; ++tries) {
      real_ = std::chrono::system_clock::now();
      steady_ = SteadyClock::now();
      if (steady_ - before <= kPairSpread || tries == kPairTries) break;
      before = steady_;
    }
  }
  // The steady time read after the receive: the arrival of a datagram without a receive time.
  SteadyClock::time_point steady() const { return steady_; }
  SteadyClock::time_point of(const timespec& stamp) const {
    const auto at = std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec);
    const auto age = std::chrono::duration_cast<SteadyClock::duration>(real_.time_since_epoch() - at);
    return age > SteadyClock::duration::zero() ? steady_ - age : steady_;
  }

 private:
  static constexpr std::chrono::microseconds kPairSpread{50};
  static constexpr int kPairTries = 4;
  std::chrono::system_clock::time_point real_;
  SteadyClock::time_point steady_;
};

// The kernel's count of datagrams dropped on the socket (receive queue full), now.
std::optional<std::uint32_t> socket_drops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
    return std::nullopt;
  return info[SK_MEMINFO_DROPS];
}

// The system's drop counter for the socket as received datagrams carry it (SO_RXQ_OVFL: its
// value when each was queued). A rise from one datagram to the next is a gap in the stream.
// Values are compared modulo 2^32 (the counter wraps); a datagram queued before the reader
// started may carry less than the value read at the start, which is neither a gap nor a drop.
class KernelDropCounter {
 public:
  explicit KernelDropCounter(std::optional<std::uint32_t> base) : base_(base), previous_(base), highest_(base) {}

  // The counter that the next datagram carries (0 when it carries none); true when the system
  // dropped datagrams between it and the one before (or, for the first, since the start).
  bool gap_before(std::uint32_t value) {
    const bool gap = previous_ && static_cast<std::int32_t>(value - *previous_) > 0;
    previous_ = value;
    count(value);
    return gap;
  }
  // The counter read from the socket: what it adds is counted, but it marks no gap.
  void count(std::uint32_t value) {
    if (!base_) base_ = highest_ = value;  // drops before this reader are not its own
    const auto rise = static_cast<std::int32_t>(value - *highest_);
    if (rise <= 0) return;
    total_ += static_cast<std::uint64_t>(rise);
    highest_ = value;
  }
  // Drops since the reader started.
  std::uint64_t total() const { return total_; }

 private:
  std::optional<std::uint32_t> base_;
  std::optional<std::uint32_t> previous_;  // carried by the datagram before
  std::optional<std::uint32_t> highest_;   // the highest value counted
  std::uint64_t total_ = 0;
};

// Loss counts and their once-per-second report. The kernel's count comes with received
// datagrams (SO_RXQ_OVFL, as it was when each was queued) and is read from the socket once per
// report, so that drops after the last queued datagram are reported too.
class LossReport {
 public:
  LossReport(int fd, const logging::Span& span, BufferPool& pool)
      : fd_(fd), span_(span), path_(pool), kernel_(socket_drops(fd)) {}

  // See KernelDropCounter::gap_before.
  bool kernel_gap_before(std::uint32_t value) { return kernel_.gap_before(value); }
  void ours(std::uint64_t datagrams) { ours_total_ += datagrams; }
  // A datagram longer than the receive buffer lost its last `bytes` bytes.
  void cut(std::uint64_t bytes) {
    ++cut_total_;
    cut_bytes_ += bytes;
  }

  void maybe_report(SteadyClock::time_point now) {
    if (now - last_report_ < kLossReportInterval) return;
    last_report_ = now;
    report();
  }
  // Reports what has not been reported yet.
  void report() {
    if (auto drops = socket_drops(fd_)) kernel_.count(*drops);
    const bool path = path_.take();
    const std::uint64_t kernel_total = kernel_.total();
    if (kernel_total == kernel_reported_ && ours_total_ == ours_reported_ && cut_total_ == cut_reported_ && !path)
      return;
    // Only once there are any: until then the text is what it was before such datagrams were counted.
    const std::string cut =
        cut_total_ == 0 ? ""
                        : fmt::format(", {} datagrams longer than the receive buffer lost their last {} bytes ({} "
                                      "since the reader started)",
                                      cut_total_ - cut_reported_, cut_bytes_ - cut_bytes_reported_, cut_total_);
    QLOG_WARN(span_, kTarget,
              fmt::format("Board data lost: {} receives dropped by the system (receive queue full; {} since the "
                          "reader started; each a datagram, or a run of datagrams the system had joined), {} "
                          "datagrams dropped here ({} since the reader started){}, {}; {}",
                          kernel_total - kernel_reported_, kernel_total, ours_total_ - ours_reported_,
                          ours_total_, cut, path_.text(), path_.in_flight()));
    kernel_reported_ = kernel_total;
    ours_reported_ = ours_total_;
    cut_reported_ = cut_total_;
    cut_bytes_reported_ = cut_bytes_;
  }

 private:
  int fd_;
  const logging::Span& span_;
  PathLosses path_;
  KernelDropCounter kernel_;
  std::uint64_t kernel_reported_ = 0;
  std::uint64_t ours_total_ = 0, ours_reported_ = 0;
  std::uint64_t cut_total_ = 0, cut_reported_ = 0;  // datagrams cut by the receive buffer
  std::uint64_t cut_bytes_ = 0, cut_bytes_reported_ = 0;
  SteadyClock::time_point last_report_{};
};

// Receive errors the loop goes on after (a datagram the board's address refused: a closed port
// answers with ICMP, and the next receive fails once) as warnings, at most one a second with
// their count (logging::RepeatedFailures): the first after a quiet second at once, a count held
// back when it is due (the loop comes by at least every 10 ms, whether or not more fail), and
// what is left when the loop ends.
class ReceiveErrorReport {
 public:
  explicit ReceiveErrorReport(const logging::Span& span) : span_(span) {}
  ReceiveErrorReport(const ReceiveErrorReport&) = delete;
  ReceiveErrorReport& operator=(const ReceiveErrorReport&) = delete;
  ~ReceiveErrorReport() { write(errors_.take(SteadyClock::now())); }

  void failed(int error) { write(errors_.failed(SteadyClock::now(), io_error_text(error))); }
  void maybe_report(SteadyClock::time_point now) { write(errors_.take_due(now)); }

 private:
  // "Error receiving data from the socket N time(s) since the last report; receiving goes on.
  // Last error: " and the last error's description.
  void write(const std::optional<logging::RepeatedFailures::Count>& line) {
    if (!line) return;
    QLOG_WARN(span_, kTarget,
              "Error receiving data from the socket " + logging::RepeatedFailures::times(line->count) +
                  " since the last report; receiving goes on. Last error: " + line->error);
  }

  const logging::Span& span_;
  logging::RepeatedFailures errors_;
};

}  // namespace

bool mark_receives(int fd) {
  const bool counter = enable(fd, SOL_SOCKET, SO_RXQ_OVFL);
  (void)enable(fd, SOL_SOCKET, SO_TIMESTAMPNS);
  return counter;
}

void udp_loop(const quillon_backend::connection::UdpSocket& socket, runtime::Sender<RawBlock>& tx,
              KeepAliveReceiver& keep_alive, const std::atomic<bool>& aborted, const logging::Span& span,
              BufferPool& pool, std::optional<SteadyClock::time_point> opened,
              quillon_backend::connection::CommandLog* writes) {
  const int fd = socket->native_handle();
  // Coalesced receives: the kernel hands over runs of datagrams of one size in one message
  // and says the size; the loop cuts them apart again.
  const bool coalesced = enable(fd, SOL_UDP, UDP_GRO);
  // Every datagram then carries the system's drop counter (none: 0), so that a gap is seen where
  // it is, and its receive time, so that a pause is (the connection worker turns both on when it
  // makes the socket, for the datagrams queued before this loop starts).
  const bool kernel_counter = mark_receives(fd);
  const std::size_t slot_size = coalesced ? kCoalescedSlot : kUdpBufferSize;
  const std::size_t slots = coalesced ? kCoalescedSlots : kPlainSlots;

  // The receive area, reused for every batch; never handed on.
  std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[slots * slot_size]);
  std::vector<iovec> iov(slots);
  std::vector<mmsghdr> msgs(slots);
  std::vector<Control> controls(slots);
  LossReport losses(fd, span, pool);
  // However the loop ends, the losses not yet reported are.
  struct FinalReport {
    LossReport& losses;
    ~FinalReport() { losses.report(); }
  } final_report{losses};
  ReceiveErrorReport receive_errors(span);
  int idle_retries = 0;
  // Tells the packager when a receive found the socket empty, for as long as this loop reads.
  EmptyReads& reads = pool.reads();
  const EmptyReads::Reading reading = reads.start_reading();
  // The link's end goes last, however the loop ends, and before it stops counting as reading (so
  // that a packager waiting for the link to be found empty sees the end first).
  std::optional<SteadyClock::time_point> quiet_since;  // the last empty receive after the last data
  std::optional<SteadyClock::time_point> last_data;    // the latest arrival received
  const auto send_end = [&] {
    (void)tx.try_send(RawBlock::link_end(quiet_since.value_or(last_data.value_or(SteadyClock::now()))));
  };
  const OnExit end_of_link(send_end);
  // Aborted, the loop receives on while the link's last event may still be whole (`QuietEnd`).
  QuietEnd quiet_end;

  // The payloads of a batch go on as one block (two or more where bytes were lost or the data
  // paused between them), or, while the raw blocks out are over the pool's bound for them (the
  // packager is behind the link), are only counted and dropped.
  RawBlock block;
  bool dropping = false;
  std::size_t dropped_bytes = 0;  // of the batch, while dropping
  bool after_drop = false;        // bytes were dropped since the last block forwarded
  bool lost_tail = false;         // the last datagram taken lost bytes (longer than the buffer)
  // Forwards (or drops) the batch gathered so far; false when the loop must end.
  const auto forward = [&]() -> bool {
    if (dropping) {
      if (dropped_bytes > 0) {
        pool.drop_raw(dropped_bytes);
        after_drop = true;
        opened.reset();  // the data after it is marked as after a loss
      }
      dropped_bytes = 0;
      return true;
    }
    if (block.bytes().empty()) {
      if (block.after_drop()) after_drop = true;  // the mark goes to the next block
      block = RawBlock();
      return true;
    }
    if (opened) {
      // The link's first data, and the link was not found quiet for 50 ms since it opened: the
      // board may have been sending when the socket was bound.
      block.mark_unknown_start();
      opened.reset();
    }
    if (tx.try_send(std::move(block)) != runtime::TrySend::ok) {
      QLOG_DEBUG(span, kTarget, "Output channel dropped; aborting...");
      return false;
    }
    block = RawBlock();
    after_drop = false;
    return true;
  };
  // The payloads before the next datagram go on, and those from it on start a new block: after
  // bytes were lost (`loss`: the system dropped datagrams, or the datagram before lost its tail),
  // one marked as coming after a drop, as after the loop's own drops; after a pause, an unmarked
  // one. `left`: room for the rest of the batch. False when the loop must end.
  const auto split = [&](bool loss, std::size_t left) -> bool {
    if (loss) after_drop = true;
    if (dropping) return true;
    if (!block.bytes().empty()) {
      if (!forward()) return false;
      block = RawBlock(pool.take_raw(left), loss);
    } else if (loss) {
      block.mark_after_drop();
    }
    return true;
  };

  for (;;) {
    if (aborted.load() && !quiet_end.told() && quiet_end.tell(last_data, quiet_since)) return;
    // Before the receive: the time the socket was found empty, if it is.
    const auto now = SteadyClock::now();
    losses.maybe_report(now);
    receive_errors.maybe_report(now);

    for (std::size_t i = 0; i < slots; ++i) {
      iov[i] = {area.get() + i * slot_size, slot_size};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = controls[i].bytes;
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    // MSG_TRUNC: the length reported is the datagram's own, also when it did not fit.
    const int count = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (count < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Everything received before was forwarded.
        reads.found_empty(now);
        quiet_since = now;
        if (quiet_end.told() && quiet_end.quiet(now)) return;
        // Quiet for more than 50 ms since the link opened: its first data starts whole.
        if (opened && now - *opened > kArrivalGapLimit) opened.reset();
        if (idle_retries < kBusyRetries) {
          ++idle_retries;
          std::this_thread::yield();
          continue;
        }
        // Nothing queued: wait for the socket (an error report wakes it too), told to stop only
        // until a receive would find it quiet long enough.
        int wait_ms = kAbortCheckMs;
        if (quiet_end.told()) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_end.deadline() - SteadyClock::now());
          wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kAbortCheckMs));
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
          QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting. Error: " + io_error_text(errno));
          return;
        }
        continue;
      }
      if (transient(error)) {
        receive_errors.failed(error);
        continue;
      }
      QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting. Error: " + io_error_text(error));
      return;
    }
    idle_retries = 0;
    quiet_since.reset();
    const ReceiveClock clock;

    // Room for every byte received (the payloads are a little less), so that the block holds
    // about what it counts against the cap.
    std::size_t received_bytes = 0;
    for (int i = 0; i < count; ++i) received_bytes += std::min<std::size_t>(msgs[i].msg_len, slot_size);
    dropping = pool.over_raw_bound();
    if (!dropping) block = RawBlock(pool.take_raw(received_bytes), after_drop);
    std::size_t left = received_bytes;  // of the batch, from this datagram on
    for (int i = 0; i < count; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      std::size_t segment = 0;      // the size of each coalesced datagram; 0: one datagram
      std::uint32_t kernel_drops = 0;  // the system's drop counter, when the message was queued
      std::optional<SteadyClock::time_point> stamped;  // when the system received the message
      for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c != nullptr;
           c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          segment = size > 0 ? static_cast<std::size_t>(size) : 0;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::memcpy(&kernel_drops, CMSG_DATA(c), sizeof kernel_drops);
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          stamped = clock.of(stamp);
        }
      }
      // A message that carries no receive time arrived, at the latest, when the receive returned.
      const SteadyClock::time_point arrival = stamped.value_or(clock.steady());
      // Commands written before this datagram arrived, and after the data before: it is the first
      // data after them, and starts a block of its own.
      const quillon_backend::connection::CommandsWritten commands =
          writes ? writes->take_before(arrival) : quillon_backend::connection::CommandsWritten{};
      const bool after_commands = !commands.empty();
      if (!last_data || arrival > *last_data) last_data = arrival;
      const std::size_t length = msgs[i].msg_len;
      // Bytes of the message that are in the slot.
      const std::size_t in_slot = std::min(length, slot_size);
      const bool gap = kernel_counter && losses.kernel_gap_before(kernel_drops);
      const bool pause = block.last_arrival() && arrival - *block.last_arrival() > kArrivalGapLimit;
      if ((gap || pause || after_commands) && !split(gap, left)) return;
      if (after_commands && !dropping && !gap) block.mark_after_commands(commands);
      const std::uint8_t* slot = area.get() + static_cast<std::size_t>(i) * slot_size;
      if (segment == 0 || segment >= length) segment = std::max<std::size_t>(length, 1);
      if (length == 0) {
        if (!forward()) return;
        QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting...");
        return;
      }
      for (std::size_t at = 0; at < length; at += segment) {
        const std::size_t datagram = std::min(segment, length - at);  // its own length
        if (datagram <= kUdpHeaderSize) {
          if (!forward()) return;
          QLOG_ERROR(span, kTarget, "Return package is malformed, check IP address and/or firmware.");
          return;
        }
        // A receive takes at most kUdpBufferSize bytes of a datagram.
        const std::size_t available = at < in_slot ? std::min(in_slot - at, datagram) : 0;
        const std::size_t received = std::min(available, kUdpBufferSize);
        // The datagram before lost its tail: what follows it is not its rest.
        if (lost_tail && !split(true, left)) return;
        lost_tail = received < datagram;
        left -= available;
        // Counted, not logged: the loss warning reports these once a second.
        if (received <= kUdpHeaderSize) {
          losses.ours(1);
          continue;
        }
        if (lost_tail) losses.cut(datagram - received);
        if (dropping) {
          dropped_bytes += received - kUdpHeaderSize;
        } else {
          block.bytes().insert(block.bytes().end(), slot + at + kUdpHeaderSize, slot + at + received);
          block.arrived(arrival);
        }
      }
    }
    // What was received goes on also when the reader was aborted meanwhile: it came before the
    // link's end. Data that came once it was told to stop: the board still streams.
    if (!forward()) return;
    if (aborted.load() && (quiet_end.told() || quiet_end.tell(last_data, quiet_since))) return;
    // A tail lost at the end of the batch marks the next block.
    if (std::exchange(lost_tail, false)) after_drop = true;
    if (keep_alive.is_closed()) {
      QLOG_DEBUG(span, kTarget, "Received disconnect request; aborting...");
      return;
    }
  }
}

}  // namespace quillon_backend::workers::connection
