// Decimal number text read the same way whatever the process locale is (the C library's strtod
// takes its decimal point from the locale, so "1.5" reads as 1 under a German locale).
#pragma once

#include <string_view>

namespace text {

// The value of a decimal floating-point text as strtod gives it in the "C" locale: optional
// sign, digits with an optional point, optional exponent; correctly rounded. Too large a
// magnitude gives an infinity, too small a (signed) zero. The whole text must be the number;
// nothing else is checked, so callers validate the form first.
double parse_double(std::string_view text);

}  // namespace text
