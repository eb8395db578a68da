// Routines every parser shares: reading its optional keys from the acquisition's params,
// turning event bytes into words and filling the time axis from the window labels.
// All of them are pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/error.hpp"
#include "quillstore/parsing/events.hpp"
#include "quillstore/result.hpp"

namespace quillstore::parsing::util {

using acquisition::Params;

// The value of the extra parameter `key` (exact, case-sensitive) with its tags taken off,
// when that is a non-negative integer; nothing for an absent key, null, a boolean, a
// negative integer, a float, a text (quoted numbers included), a sequence or a mapping.
std::optional<std::uint64_t> unsigned_key(const Params& params, std::string_view key);

// A key that is a count or a length: the whole unsigned value, else `fallback`.
std::uint64_t count_key(const Params& params, std::string_view key, std::uint64_t fallback);

// A key that is a mask, a shift amount or a word value: the low 16 bits of the unsigned
// value (70000 reads as 4464), else `fallback`.
std::uint16_t word_key(const Params& params, std::string_view key, std::uint16_t fallback);

// Big-endian 16-bit words, one per byte pair: word i = bytes[2i] * 256 + bytes[2i + 1].
// An odd last byte is ignored (parsers refuse odd byte counts before converting).
std::vector<std::uint16_t> bytes_to_words(std::span<const std::uint8_t> bytes);

// Fills `time` from `window_labels` for channels 0 to params.channels - 1:
// - a channel with no labels keeps its `time` entry as it is;
// - otherwise, with first = its first label, each label g in order appends `samples` values
//   n + rel * samples (n = 0 .. samples - 1), where rel = g - first, plus the low 16 bits of
//   `windows` when g < first (a label below the first one counts as the next turn of the
//   circular buffer). All arithmetic is modulo 65536.
// `MissingData` when `window_labels` has fewer than `channels` entries, or a channel with
// labels has no `time` entry. `InvalidParameters` when a channel's time values could not be
// held in memory (a huge `samples`). Channels filled before a failure keep their values.
Result<void, ParsingError> set_time_axis(PerChannel<std::uint16_t>& time,
                                         const PerChannel<std::uint16_t>& window_labels, const Params& params);

}  // namespace quillstore::parsing::util
