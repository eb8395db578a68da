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
#include "workers/packager.hpp"

namespace quillon_backend::workers::packager::sondrel {

inline constexpr std::string_view kTarget = "quillon_backend::workers::packager::sondrel";
inline constexpr std::chrono::milliseconds kGapLimit{50};
inline constexpr std::uint32_t kKeyDistanceLimit = 1500;
inline constexpr std::size_t kMinPackageLength = 6;

// (b3 & 0x0F) << 12 | (b4 & 0x0F) << 8 | b5, or none for a package shorter than 6 bytes.
std::optional<std::uint16_t> package_key(std::span<const std::uint8_t> package);

// The assembly rules, driven with explicit times so that tests choose the clock.
class EventAssembler {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit EventAssembler(TimePoint start) : last_arrival_(start) {}

  // Data arrived at `now`. A pause of more than 50 ms since the previous data closes the
  // event being assembled (returned; or ends discarding one, see `on_drop`) and the next
  // package starts a new one.
  std::optional<Bytes> on_data(TimePoint now);
  // The next event package of the stream; returns the event it closes, if any. Packages
  // shorter than 6 bytes are dropped.
  std::optional<Bytes> on_event_package(Bytes package);
  // The idle timer: once more than 50 ms passed without data, the assembled event is sent
  // (instead of waiting for more data that may never come).
  std::optional<Bytes> on_idle(TimePoint now);
  // The end of the stream: the assembled event, if any.
  std::optional<Bytes> take();
  // Board bytes were dropped before the data that comes next, which may have held packages of
  // the event being assembled: an event is stored whole or not at all, so it is discarded, and
  // so are the packages after the drop that belong to it by the rules above (a key within 1500
  // of its key), until a package further away starts the next event or a pause of more than
  // 50 ms ends it. With nothing assembled there is nothing to compare the next packages with:
  // they start an event as usual.
  void on_drop();
  // The bytes of the packages discarded since the last call.
  std::size_t take_discarded() { return std::exchange(discarded_, 0); }

  // When the idle timer is due, or none while nothing is assembled.
  std::optional<TimePoint> flush_deadline() const;
  std::optional<std::uint16_t> key() const { return key_; }
  const Bytes& event() const { return event_; }

 private:
  std::optional<Bytes> close();

  TimePoint last_arrival_;
  std::optional<std::uint16_t> key_;
  Bytes event_;
  bool discarding_ = false;  // the event of `key_` was cut short: its packages are discarded
  std::size_t discarded_ = 0;
};

// The SONDREL packager loop: cuts like the default loop, assembles event packages into events
// and sends each event when a far key, a pause, the idle timer or the end of the stream closes
// it; each event sent is counted in flight by `pool`, and the events a pass closes are dropped
// together while `pool` is at its cap. An event that bytes dropped by the reader cut short is
// not sent (`EventAssembler::on_drop`) but counted by `pool` with the package the drop cut short
// (`DropCounts::cut_events`). Answer packages are forwarded as they are cut.
boost::asio::awaitable<void> packager_loop(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                           runtime::Sender<EventBatch>& events_tx,
                                           runtime::Sender<Bytes>& answers_tx, const logging::Span& span,
                                           BufferPool& pool, std::shared_ptr<const runtime::Clock> clock = nullptr);

}  // namespace quillon_backend::workers::packager::sondrel
