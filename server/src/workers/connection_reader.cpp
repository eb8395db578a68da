// The connection reader: moves the board's bytes from the open link to the raw data channel.
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "workers/connection_reader.hpp"

namespace quillon_backend::workers::connection {

namespace asio = boost::asio;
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

asio::awaitable<void> udp_loop(const UdpSocket& socket, runtime::Sender<Bytes>& tx, KeepAliveReceiver& keep_alive,
                               const logging::Span& span) {
  // One 1500-byte slot per datagram of a batch, allocated once.
  std::vector<std::uint8_t> buffer(kUdpBatch * kUdpBufferSize);
  std::array<iovec, kUdpBatch> iov;
  std::array<mmsghdr, kUdpBatch> msgs;
  const int fd = socket->native_handle();

  for (;;) {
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
        if (keep_alive.is_closed()) {
          QLOG_DEBUG(span, kTarget, "Received disconnect request; aborting...");
          co_return;
        }
        auto [ec] = co_await socket->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;  // the reader was aborted
        if (ec) {
          QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting. Error: " + logging::debug_io_error(ec));
          co_return;
        }
        continue;
      }
      if (transient(error)) {
        QLOG_WARN(span, kTarget, "Error receiving data from the socket; receiving goes on. Error: " + io_error_text(error));
        continue;
      }
      QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting. Error: " + io_error_text(error));
      co_return;
    }

    for (int i = 0; i < count; ++i) {
      const std::size_t length = msgs[i].msg_len;
      if (length == 0) {
        QLOG_ERROR(span, kTarget, "Error receiving data from the socket; aborting...");
        co_return;
      }
      if (length <= kUdpHeaderSize) {
        QLOG_ERROR(span, kTarget, "Return package is malformed, check IP address and/or firmware.");
        co_return;
      }
      const std::size_t received = std::min(length, kUdpBufferSize);
      if (length > kUdpBufferSize || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        QLOG_ERROR(span, kTarget,
                   fmt::format("Datagram of {} bytes is longer than the receive buffer of {} bytes; its last {} "
                               "bytes are lost",
                               length, kUdpBufferSize, length - received));
      }
      const std::uint8_t* slot = buffer.data() + static_cast<std::size_t>(i) * kUdpBufferSize;
      if (tx.try_send(Bytes(slot + kUdpHeaderSize, slot + received)) != runtime::TrySend::ok) {
        QLOG_DEBUG(span, kTarget, "Output channel dropped; aborting...");
        co_return;
      }
      if (keep_alive.is_closed()) {
        QLOG_DEBUG(span, kTarget, "Received disconnect request; aborting...");
        co_return;
      }
    }
  }
}

// The read loop of a serial, D2XX or D3XX link, on the read job's private runtime. The job's
// messages carry no span: the reader's span stays with the reader task.
asio::awaitable<void> device_loop(Link connection, runtime::Sender<Bytes> tx, KeepAliveReceiver keep_alive) {
  const logging::Span none;
  const auto kind = connection.kind();
  using Kind = Link::Kind;
  const char* stop_message =
      kind == Kind::Serial ? "Output channel dropped; aborting..." : "Received disconnect request; aborting...";
  auto stop_requested = [&] { return tx.is_closed() || keep_alive.is_closed(); };
  // An idle line is waited on, never polled in a tight loop: a read that brings nothing back
  // sooner than this is followed by a pause outside the device lock.
  const std::chrono::nanoseconds pace = kind == Kind::Serial ? std::chrono::nanoseconds(kSerialReadWait)
                                        : kind == Kind::D2xx ? std::chrono::nanoseconds(kD2xxReadPace)
                                                             : std::chrono::nanoseconds(0);
  std::vector<std::uint8_t> buffer(kDeviceBufferSize);

  for (;;) {
    if (kind == Kind::D3xx && stop_requested()) {
      QLOG_DEBUG(none, kTarget, stop_message);
      co_return;
    }
    const auto started = std::chrono::steady_clock::now();
    // Serial: wait for bytes outside the lock, so that writers are never held up by an idle
    // line, then lock and read once.
    if (kind == Kind::Serial) connection.serial()->wait_readable(kSerialReadWait);
    std::optional<std::size_t> read = co_await connection.recv(buffer);
    if (read && *read > 0) {
      if (tx.try_send(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*read))) !=
          runtime::TrySend::ok) {
        QLOG_DEBUG(none, kTarget, "Output channel dropped; aborting...");
        co_return;
      }
    } else if (pace.count() > 0) {
      auto elapsed = std::chrono::steady_clock::now() - started;
      if (elapsed < pace) co_await runtime::sleep(pace - elapsed);
    }
    if (kind != Kind::D3xx && stop_requested()) {
      QLOG_DEBUG(none, kTarget, stop_message);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> run_reader_impl(Link connection, runtime::Sender<Bytes> from_board_tx,
                                      KeepAliveReceiver keep_alive, logging::Span parent) {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_reader_impl",
                                   {{"connection", connection.debug()},
                                    {"from_board_tx", "Sender"},
                                    {"keep_alive", "Receiver"}});
  QLOG_DEBUG(span, kTarget, "Running connection reader");

  if (const UdpSocket* socket = connection.udp()) {
    UdpSocket shared = *socket;
    co_await udp_loop(shared, from_board_tx, keep_alive, span);
    co_return;
  }

  // A device link is read by a job on the blocking pool, on a private runtime of its own (its
  // only waits are for the device lock). Aborting this task does not interrupt the job: it
  // ends after its current read, at its next stop check.
  // (Built outside any co_await expression: g++ 12 mishandles temporaries there.)
  auto executor = co_await asio::this_coro::executor;
  auto read_job = [connection = std::move(connection), tx = std::move(from_board_tx),
                   keep_alive = std::move(keep_alive)]() mutable {
    try {
      runtime::Runtime reader_runtime(1);
      reader_runtime.block_on(device_loop(std::move(connection), std::move(tx), std::move(keep_alive)));
    } catch (const std::exception& e) {
      QLOG_ERROR(logging::Span(), kTarget, std::string("Connection read job failed: ") + e.what());
    }
  };
  auto job = runtime::spawn_blocking(executor, std::move(read_job));
  co_await job.join();
}

}  // namespace quillon_backend::workers::connection
