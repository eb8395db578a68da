#include "web_api/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "text/utf8.hpp"

namespace quillon_backend::web_api {

std::string quoted_debug(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const ::text::Utf8Sequence front = ::text::utf8_front(text.substr(i));
    const std::size_t n = front.length;
    if (n > 1) {
      // C1 control characters are escaped like the C0 ones.
      if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    if (n == 0) {  // not UTF-8: cannot occur in decoded text, shown replaced
      out.append(::text::kReplacement);
      i += front.invalid;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

}  // namespace quillon_backend::web_api
