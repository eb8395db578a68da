// lumetv3 events: 3 leading words, windows of one block per channel read out (a header word with
// the channel and window label, then the samples) plus a window word, and trailing words. The
// event does not say how many channels or windows it holds: both are inferred from its length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quillstore/parsing/parse.hpp"
#include "quillstore/parsing/words.hpp"

namespace quillstore::parsing::lumetv3 {

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::uint64_t n_channel_headers = 1;
  std::uint16_t chanmask = 0x0C00;
  std::uint16_t chan_shift = 10;
  std::uint16_t windmask = 0x03FE;
  std::uint16_t datamask = 0x1FFF;
  std::uint64_t n_event_headers = 3;
  std::uint64_t n_window_headers = 1;
  std::uint64_t n_footer_words = 2;
  std::uint16_t n_last_bits = 1;
  // "n_channel_headers" + `samples` words, or nothing when that sum overflows.
  std::optional<std::uint64_t> block_len;

  static ParamsCache from(const Params& params);
};

// The (channel count, window count) of an event of `byte_len` bytes: among the pairs with
// 1 <= channels <= `channels` and 1 <= windows < `windows` whose event of 3 leading words, that
// many windows of c blocks plus one word, and 1 trailing word has this length, the one with the
// fewest channels that fits the cache's header counts. Nothing when no pair fits.
std::optional<std::pair<std::uint64_t, std::uint64_t>> get_chan_winds(std::uint64_t byte_len,
                                                                      const ParamsCache& cache);

}  // namespace quillstore::parsing::lumetv3
