// SONDREL packager: for the model "sondrelv1_evalr2" one event arrives as several event
// packages. They are assembled into one event while their key stays within 1500 of the key of
// the event's first package and the data keeps coming without a pause of more than 50 ms.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "workers/arrival.hpp"
#include "workers/packager.hpp"

namespace quillon_backend::workers::packager {
struct LoopContext;
}

namespace quillon_backend::workers::packager::sondrel {

inline constexpr std::string_view kTarget = "quillon_backend::workers::packager::sondrel";
inline constexpr std::chrono::milliseconds kGapLimit = kArrivalGapLimit;
inline constexpr std::uint32_t kKeyDistanceLimit = 1500;
inline constexpr std::size_t kMinPackageLength = 6;

// (b3 & 0x0F) << 12 | (b4 & 0x0F) << 8 | b5, or none for a package shorter than 6 bytes.
std::optional<std::uint16_t> package_key(std::span<const std::uint8_t> package);

// The assembly rules, driven with explicit times so that tests choose the clock. Times are
// those at which the data arrived (`RawBlock::first_arrival`, `last_arrival`), and for the idle
// timer the time at which the source was found empty, never those at which the data is cut.
//
// Where board bytes were lost (by a reader, or by the system), an event is stored whole or not
// at all, even if that sometimes costs a whole event. The event in progress at the loss is
// discarded. An event that starts after the loss is discarded too only where its start may lie
// in the lost bytes, as the first package after the loss tells. Within 1500 of the key of the
// event cut short, that package goes on with that event: it and the rest of that event are
// discarded, and the next package further away starts an event that is stored. Further away,
// or with no event in progress, or after a pause of more than 50 ms (nothing goes on across
// one), it starts an event that is discarded with its packages within 1500 of its key. A loss
// while discarding applies the same rule to the package after it, the event being discarded in
// place of the event cut short. Storing resumes at the next package far from the key of the
// event discarded, or after a pause of more than 50 ms. Each event discarded counts once
// (`take_cut_events`).
class EventAssembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit EventAssembler(TimePoint start) : last_arrival_(start) {}

  // Data arrived at `arrival`. A pause of more than 50 ms since the data before closes the
  // event being assembled (returned) and ends a discarding; the next package starts afresh.
  std::optional<Bytes> on_data(TimePoint arrival);
  // Data arrived at `arrival` after board bytes were lost. `pending_key`: the key of the package
  // that was pending at the loss (its first bytes arrived before it), when it is known to be an
  // event package (longer than any answer); it is placed first by the usual rules, and it may
  // close the event before it, which is whole then (returned). Then the event in progress is
  // discarded, and the first package after the loss decides about the event after it (see
  // above); after a pause, that package starts an event discarded too.
  std::optional<Bytes> on_data_after_drop(TimePoint arrival, std::optional<std::uint16_t> pending_key);
  // The source ended (a link's end): nothing will continue the event in progress. Where the
  // source was found empty more than 50 ms after the last data (`quiet_since`, the start of that
  // read), the pause closed the event, which is whole (returned), as the idle timer would have
  // sent it. The package pending at the end (`pending_key`, as for `on_data_after_drop`) is placed
  // next, and may show the event before it whole (returned); then the event in progress (the
  // pending package's, or one no pause closed) is discarded and counted, and the next package
  // starts afresh.
  std::optional<Bytes> on_source_end(TimePoint quiet_since, std::optional<std::uint16_t> pending_key);
  // The first package after a seam (a link's start, a restart) was dropped unseen: it may have
  // been the first package of the event that the next one belongs to. As after a loss, the event
  // in progress (if any) is discarded, and the next package's event is discarded too.
  void on_seam_cut() { cut_in_progress(); }
  // The data after a seam begins at a package boundary (with the board's answer to a command): a
  // discarding that the seam began ends, and the next package starts an event. An event being
  // assembled stays (a seam cuts it short before this, or leaves it).
  void start_afresh();
  // Data of the same pass that arrived at `arrival`, within 50 ms of the data before it.
  void on_more_data(TimePoint arrival) { last_arrival_ = arrival; }
  // The next event package of the stream; returns the event it closes, if any. Packages
  // shorter than 6 bytes are dropped.
  std::optional<Bytes> on_event_package(Bytes package);
  // The idle timer: once the source was found empty more than 50 ms after the last arrival
  // (`empty`: when a read that found nothing began; without a reader, the packager's clock), the
  // assembled event is sent instead of waiting for more data that may never come.
  std::optional<Bytes> on_idle(TimePoint empty);
  // The end of the stream: the assembled event, if any.
  std::optional<Bytes> take();
  // The events discarded because bytes were lost, and the bytes of their packages discarded
  // here, since the last call.
  std::uint64_t take_cut_events() { return std::exchange(cut_events_, 0); }
  std::size_t take_discarded() { return std::exchange(discarded_, 0); }

