// pirellv3 events: header words, a matrix of equal rows (one window of one channel each: a
// header word with the channel and window label, then the samples) and trailing words. Rows
// cycle through the channels read out, so a row's channel follows from its position.
#pragma once

#include <cstdint>
#include <span>

#include "quillstore/parsing/parse.hpp"
#include "quillstore/parsing/words.hpp"

namespace quillstore::parsing::pirellv3 {

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t samples = 0;
  std::uint16_t databitmask = 0x1FFF;
  std::uint16_t chanmask = 0x0600;
  std::uint16_t chan_shift = 9;
  std::uint16_t windmask = 0x01FE;
  std::uint64_t n_event_headers = 3;
  std::uint64_t n_window_headers = 1;
  std::uint64_t n_footers = 2;
  std::uint16_t n_last_bits = 1;

  static ParamsCache from(const Params& params);
};

}  // namespace quillstore::parsing::pirellv3
