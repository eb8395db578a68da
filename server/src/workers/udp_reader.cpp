// The UDP receive loop of the connection reader.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "reader_loops.hpp"

namespace quillon_backend::workers::connection {

using quillon_backend::connection::UdpSocket;

namespace {

// Datagrams taken from the socket per system call.
constexpr std::size_t kUdpBatch = 64;

// Receive errors after which the socket is still usable: an ICMP report for an earlier send
// (a port without listener, an unreachable host or net) or an interrupted call.
bool transient(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EINTR;
}

std::string io_error_text(int error) { return logging::debug_io_error(std::error_code(error, std::generic_category())); }

// How often an idle UDP receive job looks whether its reader was aborted.
constexpr int kUdpAbortCheckMs = 10;

// The UDP receive loop, on a dedicated thread of its own (never a runtime worker, nor the pool
// of short blocking jobs, which it would hold for the life of the link): the board's stream can run at several
// Gb/s, and a thread that sleeps in poll() and takes whole batches with recvmmsg() keeps up
// where waking a task for every few datagrams does not. It ends as the reader task would: on a
// closed keep-alive found after a forward, a closed raw data channel, a socket failure, or the
// abort of the reader task (`aborted`, looked at every 10 ms while idle).
}  // namespace

void udp_loop(const UdpSocket& socket, runtime::Sender<Bytes>& tx, KeepAliveReceiver& keep_alive,
              const std::atomic<bool>& aborted, const logging::Span& span) {
  // One 1500-byte slot per datagram of a batch, allocated once.
  std::vector<std::uint8_t> buffer(kUdpBatch * kUdpBufferSize);
  std::array<iovec, kUdpBatch> iov;
  std::array<mmsghdr, kUdpBatch> msgs;
  const int fd = socket->native_handle();

  for (;;) {
    if (aborted.load()) return;
    for (std::size_t i = 0; i < kUdpBatch; ++i) {
      iov[i] = {buffer.data() + i * kUdpBufferSize, kUdpBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: the length reported is the datagram's own, also when it did not fit.
    int count = ::recvmmsg(fd, msgs.data(), kUdpBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (count < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        // Nothing queued: wait for the socket (an error report wakes it too).
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kUdpAbortCheckMs) < 0 && errno != EINTR) {
          QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting. Error: " + io_error_text(errno));
          return;
        }
        continue;
      }
      if (transient(error)) {
        QLOG_WARN(span, kTarget, "Error receiving data from the socket; receiving goes on. Error: " + io_error_text(error));
        continue;
      }
      QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting. Error: " + io_error_text(error));
      return;
    }

    for (int i = 0; i < count; ++i) {
      const std::size_t length = msgs[i].msg_len;
      if (length == 0) {
        QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting...");
        return;
      }
      if (length <= kUdpHeaderSize) {
        QLOG_ERROR(span, kTarget, "Return package is malformed, check IP address and/or firmware.");
        return;
      }
      const std::size_t received = std::min(length, kUdpBufferSize);
      if (length > kUdpBufferSize || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        QLOG_ERROR(span, kTarget,
                   fmt::format("Datagram of {} bytes is longer than the receive buffer of {} bytes; its last {} "
                               "bytes are lost",
                               length, kUdpBufferSize, length - received));
      }
      if (aborted.load()) return;
      const std::uint8_t* slot = buffer.data() + static_cast<std::size_t>(i) * kUdpBufferSize;
      if (tx.try_send(Bytes(slot + kUdpHeaderSize, slot + received)) != runtime::TrySend::ok) {
        QLOG_DEBUG(span, kTarget, "Output channel dropped; aborting...");
        return;
      }
      if (keep_alive.is_closed()) {
        QLOG_DEBUG(span, kTarget, "Received disconnect request; aborting...");
        return;
      }
    }
  }
}


}  // namespace quillon_backend::workers::connection
