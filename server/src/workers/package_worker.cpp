#include "workers/package_worker.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "loss_report.hpp"
#include "runtime/task.hpp"
#include "workers/sondrel.hpp"

namespace quillon_backend::workers::packager {

namespace asio = boost::asio;
using error::PackageWorkerError;

PackageWorker::PackageWorker(runtime::Receiver<RawBlock> data_rx_, runtime::Sender<EventBatch> events_tx_,
                             runtime::Sender<Bytes> answers_tx_, std::shared_ptr<BufferPool> pool_)
    : events_tx(std::move(events_tx_)),
      answers_tx(std::move(answers_tx_)),
      data_rx(std::move(data_rx_)),
      pool(pool_ ? std::move(pool_) : BufferPool::create()),
      response_handler([this] {
        auto [ctx, crx] = runtime::unbounded_channel<Command>();
        auto [rtx, rrx] = response_channel<ResponseInner>();
        command_rx = std::move(crx);
        response_tx = std::move(rtx);
        return WorkerResponseHandler<CommandInner, ResponseInner>(std::move(ctx), std::move(rrx));
      }()) {}

asio::awaitable<void> PackageWorker::start(logging::Span parent) const {
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_packager_task_controller");
  auto loop =
      run_packager_task_controller(command_rx, response_tx, data_rx, events_tx, answers_tx, span, pool, settling);
  co_await std::move(loop);
}

asio::awaitable<ResponseInner> PackageWorker::request(CommandInner command) const {
  auto handler = response_handler;
  auto exchange = handler.request_or_throw(std::move(command), kRequestFailed);
  ResponseInner response = co_await std::move(exchange);
  co_return response;
}

asio::awaitable<ResponseInner> PackageWorker::set_configuration(PackagerConfig config) const {
  auto exchange = request(SetConfiguration{std::move(config)});
  ResponseInner response = co_await std::move(exchange);
  co_return response;
}

asio::awaitable<ResponseInner> PackageWorker::reset(std::uint64_t purged) const {
  auto exchange = request(Reset{purged});
  ResponseInner response = co_await std::move(exchange);
  co_return response;
}

asio::awaitable<void> PackageWorker::stop(StopAfter after) const {
  auto exchange = request(Stop{std::move(after)});
  try {
    (void)co_await std::move(exchange);
  } catch (const WorkerRequestFailed&) {
  }
}

std::string PackageWorker::debug() const {
  return logging::DebugRecord("PackageWorker")
      .field("command_rx", "Receiver")
      .field("response_tx", "ResponseSender")
      .field("events_tx", "Sender")
      .field("answers_tx", "Sender")
      .field("data_rx", "Receiver")
      .field("response_handler", response_handler.debug())
      .str();
}

asio::awaitable<void> yield_once() { co_await runtime::yield(); }

namespace {

// Raw blocks dropped because no data format is set, not yet reported.
struct DroppedRaw {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;

  void add(const RawBlock& block) {
    if (block.is_mark()) return;  // no board data
    ++blocks;
    bytes += block.bytes().size();
  }
  void report(const logging::Span& span) {
    if (blocks == 0 && bytes == 0) return;
    QLOG_DEBUG(span, kTarget,
               fmt::format("Dropped {} raw blocks ({} bytes) of board data: no data format is set", blocks, bytes));
    blocks = 0;
    bytes = 0;
  }
};

// Reports the drops at most this often.
constexpr std::chrono::seconds kDropReportInterval{1};

// The later of a time and another.
void take_later(std::optional<RawBlock::TimePoint>& at, const std::optional<RawBlock::TimePoint>& other) {
  if (other && (!at || *other > *at)) at = other;
}
// The later of a time and a block's last arrival.
void take_later(std::optional<RawBlock::TimePoint>& at, const RawBlock& block) { take_later(at, block.last_arrival()); }

// Before the first data format: takes every raw block as it arrives and drops it, so that
// blocks nobody will store hold no memory and never hold up the reader. A report is due a
// second after the first drop it counts; what is left is reported by the command loop.
asio::awaitable<void> drop_raw_data(runtime::Receiver<RawBlock> data_rx, std::shared_ptr<DroppedRaw> dropped,
                                    std::shared_ptr<Handover> handover, logging::Span span) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point due{};
  for (;;) {
    std::optional<RawBlock> block;
    if (dropped->blocks == 0) {
      block = co_await data_rx.recv();
      if (!block) co_return;  // every raw sender is gone
      due = Clock::now() + kDropReportInterval;
    } else {
      auto bounded = runtime::with_timeout(data_rx.recv(), std::max(due - Clock::now(), Clock::duration::zero()));
      std::optional<std::optional<RawBlock>> got = co_await std::move(bounded);
      if (got && !*got) co_return;
      if (got) block = std::move(*got);
    }
    if (block) {
      // With every block queued behind it: one wake-up per burst, however small the blocks.
      std::vector<RawBlock> more = data_rx.drain();
      more.push_back(std::move(*block));
      for (const RawBlock& b : more) {
        dropped->add(b);
        take_later(handover->last_arrival, b);
      }
    }
    if (Clock::now() >= due) dropped->report(span);
  }
}

}  // namespace

