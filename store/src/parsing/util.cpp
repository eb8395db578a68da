#include "quillstore/parsing/util.hpp"

namespace quillstore::parsing::util {

using acquisition::YamlValue;

const YamlValue* untagged_value(const Params& params, std::string_view key) {
  const YamlValue* v = params.extra_value(key);
  while (v != nullptr && v->as_tagged() != nullptr) {
    const auto& inner = v->as_tagged()->value;
    v = inner.empty() ? nullptr : &inner.front();
  }
  return v;
}

std::uint64_t read_count(const Params& params, std::string_view key, std::uint64_t fallback) {
  const YamlValue* v = untagged_value(params, key);
  if (v == nullptr || v->type() != YamlValue::Type::UInt) return fallback;
  return *v->as_u64();
}

std::uint16_t read_mask(const Params& params, std::string_view key, std::uint16_t fallback) {
  const YamlValue* v = untagged_value(params, key);
  if (v == nullptr || v->type() != YamlValue::Type::UInt) return fallback;
  return static_cast<std::uint16_t>(*v->as_u64() & 0xFFFF);
}

std::vector<std::uint16_t> bytes_to_words(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint16_t> words(bytes.size() / 2);
  const std::uint8_t* p = bytes.data();
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<std::uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
  return words;
}

Result<void, ParsingError> set_time_axis(std::vector<std::vector<std::uint16_t>>& time,
                                         const std::vector<std::vector<std::uint16_t>>& window_labels,
                                         const Params& params) {
  const std::uint64_t samples = params.samples;
  const std::uint64_t turn = params.windows & 0xFFFF;
  for (std::uint64_t c = 0; c < params.channels; ++c) {
    if (c == window_labels.size()) return err(ParsingError::MissingData);
    const auto& labels = window_labels[c];
    if (labels.empty()) continue;
    if (c >= time.size()) return err(ParsingError::MissingData);
    auto& out = time[c];
    out.reserve(out.size() + labels.size() * samples);
    const std::uint16_t first = labels.front();
    for (std::uint16_t g : labels) {
      // Unsigned arithmetic throughout: only the low 16 bits of the result are kept.
      std::uint64_t rel = static_cast<std::uint16_t>(g - first);
      if (g < first) rel += turn;
      const std::uint64_t base = rel * samples;
      for (std::uint64_t n = 0; n < samples; ++n) out.push_back(static_cast<std::uint16_t>(base + n));
    }
  }
  return {};
}

Result<void, ParsingError> check_channel_count(std::uint64_t channels) {
  if (channels > kMaxChannels) return err(ParsingError::InvalidParameters);
  return {};
}

}  // namespace quillstore::parsing::util
