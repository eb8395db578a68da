#include "workers/storager.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "quillstore/acquisition/chunk.hpp"
#include "quillstore/acquisition/util.hpp"
#include "runtime/runtime.hpp"

namespace quillon_backend::workers::storager {

namespace asio = boost::asio;
using error::StorageWorkerError;
using quillstore::AcquisitionError;
using quillstore::acquisition::Acquisition;
using quillstore::acquisition::AcquisitionLock;
using quillstore::acquisition::chunk::ChunkLock;
using quillstore::acquisition::chunk::EventRun;
using quillstore::acquisition::chunk::WriteChunkFile;
using quillstore::acquisition::chunk::WriteChunkFileBuilder;
using quillstore::acquisition::chunk::WriteOut;
using SteadyClock = std::chrono::steady_clock;

namespace {
// After a batch, the write loop polls the channel this often, this many times, before it
// waits on it again.
constexpr std::chrono::microseconds kBusyPoll{100};
constexpr int kBusyPolls = 10;
// The events taken go out in one vectored write (a run) once they hold this many bytes, or
// are this many batches (a piece each; the system takes at most 1024 per call, one of them
// for the chunk's own buffer).
constexpr std::size_t kRunBytes = std::size_t{1} << 20;
constexpr std::size_t kRunBatches = 1023;
}  // namespace

std::string ResponseInner::debug() const {
  if (const auto* out = std::get_if<OutputName>(this))
    return out->name ? "OutputName(Some(" + logging::debug_str(*out->name) + "))" : "OutputName(None)";
  if (const auto* look = std::get_if<PassingLook>(this)) return "PassingLook(" + logging::debug_path(look->dir) + ")";
  return "None";
}

StorageWorker::StorageWorker(std::filesystem::path root_, runtime::Receiver<EventBatch> events_rx_,
                             StorageOptions options_, Settle settle_)
    : root(std::move(root_)),
      events_rx(std::move(events_rx_)),
      response_handler([this] {
        auto [ctx, crx] = runtime::unbounded_channel<Command>();
        auto [rtx, rrx] = response_channel<Response>();
        command_rx = std::move(crx);
        response_tx = std::move(rtx);
        return WorkerResponseHandler<CommandInner, Response>(std::move(ctx), std::move(rrx));
      }()),
      options(options_),
      settle(std::move(settle_)) {}

asio::awaitable<void> StorageWorker::start(logging::Span parent) const {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_storager_task_controller");
  auto loop = run_storager_task_controller(root, command_rx, events_rx, response_tx, options, span, settle);
  co_await std::move(loop);
}

asio::awaitable<Response> StorageWorker::request(CommandInner command) const {
  auto handler = response_handler;
  auto exchange = handler.request_or_throw(std::move(command), kRequestFailed);
  Response response = co_await std::move(exchange);
  co_return response;
}

asio::awaitable<std::optional<std::string>> StorageWorker::output() const {
  auto exchange = request(GetOutput{});
  Response response = co_await std::move(exchange);
  if (response.ok())
    if (const auto* out = std::get_if<OutputName>(&response.value())) co_return out->name;
  co_return std::nullopt;
}

asio::awaitable<Result<void, StorageWorkerError>> StorageWorker::set_output(std::optional<std::string> name) const {
  auto choice = set_output(std::move(name), nullptr, {});
  co_return co_await std::move(choice);
}

asio::awaitable<Result<void, StorageWorkerError>> StorageWorker::set_output(std::optional<std::string> name,
                                                                            runtime::AsyncMutex* guard,
                                                                            std::function<void()> chosen) const {
  // At most two requests: the first may meet a passing look, which is waited for here, so that
  // the worker never waits; the second takes over the lock the wait took, or refuses.
  quillstore::acquisition::AcquisitionLock waited;
  for (bool waits_for_looks = true;; waits_for_looks = false) {
    std::optional<runtime::AsyncMutex::Guard> held;
    if (guard != nullptr) {
      auto take = guard->lock();
      held.emplace(co_await std::move(take));
    }
    auto exchange = request(SetOutput{name, waits_for_looks, std::move(waited)});
    Response response = co_await std::move(exchange);
    if (!response.ok()) co_return err(response.error());
    const auto* look = std::get_if<PassingLook>(&response.value());
    if (look == nullptr) {
      if (chosen) chosen();
      co_return Result<void, StorageWorkerError>();
    }
    held.reset();
    auto wait = runtime::run_blocking([dir = look->dir] {
      return quillstore::acquisition::lock_acquisition(dir, quillstore::acquisition::kPassingLook);
    });
    auto lock = co_await std::move(wait);
    if (lock.ok() && lock->has_value()) waited = std::move(**lock);
  }
}

asio::awaitable<void> StorageWorker::stop(StopAfter after) const {
  auto exchange = request(Stop{std::move(after)});
  try {
    (void)co_await std::move(exchange);
  } catch (const WorkerRequestFailed&) {
  }
}

std::string StorageWorker::debug() const {
  return logging::DebugRecord("StorageWorker")
      .field("root", logging::debug_path(root))
      .field("command_rx", "Receiver")
      .field("response_tx", "ResponseSender")
      .field("events_rx", "Receiver")
      .field("response_handler", response_handler.debug())
      .str();
}

void WriteLoopState::hand_settled(std::vector<EventBatch> events) {
  std::lock_guard lock(settled_mutex_);
  for (EventBatch& e : events) settled_.push_back(std::move(e));
}

std::vector<EventBatch> WriteLoopState::take_settled() {
  std::lock_guard lock(settled_mutex_);
  return std::exchange(settled_, {});
}

bool is_valid_output_name(const std::string& name) {
  const std::filesystem::path p(name);
  if (p.is_absolute() || p.has_root_path()) return false;
  return std::none_of(p.begin(), p.end(), [](const std::filesystem::path& c) { return c == ".."; });
}

std::string speed_line(std::uint64_t bytes, std::chrono::nanoseconds elapsed, std::uint64_t unwritten) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double kbps = seconds > 0 ? static_cast<double>(bytes) / seconds / 1000.0 : 0.0;
  const double max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
  const auto shown = static_cast<std::uint32_t>(std::clamp(kbps, 0.0, max));
  return fmt::format("Storager speed={} KB/s, unwritten amount={} KB", shown, unwritten / 1000);
}