void Handover::dropped(const RawBlock& block, const PackagerConfig* config) {
  if (block.is_link_end()) uncut.end_link();
  if (block.is_mark()) return;  // no board data
  ++blocks;
  bytes += block.bytes().size();
  take_later(last_arrival, block);
  if (config) uncut.add(block.bytes(), block.follows_seam(), *config);
}

void Handover::dropped(const std::vector<RawBlock>& taken, const PackagerConfig* config) {
  for (const RawBlock& block : taken) dropped(block, config);
}

void Handover::left(std::optional<RawBlock::TimePoint> taken, const std::optional<RawBlock>& next,
                    std::size_t event_bytes, const StreamCutter& cutter) {
  take_later(last_arrival, taken);
  const std::size_t held_bytes = event_bytes + cutter.buffer().size();
  held += held_bytes;
  bytes += held_bytes;
  uncut.start(cutter);
  if (next) dropped(*next, &cutter.config());
}

void Handover::log(const logging::Span& span) {
  if (blocks > 0 || bytes > 0) {
    std::string parts;
    if (held > 0) parts = fmt::format("{} of these bytes the packager held unfinished", held);
    if (purged > 0)
      parts += fmt::format("{}{} of these bytes were purged from the device's input buffer", parts.empty() ? "" : "; ",
                           purged);
    QLOG_INFO(span, kTarget,
              fmt::format("Dropped {} raw blocks ({} bytes) of board data: {}{}", blocks, bytes, reason,
                          parts.empty() ? std::string() : " (" + parts + ")"));
  }
  blocks = bytes = held = purged = 0;
  logged = true;
}

asio::awaitable<void> run_packager_task_controller(runtime::Receiver<Command> command_rx,
                                                   ResponseSender<ResponseInner> response_tx,
                                                   runtime::Receiver<RawBlock> data_rx,
                                                   runtime::Sender<EventBatch> events_tx,
                                                   runtime::Sender<Bytes> answers_tx, logging::Span span,
                                                   std::shared_ptr<BufferPool> pool,
                                                   std::shared_ptr<Settling> settling) {
  const auto executor = co_await asio::this_coro::executor;
  if (!pool) pool = BufferPool::create();
  if (!settling) settling = std::make_shared<Settling>();
  std::optional<PackagerConfig> config;
  auto handover = std::make_shared<Handover>();
  // The packager task, or until the first data format the task that drops the raw data.
  auto dropped = std::make_shared<DroppedRaw>();
  std::optional<runtime::TaskHandle> task =
      runtime::spawn(executor, drop_raw_data(data_rx, dropped, handover, span));
  for (;;) {
    std::optional<Command> command = co_await command_rx.recv();
    if (!command) break;  // every command sender is gone
    ResponseInner result;
    bool stop = false;
    std::optional<PackagerConfig> start;  // the data format of the task to start
    std::string reason;                   // why the raw data waiting and the task's are dropped
    bool drain = false;                   // a reset: the raw data waiting is dropped
    std::uint64_t purged = 0;             // ... and what a clear purged from the device
    StopAfter after;                      // a stop: what waits is counted once this has ended
    if (auto* set = std::get_if<SetConfiguration>(&command->inner)) {
      QLOG_DEBUG(span, kTarget, "Starting packager: " + set->config.debug());
      config = set->config;
      start = std::move(set->config);
      reason = "a data format was set";
    } else if (auto* reset = std::get_if<Reset>(&command->inner)) {
      if (!config) {
        result = err(PackageWorkerError::NotInitialized);
        // Arrived while no data format is set, and taken before the task that drops such data.
        DroppedRaw none;
        for (const RawBlock& b : data_rx.drain()) none.add(b);
        none.bytes += reset->purged;
        none.report(span);
      } else {
        start = config;
        reason = "the buffers were cleared";
        drain = true;
        purged = reset->purged;
      }
    } else {
      QLOG_DEBUG(span, kTarget, "Trying to stop package worker");
      stop = true;
      reason = "the package worker stopped";
      after = std::move(std::get<Stop>(command->inner).after);
    }
    if ((start || stop) && task) {
      // The old task is gone before a new one starts (two would split the raw data between
      // them) and before `Stop` is answered.
      task->abort();
      auto joined = task->join();
      try {
        co_await std::move(joined);
      } catch (const std::exception&) {
      }
      task.reset();
      dropped->report(span);  // the drops of a task that has ended, if that was the dropping one
    }
    if (start || stop) {
      // The task started for the previous restart never ran: its drops are logged here. Otherwise
      // that task logged them, and what it left (what it held, a block it had taken) is this
      // restart's.
      if (!handover->logged) handover->log(span);
      // What waits is dropped only once the old task has ended: a task still running could take
      // blocks from behind those and join their bytes to what it holds.
      if (drain) handover->dropped(data_rx.drain(), &*config);
      handover->purged += purged;
      handover->bytes += purged;
      handover->reason = std::move(reason);
      handover->logged = false;
      if (stop) {
        // No task comes to drop what waits, nor to log it: counted once no more can come.
        auto upstream = wait_for(std::move(after));
        co_await std::move(upstream);
        handover->dropped(data_rx.drain(), nullptr);
        handover->log(span);
      }
    }
    if (start) {
      auto impl = run_packager_impl(std::move(*start), data_rx, events_tx, answers_tx, span, nullptr, pool, handover,
                                    settling);
      task = runtime::spawn(executor, std::move(impl));
    }
    if (!response_tx.send(Response{command->id, std::move(result)}) || stop) break;
  }
}

