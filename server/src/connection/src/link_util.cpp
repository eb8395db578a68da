/*
 * Formatting helpers for link logging and device fields: a signed duration rendered in the largest
 * unit that fits it, and a fixed-width character field cut at its first zero byte.
 */
#include "connection/link_util.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quillon_backend::connection {

std::string debug_duration(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  std::string sign;
  // The magnitude is taken in unsigned arithmetic, so even the most negative count negates without
  // overflow.
  std::uint64_t value = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (ns < 0) sign = "-";
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1000000000, 9, "s"}, {1000000, 6, "ms"}, {1000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& unit : kUnits) {
    // Picks the largest unit not above the value, and ns always matches. For example, 1500000 ns
    // gives 1 and a rest of 500000, printed with six digits and trimmed to 1.5ms.
    if (value >= unit.size || unit.size == 1) {
      std::string text = sign + std::to_string(value / unit.size);
      if (std::uint64_t rest = value % unit.size; rest != 0) {
        std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
      }
      return text + unit.name;
    }
  }
  return "0ns";
}

std::span<const std::uint8_t> field_bytes(const char* field, std::size_t width) {
  const void* zero = std::memchr(field, 0, width);
  // With no zero byte the whole width counts, so an unterminated field still stays within its
  // bounds.
  std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - field) : width;
  return {reinterpret_cast<const std::uint8_t*>(field), length};
}

}  // namespace quillon_backend::connection