namespace {

// The thread that serves the events channel, as the command loop sees it.
struct CurrentLoop {
  std::shared_ptr<WriteLoopState> state;
  runtime::Receiver<char> done;  // closes when the loop has finished
  std::optional<std::string> name;  // the output it writes; none while it only discards
  std::filesystem::path directory;   // that output's directory

  // Whether an output is being written (and not only discarded for).
  bool writes() const { return name && !state->write_ended.load(); }
};

// The locks of an output, the acquisition's and its last chunk's, as one claim of it hands them on.
struct OutputLocks {
  AcquisitionLock acquisition;
  ChunkLock last_chunk;  // ends before `acquisition`
  std::uint64_t last_number = 0;
};

// Tells the loop to stop and waits until it has finished its last pass (and finalized its
// chunk): at most one run's write, whatever is still queued, and then the events `settled` for
// it by an output change. Returns the locks it kept, which the caller hands on to the next loop
// of the same output or lets go (the chunk's first).
asio::awaitable<OutputLocks> stop_loop(CurrentLoop& loop, std::vector<EventBatch> settled = {}) {
  if (!settled.empty()) loop.state->hand_settled(std::move(settled));  // seen with the flag
  loop.state->stop.store(true, std::memory_order_relaxed);
  for (;;) {
    std::optional<char> item = co_await loop.done.recv();
    if (!item) break;  // closed: the loop has finished
  }
  std::lock_guard opening(loop.state->chunk_files);
  OutputLocks left;
  left.last_chunk = std::move(loop.state->last_chunk);
  left.last_number = loop.state->last_chunk_number;
  left.acquisition = std::move(loop.state->output_lock);
  co_return left;
}

// "Discarded N events (B bytes) " and why.
std::string discarded_line(std::uint64_t events, std::uint64_t bytes, std::string_view why) {
  return fmt::format("Discarded {} event{} ({} bytes) {}", events, events == 1 ? "" : "s", bytes, why);
}

// Drops `batches`, counted in a line that says why (none when there were none): a WARN, as these
// are events an output was to have.
void discard(std::vector<EventBatch> batches, std::string_view why, const logging::Span& span,
             logging::Level level = logging::Level::Warn) {
  std::uint64_t events = 0, bytes = 0;
  for (const EventBatch& batch : batches) {
    events += batch.size();
    bytes += batch.byte_size();
  }
  batches.clear();  // the buffers go back to their pool
  if (events > 0) QLOG_EVENT(level, span, kTarget, discarded_line(events, bytes, why));
}

// Takes every event queued and drops it (`discard`).
void discard_queued(runtime::Receiver<EventBatch>& events_rx, std::string_view why, const logging::Span& span,
                    logging::Level level = logging::Level::Warn) {
  discard(events_rx.drain(), why, span, level);
}

constexpr std::string_view kWithoutOutput = "that arrived while no output was set";

// Takes and drops every event that arrives until `state.stop` is set (looked at every
// `kIdleSleep` at least), then those still queued, so that only events that will be stored
// wait in memory. Their count is logged at most once a second, within a second of the last
// of them (whether or not more come), and when it ends.
void discard_events(runtime::Receiver<EventBatch>& events_rx, WriteLoopState& state, const logging::Span& span) {
  std::uint64_t events = 0, bytes = 0;  // since the last line
  const auto drop = [&](EventBatch batch) {
    events += batch.size();
    bytes += batch.byte_size();
  };  // the batch's buffer goes back to its pool here
  const auto show = [&] {
    if (events > 0) QLOG_DEBUG(span, kTarget, discarded_line(events, bytes, kWithoutOutput));
    events = bytes = 0;
  };
  auto last_line = SteadyClock::now();
  while (!state.stop.load(std::memory_order_relaxed)) {
    if (std::optional<EventBatch> first = events_rx.recv_blocking(kIdleSleep)) {
      drop(std::move(*first));
      for (EventBatch& more : events_rx.drain()) drop(std::move(more));
    } else if (events_rx.is_closed() && events_rx.is_empty()) {
      break;  // every sender is gone
    }
    if (const auto now = SteadyClock::now(); events > 0 && now - last_line > kSpeedInterval) {
      show();
      last_line = now;
    }
  }
  for (EventBatch& rest : events_rx.drain()) drop(std::move(rest));
  for (EventBatch& settled : state.take_settled()) drop(std::move(settled));
  show();
}

// Drops the events an output change settled while no loop serves the channel, counted as events
// that arrived while no output was set.
void discard_settled(std::vector<EventBatch> settled, const logging::Span& span) {
  discard(std::move(settled), kWithoutOutput, span, logging::Level::Debug);
}

// `stop_loop` with the events an output change settled for the loop. Those it did not take (it
// ended by itself just before it was told to stop) are dropped, counted as while no output is set.
asio::awaitable<OutputLocks> stop_loop_with(CurrentLoop& loop, std::vector<EventBatch> settled,
                                            const logging::Span& span) {
  auto stopped = stop_loop(loop, std::move(settled));
  OutputLocks left = co_await std::move(stopped);
  discard_settled(loop.state->take_settled(), span);
  co_return left;
}

// Asks the packager, through `settle`, for the events it closes from data that arrived before an
// output change now under way: they belong to the output before it.
asio::awaitable<Settled> settle_before_change(const Settle& settle) {
  if (!settle) co_return Settled();
  auto settled = settle(SteadyClock::now());
  co_return co_await std::move(settled);
}

// Stops the loop, if any, for good. What its write loop had not taken is not written: dropped,
// and counted (`when` says on what) before the worker ends, once `after` has ended (no more events
// come then); the discarding, while there is no output, counts its own, and this what comes after
// it stopped (without a loop, what is queued alike).
asio::awaitable<void> end_loop(std::optional<CurrentLoop>& loop, runtime::Receiver<EventBatch>& events_rx,
                               std::string_view when, const logging::Span& span, StopAfter after = {}) {
  bool wrote = false;
  std::optional<std::string> name;
  if (loop) {
    wrote = loop->writes();
    name = loop->name;
    auto stopped = stop_loop(*loop);
    (void)co_await std::move(stopped);
    loop.reset();
  }
  auto upstream = wait_for(std::move(after));
  co_await std::move(upstream);
  if (wrote)
    discard_queued(events_rx, fmt::format("queued for {} {}", logging::debug_str(*name), when), span);
  else
    discard_queued(events_rx, kWithoutOutput, span, logging::Level::Debug);
}

// A thread for a new loop that serves the events channel, taken before anything changes; or the
// system's text of why it refused one.
Result<runtime::ReservedThread, std::string> reserve_loop_thread(const asio::any_io_executor& executor) {
  try {
    return runtime::reserve_thread(executor);
  } catch (const runtime::ThreadRefused& refused) {
    return err(refused.code().message());
  }
}

// Starts the loop that serves the events channel, on `thread`: the write loop of `acquisition`
// (named `name`, held by `locks`), then, should that loop end by itself, the discarding of events;
// or, without an acquisition, the discarding alone. Either runs until the state's stop flag is set.
CurrentLoop start_loop(runtime::ReservedThread thread, const runtime::Receiver<EventBatch>& events_rx,
                       std::optional<Acquisition> acquisition, std::optional<std::string> name,
                       const StorageOptions& options, const logging::Span& span, OutputLocks locks = {}) {
  auto [done_tx, done_rx] = runtime::bounded_channel<char>(1);
  auto state = std::make_shared<WriteLoopState>();
  // Before the thread starts, which takes them over.
  state->output_lock = std::move(locks.acquisition);
  state->last_chunk = std::move(locks.last_chunk);
  state->last_chunk_number = locks.last_number;
  std::filesystem::path directory = acquisition ? acquisition->path : std::filesystem::path();
  auto body = [events = events_rx, acq = std::move(acquisition), state, options, span,
               done = std::move(done_tx)]() mutable {
    const bool writes = acq.has_value();
    if (writes) {
      run_storager_impl(events, std::move(*acq), state, options, span);
      // Ended by itself: nothing writes its output any more, so events are discarded from now on.
      if (!state->stop.load()) state->write_ended.store(true);
    }
    if (!writes || state->write_ended.load()) discard_events(events, *state, span);
    done = runtime::Sender<char>();  // closes the done channel
  };
  (void)thread.run(std::move(body));  // never run at the runtime's shutdown: `done` closes with it
  return CurrentLoop{state, std::move(done_rx), std::move(name), std::move(directory)};
}

// Starts the discarding of events while no output is written. None when the system refuses its
// thread (an ERROR, not repeated before a discarding has started again: `refused`): the events
// then wait in the channel, within the data path's in-flight cap (beyond it the packager drops
// and counts them), and each later command drops what is queued, counted, and tries again.
std::optional<CurrentLoop> start_discarding(const asio::any_io_executor& executor,
                                            const runtime::Receiver<EventBatch>& events_rx,
                                            const StorageOptions& options, const logging::Span& span, bool& refused) {
  auto thread = reserve_loop_thread(executor);
  if (!thread.ok()) {
    if (!refused)
      QLOG_ERROR(span, kTarget,
                 fmt::format("Could not start discarding events while no output is set: the system refused a thread "
                             "({}); what arrives meanwhile is discarded at the storage worker's next request",
                             thread.error()));
    refused = true;
    return std::nullopt;
  }
  refused = false;
  return start_loop(std::move(thread).value(), events_rx, std::nullopt, std::nullopt, options, span);
}

// The acquisition `name` under `root`, opened to be the output (it has a name to report), or
// the text of why it cannot be.
Result<Acquisition, std::string> open_output(const std::filesystem::path& root, const std::string& name) {
  const std::string invalid = AcquisitionError(AcquisitionError::InvalidPath).debug_string();
  if (!is_valid_output_name(name)) return err(invalid);
  auto opened = Acquisition::open(root / name);
  if (!opened.ok()) return err(opened.error().debug_string());
  if (!opened->name().ok()) return err(invalid);
  return std::move(opened).value();
}

// The number the next chunk of `acquisition` must take so that its events come after every
// stored event and no stored file is opened for writing; otherwise the text of why there is
// none (a gap in the chunk numbers, or a directory that cannot be listed).
Result<std::uint64_t, std::string> next_chunk_number(const Acquisition& acquisition, const std::string& name) {
  auto numbering = acquisition.chunk_numbering();
  if (!numbering.ok()) return err(numbering.error().debug_string());
  if (numbering->unreachable)
    return err(fmt::format("{} (chunk {} of {} is missing, but {} exists)",
                           AcquisitionError(AcquisitionError::InvalidPath).debug_string(), numbering->count,
                           logging::debug_str(name), *numbering->unreachable));
  return numbering->count;
}

// Why a choice is not taken.
struct Refusal {
  std::string why;            // for the log
  bool passing_look = false;  // only another's passing look keeps the acquisition, and the caller waits for it
};

// Takes `acquisition` (named `name`) for a new write loop: its lock, then its last chunk's, when
// its chunks let new events follow every stored one (`next_chunk_number`) and no other writer
// holds either; otherwise why not. The acquisition's lock comes first, and while another server
// holds it no chunk lock is tried: that server's write loop would fail to go on to its next
// chunk, or even to its first, were its last chunk taken for a moment. Never waits: another
// server's output (a marked lock) is refused at once, and a lock kept for another server's passing
// look is refused too, or, when the caller `waits_for_looks`, left for the caller to wait for;
// `taken` is the lock that caller took meanwhile, used when it locks this very directory. Once
// claimed, the lock is marked as a holder's. A writer that is no server holds its chunk alone:
// found held once the acquisition's lock is taken. `writing`: the state of the loop that writes
// the acquisition now, whose lock the new loop shares (the numbering is looked at between two of
// its chunk opens); its last chunk's lock comes over once it has finished. Blocking (briefly).
Result<OutputLocks, Refusal> claim_output(const Acquisition& acquisition, const std::string& name,
                                          const std::shared_ptr<WriteLoopState>& writing, AcquisitionLock taken,
                                          bool waits_for_looks) {
  namespace store = quillstore::acquisition;
  if (writing) {
    std::unique_lock opening(writing->chunk_files);
    auto number = next_chunk_number(acquisition, name);
    if (!number.ok()) return err(Refusal{std::move(number).error()});
    if (AcquisitionLock shared = writing->output_lock.share(); shared.holds()) {
      OutputLocks claimed;
      claimed.acquisition = std::move(shared);
      return claimed;
    }
    // That loop has just ended by itself and let the acquisition go: taken afresh.
  }
  if (!taken.guards(acquisition.path)) {
    taken = AcquisitionLock();
    auto found = store::try_lock_acquisition(acquisition.path);
    if (!found.ok()) return err(Refusal{found.error().debug_string()});
    if (const auto* keeper = std::get_if<store::Keeper>(&*found)) {
      if (*keeper == store::Keeper::kLook && waits_for_looks) return err(Refusal{{}, true});
      return err(Refusal{held_text(name, store::util::held_chunk(acquisition.path))});
    }
    taken = std::get<AcquisitionLock>(std::move(*found));
  }
  OutputLocks claimed;
  claimed.acquisition = std::move(taken);
  auto number = next_chunk_number(acquisition, name);
  if (!number.ok()) return err(Refusal{std::move(number).error()});
  auto last = store::chunk::lock_last_chunk(acquisition.path, *number);
  if (last.held) return err(Refusal{held_text(name, *last.held)});
  if (*number > 0 && !last.locks.empty()) {
    claimed.last_chunk = std::move(last.locks.front());
    claimed.last_number = *number - 1;
  }
  claimed.acquisition.hold();
  return claimed;
}

}  // namespace