asio::awaitable<void> run_packager_impl(PackagerConfig config, runtime::Receiver<RawBlock> data_rx,
                                        runtime::Sender<EventBatch> events_tx, runtime::Sender<Bytes> answers_tx,
                                        logging::Span parent, std::shared_ptr<const runtime::Clock> clock,
                                        std::shared_ptr<BufferPool> pool, std::shared_ptr<Handover> handover,
                                        std::shared_ptr<Settling> settling) {
  if (!pool) pool = BufferPool::create();
  if (!clock) clock = runtime::system_clock();
  if (!settling) settling = std::make_shared<Settling>();
  auto span = logging::Span::enter(parent, logging::Level::Info, kTarget, "run_packager_impl");
  std::vector<RawBlock> waiting = data_rx.drain();
  if (handover) {
    handover->dropped(waiting, &config);
    handover->log(span);
  }
  waiting.clear();
  QLOG_DEBUG(span, kTarget, "Running package worker with config: " + config.debug());
  LoopContext context{span, *pool, std::move(clock), handover.get(), *settling};
  if (config.model == kSondrelModel) {
    auto loop = sondrel::packager_loop(std::move(config), data_rx, events_tx, answers_tx, context);
    co_await std::move(loop);
  } else {
    auto loop = packager_loop_default(std::move(config), data_rx, events_tx, answers_tx, context);
    co_await std::move(loop);
  }
}

std::size_t pass_bytes(const BufferPool& pool) {
  return std::min(kPassBytes, std::max<std::size_t>(pool.cap() / 4, 1));
}

std::optional<RawBlock> gather_pass(runtime::Receiver<RawBlock>& data_rx, RawBlock first, StreamCutter& cutter,
                                    std::size_t pass_bytes, ArrivalGap* gap,
                                    std::optional<RawBlock::TimePoint>* taken) {
  Bytes& buffer = cutter.buffer();
  buffer.insert(buffer.end(), first.bytes().begin(), first.bytes().end());
  if (taken) take_later(*taken, first);
  first = RawBlock();  // back to the pool
  while (buffer.size() < pass_bytes) {
    std::optional<RawBlock> block = data_rx.try_recv();
    if (!block) break;
    if (gap && !block->first_arrival()) block->arrived(gap->clock.now());
    if (block->follows_seam() || (gap && *block->first_arrival() - gap->last > gap->limit) ||
        (cutter.awaits_boundary() && block->after_commands()) ||
        (gap && gap->split && *block->first_arrival() >= *gap->split))
      return block;
    if (gap) gap->last = *block->last_arrival();
    if (taken) take_later(*taken, *block);
    buffer.insert(buffer.end(), block->bytes().begin(), block->bytes().end());
  }
  return std::nullopt;
}

RestartSeam::RestartSeam(Handover* handover) {
  if (!handover) return;
  after_ = handover->last_arrival;
  continues_ = handover->uncut.take();
}

RestartSeam::Before RestartSeam::take(const RawBlock& first, RawBlock::TimePoint now) {
  if (std::exchange(taken_, true) || first.is_mark()) return {};
  if (continues_) return {continues_, false};
  const bool unknown = after_ && first.first_arrival().value_or(now) - *after_ <= kArrivalGapLimit;
  return {std::nullopt, unknown};
}

PassStart pass_start(const RawBlock& first, const RestartSeam::Before& before, std::optional<CutPackage>& link_cut) {
  PassStart start;
  start.continues = before.continues ? before.continues : link_cut;
  link_cut.reset();
  start.after_loss = first.after_drop();
  start.after_purge = first.after_purge();
  start.unknown = first.unknown_start() || before.unknown;
  // A loss tells nothing of where the data after it begins, not even an answer after it.
  if (!start.after_loss) start.commands = first.commands();
  return start;
}

