// Small text helpers shared by the request decoders.
#pragma once

#include <string>
#include <string_view>

namespace quillon_backend::web_api {

// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD (maximal subparts).
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The quoted debug form used inside decoder messages: "a\"b\n" with quotes.
std::string quoted_debug(std::string_view text);

}  // namespace quillon_backend::web_api
