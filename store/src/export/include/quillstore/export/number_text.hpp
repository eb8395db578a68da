// The text of one CSV cell: a 32-bit float written with the fewest decimal digits that read
// back as the same float (the closest of them to the exact value), in positional notation
// without an exponent: 1, 40, 0.5, 0.000001, 100000000000000000000, -0, inf, -inf. NaN is no
// text at all (an empty field).
#pragma once

#include <cstddef>
#include <string>

namespace quillstore::export_::csv {

// Room `format_cell` may use: the longest text is that of the smallest negative subnormal.
inline constexpr std::size_t kMaxCellText = 64;

// Writes the text of `value` at `out`, which has room for kMaxCellText bytes; returns its end.
char* format_cell(float value, char* out);

inline std::string cell_text(float value) {
  char buf[kMaxCellText];
  return std::string(buf, format_cell(value, buf));
}

}  // namespace quillstore::export_::csv
