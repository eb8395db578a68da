// Small helpers shared by the links.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillon_backend::connection {

inline constexpr std::string_view kLogTarget = "quillon_backend::connection";

// Debug form of a duration: "5ms", "1.5ms", "2s", "250µs", "0ns".
std::string debug_duration(std::chrono::nanoseconds duration);

// Bytes of a fixed-width text field up to its first zero byte, never beyond the field.
std::span<const std::uint8_t> field_bytes(const char* field, std::size_t width);

}  // namespace quillon_backend::connection