std::string held_text(const std::string& name, std::optional<std::uint64_t> n) {
  const std::string invalid = AcquisitionError(AcquisitionError::InvalidPath).debug_string();
  if (!n) return fmt::format("{} ({} is the output of another writer)", invalid, logging::debug_str(name));
  return fmt::format("{} (chunk {} of {} is held open by another writer)", invalid, *n, logging::debug_str(name));
}

asio::awaitable<void> run_storager_task_controller(std::filesystem::path root,
                                                   runtime::Receiver<Command> command_rx,
                                                   runtime::Receiver<EventBatch> events_rx,
                                                   ResponseSender<Response> response_tx,
                                                   StorageOptions options, logging::Span span, Settle settle) {
  const auto executor = co_await asio::this_coro::executor;
  // The thread that serves the events channel: it writes the output, or discards the events
  // while there is none, so that they never pile up. None only while the system refuses the
  // discarding its thread (`start_discarding`).
  bool discarding_refused = false;
  std::optional<CurrentLoop> loop = start_discarding(executor, events_rx, options, span, discarding_refused);
  // However this loop ends (also when its task is dropped), that thread is told to stop:
  // nothing could stop it later, and the runtime joins it at teardown.
  struct StopOnExit {
    std::optional<CurrentLoop>& loop;
    ~StopOnExit() {
      if (loop) loop->state->stop.store(true);
    }
  } stop_on_exit{loop};
  for (;;) {
    std::optional<Command> command = co_await command_rx.recv();
    if (!command) break;

    Response result = ResponseInner(None{});
    bool stop = false;
    // An output change's answer from the packager; its hold is let go once the next loop runs.
    Settled settled;
    if (!loop) discard_queued(events_rx, kWithoutOutput, span, logging::Level::Debug);
    if (auto* set = std::get_if<SetOutput>(&command->inner)) {
      if (set->name) {
        const std::string& name = *set->name;
        auto output = open_output(root, name);
        OutputLocks locks;
        std::shared_ptr<WriteLoopState> writing;
        bool passing_look = false;
        if (output.ok()) {
          // New events must come after every stored one, and the acquisition must be no other
          // writer's. The output being written is checked while its loop goes on (a refusal
          // leaves it as it was); its lock is its own loop's, and goes on to the next.
          std::error_code ec;
          if (loop && loop->writes() && std::filesystem::equivalent(loop->directory, output->path, ec))
            writing = loop->state;
          auto check = runtime::run_blocking(
              [acq = *output, name, writing, taken = std::move(set->lock), waits = set->waits_for_looks]() mutable {
                return claim_output(acq, name, writing, std::move(taken), waits);
              });
          auto claimed = co_await std::move(check);
          if (claimed.ok()) locks = std::move(claimed).value();
          else if (claimed.error().passing_look) passing_look = true;
          else output = err(std::move(claimed).error().why);
        }
        // The new loop's thread, before the loop being run is told to stop.
        runtime::ReservedThread thread;
        if (!passing_look && output.ok()) {
          auto reserved = reserve_loop_thread(executor);
          if (reserved.ok()) thread = std::move(reserved).value();
          else output = err("the system refused a thread for its write loop (" + reserved.error() + ")");
        }
        // Logged by the request that settles the choice, not by one the caller makes again.
        if (!passing_look) QLOG_DEBUG(span, kTarget, "Changing output acquisition to: " + logging::debug_str(name));
        if (passing_look) {
          // Nothing changes: the caller waits for the look, and asks again.
          result = ResponseInner(PassingLook{output->path});
        } else if (!output.ok()) {
          // Nothing changes: the events queued go on to the output being written, and what the
          // claim took is let go before the answer, the chunk's lock first.
          locks.last_chunk = ChunkLock();
          locks.acquisition = AcquisitionLock();
          QLOG_ERROR(span, kTarget, "Could not open acquisition for writing: " + output.error());
          result = err(StorageWorkerError::InvalidPath);
        } else {
          std::string acq_name = output->name().value();
          // The events the packager still closes from data that came before the change are the
          // previous output's: its loop writes them as it ends (while there is none, the
          // discarding counts them).
          auto asked = settle_before_change(settle);
          settled = co_await std::move(asked);
          // Events the previous output's loop has not taken are dropped, and counted (while there
          // is none, the discarding takes them).
          if (loop && loop->writes()) {
            discard_queued(events_rx,
                           writing ? fmt::format("queued for {} when it was chosen again", logging::debug_str(*loop->name))
                                   : fmt::format("queued for {} when the output changed to {}",
                                                 logging::debug_str(*loop->name), logging::debug_str(acq_name)),
                           span);
          }
          // The previous loop finalizes its chunk before the new one looks at the chunks. When it
          // wrote this output, the lock of the last chunk it held goes on to the new loop.
          if (loop) {
            auto stopped = stop_loop_with(*loop, std::move(settled.events), span);
            OutputLocks left = co_await std::move(stopped);
            if (writing == loop->state) {
              locks.last_chunk = std::move(left.last_chunk);
              locks.last_number = left.last_number;
            }
          } else {
            discard_settled(std::move(settled.events), span);
          }
          loop = start_loop(std::move(thread), events_rx, std::move(output).value(), std::move(acq_name), options,
                            span, std::move(locks));
        }
      } else {
        QLOG_DEBUG(span, kTarget, "Stopping acquisition output");
        if (loop && loop->writes()) {
          // As for a change: what the packager still closes from before the clear is the output's.
          auto asked = settle_before_change(settle);
          settled = co_await std::move(asked);
          auto stopped = stop_loop_with(*loop, std::move(settled.events), span);
          (void)co_await std::move(stopped);  // let go before the answer
          loop.reset();
        }
      }
    } else if (std::holds_alternative<GetOutput>(command->inner)) {
      result = ResponseInner(OutputName{loop && loop->writes() ? loop->name : std::nullopt});
    } else {
      QLOG_DEBUG(span, kTarget, "Stopping storage worker");
      auto ended = end_loop(loop, events_rx, "when the server stopped", span,
                            std::move(std::get<Stop>(command->inner).after));
      co_await std::move(ended);
      stop = true;
    }
    // After a clear, or while the system refused the discarding its thread: tried (again).
    if (!loop && !stop) loop = start_discarding(executor, events_rx, options, span, discarding_refused);
    settled.hold.reset();  // what the packager closed since the change goes to the loop now running
    if (!response_tx.send(WorkerResponse<Response>{command->id, std::move(result)}) || stop) break;
  }
  // Every handle is gone, or a reply could not be sent: the output is let go as at a stop.
  auto ended = end_loop(loop, events_rx, "when the storage worker ended", span);
  co_await std::move(ended);
}

