// UTF-8 decoding, checking and lossy conversion (well-formed UTF-8 only: no overlong forms,
// no surrogates, nothing above U+10FFFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace text {

// U+FFFD, the replacement character, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// What stands at the front of some bytes.
struct Utf8Sequence {
  // Bytes of the well-formed sequence at the front; 0 when there is none.
  std::size_t length = 0;
  // When `length` is 0: bytes of the maximal ill-formed subpart at the front (1 to 3), the bytes
  // that one replacement character stands for.
  std::size_t invalid = 0;
  // The decoded code point when `length` is not 0.
  char32_t code = 0;
};

// The sequence at the front of `s`, which must not be empty.
Utf8Sequence utf8_front(std::string_view s);

bool is_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Bytes read as UTF-8, each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace text
