// The stored files, embedded with .incbin when the build names them.
#include "ft60x/assets.hpp"

// Emits the file at `path` into its own read-only section, aligned to 16 bytes, between two hidden
// labels. The C declarations that follow let C++ code take the bytes as the half-open range from
// symbol_begin to symbol_end.
#define QUILL_EMBED(symbol, path)                                 \
  __asm__(".section .rodata." #symbol ",\"a\",@progbits\n"        \
          ".balign 16\n"                                          \
          ".globl " #symbol "_begin\n.hidden " #symbol "_begin\n" \
          #symbol "_begin:\n"                                     \
          ".incbin \"" path "\"\n"                                \
          ".globl " #symbol "_end\n.hidden " #symbol "_end\n"     \
          #symbol "_end:\n"                                       \
          ".previous\n");                                         \
  extern "C" const std::uint8_t symbol##_begin[];                 \
  extern "C" const std::uint8_t symbol##_end[];

#ifdef QUILL_FTD3XX_SO_PATH
QUILL_EMBED(quill_ftd3xx_so, QUILL_FTD3XX_SO_PATH)
#endif
#ifdef QUILL_FTD3XX_DLL_PATH
QUILL_EMBED(quill_ftd3xx_dll, QUILL_FTD3XX_DLL_PATH)
#endif

namespace ft60x::assets {

// Matching is exact and case-sensitive. A name is found only when the build defined its path
// macro, so a build with neither macro gives nullopt for every name.
std::optional<std::span<const std::uint8_t>> Assets::get(std::string_view name) {
#ifdef QUILL_FTD3XX_SO_PATH
  // The length is the distance between the two labels, so a 20-byte file gives a span of 20.
  if (name == "libftd3xx.so")
    return std::span<const std::uint8_t>(quill_ftd3xx_so_begin,
                                         static_cast<std::size_t>(quill_ftd3xx_so_end - quill_ftd3xx_so_begin));
#endif
#ifdef QUILL_FTD3XX_DLL_PATH
  if (name == "FTD3XX.dll")
    return std::span<const std::uint8_t>(quill_ftd3xx_dll_begin,
                                         static_cast<std::size_t>(quill_ftd3xx_dll_end - quill_ftd3xx_dll_begin));
#endif
  (void)name;
  return std::nullopt;
}

}  // namespace ft60x::assets