namespace {

using quillstore::acquisition::chunk::kDirectWriteSize;

// One write loop: its state and its steps. `run` is the loop; everything runs on its thread.
class WriteLoop {
 public:
  WriteLoop(runtime::Receiver<EventBatch> events_rx, Acquisition acquisition, std::shared_ptr<WriteLoopState> state,
            StorageOptions options, const logging::Span& parent)
      : span_(logging::Span::enter(parent, logging::Level::Info, kTarget, "run_storager_impl")),
        events_rx_(std::move(events_rx)),
        acquisition_(std::move(acquisition)),
        state_(std::move(state)),
        options_(std::move(options)),
        name_(acquisition_.name().ok() ? acquisition_.name().value() : acquisition_.path.string()),
        capacity_(options_.chunk_capacity.value_or(quillstore::acquisition::chunk::kChunkCapacity)),
        // Chunks already stored stay as they are: this loop numbers its chunks on from them.
        next_chunk_(acquisition_.chunk_count()) {}

  void run();

 private:
  // A batch taken from the channel and not yet handed to the chunk.
  struct Held {
    EventBatch batch;
    SteadyClock::time_point taken;
  };
  // A run of held events bound for the open chunk: events [first, last) of held_[batch].
  struct Piece {
    std::size_t batch, first, last;
  };
  // What became of the held events.
  enum class Handed {
    kAll,      // in the chunks (an event that never fits a chunk refused alone, and logged)
    kRefused,  // a chunk refused a write or did not open (logged): the rest was dropped
    kEnd,      // the loop must end (logged)
  };
  enum class Opened { kOpened, kNeverFits, kRefused, kEnd };

