/*
 * Parses a pirellv3 event. Two length rules on the word count come first, then the matrix between
 * the event headers and the footers is cut into rows of samples + n_window_headers words. The
 * channels come from the header words of the first rows, and the rows are then dealt out to them
 * in turn. Each row gives a window label and masked samples, and the labels feed
 * util::set_time_axis.
 */
#include "quillstore/parsing/pirellv3.hpp"

#include "quillstore/parsing/util.hpp"

#include <algorithm>

namespace quillstore::parsing::pirellv3 {


ParamsCache ParamsCache::from(const Params& params) {
  ParamsCache c;
  c.channels = params.channels;
  c.samples = params.samples;
  c.databitmask = util::word_key(params, "databitmask", c.databitmask);
  c.chanmask = util::word_key(params, "chanmask", c.chanmask);
  c.chan_shift = util::word_key(params, "chan_shift", c.chan_shift);
  c.windmask = util::word_key(params, "windmask", c.windmask);
  c.n_event_headers = util::count_key(params, "n_event_headers", c.n_event_headers);
  c.n_window_headers = util::count_key(params, "n_window_headers", c.n_window_headers);
  c.n_footers = util::count_key(params, "n_footers", c.n_footers);
  c.n_last_bits = util::word_key(params, "n_last_bits", c.n_last_bits);
  return c;
}

Result<Pirellv3Event, ParsingError> parse_into(Bytes raw, const Params& params) {
  if (raw.empty()) return err(ParsingError::MissingData);
  if (raw.size() % 2 != 0) return err(ParsingError::UnexpectedLength);
  const ParamsCache cache = ParamsCache::from(params);
  const std::uint64_t n = raw.size() / 2;
  const auto sample_row = checked_add(cache.samples, 1);
  const auto row_len = checked_add(cache.samples, cache.n_window_headers);
  if (!sample_row || !row_len || *row_len == 0) return err(ParsingError::InvalidParameters);

  // First length rule: N - "n_event_headers" - 1 is a whole number of `samples` + 1 rows.
  if (n < cache.n_event_headers || n - cache.n_event_headers < 1 ||
      (n - cache.n_event_headers - 1) % *sample_row != 0)
    return err(ParsingError::UnexpectedLength);
  auto made = Pirellv3Event::make(cache.channels);
  if (!made) return err(made.error());
  Pirellv3Event event = std::move(made).value();
  // Of the events that pass the rules above, only a one-word one is refused here.
  if (raw.size() < 3) return err(ParsingError::UnexpectedLength);
  const std::vector<std::uint16_t> all = util::bytes_to_words(raw);
  const Words words(all);

  // The matrix ends "n_footers" - 1 words before the end; with no footer it would run one word
  // past the event.
  if (cache.n_footers == 0 || cache.n_footers - 1 > n) return err(ParsingError::UnexpectedLength);
  const std::uint64_t end = n - (cache.n_footers - 1);
  if (cache.n_event_headers > end) return err(ParsingError::UnexpectedLength);
  const std::uint64_t m = end - cache.n_event_headers;
  const std::uint64_t h = *row_len;
  // With samples 64, one window header, three event headers and two footers, a 264-word event
  // passes the first rule (260 = 4 * 65) and leaves a 260-word matrix of 4 rows.
  if (m % h != 0) return err(ParsingError::UnexpectedLength);
  const std::uint64_t rows = m / h;
  const Words matrix = words.subspan(cache.n_event_headers, m);

  // Shifts are taken modulo 16 so they stay below the word width; a chan_shift of 20 acts as 4.
  const unsigned chan_shift = cache.chan_shift % 16;
  const unsigned last_bits = cache.n_last_bits % 16;
  std::vector<std::uint64_t> chans;
  // Channels are read only from the header words of the first min(rows, channels) rows; sorting
  // and deduplicating leaves the distinct channel numbers in ascending order.
  for (std::uint64_t r = 0; r < std::min(rows, cache.channels); ++r)
    chans.push_back((matrix[r * h] & cache.chanmask) >> chan_shift);
  std::sort(chans.begin(), chans.end());
  chans.erase(std::unique(chans.begin(), chans.end()), chans.end());

  const std::uint64_t j_count = chans.size();
  for (std::uint64_t j = 0; j < j_count; ++j) {
    const std::uint64_t ch = chans[j];
    if (ch >= event.data.size()) return err(ParsingError::InvalidChannel);
    std::vector<float> data;
    std::vector<std::uint16_t> labels;
    // Row r goes to the (r mod j_count)-th smallest channel, whatever its own header word holds.
    // For example, 10 rows, 4 channels and j = 1 give own_rows 3: rows 1, 5 and 9.
    const std::uint64_t own_rows = (rows - j + j_count - 1) / j_count;
    data.reserve(own_rows * (h - 1));
    labels.reserve(own_rows);
    for (std::uint64_t r = j; r < rows; r += j_count) {
      const Words row = matrix.subspan(r * h, h);
      append_samples(data, row.subspan(1), cache.databitmask, last_bits);
      labels.push_back(static_cast<std::uint16_t>((row[0] & cache.windmask) >> last_bits));
    }
    // Each channel appears once in chans, so its entries are replaced rather than appended.
    // Channels not found keep empty entries, which set_time_axis skips.
    event.data[ch] = std::move(data);
    event.window_labels[ch] = std::move(labels);
  }

  auto filled = util::set_time_axis(event.time, event.window_labels, params);
  if (!filled) return err(filled.error());
  return event;
}

}  // namespace quillstore::parsing::pirellv3
