#include "text/number.hpp"

#include <charconv>
#include <limits>
#include <system_error>

namespace text {

namespace {

// Whether a number text that from_chars found out of range is too large (not too small): the
// power of ten of its first non-zero digit, plus its exponent, is positive.
bool too_large(std::string_view body) {
  const auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  std::size_t integer_digits = 0;
  while (is_digit(integer_digits)) ++integer_digits;
  long long position = 0;  // power of ten of the first non-zero digit
  bool found = false;
  for (std::size_t k = 0; k < integer_digits && !found; ++k) {
    if (body[k] != '0') {
      position = static_cast<long long>(integer_digits - 1 - k);
      found = true;
    }
  }
  if (!found && integer_digits < body.size() && body[integer_digits] == '.') {
    for (std::size_t k = integer_digits + 1; is_digit(k) && !found; ++k) {
      if (body[k] != '0') {
        position = -static_cast<long long>(k - integer_digits);
        found = true;
      }
    }
  }
  if (!found) return false;  // all zeros: never out of range, but zero is the safe answer
  const auto e = body.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t k = e + 1;
    bool negative = false;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) negative = body[k++] == '-';
    for (; k < body.size() && body[k] >= '0' && body[k] <= '9'; ++k) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace

double parse_double(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range)
    value = too_large(body) ? std::numeric_limits<double>::infinity() : 0.0;
  else if (ec != std::errc())
    value = 0.0;
  return negative ? -value : value;
}

}  // namespace text
