// Parsed events: one record per board family, each a set of per-channel lists (the outer
// index is the channel number). A record owns its lists; it is a plain value.
//
// Layout every consumer relies on: after a successful parse with the default keys, for every
// channel c, data[c].size() == time[c].size() == window_labels[c].size() * samples, and
// data[c][k] and time[c][k] belong to window window_labels[c][k / samples], sample
// k % samples of that window. `Sondrelv1Event` also has timing[c].size() ==
// window_labels[c].size().
#pragma once

#include <cstdint>
#include <vector>

#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::parsing {

template <class T>
using PerChannel = std::vector<std::vector<T>>;

// The most channel entries an event record holds. Channel numbers come out of 16-bit
// words, so no board addresses more; a larger `channels` parameter is refused with
// `ParsingError::InvalidParameters` instead of allocating (or running out of) memory.
inline constexpr std::uint64_t kMaxChannels = 65536;

// The three lists every event record has.
struct ChannelLists {
  PerChannel<float> data;                   // samples, window after window, in event order
  PerChannel<std::uint16_t> window_labels;  // one label per window read, in read order
  PerChannel<std::uint16_t> time;           // one time value per sample (`util::set_time_axis`)

  std::size_t channel_count() const { return data.size(); }
  bool operator==(const ChannelLists&) const = default;
};

// Replaces every list of `lists` by `count` empty entries; `InvalidParameters` above
// `kMaxChannels` (or when memory runs out), leaving `lists` as it was.
Result<void, ParsingError> make_entries(ChannelLists& lists, std::uint64_t count);

// An event record with `count` empty entries in every list.
template <class Event>
Result<Event, ParsingError> make_event(std::uint64_t count) {
  Event event;
  if (auto made = make_entries(event, count); !made) return err(made.error());
  return event;
}

namespace lumetv3 {
struct Lumetv3Event : ChannelLists {
  static Result<Lumetv3Event, ParsingError> make(std::uint64_t count) { return make_event<Lumetv3Event>(count); }
};
}  // namespace lumetv3

namespace pirellv3 {
struct Pirellv3Event : ChannelLists {
  static Result<Pirellv3Event, ParsingError> make(std::uint64_t count) { return make_event<Pirellv3Event>(count); }
};
}  // namespace pirellv3

namespace brevanv2 {
// Made from a parsed `Pirellv3Event`, whose lists it takes over unchanged.
struct Brevanv2Event : ChannelLists {
  Brevanv2Event() = default;
  explicit Brevanv2Event(pirellv3::Pirellv3Event&& event) : ChannelLists(std::move(event)) {}
};
}  // namespace brevanv2

namespace halvern {
struct HalvernEvent : ChannelLists {
  static Result<HalvernEvent, ParsingError> make(std::uint64_t count) { return make_event<HalvernEvent>(count); }
};
}  // namespace halvern

namespace mavikv1 {
struct Mavikv1Event : ChannelLists {
  static Result<Mavikv1Event, ParsingError> make(std::uint64_t count) { return make_event<Mavikv1Event>(count); }
};
}  // namespace mavikv1

namespace sondrelv1 {
struct Sondrelv1Event : ChannelLists {
  PerChannel<std::uint32_t> timing;  // one timing value per window read

  static Result<Sondrelv1Event, ParsingError> make(std::uint64_t count);
  bool operator==(const Sondrelv1Event&) const = default;
};
}  // namespace sondrelv1

using brevanv2::Brevanv2Event;
using halvern::HalvernEvent;
using lumetv3::Lumetv3Event;
using mavikv1::Mavikv1Event;
using pirellv3::Pirellv3Event;
using sondrelv1::Sondrelv1Event;

}  // namespace quillstore::parsing
