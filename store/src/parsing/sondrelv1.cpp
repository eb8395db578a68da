/*
 * Parses a sondrelv1_evalr2 event. The words are split at stop words into packages, and only those
 * exactly package_len words long are kept. Each kept package adds one window of samples, a window
 * label and a combined timing value to the channel named in its first word. The stop word comes
 * from hexadecimal text in the params. This file's own set_time_axis then measures every channel
 * from one reference label shared by all channels.
 */
#include "quillstore/parsing/sondrelv1.hpp"

#include "quillstore/parsing/util.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <string_view>

namespace quillstore::parsing::sondrelv1 {

namespace {

// The stop word is written as hexadecimal text: an optional "+", then hex digits of either case
// (no "0x", no blanks) within 64 bits. Its low 16 bits count; anything else is the default.
std::uint16_t read_stop_word(const Params& params) {
  const acquisition::YamlValue* v = params.extra_value("stop_word");
  const auto text = v == nullptr ? std::nullopt : v->as_string();
  if (!text) return kDefaultStopWord;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
      }))
    return kDefaultStopWord;
  std::uint64_t value = 0;
  // Text longer than 64 bits makes from_chars fail and gives the default; shorter text keeps its
  // low 16 bits, so "+12345" gives 0x2345.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return kDefaultStopWord;
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

}  // namespace

ParamsCache ParamsCache::from(const Params& params) {
  ParamsCache c;
  c.channels = params.channels;
  c.samples = params.samples;
  c.chanmask = util::word_key(params, "chanmask", c.chanmask);
  c.abs_wind_mask = util::word_key(params, "abs_wind_mask", c.abs_wind_mask);
  c.timing_mask = util::word_key(params, "timing_mask", c.timing_mask);
  c.timing_shift = util::word_key(params, "timing_shift", c.timing_shift);
  c.package_len = util::count_key(params, "package_len", c.package_len);
  c.stop_word = read_stop_word(params);
  return c;
}

std::vector<Words> packages(Words words, const ParamsCache& cache) {
  std::vector<Words> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != cache.stop_word) continue;
    // A piece runs from the word after the previous stop word through this one. With package_len
    // 37, a stop word at index 36 keeps words 0 to 36. A sample word equal to the stop word splits
    // its package, and the pieces are dropped unless one is exactly 37 words long.
    if (i + 1 - start == cache.package_len) out.push_back(words.subspan(start, i + 1 - start));
    start = i + 1;
  }
  return out;
}

Result<void, ParsingError> set_time_axis(Sondrelv1Event& event, const Params& params) {
  bool any = false;
  std::uint16_t reference = 0;
  for (const auto& labels : event.window_labels) {
    if (labels.empty()) continue;
    // The reference is the smallest first label over every entry of window_labels, including
    // entries at or above params.channels.
    reference = any ? std::min(reference, labels.front()) : labels.front();
    any = true;
  }
  if (!any) return err(ParsingError::MissingData);

  // Relative labels and the turns added to them are kept as wrapping 32-bit values; only the
  // low 16 bits of each time value are kept, so the wrap never changes a result.
  const std::uint32_t turn = static_cast<std::uint32_t>(params.windows);
  const std::uint64_t samples = params.samples;
  for (std::uint64_t c = 0; c < params.channels; ++c) {
    if (c == event.window_labels.size()) return err(ParsingError::MissingData);
    const auto& labels = event.window_labels[c];
    if (labels.empty()) continue;
    if (c >= event.time.size()) return err(ParsingError::MissingData);
    auto& out = event.time[c];
    std::size_t at = out.size();
    // labels.size() * samples values; a count no vector can hold is refused (a parse never
    // gets here with one: its samples come out of the event).
    const auto count = checked_mul(labels.size(), samples);
    if (!count || *count > out.max_size() - at) return err(ParsingError::InvalidParameters);
    try {
      out.resize(at + static_cast<std::size_t>(*count));
    } catch (const std::bad_alloc&) {
      return err(ParsingError::InvalidParameters);
    }
    std::uint32_t offset = 0;
    for (std::size_t k = 0; k < labels.size(); ++k) {
      // Unlike util::set_time_axis, a repeated label also counts as a new turn, and turns
      // accumulate. With windows 512, reference 5 and labels 10, 20, 3, rel is 5, 15 and 510. With
      // samples 4 that gives values 20 to 23, 60 to 63 and 2040 to 2043.
      if (k > 0 && labels[k] <= labels[k - 1]) offset += turn;  // labels stopped increasing
      const std::uint32_t rel = static_cast<std::uint32_t>(labels[k]) - reference + offset;
      const std::uint64_t base = static_cast<std::uint64_t>(rel) * samples;
      for (std::uint64_t n = 0; n < samples; ++n) out[at++] = static_cast<std::uint16_t>(base + n);
    }
  }
  return {};
}

Result<Sondrelv1Event, ParsingError> parse_into(Bytes raw, const Params& params) {
  if (raw.size() % 2 != 0) return err(ParsingError::UnexpectedLength);
  const ParamsCache cache = ParamsCache::from(params);
  if (cache.package_len == 0) return err(ParsingError::InvalidParameters);
  const std::vector<std::uint16_t> all = util::bytes_to_words(raw);
  const std::vector<Words> found = packages(all, cache);
  auto made = Sondrelv1Event::make(cache.channels);
  if (!made) return err(made.error());
  Sondrelv1Event event = std::move(made).value();

  const unsigned shift = cache.timing_shift % 32;
  for (const Words p : found) {
    if (p.size() < 6) return err(ParsingError::UnexpectedLength);
    // A package whose words 4 and 5 are both zero adds nothing to any channel.
    if (p[4] == 0 && p[5] == 0) continue;
    const std::uint64_t ch = p[0] & cache.chanmask;
    if (ch >= cache.channels) return err(ParsingError::InvalidChannel);
    // Samples start at word 4 and must not run past the end of the package, which still includes
    // its stop word.
    if (cache.samples > p.size() - 4) return err(ParsingError::UnexpectedLength);
    append_samples(event.data[ch], p.subspan(4, cache.samples), 0xFFFF, 0);
    event.window_labels[ch].push_back(static_cast<std::uint16_t>(p[3] & cache.abs_wind_mask));
    // The shift was taken modulo 32 to stay below the 32-bit width. With the default mask and
    // shift, words 1 and 2 holding 0x001 and 0x002 give a timing of 0x1002.
    const std::uint32_t high = static_cast<std::uint32_t>(p[1] & cache.timing_mask) << shift;
    event.timing[ch].push_back(high | (p[2] & cache.timing_mask));
  }

  if (auto filled = set_time_axis(event, params); !filled) return err(filled.error());
  return event;
}

}  // namespace quillstore::parsing::sondrelv1
