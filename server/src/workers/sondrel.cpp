#include "workers/sondrel.hpp"

#include <cstdlib>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "workers/package_worker.hpp"

namespace quillon_backend::workers::packager::sondrel {

std::optional<std::uint16_t> package_key(std::span<const std::uint8_t> package) {
  if (package.size() < kMinPackageLength) return std::nullopt;
  return static_cast<std::uint16_t>(((package[3] & 0x0F) << 12) | ((package[4] & 0x0F) << 8) |
                                    package[5]);
}

std::optional<Bytes> EventAssembler::close() {
  key_.reset();
  discarding_ = false;
  if (event_.empty()) return std::nullopt;
  std::optional<Bytes> out(std::move(event_));
  event_ = Bytes();
  return out;
}

std::optional<Bytes> EventAssembler::on_data(TimePoint now) {
  std::optional<Bytes> out;
  if (now - last_arrival_ > kGapLimit) out = close();
  last_arrival_ = now;
  return out;
}

std::optional<Bytes> EventAssembler::on_idle(TimePoint now) {
  if (now - last_arrival_ > kGapLimit) return close();
  return std::nullopt;
}

std::optional<Bytes> EventAssembler::take() { return close(); }

void EventAssembler::on_drop() {
  if (event_.empty()) return;  // nothing assembled; or discarding already, with the same key
  discarded_ += event_.size();
  event_ = Bytes();
  discarding_ = true;
}

std::optional<EventAssembler::TimePoint> EventAssembler::flush_deadline() const {
  if (event_.empty()) return std::nullopt;
  // "More than 50 ms": the first instant at which the pause counts.
  return last_arrival_ + kGapLimit + std::chrono::nanoseconds(1);
}

std::optional<Bytes> EventAssembler::on_event_package(Bytes package) {
  const auto k = package_key(package);
  if (!k) return std::nullopt;
  if (!key_) key_ = *k;
  const int distance = std::abs(static_cast<int>(*k) - static_cast<int>(*key_));
  if (static_cast<std::uint32_t>(distance) > kKeyDistanceLimit) {
    key_ = *k;
    discarding_ = false;
    std::optional<Bytes> out;
    if (!event_.empty()) out = std::move(event_);
    event_ = std::move(package);
    return out;
  }
  if (discarding_) {
    discarded_ += package.size();
    return std::nullopt;
  }
  if (event_.empty()) {
    event_ = std::move(package);
  } else {
    event_.insert(event_.end(), package.begin(), package.end());
  }
  return std::nullopt;
}

namespace {
// Counts what bytes dropped by the reader cut short: the package that the drop cut short and the
// event discarded with it count as one event.
void count_cut(StreamCutter& cutter, EventAssembler& assembler, BufferPool& pool) {
  const DropCounts cut = cutter.take_cut();
  pool.drop_cut(cut.cut_events, cut.cut_bytes + assembler.take_discarded());
}
}  // namespace

boost::asio::awaitable<void> packager_loop(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                           runtime::Sender<EventBatch>& events_tx,
                                           runtime::Sender<Bytes>& answers_tx, const logging::Span& span,
                                           BufferPool& pool, std::shared_ptr<const runtime::Clock> clock) {
  using Duration = runtime::Clock::duration;
  if (!clock) clock = runtime::system_clock();
  StreamCutter cutter(std::move(config));
  EventAssembler assembler(clock->now());
  const std::size_t pass = pass_bytes(pool);
  // The events closed in one pass go on together, or are dropped together at the cap. Each one
  // counts in flight from here until the storage worker has written it.
  std::vector<Bytes> closed;
  const auto close = [&](std::optional<Bytes> event) {
    if (event) closed.push_back(std::move(*event));
  };
  const auto hand_on = [&] {
    if (closed.empty()) return;
    std::size_t bytes = 0;
    for (const Bytes& event : closed) bytes += event.size();
    if (pool.admit(bytes, closed.size()))
      for (Bytes& event : closed) (void)events_tx.try_send(EventBatch(pool.adopt(std::move(event))));
    closed.clear();
  };

  std::optional<RawBlock> next;  // taken by the previous pass, which it did not belong to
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
          close(assembler.on_idle(clock->now()));
          hand_on();
          continue;
        }
        block = std::move(*got);
      } else {
        block = co_await data_rx.recv();
      }
      if (!block) break;  // every raw sender is gone
    }
    const bool after_drop = block->after_drop();
    if (after_drop) cutter.drop_pending();
    next = gather_pass(data_rx, std::move(*block), cutter, pass);
    Packages packages;
    if (!cutter.buffer().empty()) {
      // A pause closes the event before it, as always; then bytes dropped before this data cut
      // short the event being assembled, if any.
      close(assembler.on_data(clock->now()));
      if (after_drop) assembler.on_drop();
      packages = cutter.cut(span);
      for (Bytes& package : packages.events) close(assembler.on_event_package(std::move(package)));
    } else if (after_drop) {
      assembler.on_drop();
    }
    hand_on();
    count_cut(cutter, assembler, pool);
    send_packages(packages.answers, answers_tx);
  }
  close(assembler.take());
  hand_on();
  QLOG_DEBUG(span, kTarget, "SONDREL packager stopped");
}

}  // namespace quillon_backend::workers::packager::sondrel