void PassStart::apply(StreamCutter& cutter) const {
  if (continues) {
    cutter.continue_cut(*continues);
  } else if (after_loss) {
    cutter.drop_pending();
  } else if (after_purge || unknown) {
    cutter.start_unknown();
  }
  cutter.expect_answer(commands);
}

void end_seam_at_pause(StreamCutter& cutter, const std::optional<RawBlock::TimePoint>& taken, const RawBlock& first) {
  if (!cutter.seam_pending()) return;
  if (taken && first.first_arrival() && *first.first_arrival() - *taken > kArrivalGapLimit) cutter.paused();
}

struct UnreadLosses::State {
  explicit State(BufferPool& pool) : losses(pool, "the packager started") {}
  connection::PathLosses losses;
  std::chrono::steady_clock::time_point last{};
};

UnreadLosses::UnreadLosses(BufferPool& pool, const logging::Span& span)
    : state_(std::make_unique<State>(pool)), span_(span) {}

UnreadLosses::~UnreadLosses() { after_pass(false); }

void UnreadLosses::after_pass(bool more_waiting) {
  // A reader that reads reports them within its second (or, ending, at its end).
  if (state_->losses.pool().reads().reading()) return;
  const auto now = std::chrono::steady_clock::now();
  if (more_waiting && now - state_->last < connection::kLossReportInterval) return;
  if (!state_->losses.take()) return;
  state_->last = now;
  QLOG_WARN(span_, kTarget, "Board data lost: " + state_->losses.text() + "; " + state_->losses.in_flight());
}

void send_packages(std::vector<Bytes>& packages, runtime::Sender<Bytes>& tx) {
  for (Bytes& p : packages) (void)tx.try_send(std::move(p));
}

asio::awaitable<void> packager_loop_default(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                            runtime::Sender<EventBatch>& events_tx,
                                            runtime::Sender<Bytes>& answers_tx, LoopContext& context) {
  const logging::Span& span = context.span;
  BufferPool& pool = context.pool;
  StreamCutter cutter(std::move(config));
  // A backlog is cut in passes of a few MiB, so that buffers and batches stay small and warm in
  // the caches. The blocks of a pass go back to the pool as they are taken, so the reader may
  // refill the raw queue while a pass gathers: a pass takes at most a quarter of the cap, which
  // keeps what it adds above the cap small beside the cap.
  const std::size_t pass = pass_bytes(pool);
  std::optional<RawBlock> next;  // taken by the previous pass, which it did not belong to
  RestartSeam restart(context.handover);
  std::optional<RawBlock::TimePoint> taken;  // the last arrival of the data taken
  std::optional<CutPackage> link_cut;        // a link ended inside it; the next link's data goes on
  UnreadLosses unread(pool, span);
  // However the task ends (aborted by a restart, mostly), what it took and held goes to the next.
  const OnExit on_exit([&] {
    if (context.handover) context.handover->left(taken, next, 0, cutter);
  });
  for (;;) {
    co_await yield_once();
    std::optional<RawBlock> first = std::exchange(next, std::nullopt);
    if (!first) first = co_await data_rx.recv();
    if (!first) break;  // every raw sender is gone
    const RawBlock::TimePoint now = context.clock->now();
    // While a seam's rule holds, passes end at pauses, which may end it.
    if (cutter.seam_pending() && !first->is_mark() && !first->first_arrival()) first->arrived(now);
    end_seam_at_pause(cutter, taken, *first);
    const RestartSeam::Before before = restart.take(*first, now);
    if (first->is_link_end()) {
      link_cut = cutter.end_link();
    } else {
      pass_start(*first, before, link_cut).apply(cutter);
    }
    BatchCut packages;
    if (!first->is_mark()) {
      ArrivalGap gap{*context.clock, kArrivalGapLimit, first->last_arrival().value_or(now)};
      next = gather_pass(data_rx, std::move(*first), cutter, pass, cutter.seam_pending() ? &gap : nullptr, &taken);
      // The events of a pass go on as one batch, or are dropped together at the cap.
      if (!cutter.buffer().empty()) packages = cutter.cut_batch(span, pool);
    }
    const DropCounts cut = cutter.take_cut();
    pool.drop_cut(cut.cut_events, cut.cut_bytes);
    for (const Bytes& answer : packages.answers)
      QLOG_DEBUG(span, kTarget, "Answer: " + logging::debug_bytes(answer));
    send_packages(packages.answers, answers_tx);
    if (!packages.events.empty()) (void)events_tx.try_send(std::move(packages.events));
    unread.after_pass(next.has_value() || data_rx.size() > 0);
  }
  QLOG_DEBUG(span, kTarget, "Package worker stopped");
}

}  // namespace quillon_backend::workers::packager