  // The earliest time at which the idle timer may send the assembled event (more than 50 ms
  // after the last arrival), or none while nothing is assembled.
  std::optional<TimePoint> flush_deadline() const;
  // When the packages of the event being assembled arrived at the latest (none while nothing is
  // assembled), and those of the event last closed (returned): the first arrival of the data
  // that its last package was cut from (`on_data`). An output change sends the events whose
  // packages arrived before it to the output they came for (`Settling`); a pass of the loop
  // does not gather data across its time, so that a package taken as before it arrived before
  // it, unless one block of the reader's spans that time.
  std::optional<TimePoint> event_arrival() const;
  TimePoint closed_arrival() const { return closed_arrival_; }
  std::optional<std::uint16_t> key() const { return key_; }
  const Bytes& event() const { return event_; }

 private:
  enum class Mode {
    kIdle,        // no event: the next package starts one
    kAssembling,  // `key_` and `event_`, stored when closed
    kDiscarding,  // the packages of the event of `key_` (none: of the next package) are discarded
  };
  std::optional<Bytes> close();
  // Places a package of key `k` (none: its bytes were lost); returns the event it closes.
  std::optional<Bytes> place(std::uint16_t k, Bytes* package);
  // Board bytes were lost: the event in progress is discarded and counted, and the next package
  // placed is the first after the loss.
  void cut_in_progress();
  void discard(const Bytes* package);

  Mode mode_ = Mode::kIdle;
  TimePoint last_arrival_;
  TimePoint placing_ = last_arrival_;  // the first arrival of the data being placed
  TimePoint event_arrival_ = last_arrival_;
  TimePoint closed_arrival_ = last_arrival_;
  std::optional<std::uint16_t> key_;
  Bytes event_;
  // Discarding: no package has come since the last loss. The next one goes on with the event of
  // `key_` if within 1500 of it; else its event may have lost its start, and is discarded too.
  bool after_loss_ = false;
  std::uint64_t cut_events_ = 0;
  std::size_t discarded_ = 0;
};

// The SONDREL packager loop: cuts like the default loop, assembles event packages into events
// and sends each event when a far key, a pause, the idle timer or the end of the stream closes
// it; each event sent is counted in flight by `pool`, and the events a pass closes are dropped
// together while `pool` is at its cap. A pause is measured from the last arrival of a raw block
// to the first arrival of the next (a block without arrival times takes `clock`'s time when it
// is taken): a pass never gathers across one. The idle timer, due more than 50 ms after the last
// arrival (by `clock`), closes the event only once no block waits and the readers that share
// `pool` have found their source empty in a read that began after that (`EmptyReads`); until
// then it waits for the next block, the readers' next empty read or their end. While no reader
// reads (none started, one ended, a reconnect in between) it goes by `clock` alone. So neither a
// reader nor a packager held up on a busy machine closes an event early, and no event waits for
// a reader that is gone. The events that bytes lost before a block cost are not sent
// (`EventAssembler::on_data_after_drop`) but counted by `pool` (`DropCounts::cut_events`).
// Seams are gaps like a loss: at a link's end the event in progress is discarded unless the reader
// found the link empty more than 50 ms after its last data (`EventAssembler::on_source_end`); at
// a link's start that its reader marked (`RawBlock::unknown_start`), and at the first data of a
// restarted task within 50 ms of the data before, the first event package is dropped unseen and
// the event of the next one discarded (`StreamCutter::start_unknown`, `EventAssembler::on_seam_cut`),
// also after answers, unless the data paused at a package boundary first; the first data of a
// restarted task whose predecessor held part of a package is taken as after a loss, whatever the
// time. Answer packages are forwarded as they are cut.
boost::asio::awaitable<void> packager_loop(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                           runtime::Sender<EventBatch>& events_tx,
                                           runtime::Sender<Bytes>& answers_tx, LoopContext& context);

}  // namespace quillon_backend::workers::packager::sondrel
