/*
 * Builds the cell text along one of three routes. NaN, the sign and inf are handled directly.
 * Exact whole numbers below 2^24 are printed as integers. Anything else starts from
 * std::to_chars's shortest scientific form, whose digits are then laid out positionally.
 */
#include "quillstore/export/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quillstore::export_::csv {

namespace {

char* write_unsigned(std::uint32_t v, char* out) { return std::to_chars(out, out + 16, v).ptr; }

}  // namespace

char* format_cell(float value, char* out) {
  if (std::isnan(value)) return out;
  // signbit is used so that -0 keeps its sign and comes out as -0 through the whole-number route.
  if (std::signbit(value)) *out++ = '-';
  const float a = std::fabs(value);
  if (std::isinf(a)) {
    std::memcpy(out, "inf", 3);
    return out + 3;
  }
  // Whole numbers below 2^24 are exact and their own shortest text; window labels, times and
  // event numbers all take this way.
  if (a < 16777216.0f) {
    const auto whole = static_cast<std::uint32_t>(a);
    if (static_cast<float>(whole) == a) return write_unsigned(whole, out);
  }
  // Shortest round-trip digits with their exponent, then laid out positionally.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific);
  const char* end = res.ptr;
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  char digits[16];
  int n = 0;
  for (const char* p = sci; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;
  // std::from_chars refuses a leading '+', so it is skipped, while a '-' is parsed with the
  // exponent.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  // When the exponent reaches past the last digit, all the digits are written and then padded,
  // e.g. 1e+20 gives 1 and 20 zeros.
  if (exponent >= n - 1) {
    std::memcpy(out, digits, static_cast<std::size_t>(n));
    out += n;
    const int zeros = exponent - (n - 1);
    std::memset(out, '0', static_cast<std::size_t>(zeros));
    return out + zeros;
  }
  // When the point falls inside the digits: 1.5e+00 (digits 15, exponent 0) gives 1, the point,
  // then 5.
  if (exponent >= 0) {
    std::memcpy(out, digits, static_cast<std::size_t>(exponent + 1));
    out += exponent + 1;
    *out++ = '.';
    const int rest = n - (exponent + 1);
    std::memcpy(out, digits + exponent + 1, static_cast<std::size_t>(rest));
    return out + rest;
  }
  *out++ = '0';
  *out++ = '.';
  // For a negative exponent, 5e-01 gives 0. followed by -(-1) - 1 = 0 zeros, then 5.
  const int zeros = -exponent - 1;
  std::memset(out, '0', static_cast<std::size_t>(zeros));
  out += zeros;
  std::memcpy(out, digits, static_cast<std::size_t>(n));
  return out + n;
}

}  // namespace quillstore::export_::csv
