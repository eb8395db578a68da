#include "workers/workers.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillon_backend::workers {

namespace asio = boost::asio;

struct Workers::Channels {
  std::pair<runtime::Sender<RawBlock>, runtime::Receiver<RawBlock>> raw = runtime::unbounded_channel<RawBlock>();
  std::pair<runtime::Sender<EventBatch>, runtime::Receiver<EventBatch>> events = runtime::unbounded_channel<EventBatch>();
  std::pair<runtime::Sender<Bytes>, runtime::Receiver<Bytes>> answers = runtime::unbounded_channel<Bytes>();
};

Workers::Workers(std::filesystem::path root, storager::StorageOptions storage_options,
                 std::shared_ptr<BufferPool> pool)
    : Workers(std::move(root), std::move(storage_options), pool ? std::move(pool) : BufferPool::create(), Channels{}) {}

Workers::Workers(std::filesystem::path root, storager::StorageOptions storage_options,
                 std::shared_ptr<BufferPool> pool, Channels channels)
    : connection(channels.raw.first, pool),
      package(channels.raw.second, channels.events.first, channels.answers.first, std::move(pool)),
      // An output change stores what the packager still closes from before it in the output it
      // came for. It asks the packager task, never the package worker's command loop, so that a
      // restart or a stop goes on meanwhile (and ends the wait).
      storage(std::move(root), channels.events.second, std::move(storage_options),
              [settling = package.settling](std::chrono::steady_clock::time_point at) {
                return packager::Settling::settle(settling, at);
              }),
      answer(channels.answers.second, answers::Answers(answers::kCapacity)) {}

asio::awaitable<void> Workers::run(logging::Span parent) const {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run");
  QLOG_INFO(span, kTarget, "Starting workers");
  QLOG_INFO(span, kTarget,
            fmt::format("Board data in flight between the reader and the storage worker is capped at {} MiB",
                        package.pool->cap() >> 20));
  auto executor = co_await asio::this_coro::executor;
  answer.start(executor);
  // A loop that ends by an exception is over as much as one that returned.
  auto loops = asio::experimental::make_parallel_group(asio::co_spawn(executor, connection.start(span), asio::deferred),
                                                       asio::co_spawn(executor, package.start(span), asio::deferred),
                                                       asio::co_spawn(executor, storage.start(span), asio::deferred));
  (void)co_await loops.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

namespace {
// Runs `stop`, then closes `ended`'s channel: another worker's stop waits for that (`StopAfter`).
asio::awaitable<void> stop_then_tell(asio::awaitable<void> stop, runtime::Sender<Ended> ended) {
  co_await std::move(stop);
  const runtime::Sender<Ended> gone = std::move(ended);
}
}  // namespace

asio::awaitable<void> Workers::stop() const {
  auto executor = co_await asio::this_coro::executor;
  // The three Stop commands are queued at once, the connection worker's first, and their waits
  // overlap. Each worker drops and counts what waits for it only once the one before it has ended
  // (the reader, then the packager task), so that nothing comes after it has counted.
  auto [reader_ended_tx, reader_ended_rx] = runtime::bounded_channel<Ended>(1);
  auto [packager_ended_tx, packager_ended_rx] = runtime::bounded_channel<Ended>(1);
  auto stops = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, stop_then_tell(connection.stop(), std::move(reader_ended_tx)), asio::deferred),
      asio::co_spawn(executor, stop_then_tell(package.stop(std::move(reader_ended_rx)), std::move(packager_ended_tx)),
                     asio::deferred),
      asio::co_spawn(executor, storage.stop(std::move(packager_ended_rx)), asio::deferred));
  (void)co_await stops.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

asio::awaitable<Result<void, error::WorkerError>> Workers::send_write_command(Bytes command) const {
  auto sent = co_await connection.send_command(std::move(command));
  if (!sent) co_return err(error::WorkerError(sent.error()));
  co_return Result<void, error::WorkerError>{};
}

asio::awaitable<Result<void, error::WorkerError>> Workers::send_write_commands(std::vector<Bytes> commands) const {
  for (auto& command : commands) {
    auto sent = co_await send_write_command(std::move(command));
    if (!sent) co_return sent;
  }
  co_return Result<void, error::WorkerError>{};
}

std::string Workers::debug() const {
  return logging::DebugRecord("Workers")
      .field("connection", connection.debug())
      .field("package", package.debug())
      .field("storage", storage.debug())
      .field("answer", answer.debug())
      .str();
}

}  // namespace quillon_backend::workers
