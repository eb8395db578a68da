#include "workers/storager.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "quillstore/acquisition/chunk.hpp"
#include "runtime/runtime.hpp"

namespace quillon_backend::workers::storager {

namespace asio = boost::asio;
using error::StorageWorkerError;
using quillstore::AcquisitionError;
using quillstore::acquisition::Acquisition;
using quillstore::acquisition::chunk::WriteChunkFile;
using quillstore::acquisition::chunk::WriteChunkFileBuilder;
using SteadyClock = std::chrono::steady_clock;

namespace {
// After a batch, the write loop polls the channel this often, this many times, before it
// waits on it again.
constexpr std::chrono::microseconds kBusyPoll{100};
constexpr int kBusyPolls = 10;
}  // namespace

std::string ResponseInner::debug() const {
  if (const auto* out = std::get_if<OutputName>(this))
    return out->name ? "OutputName(Some(" + logging::debug_str(*out->name) + "))" : "OutputName(None)";
  return "None";
}

StorageWorker::StorageWorker(std::filesystem::path root_, runtime::Receiver<EventBatch> events_rx_,
                             StorageOptions options_)
    : root(std::move(root_)),
      events_rx(std::move(events_rx_)),
      response_handler([this] {
        auto [ctx, crx] = runtime::unbounded_channel<Command>();
        auto [rtx, rrx] = response_channel<Response>();
        command_rx = std::move(crx);
        response_tx = std::move(rtx);
        return WorkerResponseHandler<CommandInner, Response>(std::move(ctx), std::move(rrx));
      }()),
      options(options_) {}

asio::awaitable<void> StorageWorker::start(logging::Span parent) const {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_storager_task_controller");
  auto loop = run_storager_task_controller(root, command_rx, events_rx, response_tx, options, span);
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
  auto exchange = request(SetOutput{std::move(name)});
  Response response = co_await std::move(exchange);
  if (!response.ok()) co_return err(response.error());
  co_return Result<void, StorageWorkerError>();
}

asio::awaitable<void> StorageWorker::stop() const {
  auto exchange = request(Stop{});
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

// Tells the loop to stop and waits until it has finished its last pass (and finalized its chunk).
asio::awaitable<void> stop_loop(CurrentLoop& loop) {
  loop.state->stop.store(true, std::memory_order_relaxed);
  for (;;) {
    std::optional<char> item = co_await loop.done.recv();
    if (!item) break;  // closed: the loop has finished
  }
}

std::string discarded_line(std::uint64_t events, std::uint64_t bytes) {
  return fmt::format("Discarded {} event{} ({} bytes) that arrived while no output was set", events,
                     events == 1 ? "" : "s", bytes);
}

// Takes and drops every event that arrives until `state.stop` is set (looked at every
// `kIdleSleep` at least), then those still queued, so that only events that will be stored
// wait in memory. Their count is logged at most once a second and when it ends.
void discard_events(runtime::Receiver<EventBatch>& events_rx, const WriteLoopState& state, const logging::Span& span) {
  std::uint64_t events = 0, bytes = 0;  // since the last line
  const auto drop = [&](EventBatch batch) {
    events += batch.size();
    bytes += batch.byte_size();
  };  // the batch's buffer goes back to its pool here
  const auto show = [&] {
    if (events > 0) QLOG_DEBUG(span, kTarget, discarded_line(events, bytes));
    events = bytes = 0;
  };
  auto last_line = SteadyClock::now();
  while (!state.stop.load(std::memory_order_relaxed)) {
    std::optional<EventBatch> first = events_rx.recv_blocking(kIdleSleep);
    if (!first) {
      if (events_rx.is_closed() && events_rx.is_empty()) break;  // every sender is gone
      continue;
    }
    drop(std::move(*first));
    for (EventBatch& more : events_rx.drain()) drop(std::move(more));
    if (const auto now = SteadyClock::now(); now - last_line > kSpeedInterval) {
      show();
      last_line = now;
    }
  }
  for (EventBatch& rest : events_rx.drain()) drop(std::move(rest));
  show();
}

// Starts the thread that serves the events channel: the write loop of `acquisition` (named
// `name`), then, should that loop end by itself, the discarding of events; or, without an
// acquisition, the discarding alone. Either runs until the state's stop flag is set.
CurrentLoop start_loop(const asio::any_io_executor& executor, const runtime::Receiver<EventBatch>& events_rx,
                       std::optional<Acquisition> acquisition, std::optional<std::string> name,
                       const StorageOptions& options, const logging::Span& span) {
  auto [done_tx, done_rx] = runtime::bounded_channel<char>(1);
  auto state = std::make_shared<WriteLoopState>();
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
  runtime::spawn_thread(executor, std::move(body));
  return CurrentLoop{state, std::move(done_rx), std::move(name), std::move(directory)};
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

}  // namespace

asio::awaitable<void> run_storager_task_controller(std::filesystem::path root,
                                                   runtime::Receiver<Command> command_rx,
                                                   runtime::Receiver<EventBatch> events_rx,
                                                   ResponseSender<Response> response_tx,
                                                   StorageOptions options, logging::Span span) {
  const auto executor = co_await asio::this_coro::executor;
  // The thread that serves the events channel: it writes the output, or discards the events
  // while there is none, so that they never pile up.
  std::optional<CurrentLoop> loop = start_loop(executor, events_rx, std::nullopt, std::nullopt, options, span);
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
    if (auto* set = std::get_if<SetOutput>(&command->inner)) {
      if (set->name) {
        const std::string& name = *set->name;
        QLOG_DEBUG(span, kTarget, "Changing output acquisition to: " + logging::debug_str(name));
        // Events the previous output's loop has not taken (while there is none, the discarding
        // takes them).
        if (loop && loop->writes()) (void)events_rx.drain();
        auto output = open_output(root, name);
        std::error_code ec;
        if (output.ok() && loop && loop->writes() && std::filesystem::equivalent(loop->directory, output->path, ec)) {
          // Its own loop finalizes its chunk before the chunks are looked at: a chunk being
          // opened has its .bin before its .idx, like a half pair.
          co_await stop_loop(*loop);
          loop.reset();
        }
        if (output.ok()) {
          // New events must come after every stored one.
          auto check = runtime::run_blocking([acq = *output, name] { return next_chunk_number(acq, name); });
          auto number = co_await std::move(check);
          if (!number.ok()) output = err(std::move(number).error());
        }
        if (!output.ok()) {
          QLOG_ERROR(span, kTarget, "Could not open acquisition for writing: " + output.error());
          result = err(StorageWorkerError::InvalidPath);
          if (!loop) loop = start_loop(executor, events_rx, std::nullopt, std::nullopt, options, span);
        } else {
          // The previous loop finalizes its chunk before the new one looks at the chunks.
          if (loop) co_await stop_loop(*loop);
          std::string acq_name = output->name().value();
          loop = start_loop(executor, events_rx, std::move(output).value(), std::move(acq_name), options, span);
        }
      } else {
        QLOG_DEBUG(span, kTarget, "Stopping acquisition output");
        if (!loop || loop->writes()) {
          if (loop) co_await stop_loop(*loop);
          loop = start_loop(executor, events_rx, std::nullopt, std::nullopt, options, span);
        }
      }
    } else if (std::holds_alternative<GetOutput>(command->inner)) {
      result = ResponseInner(OutputName{loop && loop->writes() ? loop->name : std::nullopt});
    } else {
      QLOG_DEBUG(span, kTarget, "Stopping storage worker");
      if (loop) co_await stop_loop(*loop);
      loop.reset();
      stop = true;
    }
    if (!response_tx.send(WorkerResponse<Response>{command->id, std::move(result)}) || stop) break;
  }
}

void run_storager_impl(runtime::Receiver<EventBatch> events_rx, Acquisition acquisition,
                       std::shared_ptr<WriteLoopState> state, StorageOptions options,
                       const logging::Span& parent) {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_storager_impl");
  const std::string name = acquisition.name().ok() ? acquisition.name().value() : acquisition.path.string();
  QLOG_DEBUG(span, kTarget, "Running storager for root: " + logging::debug_str(name));
  // The events queued before the output was chosen were discarded when it was chosen; what
  // came after that is this output's data.

  // Chunks already stored stay as they are: this loop numbers its chunks on from them.
  std::uint64_t next_chunk = acquisition.chunk_count();
  std::optional<WriteChunkFile> chunk;
  std::uint64_t header_length = 0;  // 8 + metadata length of the last chunk opened
  auto last_event = SteadyClock::now();
  auto last_speed = last_event;
  std::uint64_t bytes = 0;
  bool failed = false;  // ended by a failure of its own, not by the stop flag

  const std::uint64_t capacity =
      options.chunk_capacity.value_or(quillstore::acquisition::chunk::kChunkCapacity);
  // An event that would not fit even an empty chunk is refused without touching the chunks.
  const auto never_fits = [&](std::uint64_t len) {
    if (header_length + len < capacity) return false;
    QLOG_ERROR(span, kTarget,
               fmt::format("Failed to write data to chunk {}: {}", next_chunk,
                           AcquisitionError(AcquisitionError::FullChunk).debug_string()));
    return true;
  };

  // Writes one event; false when the loop must end.
  const auto write_event = [&](std::span<const std::uint8_t> event) -> bool {
    const std::uint64_t len = event.size();
    if (chunk && never_fits(len)) return true;
    if (chunk && chunk->would_overflow(len)) chunk.reset();  // finalizes the full chunk
    if (!chunk) {
      auto metadata = acquisition.metadata_str();
      if (!metadata.ok()) {
        QLOG_ERROR(span, kTarget, "acquisition metadata is unreadable: " + metadata.error().debug_string());
        failed = true;
        return false;
      }
      header_length = 8 + metadata.value().size();
      if (never_fits(len)) return true;
      WriteChunkFileBuilder builder;
      builder.metadata(std::string_view(metadata.value()));
      builder.capacity(capacity);
      // Numbered after every chunk stored: a chunk file that appeared beyond them meanwhile
      // ends the loop rather than have new events before, or on both sides of, its events.
      auto number = next_chunk_number(acquisition, name);
      if (!number.ok()) {
        QLOG_ERROR(span, kTarget, "Failed to open next chunk file: " + number.error());
        failed = true;
        return false;
      }
      auto opened = builder.open(acquisition.path, *number, span);
      if (!opened.ok()) {
        QLOG_ERROR(span, kTarget, "Failed to open next chunk file: " + opened.error().debug_string());
        return true;
      }
      chunk.emplace(std::move(opened.value()));
      next_chunk = *number + 1;
    }
    auto written = chunk->write(event, span);
    if (!written.ok()) {
      QLOG_ERROR(span, kTarget,
                 fmt::format("Failed to write data to chunk {}: {}", next_chunk, written.error().debug_string()));
      // Finish this chunk; the next event goes into a new one.
      chunk.reset();
    }
    return true;
  };

  // Writes a batch: the events that fit the open chunk go out as runs (one call each, no copy),
  // the others one by one (opening chunks as they need). False when the loop must end.
  std::vector<std::uint32_t> run_ends;
  const auto write_batch = [&](const EventBatch& events) -> bool {
    const auto ends = events.ends();
    const auto all = events.bytes();
    std::size_t i = 0;
    while (i < events.size()) {
      if (chunk) {
        const std::uint32_t start = i == 0 ? 0 : ends[i - 1];
        const std::uint64_t room = chunk->capacity() - chunk->last_event_offset();
        // The first event from i that would not fit: the run ends before it.
        const std::size_t j = static_cast<std::size_t>(
            std::lower_bound(ends.begin() + static_cast<std::ptrdiff_t>(i), ends.end(), start + room) - ends.begin());
        if (j > i + 1) {
          run_ends.clear();
          for (std::size_t k = i; k < j; ++k) run_ends.push_back(ends[k] - start);
          auto written = chunk->write_run(all.subspan(start, ends[j - 1] - start), run_ends, span);
          if (!written.ok()) {
            QLOG_ERROR(span, kTarget,
                       fmt::format("Failed to write data to chunk {}: {}", next_chunk, written.error().debug_string()));
            chunk.reset();
          }
          i = j;
          continue;
        }
      }
      if (!write_event(events[i])) return false;
      ++i;
    }
    return true;
  };

  int busy_polls = 0;  // short sleeps left before waiting on the channel again
  bool running = true;
  while (running) {
    if (options.on_pass) options.on_pass();
    if (state->stop.load(std::memory_order_relaxed)) {
      QLOG_DEBUG(span, kTarget, "Received shutdown request for storager worker");
      break;
    }
    std::vector<EventBatch> batch = events_rx.drain();
    if (batch.empty()) {
      const auto now = SteadyClock::now();
      if (now - last_event > kFlushAfter && chunk && chunk->unwritten_amount() > 0) {
        QLOG_DEBUG(span, kTarget, "No event received within timeout; flushing chunk");
        auto flushed = chunk->truncate(span);
        if (!flushed.ok()) {
          QLOG_DEBUG(span, kTarget, "Unable to truncate chunk due to " + flushed.error().debug_string());
          failed = true;
          break;
        }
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
      std::optional<EventBatch> first = events_rx.recv_blocking(kIdleSleep);
      if (!first) {
        if (events_rx.is_closed() && events_rx.is_empty()) break;  // every sender is gone
        continue;
      }
      batch.push_back(std::move(*first));
      for (EventBatch& more : events_rx.drain()) batch.push_back(std::move(more));
    }

    busy_polls = kBusyPolls;
    for (EventBatch& events : batch) {
      bytes += events.byte_size();
      running = write_batch(events);
      // Its buffer goes back to the pool now that its bytes are in the chunk's hands.
      events = EventBatch();
      if (!running) break;
    }

    const auto now = SteadyClock::now();
    last_event = now;  // the time of the batch's last event, read once per batch
    if (now - last_speed > kSpeedInterval) {
      QLOG_DEBUG(span, kTarget,
                 speed_line(bytes, now - last_speed, chunk ? chunk->unwritten_amount() : 0));
      last_speed = now;
      bytes = 0;
    }
  }
  chunk.reset();  // flushed and cut to its data
  if (failed) {
    QLOG_ERROR(span, kTarget,
               fmt::format("The write loop of {} has ended; the output is cleared", logging::debug_str(name)));
  }
}

}  // namespace quillon_backend::workers::storager