  void take(EventBatch batch, SteadyClock::time_point now);
  // Bytes taken and not yet in the file: held, or in the open chunk's buffer.
  std::uint64_t unwritten() const { return held_bytes_ + (chunk_ ? chunk_->unwritten_amount() : 0); }
  // When the oldest byte not yet in the file was taken (`now` when there is none).
  SteadyClock::time_point oldest_unwritten(SteadyClock::time_point now) const;
  bool never_fits(std::uint64_t len);
  Opened open_next(std::uint64_t len);
  bool write_pending(WriteOut out);
  Handed write_held(WriteOut out);
  bool after_write(Handed handed);
  bool refusal_logged(bool carried_events, SteadyClock::time_point now);
  void flush_idle(SteadyClock::time_point now);
  void close_chunk();
  bool hold_last(std::uint64_t n);
  void cut_back_last();
  void drop(std::uint64_t events, std::uint64_t bytes);
  void show_dropped(SteadyClock::time_point now);
  void speed_check(SteadyClock::time_point now);
  void write_settled();

  logging::Span span_;
  runtime::Receiver<EventBatch> events_rx_;
  Acquisition acquisition_;
  std::shared_ptr<WriteLoopState> state_;
  StorageOptions options_;
  const std::string name_;
  const std::uint64_t capacity_;

  std::uint64_t next_chunk_;
  std::optional<WriteChunkFile> chunk_;
  // While no chunk is open: the lock of the acquisition's last chunk, number `last_number_`.
  ChunkLock last_;
  std::uint64_t last_number_ = 0;
  std::uint64_t header_length_ = 0;  // 8 + metadata length of the last chunk opened
  SteadyClock::time_point last_event_ = SteadyClock::now();
  SteadyClock::time_point last_speed_ = last_event_;
  std::uint64_t bytes_ = 0;  // taken since the last speed line
  bool failed_ = false;      // ended by a failure of its own, not by the stop flag

  // At most one run, held (not copied) until it goes out in one vectored write.
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
  // When the oldest byte in the open chunk's buffer was taken (while the buffer holds bytes).
  SteadyClock::time_point buffered_since_ = last_event_;
  // Events shorter than kDirectWriteSize taken since the open chunk was last cut back: they
  // stand for the chunk's write buffer, which an idle flush empties and cuts back.
  bool buffered_events_ = false;
  // The last idle flush was refused: the next ones are tries again of the same flush.
  bool idle_flush_refused_ = false;

  // After a refused write or open, nothing is written before this; none while writing works.
  std::optional<SteadyClock::time_point> retry_at_;
  // When a try that carried no event (only what the open chunk holds) was last logged as refused.
  SteadyClock::time_point last_flush_refusal_{};
  // Events dropped since the last "Discarded" line, and when that line was logged.
  std::uint64_t dropped_events_ = 0, dropped_bytes_ = 0;
  SteadyClock::time_point dropped_line_ = last_event_;

