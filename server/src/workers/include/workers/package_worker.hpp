// The package worker: its handle `PackageWorker`, the command loop that owns the data format
// and the packager task, and the default packager loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/worker_error.hpp"
#include "logging/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "workers/on_exit.hpp"
#include "workers/packager.hpp"
#include "workers/settle.hpp"
#include "workers/util.hpp"

namespace quillon_backend::workers::packager {

// Set the data format and (re)start the packager task with it.
struct SetConfiguration {
  PackagerConfig config;
};
// Drop the raw data waiting on the channel and restart the packager task. `purged`: the bytes the
// link's device held when a clear purged its input buffer right before (as far as the system
// tells), counted with what the restart drops.
struct Reset {
  std::uint64_t purged = 0;
};
// Stop the packager task and end the command loop; what waits on the raw data channel is dropped
// and counted once `after` has ended (the connection worker's stop: no more data comes).
struct Stop {
  StopAfter after;
};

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
  // `NotInitialized` before the first data format. `purged`: see `Reset`.
  boost::asio::awaitable<ResponseInner> reset(std::uint64_t purged = 0) const;
  // Sends `Stop`; the reply and a failed request are ignored. `after`: see `Stop`.
  boost::asio::awaitable<void> stop(StopAfter after = {}) const;

  std::string debug() const;

  runtime::Receiver<Command> command_rx;
  ResponseSender<ResponseInner> response_tx;
  runtime::Sender<EventBatch> events_tx;
  runtime::Sender<Bytes> answers_tx;
  runtime::Receiver<RawBlock> data_rx;
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<Settling> settling = std::make_shared<Settling>();
  WorkerResponseHandler<CommandInner, ResponseInner> response_handler;
};

// What one packager task hands to the next through the command loop that restarts them. Owned
// by the command loop: a task uses it only while it runs, the command loop only while none runs
// (after it has ended, or before one starts).
struct Handover {
  // When the last raw data taken off the channel arrived (taken by a task, or dropped by a
  // restart): the first data of the next task begins inside a package unless it came more than
  // 50 ms after this (none: no data with arrival times was taken yet).
  std::optional<RawBlock::TimePoint> last_arrival;
  // Board data that the restart under way dropped, not yet logged: the raw blocks waiting on the
  // channel (and one a task had taken and not yet cut) with their bytes, the bytes the task it
  // aborted held unfinished (its buffer, a SONDREL event in progress) and those a clear purged
  // from the link's device, counted in `bytes` too.
  std::uint64_t blocks = 0, bytes = 0, held = 0, purged = 0;
  // Where what the task held and the raw blocks dropped after it leave the stream. When they end
  // inside a package (bytes after the last stop word), the next data goes on inside it, whatever
  // the time (`StreamCutter::continue_cut`), unless the board's answer shows it beginning at a
  // package boundary (`StreamCutter::expect_answer`). (A package that a link's end cut short is
  // not carried over: the link ended it.)
  UncutBytes uncut;
  // The restart's cause: "the buffers were cleared", "a data format was set".
  std::string reason;
  // The task started for that restart has logged the drops (or there was no restart yet).
  bool logged = true;

  // Raw blocks taken off the channel and dropped, uncut, from a stream cut by `config` (none: no
  // task follows, and where they leave the stream does not matter).
  void dropped(const std::vector<RawBlock>& blocks, const PackagerConfig* config);
  void dropped(const RawBlock& block, const PackagerConfig* config);
  // What an ending task leaves for the next: the last arrival of the data it took (`taken`), and,
  // dropped, a block it had taken and not cut (`next`) and the bytes it held unfinished: those of
  // a SONDREL event in progress and those after its last stop word in `cutter`.
  void left(std::optional<RawBlock::TimePoint> taken, const std::optional<RawBlock>& next, std::size_t event_bytes,
            const StreamCutter& cutter);
  // Logs "Dropped N raw blocks (M bytes) of board data: <reason>" (INFO) when something was
  // dropped, with " (H of these bytes the packager held unfinished; P of these bytes were purged
  // from the device's input buffer)" for the parts there are, and starts the count afresh.
  void log(const logging::Span& span);
};

