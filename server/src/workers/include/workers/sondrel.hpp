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
  // event being assembled (returned) and the next package starts a new one.
  std::optional<Bytes> on_data(TimePoint now);
  // The next event package of the stream; returns the event it closes, if any. Packages
  // shorter than 6 bytes are dropped.
  std::optional<Bytes> on_event_package(Bytes package);
  // The idle timer: once more than 50 ms passed without data, the assembled event is sent
  // (instead of waiting for more data that may never come).
  std::optional<Bytes> on_idle(TimePoint now);
  // The end of the stream: the assembled event, if any.
  std::optional<Bytes> take();

  // When the idle timer is due, or none while nothing is assembled.
  std::optional<TimePoint> flush_deadline() const;
  std::optional<std::uint16_t> key() const { return key_; }
  const Bytes& event() const { return event_; }

 private:
  std::optional<Bytes> close();

  TimePoint last_arrival_;
  std::optional<std::uint16_t> key_;
  Bytes event_;
};

// The SONDREL packager loop: cuts like the default loop, assembles event packages into events
// and sends each event when a far key, a pause, the idle timer, bytes dropped by the reader or
// the end of the stream closes it; each event sent is counted in flight by `pool`, and the
// events a pass closes are dropped together while `pool` is at its cap. Answer packages are
// forwarded as they are cut.
boost::asio::awaitable<void> packager_loop(PackagerConfig config, runtime::Receiver<RawBlock>& data_rx,
                                           runtime::Sender<EventBatch>& events_tx,
                                           runtime::Sender<Bytes>& answers_tx, const logging::Span& span,
                                           BufferPool& pool, std::shared_ptr<const runtime::Clock> clock = nullptr);

}  // namespace quillon_backend::workers::packager::sondrel