  std::vector<Piece> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::vector<EventRun> runs_;
  std::vector<std::uint32_t> shifted_ends_;  // ends of runs that start inside their batch
};

void WriteLoop::take(EventBatch batch, SteadyClock::time_point now) {
  if (batch.empty()) return;
  const auto ends = batch.ends();
  for (std::size_t k = 0; k < ends.size() && !buffered_events_; ++k)
    buffered_events_ = ends[k] - (k == 0 ? 0 : ends[k - 1]) < kDirectWriteSize;
  bytes_ += batch.byte_size();
  held_bytes_ += batch.byte_size();
  held_.push_back({std::move(batch), now});
}

SteadyClock::time_point WriteLoop::oldest_unwritten(SteadyClock::time_point now) const {
  if (chunk_ && chunk_->unwritten_amount() > 0) return buffered_since_;
  return held_.empty() ? now : held_.front().taken;
}

// An event that would not fit even an empty chunk is refused without touching the chunks.
bool WriteLoop::never_fits(std::uint64_t len) {
  if (header_length_ + len < capacity_) return false;
  QLOG_ERROR(span_, kTarget,
             fmt::format("Failed to write data to chunk {}: {}", next_chunk_,
                         AcquisitionError(AcquisitionError::FullChunk).debug_string()));
  return true;
}

// Opens the next chunk for an event of `len` bytes. A chunk that does not open leaves no file
// behind and keeps its number for the next try.
WriteLoop::Opened WriteLoop::open_next(std::uint64_t len) {
  auto metadata = acquisition_.metadata_str();
  if (!metadata.ok()) {
    QLOG_ERROR(span_, kTarget, "acquisition metadata is unreadable: " + metadata.error().debug_string());
    failed_ = true;
    return Opened::kEnd;
  }
  header_length_ = 8 + metadata.value().size();
  if (never_fits(len)) return Opened::kNeverFits;
  WriteChunkFileBuilder builder;
  builder.metadata(std::string_view(metadata.value()));
  builder.capacity(capacity_);
  std::unique_lock opening(state_->chunk_files);
  // Numbered after every chunk stored: a chunk file that appeared beyond them meanwhile
  // ends the loop rather than have new events before, or on both sides of, its events; so does
  // a last chunk that another writer holds.
  auto number = next_chunk_number(acquisition_, name_);
  if (number.ok() && !hold_last(*number)) number = err(held_text(name_, *number - 1));
  if (!number.ok()) {
    opening.unlock();
    QLOG_ERROR(span_, kTarget, "Failed to open next chunk file: " + number.error());
    failed_ = true;
    return Opened::kEnd;
  }
  auto opened = builder.open(acquisition_.path, *number, span_);
  opening.unlock();
  if (!opened.ok()) {
    QLOG_ERROR(span_, kTarget, "Failed to open next chunk file: " + opened.error().debug_string());
    return Opened::kRefused;
  }
  chunk_.emplace(std::move(opened.value()));
  last_ = ChunkLock();  // the open chunk holds its own lock
  next_chunk_ = *number + 1;
  return Opened::kOpened;
}

// Hands the pending runs to the open chunk in one call (with `kAll`, also when only the chunk's
// buffer holds bytes). False when the chunk refused them (logged): it keeps what it took
// before the failing point, and the rest of the runs is dropped.
bool WriteLoop::write_pending(WriteOut out) {
  // With `kAll`, what the chunk holds goes out too: its buffer, and entries the .idx refused.
  if (pending_.empty() && !(out == WriteOut::kAll && chunk_ && chunk_->unindexed() > 0)) return true;
  runs_.clear();
  shifted_ends_.clear();
  std::size_t shifted = 0;
  for (const Piece& p : pending_)
    if (p.first > 0) shifted += p.last - p.first;
  shifted_ends_.reserve(shifted);  // the runs below point into it
  for (const Piece& p : pending_) {
    const EventBatch& batch = held_[p.batch].batch;
    const auto ends = batch.ends();
    const std::uint32_t start = p.first == 0 ? 0 : ends[p.first - 1];
    std::span<const std::uint32_t> run_ends = ends.subspan(0, p.last);
    if (p.first > 0) {
      const std::size_t at = shifted_ends_.size();
      for (std::size_t k = p.first; k < p.last; ++k) shifted_ends_.push_back(ends[k] - start);
      run_ends = std::span<const std::uint32_t>(shifted_ends_).subspan(at);
    }
    runs_.push_back({batch.bytes().subspan(start, ends[p.last - 1] - start), run_ends});
  }
  if (options_.on_write) options_.on_write(pending_bytes_);
  const std::uint64_t start = chunk_->last_event_offset();
  auto written = chunk_->write_runs(runs_, out, span_);
  if (!written.ok()) {
    if (refusal_logged(!pending_.empty(), SteadyClock::now()))
      QLOG_ERROR(span_, kTarget,
                 fmt::format("Failed to write data to chunk {}: {}", next_chunk_, written.error().debug_string()));
    // The chunk took the runs' events up to its new end; the others are dropped.
    std::uint64_t kept = chunk_->last_event_offset() > start ? chunk_->last_event_offset() - start : 0;
    bool storing = true;
    for (const Piece& p : pending_) {
      const auto ends = held_[p.batch].batch.ends();
      for (std::size_t k = p.first; k < p.last; ++k) {
        const std::uint64_t len = ends[k] - (k == 0 ? 0 : ends[k - 1]);
        storing = storing && len <= kept;
        if (storing) kept -= len;
        else drop(1, len);
      }
    }
  }
  pending_.clear();
  pending_bytes_ = 0;
  return written.ok();
}

// Hands the held batches to the chunks: runs of the events that fit the open chunk, the rest to
// the next chunks, one write per chunk. With `kWholeBuffers` the open chunk keeps the bytes past
// its last whole buffer; with `kAll` nothing waits. From a refused write or open on, or from
// the chunk that ends the loop, the held events are dropped and counted. The batches' buffers
// go back to the pool.
WriteLoop::Handed WriteLoop::write_held(WriteOut out) {
  Handed handed = Handed::kAll;
  std::size_t b = 0, i = 0;  // the first held event not yet handed on
  for (; b < held_.size() && handed == Handed::kAll; i = 0, ++b) {
    const auto ends = held_[b].batch.ends();
    while (i < ends.size()) {
      const std::uint32_t start = i == 0 ? 0 : ends[i - 1];
      if (chunk_) {
        const std::uint64_t room = chunk_->capacity() - chunk_->last_event_offset() - pending_bytes_;
        // The first event from i that would not fit: the run ends before it.
        const std::size_t j = static_cast<std::size_t>(
            std::lower_bound(ends.begin() + static_cast<std::ptrdiff_t>(i), ends.end(), start + room) - ends.begin());
        if (j > i) {
          pending_.push_back({b, i, j});
          pending_bytes_ += ends[j - 1] - start;
          i = j;
          continue;
        }
      }
      // Event i does not fit the open chunk, or none is open.
      const std::uint64_t len = ends[i] - start;
      if (chunk_ && never_fits(len)) {
        ++i;
        continue;
      }
      // The full chunk is finalized once everything bound for it is out; otherwise it stays
      // open, to take its bytes at the next try.
      if (!write_pending(WriteOut::kAll)) {
        handed = Handed::kRefused;
        break;
      }
      close_chunk();
      const Opened opened = open_next(len);
      if (opened == Opened::kEnd || opened == Opened::kRefused) {
        handed = opened == Opened::kEnd ? Handed::kEnd : Handed::kRefused;
        break;
      }
      if (opened == Opened::kNeverFits) ++i;
    }
    if (handed != Handed::kAll) break;  // b and i stay at the first event not handed on
  }
  if (handed == Handed::kAll) {
    if (write_pending(out)) {
      // The bytes the chunk keeps are the newest: the oldest of them is the first byte of the
      // batch found here, or older still (kept from before: `buffered_since_` stays).
      std::uint64_t left = chunk_ ? chunk_->unwritten_amount() : 0;
      for (std::size_t k = held_.size(); left > 0 && k-- > 0;) {
        const std::uint64_t size = held_[k].batch.byte_size();
        if (left <= size) {
          buffered_since_ = held_[k].taken;
          left = 0;
        } else {
          left -= size;
        }
      }
    } else {
      handed = Handed::kRefused;  // the chunk keeps only bytes it held before (`buffered_since_` stays)
    }
  } else {
    // Refused, or the loop ends: what was not handed on is given up, and counted.
    for (; b < held_.size(); i = 0, ++b) {
      const auto ends = held_[b].batch.ends();
      if (i < ends.size()) drop(ends.size() - i, ends.back() - (i == 0 ? 0 : ends[i - 1]));
    }
  }
  pending_.clear();
  pending_bytes_ = 0;
  held_.clear();
  held_bytes_ = 0;
  return handed;
}

// After a write: false when the loop must end. A refusal drops everything queued too, so that
// only what arrives from now on waits for the next try, which comes no sooner than the idle
// sleep later (the failure costs at most one ERROR line per try, however fast events come, and
// memory and the reader go on as on a healthy disk).
bool WriteLoop::after_write(Handed handed) {
  if (handed == Handed::kEnd) return false;
  const auto now = SteadyClock::now();
  if (handed == Handed::kRefused) {
    for (EventBatch& batch : events_rx_.drain()) {
      if (batch.empty()) continue;
      last_event_ = now;
      bytes_ += batch.byte_size();
      drop(batch.size(), batch.byte_size());
    }
    retry_at_ = now + kIdleSleep;
    if (now - dropped_line_ > kSpeedInterval) show_dropped(now);
  } else {
    idle_flush_refused_ = false;
    if (retry_at_) {
      retry_at_.reset();
      show_dropped(now);  // writing works again: what the failure cost
    }
  }
  return true;
}

// Whether a refused try is logged: one that carried events always is; one that carried none
// (only what the open chunk holds, tried again every idle sleep while the stream pauses and the
// disk refuses) at most once a second.
bool WriteLoop::refusal_logged(bool carried_events, SteadyClock::time_point now) {
  if (carried_events) return true;
  if (now - last_flush_refusal_ <= kSpeedInterval) return false;
  last_flush_refusal_ = now;
  return true;
}

// The stream has paused: the open chunk's buffer goes out with its entries and the chunk is cut
// back to its data. A refusal is a refused write: the chunk stays open and the same flush is
// tried again from the next try on (at the idle sleep's pace), so that entries the .idx refused
// are written once it takes them.
void WriteLoop::flush_idle(SteadyClock::time_point now) {
  if (!idle_flush_refused_) QLOG_DEBUG(span_, kTarget, "No event received within timeout; flushing chunk");
  auto flushed = chunk_->truncate(span_);
  idle_flush_refused_ = !flushed.ok();
  if (flushed.ok()) {
    buffered_events_ = false;
  } else if (refusal_logged(false, now)) {
    QLOG_DEBUG(span_, kTarget, "Unable to truncate chunk due to " + flushed.error().debug_string());
    QLOG_ERROR(span_, kTarget,
               fmt::format("Failed to write data to chunk {}: {}", next_chunk_, flushed.error().debug_string()));
  }
  (void)after_write(flushed.ok() ? Handed::kAll : Handed::kRefused);
}

// Finalizes the open chunk. Events whose entries the disk still refuses are given up there
// (the chunk is cut back to its last indexed event) and counted as discarded. Its lock stays
// held until the next chunk is open.
void WriteLoop::close_chunk() {
  if (!chunk_) return;
  last_ = chunk_->share_lock();
  last_number_ = next_chunk_ - 1;
  const auto lost = chunk_->close(span_);
  drop(lost.events, lost.bytes);
  chunk_.reset();
  idle_flush_refused_ = false;
}

// Before chunk `n` follows the acquisition's chunks, and from the loop's start on, the loop
// holds the lock of the last one, n - 1 (a lock the kernel drops should the process die): no
// other writer adds a chunk after it, or cuts it, meanwhile, and while another writer holds
// it, this loop writes nothing (false). Normally the claim of the output took it before the
// answer and handed it over (`WriteLoopState::last_chunk`); it is taken here only when the
// chunks changed meanwhile, which no other server can do while this one holds the acquisition.
bool WriteLoop::hold_last(std::uint64_t n) {
  if (n == 0 || (last_.holds() && last_number_ == n - 1)) return true;
  auto lock = quillstore::acquisition::chunk::lock_chunk(acquisition_.path, n - 1);
  if (!lock.ok()) return true;  // gone: nothing to hold, and no other writer holds it either
  if (!lock->has_value()) return false;
  last_ = std::move(**lock);
  last_number_ = n - 1;
  cut_back_last();
  return true;
}

// Taken from an earlier writer, the last chunk may still be longer than its indexed events: its
// writer was killed, or the disk refused its last entries and then the cut. What no entry covers
// is cut away before new chunks follow it.
void WriteLoop::cut_back_last() {
  auto cut = quillstore::acquisition::chunk::trim_chunk(last_);
  if (cut.ok() && *cut > 0)
    QLOG_INFO(span_, kTarget,
              fmt::format("Chunk {} of {} cut back to its last indexed event ({} bytes no entry covered)",
                          last_number_, logging::debug_str(name_), *cut));
}

void WriteLoop::drop(std::uint64_t events, std::uint64_t bytes) {
  dropped_events_ += events;
  dropped_bytes_ += bytes;
}

void WriteLoop::show_dropped(SteadyClock::time_point now) {
  if (dropped_events_ > 0)
    QLOG_WARN(span_, kTarget,
              discarded_line(dropped_events_, dropped_bytes_, "that could not be written to " + logging::debug_str(name_)));
  dropped_events_ = dropped_bytes_ = 0;
  dropped_line_ = now;
}

// Told to stop by an output change: writes the events it settled for this output, in runs as the
// loop takes them. From a refused write on (or all, when the loop failed), they are given up,
// counted as discarded. (A loop that ended by itself before it was told to stop finds none here:
// the discarding that follows it takes them.)
void WriteLoop::write_settled() {
  std::vector<EventBatch> settled = state_->take_settled();
  const auto now = SteadyClock::now();
  Handed handed = failed_ ? Handed::kEnd : Handed::kAll;
  for (EventBatch& batch : settled) {
    if (handed != Handed::kAll) {
      drop(batch.size(), batch.byte_size());
      continue;
    }
    take(std::move(batch), now);
    if (unwritten() >= kRunBytes || held_.size() >= kRunBatches) handed = write_held(WriteOut::kAll);
  }
  if (handed == Handed::kAll) (void)write_held(WriteOut::kAll);
  held_.clear();
}

void WriteLoop::speed_check(SteadyClock::time_point now) {
  if (now - last_speed_ > kSpeedInterval) {
    QLOG_DEBUG(span_, kTarget, speed_line(bytes_, now - last_speed_, unwritten()));
    last_speed_ = now;
    bytes_ = 0;
  }
}

void WriteLoop::run() {
  QLOG_DEBUG(span_, kTarget, "Running storager for root: " + logging::debug_str(name_));
  {
    std::lock_guard opening(state_->chunk_files);
    last_ = std::move(state_->last_chunk);
    last_number_ = state_->last_chunk_number;
  }
  if (next_chunk_ > 0 && last_.holds() && last_number_ == next_chunk_ - 1) {
    cut_back_last();
  } else if (!hold_last(next_chunk_)) {
    // Chosen while another writer took the acquisition on: it is that writer's.
    QLOG_ERROR(span_, kTarget, "Could not open acquisition for writing: " + held_text(name_, next_chunk_ - 1));
    failed_ = true;
  }
  // The events queued before the output was chosen were discarded when it was chosen; what
  // came after that is this output's data.
  int busy_polls = 0;  // short sleeps left before waiting on the channel again
  while (!failed_) {
    if (options_.on_pass) options_.on_pass();
    if (state_->stop.load(std::memory_order_relaxed)) {
      QLOG_DEBUG(span_, kTarget, "Received shutdown request for storager worker");
      break;
    }
    auto now = SteadyClock::now();
    // After a refusal, nothing is taken before the next try is due (at most the idle sleep
    // away, so a stop is seen as soon as when idle): events queue meanwhile.
    if (retry_at_ && now < *retry_at_) {
      std::this_thread::sleep_for(*retry_at_ - now);
      continue;
    }
    // Take what is queued, up to one run; a backlog stays queued, so that a stop is seen
    // after at most one run.
    bool took = false;
    while (unwritten() < kRunBytes && held_.size() < kRunBatches) {
      std::optional<EventBatch> next = events_rx_.try_recv();
      if (!next) break;
      take(std::move(*next), now);
      took = true;
    }
    if (took) {
      last_event_ = now;
      busy_polls = kBusyPolls;
      speed_check(now);
    }
    // A full run goes out in whole buffers; once the oldest byte not yet out has waited the
    // hold limit, everything goes out.
    if (!held_.empty() && (unwritten() >= kRunBytes || held_.size() >= kRunBatches)) {
      if (!after_write(write_held(WriteOut::kWholeBuffers))) break;
      continue;
    }
    if (now - oldest_unwritten(now) >= kHoldLimit) {
      if (!after_write(write_held(WriteOut::kAll))) break;
      continue;
    }
    if (took) continue;

    // Idle (what it held went out by the hold limit): a chunk that took buffered events, or
    // whose entries wait for the .idx, is cut back to its data.
    if (now - last_event_ > kFlushAfter && chunk_ && (buffered_events_ || chunk_->unindexed() > 0)) {
      flush_idle(now);
      if (idle_flush_refused_) continue;  // the next try comes at the idle sleep's pace
    }
    // While events flow, look again after a short sleep instead of waiting on the channel:
    // a waiting receiver makes the sender wake it, a system call for nearly every event
    // when the loop keeps up with its sender, while a short sleep lets a batch gather.
    if (busy_polls > 0) {
      --busy_polls;
      std::this_thread::sleep_for(kBusyPoll);
      continue;
    }
    // Sleep until an event comes, for at most the idle sleep.
    std::optional<EventBatch> first = events_rx_.recv_blocking(kIdleSleep);
    if (first) {
      now = SteadyClock::now();
      take(std::move(*first), now);
      last_event_ = now;
      busy_polls = kBusyPolls;
    } else if (events_rx_.is_closed() && events_rx_.is_empty()) {
      break;  // every sender is gone
    }
  }
  // What was taken is written (at most one run); what is still queued is not. Then what an output
  // change settled for this output.
  if (!failed_) (void)write_held(WriteOut::kAll);
  held_.clear();
  write_settled();
  close_chunk();  // flushed and cut to its data
  {
    // The last chunk's lock, for the next loop of this output or to be let go.
    std::lock_guard opening(state_->chunk_files);
    state_->last_chunk = std::move(last_);
    state_->last_chunk_number = last_number_;
  }
  show_dropped(SteadyClock::now());
  if (failed_) {
    QLOG_ERROR(span_, kTarget,
               fmt::format("The write loop of {} has ended; the output is cleared", logging::debug_str(name_)));
  }
}

}  // namespace

void run_storager_impl(runtime::Receiver<EventBatch> events_rx, Acquisition acquisition,
                       std::shared_ptr<WriteLoopState> state, StorageOptions options,
                       const logging::Span& parent) {
  // A loop that ends by itself lets the output's locks go once its last chunk is finalized (the
  // chunk's first); those of a loop told to stop are handed on or let go by the command loop.
  struct LetGo {
    std::shared_ptr<WriteLoopState> state;  // its own hold: the loop may have the last one
    ~LetGo() {
      std::lock_guard opening(state->chunk_files);
      if (state->stop.load()) return;
      state->last_chunk = ChunkLock();
      state->output_lock = AcquisitionLock();
    }
  } let_go{state};
  WriteLoop(std::move(events_rx), std::move(acquisition), std::move(state), std::move(options), parent).run();
}

}  // namespace quillon_backend::workers::storager
