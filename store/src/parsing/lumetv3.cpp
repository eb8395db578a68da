#include "quillstore/parsing/lumetv3.hpp"

#include "quillstore/parsing/util.hpp"

namespace quillstore::parsing::lumetv3 {


ParamsCache ParamsCache::from(const Params& params) {
  ParamsCache c;
  c.channels = params.channels;
  c.windows = params.windows;
  c.samples = params.samples;
  c.n_channel_headers = util::count_key(params, "n_channel_headers", c.n_channel_headers);
  c.chanmask = util::word_key(params, "chanmask", c.chanmask);
  c.chan_shift = util::word_key(params, "chan_shift", c.chan_shift);
  c.windmask = util::word_key(params, "windmask", c.windmask);
  c.datamask = util::word_key(params, "datamask", c.datamask);
  c.n_event_headers = util::count_key(params, "n_event_headers", c.n_event_headers);
  c.n_window_headers = util::count_key(params, "n_window_headers", c.n_window_headers);
  c.n_footer_words = util::count_key(params, "n_footer_words", c.n_footer_words);
  c.n_last_bits = util::word_key(params, "n_last_bits", c.n_last_bits);
  c.block_len = checked_add(c.n_channel_headers, c.samples);
  return c;
}

// An event of c channels and w windows is 2 * w * (c * block length + 1) + 8 bytes long, so the
// candidates for a length are found per channel count directly: c gives a candidate when
// c * block length + 1 divides (length - 8) / 2 with a quotient w below `windows`. Walking c
// upwards lists them by channel count, as the table of every (c, w) would.
std::optional<std::pair<std::uint64_t, std::uint64_t>> get_chan_winds(std::uint64_t byte_len,
                                                                      const ParamsCache& cache) {
  if (cache.windows < 2 || cache.channels < 1 || !cache.block_len || *cache.block_len == 0) return std::nullopt;
  if (byte_len < 8 || (byte_len - 8) % 2 != 0) return std::nullopt;
  const std::uint64_t half = (byte_len - 8) / 2;  // w * (c * block length + 1)
  if (half == 0) return std::nullopt;
  const std::uint64_t bl = *cache.block_len;
  const std::uint64_t max_w = cache.windows - 1;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
  bool several = false;
  auto fits = [&](std::uint64_t c) {
    // 2 * "n_event_headers" + 2 * (c * block length + "n_window_headers") <= length
    auto window = checked_add(c * bl, cache.n_window_headers);  // c * bl < half: no overflow
    if (!window) return false;
    auto need = checked_add(cache.n_event_headers, *window);
    return need && *need <= byte_len / 2;
  };
  for (std::uint64_t c = 1; c <= cache.channels; ++c) {
    if (c > (half - 1) / bl) break;  // c * bl + 1 > half: no window count left
    const std::uint64_t d = c * bl + 1;
    if (half % d != 0 || half / d > max_w) continue;
    const std::pair<std::uint64_t, std::uint64_t> candidate{c, half / d};
    // A single candidate is taken as it is; of several, the first that fits the headers.
    if (!first) {
      first = candidate;
      continue;
    }
    if (!several) {
      several = true;
      if (cache.n_event_headers > byte_len / 2) return std::nullopt;
      if (fits(first->first)) return first;
    }
    if (fits(c)) return candidate;
  }
  if (!several) return first;
  return std::nullopt;
}

Result<Lumetv3Event, ParsingError> parse_into(Bytes raw, const Params& params) {
  if (raw.empty()) return err(ParsingError::MissingData);
  if (raw.size() % 2 != 0) return err(ParsingError::UnexpectedLength);
  const ParamsCache cache = ParamsCache::from(params);
  if (!cache.block_len || *cache.block_len == 0) return err(ParsingError::InvalidParameters);
  const auto found = get_chan_winds(raw.size(), cache);
  if (!found) return err(ParsingError::UnexpectedLength);
  const std::uint64_t chans = found->first;
  const std::uint64_t bl = *cache.block_len;

  const std::vector<std::uint16_t> all = util::bytes_to_words(raw);
  const Words words(all);
  const std::uint64_t n = words.size();
  // The body ends before the last "n_footer_words" - 1 words; with no footer word it would
  // end past the event.
  if (cache.n_footer_words == 0 || cache.n_footer_words - 1 > n) return err(ParsingError::UnexpectedLength);
  const std::uint64_t body_end = n - (cache.n_footer_words - 1);
  if (cache.n_event_headers > body_end) return err(ParsingError::UnexpectedLength);
  const Words body = words.subspan(cache.n_event_headers, body_end - cache.n_event_headers);

  const auto window_len = checked_add(chans * bl, cache.n_window_headers);
  if (!window_len) return err(ParsingError::InvalidParameters);
  const std::uint64_t wl = *window_len;
  auto made = Lumetv3Event::make(chans);
  if (!made) return err(made.error());
  Lumetv3Event event = std::move(made).value();

  const unsigned chan_shift = cache.chan_shift % 16;
  const unsigned last_bits = cache.n_last_bits % 16;
  for (std::uint64_t q = 0; q < chans; ++q) {
    if (q * bl >= body.size()) return err(ParsingError::UnexpectedLength);
    if (static_cast<std::uint64_t>((body[q * bl] & cache.chanmask) >> chan_shift) >= chans) return err(ParsingError::InvalidChannel);
  }

  const std::uint64_t blocks_per_window = wl / bl;
  const std::uint64_t n_windows = body.size() / wl;
  for (auto& data : event.data) data.reserve(n_windows * (bl - 1));
  for (std::uint64_t w = 0; w < n_windows; ++w) {
    const Words window = body.subspan(w * wl, wl);
    for (std::uint64_t b = 0; b < blocks_per_window; ++b) {
      const Words block = window.subspan(b * bl, bl);
      const std::uint16_t h = block[0];
      const std::uint64_t ch = static_cast<std::uint64_t>((h & cache.chanmask) >> chan_shift);
      if (ch >= chans) return err(ParsingError::InvalidChannel);
      append_samples(event.data[ch], block.subspan(1), cache.datamask, last_bits);
      event.window_labels[ch].push_back(static_cast<std::uint16_t>((h & cache.windmask) >> last_bits));
    }
  }

  auto filled = util::set_time_axis(event.time, event.window_labels, params);
  if (!filled) return err(filled.error());
  return event;
}

}  // namespace quillstore::parsing::lumetv3
