// The connection reader: moves the board's bytes from the open link to the raw data channel.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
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

// How often an idle UDP receive job looks whether its reader was aborted.
constexpr int kUdpAbortCheckMs = 10;

// The UDP receive loop, on a dedicated thread of its own (never a runtime worker, nor the pool
// of short blocking jobs, which it would hold for the life of the link): the board's stream can run at several
// Gb/s, and a thread that sleeps in poll() and takes whole batches with recvmmsg() keeps up
// where waking a task for every few datagrams does not. It ends as the reader task would: on a
// closed keep-alive found after a forward, a closed raw data channel, a socket failure, or the
// abort of the reader task (`aborted`, looked at every 10 ms while idle).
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

ReaderHandle spawn_reader(const asio::any_io_executor& executor, Link connection, runtime::Sender<Bytes> from_board_tx,
                          KeepAliveReceiver keep_alive, logging::Span parent) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::spawn(executor, run_reader_impl(std::move(connection), std::move(from_board_tx),
                                                       std::move(keep_alive), std::move(parent), aborted));
  return ReaderHandle(std::move(task), std::move(aborted));
}

asio::awaitable<void> run_reader_impl(Link connection, runtime::Sender<Bytes> from_board_tx,
                                      KeepAliveReceiver keep_alive, logging::Span parent,
                                      std::shared_ptr<std::atomic<bool>> aborted) {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_reader_impl",
                                   {{"connection", connection.debug()},
                                    {"from_board_tx", "Sender"},
                                    {"keep_alive", "Receiver"}});
  QLOG_DEBUG(span, kTarget, "Running connection reader");

  auto executor = co_await asio::this_coro::executor;
  if (const UdpSocket* socket = connection.udp()) {
    // The job ends soon after this task ends for any reason (finished, aborted, dropped).
    if (!aborted) aborted = std::make_shared<std::atomic<bool>>(false);
    struct TellJob {
      std::shared_ptr<std::atomic<bool>> flag;
      ~TellJob() { flag->store(true); }
    } tell_job{aborted};
    auto receive_job = [socket = *socket, tx = std::move(from_board_tx), keep_alive = std::move(keep_alive), aborted,
                        span]() mutable { udp_loop(socket, tx, keep_alive, *aborted, span); };
    auto job = runtime::spawn_thread(executor, std::move(receive_job));
    co_await job.join();
    co_return;
  }

  // A device link is read on a dedicated thread, on a private runtime of its own (its only
  // waits are for the device lock). Aborting this task does not interrupt the job: it
  // ends after its current read, at its next stop check.
  // (Built outside any co_await expression: g++ 12 mishandles temporaries there.)
  auto read_job = [connection = std::move(connection), tx = std::move(from_board_tx),
                   keep_alive = std::move(keep_alive)]() mutable {
    try {
      runtime::Runtime reader_runtime(1);
      reader_runtime.block_on(device_loop(std::move(connection), std::move(tx), std::move(keep_alive)));
    } catch (const std::exception& e) {
      QLOG_ERROR(logging::Span(), kTarget, std::string("Connection read job failed: ") + e.what());
    }
  };
  auto job = runtime::spawn_thread(executor, std::move(read_job));
  co_await job.join();
}

}  // namespace quillon_backend::workers::connection
