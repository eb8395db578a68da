// Decimal number text read like strtod in the "C" locale, whatever the process locale is.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "quill_test/support.hpp"
#include "text/number.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  std::string text;
  double value;
};

// The cases cover signs, a point with no digits on one side, the largest finite double, the
// smallest subnormal, overflow to an infinity and underflow to zero.
const Case kCases[] = {
    {"0", 0.0},
    {"1.5", 1.5},
    {"-1.5", -1.5},
    {"+1.5", 1.5},
    {"0.1", 0.1},
    {"1e2", 100.0},
    {"2.5E-3", 0.0025},
    {"1.7976931348623157e308", 1.7976931348623157e308},
    {"4.9406564584124654e-324", 4.9406564584124654e-324},  // the smallest subnormal
    {"18446744073709551616", 18446744073709551616.0},
    {"1e400", kInf},
    {"-1e400", -kInf},
    {"12345678901234567890e300", kInf},
    {"1e-400", 0.0},
    {"0.0000000001e-320", 0.0},
    {"5.", 5.0},
    {".5", 0.5},
};

void check_cases() {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const double v = text::parse_double(c.text);
    EXPECT_EQ(v, c.value);
    // EXPECT_EQ holds for 0.0 and -0.0 alike, so the sign is checked on its own.
    EXPECT_EQ(std::signbit(v), std::signbit(c.value));
  }
  EXPECT_TRUE(std::signbit(text::parse_double("-1e-400")));  // a negative zero
}

TEST(ParseDouble, AsStrtodInTheCLocale) {
  check_cases();
  // strtod here runs in the "C" locale a C program starts in, so it serves as the reference.
  for (const auto& c : kCases) EXPECT_EQ(text::parse_double(c.text), std::strtod(c.text.c_str(), nullptr)) << c.text;
}

TEST(ParseDouble, TheSameUnderACommaLocale) {
  quill_test::ScopedLocale locale(quill_test::kCommaLocale);
  if (!locale.active()) GTEST_SKIP() << quill_test::kCommaLocale << " is not installed (scripts/test generates it)";
  // This shows the locale took hold, because strtod stops at the point.
  EXPECT_EQ(std::strtod("1.5", nullptr), 1.0);  // what the C library makes of it here
  check_cases();
}

}  // namespace
