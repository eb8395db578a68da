// Files carried inside this build, by exact file name. "libftd3xx.so" and "FTD3XX.dll" are
// present only when the build was given them (QUILL_FTD3XX_BUNDLE, QUILL_FTD3XX_DLL_BUNDLE).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ft60x::assets {

struct Assets {
  // The file's bytes, or nothing when no stored name equals `name` exactly.
  static std::optional<std::span<const std::uint8_t>> get(std::string_view name);
};

}  // namespace ft60x::assets
