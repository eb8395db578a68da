// Small text helpers shared by the request decoders.
#pragma once

#include <string>
#include <string_view>

namespace quillon_backend::web_api {

// The quoted debug form used inside decoder messages: "a\"b\n" with quotes.
std::string quoted_debug(std::string_view text);

}  // namespace quillon_backend::web_api
