#include "workers/sondrel.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>

#include "runtime/task.hpp"
#include "workers/package_worker.hpp"
#include "workers/settle.hpp"

namespace quillon_backend::workers::packager::sondrel {

std::optional<std::uint16_t> package_key(std::span<const std::uint8_t> package) {
  if (package.size() < kMinPackageLength) return std::nullopt;
  return static_cast<std::uint16_t>(((package[3] & 0x0F) << 12) | ((package[4] & 0x0F) << 8) |
                                    package[5]);
}

namespace {
bool far_apart(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint32_t>(std::abs(static_cast<int>(a) - static_cast<int>(b))) > kKeyDistanceLimit;
}
}  // namespace

std::optional<Bytes> EventAssembler::close() {
  std::optional<Bytes> out;
  if (mode_ == Mode::kAssembling && !event_.empty()) {
    out = std::move(event_);
    closed_arrival_ = event_arrival_;
  }
  event_ = Bytes();
  key_.reset();
  mode_ = Mode::kIdle;
  after_loss_ = false;
  return out;
}

std::optional<Bytes> EventAssembler::on_data(TimePoint arrival) {
  const bool pause = arrival - last_arrival_ > kGapLimit;
  last_arrival_ = arrival;
  placing_ = arrival;
  if (pause) return close();
  return std::nullopt;
}

std::optional<Bytes> EventAssembler::on_data_after_drop(TimePoint arrival, std::optional<std::uint16_t> pending_key) {
  const bool pause = arrival - last_arrival_ > kGapLimit;
  last_arrival_ = arrival;
  placing_ = arrival;
  // The pending package and the event it belongs to came before the loss, and so before any pause.
  std::optional<Bytes> out;
  if (pending_key) out = place(*pending_key, nullptr);
  cut_in_progress();
  // Nothing continues an event across a pause, and the loss may have taken the start of the data
  // after it: its first event is discarded too.
  if (pause) key_.reset();
  return out;
}

std::optional<Bytes> EventAssembler::on_source_end(TimePoint quiet_since, std::optional<std::uint16_t> pending_key) {
  std::optional<Bytes> out;
  if (quiet_since - last_arrival_ > kGapLimit) out = close();
  // The pending package came before any pause: after one, it starts the next event (cut short).
  if (pending_key)
    if (std::optional<Bytes> closed = place(*pending_key, nullptr)) out = std::move(closed);
  if (mode_ == Mode::kAssembling) {
    ++cut_events_;
    discarded_ += event_.size();
  }
  // Discarding, the event of `key_` was counted when its discarding began.
  event_ = Bytes();
  key_.reset();
  mode_ = Mode::kIdle;
  after_loss_ = false;
  return out;
}

void EventAssembler::cut_in_progress() {
  if (mode_ == Mode::kAssembling) {
    ++cut_events_;
    discarded_ += event_.size();
    event_ = Bytes();
  }
  // Discarding already: the event of `key_`, counted when its discarding began, may go on after
  // this loss too.
  mode_ = Mode::kDiscarding;
  after_loss_ = true;
}

void EventAssembler::start_afresh() {
  if (mode_ != Mode::kDiscarding) return;
  mode_ = Mode::kIdle;
  key_.reset();
  after_loss_ = false;
}

std::optional<Bytes> EventAssembler::on_idle(TimePoint empty) {
  // (Compared without a difference: `empty` is the earliest time point while a reader that reads
  // has not yet found its source empty.)
  if (empty > last_arrival_ + kGapLimit) return close();
  return std::nullopt;
}

std::optional<Bytes> EventAssembler::take() { return close(); }

std::optional<EventAssembler::TimePoint> EventAssembler::event_arrival() const {
  if (mode_ != Mode::kAssembling || event_.empty()) return std::nullopt;
  return event_arrival_;
}

std::optional<EventAssembler::TimePoint> EventAssembler::flush_deadline() const {
  if (mode_ != Mode::kAssembling || event_.empty()) return std::nullopt;
  // "More than 50 ms": the first instant at which the pause counts.
  return last_arrival_ + kGapLimit + std::chrono::nanoseconds(1);
}

void EventAssembler::discard(const Bytes* package) {
  if (package) discarded_ += package->size();
}

std::optional<Bytes> EventAssembler::place(std::uint16_t k, Bytes* package) {
  const auto start_event = [&] {
    mode_ = Mode::kAssembling;
    key_ = k;
    event_ = package ? std::move(*package) : Bytes();
    event_arrival_ = placing_;
  };
  switch (mode_) {
    case Mode::kIdle:
      start_event();
      return std::nullopt;
    case Mode::kAssembling:
      if (far_apart(k, *key_)) {
        std::optional<Bytes> out;
        if (!event_.empty()) {
          out = std::move(event_);
          closed_arrival_ = event_arrival_;
        }
        start_event();
        return out;
      }
      // `key_` stays the key of the event's first package.
      if (package) event_.insert(event_.end(), package->begin(), package->end());
      event_arrival_ = placing_;
      return std::nullopt;
    case Mode::kDiscarding:
      if (key_ && !far_apart(k, *key_)) {
        // The rest of the event being discarded (after a loss too: the data goes on with it).
        after_loss_ = false;
        discard(package);
      } else if (std::exchange(after_loss_, false)) {
        // An event that starts right after a loss: its first packages may be in the lost bytes.
        key_ = k;
        ++cut_events_;
        discard(package);
      } else {
        start_event();
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Bytes> EventAssembler::on_event_package(Bytes package) {
  const auto k = package_key(package);
  if (!k) return std::nullopt;
  return place(*k, &package);
}

namespace {
// Counts what bytes lost before the data cost: the events discarded by the assembler, with the
// bytes of theirs that the cutter dropped (the package pending at the loss and the rest of the
// one it cut short) and those the assembler discarded. (The cutter's own event count goes by
// stop words; the key tells better which packages are one event.)
void count_cut(StreamCutter& cutter, EventAssembler& assembler, BufferPool& pool) {
  const DropCounts cut = cutter.take_cut();
  pool.drop_cut(assembler.take_cut_events(), cut.cut_bytes + assembler.take_discarded());
}

// The key of the package pending in `cutter`, when it is an event package: longer than any
// answer (a shorter one may still end as an answer).
std::optional<std::uint16_t> pending_event_key(const StreamCutter& cutter) {
  const auto pending = cutter.pending();
  if (pending.size() <= kMaxAnswerLength) return std::nullopt;
  return package_key(pending);
}
}  // namespace

boost::asio::awaitable<void> packager_loop(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                           runtime::Sender<EventBatch>& events_tx,
                                           runtime::Sender<Bytes>& answers_tx, LoopContext& context) {
  using Duration = runtime::Clock::duration;
  const logging::Span& span = context.span;
  BufferPool& pool = context.pool;
  const std::shared_ptr<const runtime::Clock> clock = context.clock;
  StreamCutter cutter(std::move(config));
  EventAssembler assembler(clock->now());
  const std::size_t pass = pass_bytes(pool);
  // The events closed in one pass go on together, or are dropped together at the cap. Each one
  // counts in flight from here until the storage worker has written it. An output change under
  // way takes those whose packages arrived before it (`Settling`).
  std::vector<Bytes> closed;
  std::vector<RawBlock::TimePoint> arrivals;  // of each closed event's packages, at the latest
  Settling::Task settling(context.settling, events_tx);
  const auto close = [&](std::optional<Bytes> event) {
    if (!event) return;
    closed.push_back(std::move(*event));
    arrivals.push_back(assembler.closed_arrival());
  };
  std::optional<RawBlock> next;  // taken by the previous pass, which it did not belong to
  const auto hand_on = [&] {
    std::vector<EventBatch> events;
    std::size_t bytes = 0;
    for (const Bytes& event : closed) bytes += event.size();
    if (!closed.empty() && pool.admit(bytes, closed.size())) {
      events.reserve(closed.size());
      for (Bytes& event : closed) events.emplace_back(pool.adopt(std::move(event)));
    }
    settling.hand_on(std::move(events), arrivals, assembler.event_arrival(), next.has_value());
    closed.clear();
    arrivals.clear();
  };
  // A settle under way: a pass whose data began to arrive before its time ends before the first
  // block that began after it.
  const auto settle_split = [&](RawBlock::TimePoint arrival) -> std::optional<RawBlock::TimePoint> {
    const std::optional<RawBlock::TimePoint> until = settling.taking();
    if (until && arrival < *until) return until;
    return std::nullopt;
  };

  RestartSeam restart(context.handover);
  std::optional<RawBlock::TimePoint> taken;  // the last arrival of the data taken
  std::optional<CutPackage> link_cut;        // a link ended inside it; the next link's data goes on
  UnreadLosses unread(pool, span);
  // However the task ends (aborted by a restart, mostly), what it took and held goes to the next.
  const OnExit on_exit([&] {
    if (context.handover) context.handover->left(taken, next, assembler.event().size(), cutter);
  });
  for (;;) {
    co_await yield_once();
    std::optional<RawBlock> block = std::exchange(next, std::nullopt);
    if (!block) {
      if (const auto deadline = assembler.flush_deadline()) {
        // An event is being assembled: wait for data only until the pause would close it.
        const auto wait = std::max<Duration>(*deadline - clock->now(), Duration::zero());
        auto bounded = runtime::with_timeout(data_rx.recv(), wait);
        std::optional<std::optional<RawBlock>> got = co_await std::move(bounded);
        if (!got) {
          // The deadline passed without data. The pause is real only if whoever reads the source
          // found it empty after the deadline (by the packager's own clock when no reader
          // reads) and nothing it forwarded before waits (had this task been held, some that
          // arrived in time might): asked in that order, a block forwarded before the empty read
          // is seen. (A reader sends its link's end before it stops reading, so that end is seen
          // before the packager goes by its own clock.)
          const RawBlock::TimePoint empty = pool.reads().last_empty().value_or(clock->now());
          if (!(block = data_rx.try_recv())) {
            if (std::optional<Bytes> event = assembler.on_idle(empty)) {
              close(std::move(event));
              hand_on();
              continue;
            }
            // The reader is late (held up on a busy machine, or the whole process was): wait for
            // what it brings, for it to find the source empty after the deadline, or for its end.
            // Told by a notification from the reader's thread, which costs the reader a load per
            // empty read while nobody watches.
            EmptyReads& reads = pool.reads();
            if (!reads.watch(*deadline)) continue;  // so already: look again
            auto more = runtime::until(data_rx.recv(), reads.async_wait(boost::asio::deferred));
            got = co_await std::move(more);
            reads.unwatch();
            if (!got) continue;  // look again
          }
        }
        if (got) {
          block = std::move(*got);
          if (!block) break;  // every raw sender is gone
        }
      } else {
        block = co_await data_rx.recv();
        if (!block) break;  // every raw sender is gone
      }
    }
    if (!block->first_arrival()) block->arrived(clock->now());
    const RawBlock::TimePoint arrival = *block->first_arrival();
    const std::optional<RawBlock::TimePoint> split = settle_split(arrival);
    end_seam_at_pause(cutter, taken, *block);
    const RestartSeam::Before before = restart.take(*block, arrival);
    Packages packages;
    if (block->is_link_end()) {
      // Nothing will continue the event in progress; the next link's data may go on with the
      // package pending.
      close(assembler.on_source_end(arrival, pending_event_key(cutter)));
      link_cut = cutter.end_link();
    } else {
      const PassStart start = pass_start(*block, before, link_cut);
      // Bytes dropped before this data cut short the event in progress, as after a loss; the
      // package pending at a loss or a purge is placed first (its first bytes came before).
      const bool cut_before = start.cuts_before();
      std::optional<std::uint16_t> pending_key;
      if (!start.continues && (start.after_loss || start.after_purge)) pending_key = pending_event_key(cutter);
      // A source that ended without a mark of its end ends here (its last data came before).
      if (!cut_before && start.unknown && (!cutter.buffer().empty() || assembler.key()))
        close(assembler.on_source_end(arrival, pending_event_key(cutter)));
      start.apply(cutter);
      ArrivalGap gap{*clock, kGapLimit, *block->last_arrival()};
      gap.split = split;
      next = gather_pass(data_rx, std::move(*block), cutter, pass, &gap, &taken);
      if (!cutter.buffer().empty() || cut_before) {
        // A pause closes the event before it; bytes lost before this data cut short the event in
        // progress.
        close(cut_before ? assembler.on_data_after_drop(arrival, pending_key) : assembler.on_data(arrival));
        assembler.on_more_data(gap.last);
        if (!cutter.buffer().empty()) {
          packages = cutter.cut(span);
          // The data after the seam began with the board's answer, at a package boundary: the next
          // package starts an event afresh.
          if (cutter.take_answer_start()) assembler.start_afresh();
          // Dropped before the packages of this cut: their events may have lost their start.
          if (cutter.take_seam_cut()) assembler.on_seam_cut();
          for (Bytes& package : packages.events) close(assembler.on_event_package(std::move(package)));
        }
      }
    }
    hand_on();
    count_cut(cutter, assembler, pool);
    send_packages(packages.answers, answers_tx);
    unread.after_pass(next.has_value() || data_rx.size() > 0);
  }
  close(assembler.take());
  hand_on();
  QLOG_DEBUG(span, kTarget, "SONDREL packager stopped");
}

}  // namespace quillon_backend::workers::packager::sondrel