// The command loop. Until the first data format is set, it runs a task that drops every raw
// block as it arrives (nothing would store it: the packager task drops what waits when it
// starts) and reports the count at DEBUG level, within a second and when a data format is set.
// A restart (a new data format, a reset) and a stop drop the raw blocks waiting and what the
// aborted task held; each logs their count once, at INFO level (`Handover::log`), the restart's
// when its new task has dropped what waited at its start. Its packager tasks take part in the
// output changes settled through `settling` (by default a `Settling` of their own, that nobody
// settles).
boost::asio::awaitable<void> run_packager_task_controller(
    runtime::Receiver<Command> command_rx, ResponseSender<ResponseInner> response_tx,
    runtime::Receiver<RawBlock> data_rx, runtime::Sender<EventBatch> events_tx,
    runtime::Sender<Bytes> answers_tx, logging::Span span, std::shared_ptr<BufferPool> pool = nullptr,
    std::shared_ptr<Settling> settling = nullptr);

// The packager task: drops the raw data waiting when it starts, then runs the loop that the
// configuration's model selects. With a `handover` (from the command loop), it counts what it
// drops at its start with the restart's drops and logs them, starts its stream as after a seam
// when its first data came within 50 ms of the data before the restart, and leaves what it took
// and held when it ends (however it ends) for the next. Without one, nothing is handed on. The
// SONDREL loop takes part in the output changes settled through `settling` (none: a `Settling`
// of its own, that nobody settles).
boost::asio::awaitable<void> run_packager_impl(PackagerConfig config, runtime::Receiver<RawBlock> data_rx,
                                               runtime::Sender<EventBatch> events_tx,
                                               runtime::Sender<Bytes> answers_tx, logging::Span parent,
                                               std::shared_ptr<const runtime::Clock> clock = nullptr,
                                               std::shared_ptr<BufferPool> pool = nullptr,
                                               std::shared_ptr<Handover> handover = nullptr,
                                               std::shared_ptr<Settling> settling = nullptr);

// What a packager loop runs with besides its channels: its span, the pool, its clock (never
// null), the command loop's handover (or none) and the output changes' settling.
struct LoopContext {
  const logging::Span& span;
  BufferPool& pool;
  std::shared_ptr<const runtime::Clock> clock;
  Handover* handover;
  Settling& settling;
};

// The default loop. Seams (`RawBlock`): after a loss the package cut short on either side is
// dropped (`StreamCutter::drop_pending`); at a link's end what is pending is dropped
// (`end_source`); at a link's start that its reader marked (`RawBlock::unknown_start`), and at the
// first data of a restarted task within 50 ms of the data before, the first event package is dropped
// (`start_unknown`) unless the data paused at a package boundary before it; the first data of a
// restarted task whose predecessor held part of a package goes on with that package, whatever the
// time (`continue_cut`). What they cut short is counted by the pool (`DropCounts::cut_events`).
boost::asio::awaitable<void> packager_loop_default(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                                   runtime::Sender<EventBatch>& events_tx,
                                                   runtime::Sender<Bytes>& answers_tx, LoopContext& context);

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
  // An output change's time, when the pass's data began to arrive before it: a block that began to
  // arrive at or after it is not gathered (`Settling`).
  std::optional<runtime::Clock::time_point> split = std::nullopt;
};
// One pass's raw data: appends `first`, then the blocks queued behind it while the cutter holds
// fewer than `pass_bytes`, to the cutter; each block goes back to its pool once appended. A
// block with a seam before it (`RawBlock::after_drop`, `unknown_start`, a link's end), after a
// pause or at a split that `gap` sets, or marked `after_commands` while a seam's rule holds
// (`StreamCutter::awaits_boundary`), is not appended but returned: it starts the next pass.
// `taken`, when given, is moved to the latest last arrival of the blocks appended.
std::optional<RawBlock> gather_pass(runtime::Receiver<RawBlock>& data_rx, RawBlock first, StreamCutter& cutter,
                                    std::size_t pass_bytes, ArrivalGap* gap = nullptr,
                                    std::optional<RawBlock::TimePoint>* taken = nullptr);
