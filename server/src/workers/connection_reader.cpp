// The connection reader: moves the board's bytes from the open link to the raw data channel.
#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "reader_loops.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "workers/connection_reader.hpp"
#include "workers/udp_reader.hpp"

namespace quillon_backend::workers::connection {

namespace asio = boost::asio;
using quillon_backend::connection::UdpSocket;

asio::awaitable<void> ReaderHandle::ended() const {
  try {
    co_await task_.join();
  } catch (...) {
    // The reader's own failure has ended it (nobody takes it on); a cancellation of this wait
    // goes on to the caller.
    if (!task_.is_finished()) throw;
  }
}

namespace {

// Waits for the reader's job. When the reader is aborted meanwhile, `stop` (if given) tells the
// job to stop, the wait goes on until the job has ended, and then the abort ends the task: a
// reader that has ended holds nothing of its link any more, and a runtime shutting down finds
// its job gone.
asio::awaitable<void> outlive(runtime::JobHandle<void> job, std::atomic<bool>* stop) {
  bool aborted = false;
  try {
    co_await job.join();
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  if (!aborted) co_return;
  if (stop) stop->store(true);
  co_await asio::this_coro::reset_cancellation_state();
  co_await job.join();
  throw boost::system::system_error(asio::error::operation_aborted, "connection reader aborted");
}

}  // namespace

ReaderHandle spawn_reader(const asio::any_io_executor& executor, runtime::ReservedThread thread, Link connection,
                          runtime::Sender<RawBlock> from_board_tx, KeepAliveReceiver keep_alive, logging::Span parent,
                          std::shared_ptr<BufferPool> pool, std::optional<std::chrono::steady_clock::time_point> opened) {
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::spawn(executor, run_reader_impl(std::move(connection), std::move(from_board_tx),
                                                       std::move(keep_alive), std::move(parent), aborted,
                                                       std::move(pool), opened, std::move(thread)));
  return ReaderHandle(std::move(task), std::move(aborted));
}

asio::awaitable<void> run_reader_impl(Link connection, runtime::Sender<RawBlock> from_board_tx,
                                      KeepAliveReceiver keep_alive, logging::Span parent,
                                      std::shared_ptr<std::atomic<bool>> aborted,
                                      std::shared_ptr<BufferPool> pool,
                                      std::optional<std::chrono::steady_clock::time_point> opened,
                                      runtime::ReservedThread thread) {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_reader_impl",
                                   {{"connection", connection.debug()},
                                    {"from_board_tx", "Sender"},
                                    {"keep_alive", "Receiver"}});
  QLOG_DEBUG(span, kTarget, "Running connection reader");

  auto executor = co_await asio::this_coro::executor;
  if (!thread.valid()) thread = runtime::reserve_thread(executor);
  if (!pool) pool = BufferPool::create();
  if (const UdpSocket* socket = connection.udp()) {
    // The job ends soon after this task ends for any reason (finished, aborted, dropped).
    if (!aborted) aborted = std::make_shared<std::atomic<bool>>(false);
    struct TellJob {
      std::shared_ptr<std::atomic<bool>> flag;
      ~TellJob() { flag->store(true); }
    } tell_job{aborted};
    auto receive_job = [socket = *socket, writes = connection.udp_writes(), tx = std::move(from_board_tx),
                        keep_alive = std::move(keep_alive), aborted, span, pool, opened]() mutable {
      // Let go before the job counts as ended, however the loop ends: a socket must never be
      // destroyed on this thread while the runtime shuts its reactor down (which frees the
      // sockets' reactor state without locks), and whoever waits for the reader finds the
      // socket free of it.
      const UdpSocket link = std::move(socket);
      udp_loop(link, tx, keep_alive, *aborted, span, *pool, opened, writes.get());
    };
    auto job = thread.run(std::move(receive_job));
    // Aborted, the job stops at its next look at the flag (within 10 ms).
    co_await outlive(std::move(job), aborted.get());
    co_return;
  }

  // A device link is read on a dedicated thread, on an io_context of that thread's own (its
  // only waits are for the device lock and its pace). Aborting this task does not interrupt the
  // job: it ends after its current read, at its next stop check, which whoever aborts the
  // reader brings about by dropping the keep-alive.
  // (Built outside any co_await expression: g++ 12 mishandles temporaries there.)
  auto read_job = [connection = std::move(connection), tx = std::move(from_board_tx),
                   keep_alive = std::move(keep_alive), pool = std::move(pool), opened]() mutable {
    // The job's clone of the link is gone before the job counts as ended, however it ends.
    Link link = std::move(connection);
    try {
      runtime::run_on_this_thread(
          device_loop(std::move(link), std::move(tx), std::move(keep_alive), std::move(pool), opened));
    } catch (const std::exception& e) {
      QLOG_ERROR(logging::Span(), kTarget, std::string("Connection read job failed: ") + e.what());
    }
  };
  auto job = thread.run(std::move(read_job));
  co_await outlive(std::move(job), nullptr);
}

}  // namespace quillon_backend::workers::connection
