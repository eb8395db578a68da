/*
 * Implements the shared parser helpers: key readers built on Params::extra_value, the byte-to-word
 * conversion and the generic time axis.
 */
#include "quillstore/parsing/util.hpp"

#include <limits>
#include <new>
#include <stdexcept>

namespace quillstore::parsing::util {

std::optional<std::uint64_t> unsigned_key(const Params& params, std::string_view key) {
  const acquisition::YamlValue* value = params.extra_value(key);
  if (value == nullptr) return std::nullopt;
  return value->as_u64();
}

std::uint64_t count_key(const Params& params, std::string_view key, std::uint64_t fallback) {
  return unsigned_key(params, key).value_or(fallback);
}

std::uint16_t word_key(const Params& params, std::string_view key, std::uint16_t fallback) {
  if (auto v = unsigned_key(params, key)) return static_cast<std::uint16_t>(*v & 0xFFFF);
  return fallback;
}

std::vector<std::uint16_t> bytes_to_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> words(bytes.size() / 2);
  const std::uint8_t* p = bytes.data();
  for (auto& w : words) {
    w = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    p += 2;
  }
  return words;
}

Result<void, ParsingError> set_time_axis(PerChannel<std::uint16_t>& time,
                                         const PerChannel<std::uint16_t>& window_labels, const Params& params) {
  const std::uint64_t samples = params.samples;
  const auto turn = static_cast<std::uint16_t>(params.windows & 0xFFFF);
  // Only the low 16 bits of rel * samples matter: every value is taken modulo 65536.
  const auto samples16 = static_cast<std::uint16_t>(samples & 0xFFFF);
  for (std::uint64_t c = 0; c < params.channels; ++c) {
    // c rises by one from 0, so this equality catches the first channel with no window_labels
    // entry.
    if (c == window_labels.size()) return err(ParsingError(ParsingError::MissingData));
    const auto& labels = window_labels[c];
    if (labels.empty()) continue;
    if (c >= time.size()) return err(ParsingError(ParsingError::MissingData));
    auto& out = time[c];

    // labels.size() * samples values are appended; refuse a count no vector can hold.
    const std::uint64_t max_values = out.max_size() - out.size();
    // This division is the overflow-free form of labels.size() * samples > max_values. With
    // samples 0, nothing is appended and the channel gets no values.
    if (samples != 0 && labels.size() > max_values / samples) return err(ParsingError(ParsingError::InvalidParameters));
    try {
      out.reserve(out.size() + static_cast<std::size_t>(labels.size() * samples));
    } catch (const std::bad_alloc&) {
      return err(ParsingError(ParsingError::InvalidParameters));
    } catch (const std::length_error&) {
      return err(ParsingError(ParsingError::InvalidParameters));
    }

    const std::uint16_t first = labels.front();
    for (const std::uint16_t g : labels) {
      auto rel = static_cast<std::uint16_t>(g - first);
      // With windows 512 and samples 4, labels 500, 501, 2 give rel 0, 1 and (2 - 500 + 512) mod
      // 65536 = 14, so the values are 0 to 3, 4 to 7 and 56 to 59. A later label below first gets
      // the same single turn, never two.
      if (g < first) rel = static_cast<std::uint16_t>(rel + turn);
      const auto base = static_cast<std::uint16_t>(rel * samples16);
      std::uint16_t value = base;
      // value wraps from 65535 to 0, which keeps the modulo-65536 rule.
      for (std::uint64_t n = 0; n < samples; ++n) out.push_back(value++);
    }
  }
  return {};
}

}  // namespace quillstore::parsing::util
