#include "web_api/text.hpp"

#include "logging/log.hpp"
#include "text/utf8.hpp"

namespace quillon_backend::web_api {

// Decoded text is valid UTF-8; anything else is shown with replacement characters.
std::string quoted_debug(std::string_view text) { return logging::debug_str(::text::utf8_lossy(text)); }

}  // namespace quillon_backend::web_api
