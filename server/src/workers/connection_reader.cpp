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
#include "workers/udp_reader.hpp"

namespace quillon_backend::workers::connection {

namespace asio = boost::asio;
using quillon_backend::connection::UdpSocket;

namespace {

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
                          KeepAliveReceiver keep_alive, logging::Span parent, std::shared_ptr<BufferPool> pool) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::spawn(executor, run_reader_impl(std::move(connection), std::move(from_board_tx),
                                                       std::move(keep_alive), std::move(parent), aborted,
                                                       std::move(pool)));
  return ReaderHandle(std::move(task), std::move(aborted));
}

asio::awaitable<void> run_reader_impl(Link connection, runtime::Sender<Bytes> from_board_tx,
                                      KeepAliveReceiver keep_alive, logging::Span parent,
                                      std::shared_ptr<std::atomic<bool>> aborted,
                                      std::shared_ptr<BufferPool> pool) {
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
    if (!pool) pool = BufferPool::create();
    auto receive_job = [socket = *socket, tx = std::move(from_board_tx), keep_alive = std::move(keep_alive), aborted,
                        span, pool]() mutable { udp_loop(socket, tx, keep_alive, *aborted, span, *pool); };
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
