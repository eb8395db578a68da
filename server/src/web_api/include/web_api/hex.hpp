// Hex coding of board bytes: lowercase on output, either case on input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillon_backend::web_api {

using Bytes = std::vector<std::uint8_t>;

std::string hex_encode(std::span<const std::uint8_t> bytes);
// Pairs of hex digits, high half first; none for an odd length or a non-hex character.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace quillon_backend::web_api
