// Routines every event parser shares: optional-key reading, word conversion, the common time
// axis, the per-channel lists of an event record and bounds-checked slices of an event's words.
// Everything here is pure computation on its arguments and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::parsing {

using acquisition::Params;
using Words = std::span<const std::uint16_t>;

// The lists every event record holds, one entry per channel.
struct ChannelLists {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> window_labels;
  std::vector<std::vector<std::uint16_t>> time;

  ChannelLists() = default;
  explicit ChannelLists(std::size_t count) : data(count), window_labels(count), time(count) {}
  std::size_t channel_count() const { return data.size(); }
  bool operator==(const ChannelLists&) const = default;
};

}  // namespace quillstore::parsing

namespace quillstore::parsing::util {

// The most channel entries a parser makes for an acquisition's `channels`: a larger value is
// refused with `InvalidParameters` before anything is allocated.
inline constexpr std::uint64_t kMaxChannels = 1 << 16;

// Optional keys of `params.extra`, looked up by exact text through any YAML tags. Only a
// non-negative integer counts; every other value (or none) gives `fallback`.
std::uint64_t read_count(const Params& params, std::string_view key, std::uint64_t fallback);
// Masks, shift amounts and word values: the low 16 bits of a non-negative integer.
std::uint16_t read_mask(const Params& params, std::string_view key, std::uint16_t fallback);
// The value of `key` with its YAML tags looked through, or null when the key is absent.
const acquisition::YamlValue* untagged_value(const Params& params, std::string_view key);

// Big-endian 16-bit words, one per byte pair (an odd last byte is ignored).
std::vector<std::uint16_t> bytes_to_words(std::span<const std::uint8_t> bytes);

// Fills `time[c]` for every channel c below `params.channels` that has window labels: one value
// per sample, counted from the channel's first label, a label below the first one counting as
// the next turn of the `windows`-long circular buffer. `MissingData` when a channel it must
// visit has no entry.
Result<void, ParsingError> set_time_axis(std::vector<std::vector<std::uint16_t>>& time,
                                         const std::vector<std::vector<std::uint16_t>>& window_labels,
                                         const Params& params);

// `InvalidParameters` when `channels` entries could not sensibly be made.
Result<void, ParsingError> check_channel_count(std::uint64_t channels);

// a + b, or nothing when it does not fit 64 bits.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// words[begin, begin + count), or nothing when that range is not inside `words`.
inline std::optional<Words> slice(Words words, std::uint64_t begin, std::uint64_t count) {
  if (begin > words.size() || count > words.size() - begin) return std::nullopt;
  return words.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(count));
}

}  // namespace quillstore::parsing::util
