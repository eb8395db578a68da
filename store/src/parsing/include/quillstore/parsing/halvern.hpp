// halvern events (models "halvern_brevan" and "halvern_pirell"): the readout of several chips
// one after the other, each chip's part ended by a stop word. A part is chip header words (the
// first carries the chip number in its top four bits) and windows of equal length, each a
// header word with the channel within the chip and the window label, then the samples.
#pragma once

#include <cstdint>
#include <span>

#include "quillstore/parsing/parse.hpp"
#include "quillstore/parsing/words.hpp"

namespace quillstore::parsing::halvern {

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t samples = 0;
  std::uint64_t num_chips = 2;
  std::uint16_t databitmask = 0x0FFF;
  std::uint16_t chanmask = 0x0300;
  std::uint16_t chan_shift = 8;
  std::uint16_t windmask = 0x00FF;
  std::uint16_t chip_stop_word = 0xFFFF;
  std::uint64_t n_chip_headers = 3;
  std::uint64_t n_window_headers = 1;
  // `channels` / "num_chips"; 0 when "num_chips" is 0 (a value the parser refuses).
  std::uint64_t chans_per_chip = 0;

  static ParamsCache from(const Params& params);
};

}  // namespace quillstore::parsing::halvern
