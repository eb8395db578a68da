// mavik events: a run of equal packets. A packet is header words (the first numbers the packet),
// four channel blocks (window label, channel within the packet, samples) and trailing words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quillstore/parsing/parse.hpp"
#include "quillstore/parsing/words.hpp"

namespace quillstore::parsing::mavikv1 {

// Channels per packet: a packet's channel base is this times its first word.
inline constexpr std::uint64_t kChannelsPerPacket = 4;

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::uint64_t n_window_headers = 2;
  std::uint64_t n_event_headers = 7;
  std::uint64_t n_footer_words = 1;
  // In words; nothing when the sums overflow (a parameter set the parser refuses).
  std::optional<std::uint64_t> block_len;   // `samples` + "n_window_headers"
  std::optional<std::uint64_t> window_len;  // "n_footer_words" + 4 * block length
  std::optional<std::uint64_t> packet_len;  // "n_event_headers" + window length + 1

  static ParamsCache from(const Params& params);
};

}  // namespace quillstore::parsing::mavikv1
