/*
 * Decodes UTF-8 one sequence at a time through utf8_front. It gives either a well-formed
 * sequence's length and code point or the length of the maximal ill-formed subpart at the front.
 * is_valid_utf8 walks the bytes and stops at the first ill-formed subpart. utf8_lossy copies
 * well-formed sequences and writes one U+FFFD for each ill-formed subpart.
 */
#include "text/utf8.hpp"

namespace text {

Utf8Sequence utf8_front(std::string_view s) {
  auto at = [&](std::size_t k) -> int { return k < s.size() ? static_cast<unsigned char>(s[k]) : -1; };
  const int c = at(0);
  if (c < 0x80) return {1, 0, static_cast<char32_t>(c)};
  // The second byte's range narrows where the widest range would allow overlong forms (E0, F0),
  // surrogates (ED) or code points above U+10FFFF (F4).
  int need;
  int lo = 0x80, hi = 0xBF;
  char32_t code;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF never start a sequence; C0 and C1 could only form overlong
    // encodings.
    return {0, 1, 0};
  }
  for (int k = 1; k <= need; ++k) {
    const int b = at(static_cast<std::size_t>(k));
    // at gives -1 past the end, which fails the range test, so a cut-off sequence reports the k
    // bytes seen so far: E2 82 at the end gives invalid 2 and one U+FFFD.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0, static_cast<std::size_t>(k), 0};
    code = (code << 6) | static_cast<char32_t>(b & 0x3F);
  }
  return {static_cast<std::size_t>(need + 1), 0, code};
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = utf8_front(bytes).length;
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence seq = utf8_front(bytes);
    if (seq.length != 0) {
      out.append(bytes.substr(0, seq.length));
      bytes.remove_prefix(seq.length);
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(seq.invalid);
    }
  }
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace text
