// What the parsers use to stay inside an event: views of its words and 64-bit arithmetic that
// reports overflow instead of wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillstore::parsing {

using Words = std::span<const std::uint16_t>;

// a + b, or nothing when it does not fit 64 bits.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a * b, or nothing when it does not fit 64 bits.
inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Appends ((word AND mask) >> shift) of every word, as a float, to `out`.
inline void append_samples(std::vector<float>& out, Words words, std::uint16_t mask, unsigned shift) {
  const std::size_t old = out.size();
  out.resize(old + words.size());
  float* dst = out.data() + old;
  for (std::size_t k = 0; k < words.size(); ++k) dst[k] = static_cast<float>((words[k] & mask) >> shift);
}

}  // namespace quillstore::parsing
