// The package worker: its handle `PackageWorker`, the command loop that owns the data format
// and the packager task, and the default packager loop.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/worker_error.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "workers/packager.hpp"
#include "workers/util.hpp"

namespace quillon_backend::workers::packager {

// Set the data format and (re)start the packager task with it.
struct SetConfiguration {
  PackagerConfig config;
};
// Drop the raw data waiting on the channel and restart the packager task.
struct Reset {};
// Stop the packager task and end the command loop.
struct Stop {};

using CommandInner = std::variant<SetConfiguration, Reset, Stop>;
using ResponseInner = Result<void, error::PackageWorkerError>;
using Command = WorkerCommand<CommandInner>;
using Response = WorkerResponse<ResponseInner>;

inline constexpr const char* kRequestFailed = "package worker request failed; the channels were dropped";
// Bytes a packager loop takes from the raw data channel per pass (when that many wait), at
// most a quarter of the in-flight cap. The events a pass cuts go on, or are dropped at the cap,
// together.
inline constexpr std::size_t kPassBytes = std::size_t{4} << 20;

class PackageWorker {
 public:
  // `pool` holds the events handed to the storage worker (by default a pool of its own with
  // the standard cap); the worker graph gives it the readers' pool, so that the raw blocks and
  // the events share one cap, and the events cut short by the readers' drops are reported with
  // those drops.
  PackageWorker(runtime::Receiver<RawBlock> data_rx, runtime::Sender<EventBatch> events_tx,
                runtime::Sender<Bytes> answers_tx, std::shared_ptr<BufferPool> pool = nullptr);

  // Runs the command loop until it ends (after `Stop`, or when its channels close).
  boost::asio::awaitable<void> start(logging::Span parent = {}) const;
  // One exchange with the command loop; throws WorkerRequestFailed when there is no reply.
  boost::asio::awaitable<ResponseInner> request(CommandInner command) const;
  boost::asio::awaitable<ResponseInner> set_configuration(PackagerConfig config) const;
  // `NotInitialized` before the first data format.
  boost::asio::awaitable<ResponseInner> reset() const;
  // Sends `Stop`; the reply and a failed request are ignored.
  boost::asio::awaitable<void> stop() const;

  std::string debug() const;

  runtime::Receiver<Command> command_rx;
  ResponseSender<ResponseInner> response_tx;
  runtime::Sender<EventBatch> events_tx;
  runtime::Sender<Bytes> answers_tx;
  runtime::Receiver<RawBlock> data_rx;
  std::shared_ptr<BufferPool> pool;
  WorkerResponseHandler<CommandInner, ResponseInner> response_handler;
};

// The command loop. Until the first data format is set, it runs a task that drops every raw
// block as it arrives (nothing would store it: the packager task drops what waits when it
// starts) and reports the count at DEBUG level, within a second and when a data format is set.
boost::asio::awaitable<void> run_packager_task_controller(
    runtime::Receiver<Command> command_rx, ResponseSender<ResponseInner> response_tx,
    runtime::Receiver<RawBlock> data_rx, runtime::Sender<EventBatch> events_tx,
    runtime::Sender<Bytes> answers_tx, logging::Span span, std::shared_ptr<BufferPool> pool = nullptr);

// The packager task: drops the raw data waiting when it starts, then runs the loop that the
// configuration's model selects.
boost::asio::awaitable<void> run_packager_impl(PackagerConfig config, runtime::Receiver<RawBlock> data_rx,
                                               runtime::Sender<EventBatch> events_tx,
                                               runtime::Sender<Bytes> answers_tx, logging::Span parent,
                                               std::shared_ptr<const runtime::Clock> clock = nullptr,
                                               std::shared_ptr<BufferPool> pool = nullptr);

boost::asio::awaitable<void> packager_loop_default(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                                   runtime::Sender<EventBatch>& events_tx,
                                                   runtime::Sender<Bytes>& answers_tx,
                                                   const logging::Span& span, BufferPool& pool);

// The bytes a pass of a packager loop takes for `pool`: kPassBytes, at most a quarter of its cap.
std::size_t pass_bytes(const BufferPool& pool);
// A pause in the data that a pass does not gather across (the SONDREL packager's): a block whose
// first bytes arrived more than `limit` after the last bytes of the block before it
// (`RawBlock::first_arrival`, `last_arrival`). A block without arrival times is given `clock`'s
// time when it is taken.
struct ArrivalGap {
  const runtime::Clock& clock;
  runtime::Clock::duration limit;
  runtime::Clock::time_point last;  // the last arrival of the last block gathered (in: of `first`)
};
// One pass's raw data: appends `first`, then the blocks queued behind it while the cutter holds
// fewer than `pass_bytes`, to the cutter; each block goes back to its pool once appended. A
// block taken after bytes were lost (`RawBlock::after_drop`), or after a pause that `gap` sets,
// is not appended but returned: it starts the next pass, which calls
// `StreamCutter::drop_pending` first in the one case.
std::optional<RawBlock> gather_pass(runtime::Receiver<RawBlock>& data_rx, RawBlock first, StreamCutter& cutter,
                                    std::size_t pass_bytes, ArrivalGap* gap = nullptr);
// Sends each package in order; a channel without receivers drops them silently.
void send_packages(std::vector<Bytes>& packages, runtime::Sender<Bytes>& tx);

// Hands control back to the scheduler once.
boost::asio::awaitable<void> yield_once();

}  // namespace quillon_backend::workers::packager

namespace quillon_backend::workers {
using packager::PackageWorker;
}
