// sondrelv1_evalr2 events: a run of fixed-length packages, each ended by a stop word and holding
// one window of one channel (channel, two timing fields, window label, samples). Its time axis
// counts every channel from one reference label shared by all channels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillstore/parsing/parse.hpp"
#include "quillstore/parsing/words.hpp"

namespace quillstore::parsing::sondrelv1 {

inline constexpr std::uint16_t kDefaultStopWord = 0xFA5A;

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t samples = 0;
  std::uint16_t chanmask = 0x003F;
  std::uint16_t abs_wind_mask = 0x003F;
  std::uint16_t timing_mask = 0x0FFF;
  std::uint16_t timing_shift = 12;
  std::uint64_t package_len = 37;
  std::uint16_t stop_word = kDefaultStopWord;

  static ParamsCache from(const Params& params);
};

// The pieces of `words` ended by a stop word (stop word included) that are exactly
// "package_len" words long; other pieces and the words after the last stop word are dropped.
std::vector<Words> packages(Words words, const ParamsCache& cache);

// Fills `time`: each channel's labels relative to the smallest first label of all channels, one
// more turn of `windows` added wherever a channel's labels stop increasing. `MissingData` when no
// channel has a label or a channel below `params.channels` has no entry; `InvalidParameters`
// when a channel's time values could not be held (a huge `samples`).
Result<void, ParsingError> set_time_axis(Sondrelv1Event& event, const Params& params);

}  // namespace quillstore::parsing::sondrelv1
