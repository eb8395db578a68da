/*
 * Checks the UTF-8 helpers against tables of byte strings and their expected results, running each
 * row through both the std::string and the byte-span overloads. The tables fix the replacement
 * rule: a sequence cut short (a valid prefix such as E2 82, at the end or before other text)
 * becomes one replacement. Every byte of an overlong, surrogate, out-of-range or stray sequence
 * becomes one of its own, and utf8_front reports that count as invalid.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// R is the replacement as a std::string, so expected lossy output can be built with +.
const std::string R = std::string(text::kReplacement);

struct Case {
  const char* what;
  std::string bytes;
  bool valid;
  std::string lossy;
};

// Every function over one table, the byte-span overloads included.
TEST(Utf8, ValidityAndLossyConversion) {
  // Rows with an embedded NUL use the s literal; without it the string would stop at the NUL and
  // the row would test just "a".
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ASCII with a NUL", "a\0b"s, true, "a\0b"s},
      {"two bytes", "\xC3\xA9", true, "\xC3\xA9"},
      {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
      {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"U+E000, above the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"overlong NUL", "\xC0\x80", false, R + R},
      {"overlong two bytes", "\xC1\xBF", false, R + R},
      {"overlong three bytes", "\xE0\x9F\xBF", false, R + R + R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
      {"high surrogate", "\xED\xA0\x80", false, R + R + R},
      {"low surrogate", "\xED\xBF\xBF", false, R + R + R},
      {"U+110000", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"lead byte F5", "\xF5\x80\x80\x80", false, R + R + R + R},
      {"byte FF", "x\xFFy", false, "x" + R + "y"},
      {"lone continuation byte", "a\x80z", false, "a" + R + "z"},
      {"truncated two bytes at the end", "a\xC3", false, "a" + R},
      {"truncated three bytes at the end", "a\xE2\x82", false, "a" + R},
      {"truncated four bytes at the end", "a\xF0\x9F\x98", false, "a" + R},
      {"truncated three bytes before text", "\xE2\x82z", false, R + "z"},
      {"truncated four bytes before text", "\xF0\x9F\x98z", false, R + "z"},
      {"two bad bytes in a row", "bad \xFF\xC3 end", false, "bad " + R + R + " end"},
      {"valid then truncated", "\xE2\x82\xAC\xE2\x82", false, "\xE2\x82\xAC" + R},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same bytes as std::uint8_t, so the span overloads must agree with the string ones on
    // every row.
    const std::vector<std::uint8_t> span_bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(text::is_valid_utf8(std::span<const std::uint8_t>(span_bytes)), c.valid);
    EXPECT_EQ(text::utf8_lossy(c.bytes), c.lossy);
    EXPECT_EQ(text::utf8_lossy(std::span<const std::uint8_t>(span_bytes)), c.lossy);
  }
}

// length is the bytes decoded (0 when invalid), invalid the bytes one replacement covers (0 when
// valid), code the decoded value (0 when invalid).
struct FrontCase {
  std::string bytes;
  std::size_t length;
  std::size_t invalid;
  char32_t code;
};

// The decoded code point, and how many bytes one replacement stands for.
TEST(Utf8, FrontSequence) {
  // A cut-short prefix counts whole whether the input ends there or goes on: E2 82 and E2 82 z
  // both give invalid 2.
  const FrontCase cases[] = {
      {"A", 1, 0, U'A'},
      {"\x7F", 1, 0, 0x7F},
      {"\xC2\x80", 2, 0, 0x80},
      {"\xC3\xA9z", 2, 0, 0xE9},
      {"\xE2\x82\xAC", 3, 0, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 4, 0, 0x10FFFF},
      {"\x80", 0, 1, 0},
      {"\xC0\x80", 0, 1, 0},
      {"\xE0\x80\x80", 0, 1, 0},
      {"\xED\xA0\x80", 0, 1, 0},
      {"\xF4\x90\x80\x80", 0, 1, 0},
      {"\xC3", 0, 1, 0},
      {"\xC3z", 0, 1, 0},
      {"\xE2\x82", 0, 2, 0},
      {"\xE2\x82z", 0, 2, 0},
      {"\xF0\x9F\x98", 0, 3, 0},
      {"\xF0\x9F\x98z", 0, 3, 0},
  };
  for (const FrontCase& c : cases) {
    // The rows carry no label, so the trace names each input with its bytes escaped.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const text::Utf8Sequence seq = text::utf8_front(c.bytes);
    EXPECT_EQ(seq.length, c.length);
    EXPECT_EQ(seq.invalid, c.invalid);
    // Compared as std::uint32_t so a failure prints plain numbers.
    EXPECT_EQ(static_cast<std::uint32_t>(seq.code), static_cast<std::uint32_t>(c.code));
  }
}

}  // namespace
