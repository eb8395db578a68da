#include "workers/sondrel.hpp"

#include <cstdlib>

namespace quillon_backend::workers::packager::sondrel {

std::optional<std::uint16_t> package_key(std::span<const std::uint8_t> package) {
  if (package.size() < kMinPackageLength) return std::nullopt;
  return static_cast<std::uint16_t>(((package[3] & 0x0F) << 12) | ((package[4] & 0x0F) << 8) |
                                    package[5]);
}

std::optional<Bytes> EventAssembler::close() {
  key_.reset();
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
    std::optional<Bytes> out;
    if (!event_.empty()) out = std::move(event_);
    event_ = std::move(package);
    return out;
  }
  if (event_.empty()) {
    event_ = std::move(package);
  } else {
    event_.insert(event_.end(), package.begin(), package.end());
  }
  return std::nullopt;
}

}  // namespace quillon_backend::workers::packager::sondrel