// The seam before a restarted task's first block (none when that is a link's end): the rest of a
// package that the task before held part of (`continues`: whatever the time), or data that may
// begin inside a package (`unknown`: it came within 50 ms of the data before the restart; arrival
// times come from the block, or `now` for a block without). The board's answer to a command can
// end either (`StreamCutter::expect_answer`).
class RestartSeam {
 public:
  // Takes what `handover` (none: no restart) says of the data before.
  explicit RestartSeam(Handover* handover);
  struct Before {
    std::optional<CutPackage> continues;
    bool unknown = false;
  };
  // For the first block a task takes; nothing for the blocks after it.
  Before take(const RawBlock& first, RawBlock::TimePoint now);

 private:
  std::optional<RawBlock::TimePoint> after_;
  std::optional<CutPackage> continues_;
  bool taken_ = false;
};
// How the stream goes on at the data block `first` that begins a pass, after the seams before it:
// a restart's (`before`), the reader's marks, and a link's end that cut a package short before
// it (`link_cut`, taken here: the first data after a link's end is the next link's).
struct PassStart {
  // It goes on inside a package whose start is gone (`StreamCutter::continue_cut`).
  std::optional<CutPackage> continues;
  // Bytes were lost right before it (`RawBlock::after_drop`).
  bool after_loss = false;
  // A purge threw bytes away right before it, or it came right after a purge (`after_purge`).
  bool after_purge = false;
  // It may begin inside a package (a link's first data, a restart within 50 ms of the data before).
  bool unknown = false;
  // It is the first data after these commands (none after a loss): when it begins with the board's
  // answer to one of them, that answer ends the seam's rule (`StreamCutter::expect_answer`).
  quillon_backend::connection::CommandsWritten commands;

  // Bytes dropped right before it (a loss, a purge, what a task before held, a link's end inside a
  // package) cut short what was in progress (unless the board's answer shows otherwise:
  // `StreamCutter::take_answer_start`).
  bool cuts_before() const { return continues || after_loss || after_purge; }
  // Brings `cutter` to it: what is pending is dropped or gone on with, the seam's rule set, and the
  // board's answer looked for.
  void apply(StreamCutter& cutter) const;
};
PassStart pass_start(const RawBlock& first, const RestartSeam::Before& before, std::optional<CutPackage>& link_cut);
// A pass that begins with `first` more than 50 ms after the data taken before (`taken`) ends the
// rule of `StreamCutter::start_unknown` that the cutter still applies when that data ended at a
// package boundary (`StreamCutter::paused`). Looked at before `first`'s own seams.
void end_seam_at_pause(StreamCutter& cutter, const std::optional<RawBlock::TimePoint>& taken, const RawBlock& first);
// The data path's drops that no reader will report (none reads, as after a link's end): the
// packager reports them itself ("Board data lost: ...", as a reader does) after a pass, at most
// once a second and once nothing waits on the channel, and when its loop ends. Owned by the
// packager loop.
class UnreadLosses {
 public:
  UnreadLosses(BufferPool& pool, const logging::Span& span);
  ~UnreadLosses();
  // After a pass; `more_waiting`: raw data waits for the next.
  void after_pass(bool more_waiting);

 private:
  struct State;
  std::unique_ptr<State> state_;
  const logging::Span& span_;
};
// Sends each package in order; a channel without receivers drops them silently.
void send_packages(std::vector<Bytes>& packages, runtime::Sender<Bytes>& tx);

// Hands control back to the scheduler once.
boost::asio::awaitable<void> yield_once();

}  // namespace quillon_backend::workers::packager

namespace quillon_backend::workers {
using packager::PackageWorker;
}
