/*
 * Parses a halvern event. Parameters are read once into a cache, and the words before the event's
 * last word are split at each stop word. Each piece is read as chip headers followed by
 * fixed-length windows, whose labels and samples go to the channel picked by the chip number and
 * the window header. The time axis is filled from the collected labels at the end.
 */
#include "quillstore/parsing/halvern.hpp"

#include "quillstore/parsing/util.hpp"

#include <algorithm>

namespace quillstore::parsing::halvern {

ParamsCache ParamsCache::from(const Params& params) {
  ParamsCache c;
  c.channels = params.channels;
  c.samples = params.samples;
  // Each key is read with the field's default passed along. The split below is integer division,
  // e.g. 64 channels over 2 chips gives 32.
  c.num_chips = util::count_key(params, "num_chips", c.num_chips);
  c.databitmask = util::word_key(params, "databitmask", c.databitmask);
  c.chanmask = util::word_key(params, "chanmask", c.chanmask);
  c.chan_shift = util::word_key(params, "chan_shift", c.chan_shift);
  c.windmask = util::word_key(params, "windmask", c.windmask);
  c.chip_stop_word = util::word_key(params, "chip_stop_word", c.chip_stop_word);
  c.n_chip_headers = util::count_key(params, "n_chip_headers", c.n_chip_headers);
  c.n_window_headers = util::count_key(params, "n_window_headers", c.n_window_headers);
  c.chans_per_chip = c.num_chips == 0 ? 0 : c.channels / c.num_chips;
  return c;
}

namespace {

// Reads one chip's part (the words between two stop words) into the event.
Result<void, ParsingError> read_piece(Words piece, const ParamsCache& cache, std::uint64_t window_len,
                                      HalvernEvent& event) {
  const std::uint64_t j = piece.size();
  // j == 0 is tested first so that an empty piece is refused even with no chip headers, and j <
  // n_chip_headers comes before the subtraction so that it cannot wrap.
  if (j == 0 || j < cache.n_chip_headers || (j - cache.n_chip_headers) % window_len != 0)
    return err(ParsingError::UnexpectedLength);
  if (j == cache.n_chip_headers) return {};
  // The chip number comes from the top four bits, so a first word of 0x1000 with 32 channels per
  // chip gives base 32.
  const std::uint64_t base = cache.chans_per_chip * (piece[0] >> 12);
  const unsigned chan_shift = cache.chan_shift % 16;
  for (std::uint64_t at = cache.n_chip_headers; at < j; at += window_len) {
    const Words window = piece.subspan(at, window_len);
    const std::uint16_t h = window[0];
    // With the default masks, header 0x0205 gives channel base + 2 and label 5.
    const std::uint64_t ch = base + ((h & cache.chanmask) >> chan_shift);
    if (ch >= cache.channels) return err(ParsingError::InvalidChannel);
    event.window_labels[ch].push_back(static_cast<std::uint16_t>(h & cache.windmask));
    append_samples(event.data[ch], window.subspan(cache.n_window_headers), cache.databitmask, 0);
  }
  return {};
}

}  // namespace

Result<HalvernEvent, ParsingError> parse_into(Bytes raw, const Params& params) {
  if (raw.empty()) return err(ParsingError::MissingData);
  if (raw.size() % 2 != 0) return err(ParsingError::UnexpectedLength);
  const ParamsCache cache = ParamsCache::from(params);
  const auto window_len = checked_add(cache.samples, cache.n_window_headers);
  // A zero window length would make the modulo in read_piece divide by zero and keep its loop from
  // ever advancing.
  if (cache.num_chips == 0 || !window_len || *window_len == 0) return err(ParsingError::InvalidParameters);
  const std::vector<std::uint16_t> all = util::bytes_to_words(raw);
  auto made = HalvernEvent::make(cache.channels);
  if (!made) return err(made.error());
  HalvernEvent event = std::move(made).value();

  // The event's last word is never read. The rest is split at every stop word, like a text at
  // a separator: k stop words give k + 1 pieces, empty ones included.
  const Words region = Words(all).first(all.size() - 1);
  std::size_t start = 0;
  while (true) {
    // A region that starts or ends with a stop word, or holds two in a row, yields an empty piece,
    // which read_piece refuses.
    const auto stop = std::find(region.begin() + start, region.end(), cache.chip_stop_word);
    const std::size_t end = static_cast<std::size_t>(stop - region.begin());
    if (auto ok = read_piece(region.subspan(start, end - start), cache, *window_len, event); !ok)
      return err(ok.error());
    if (stop == region.end()) break;
    start = end + 1;
  }

  auto filled = util::set_time_axis(event.time, event.window_labels, params);
  if (!filled) return err(filled.error());
  return event;
}

}  // namespace quillstore::parsing::halvern
