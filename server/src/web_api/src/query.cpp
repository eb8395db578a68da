/*
 * Decodes a URL query string against a fixed list of expected fields. Each "key=value" piece is
 * form-decoded, matched to a field by name, and converted either to text or to an unsigned number
 * bounded by the field's width. QueryValues holds one optional slot per field, in field order, and
 * its accessors read a slot as the type its kind implies. Decoding stops at the first error and
 * returns the message text instead of the values.
 */
#include "web_api/query.hpp"

#include <limits>

#include "text/utf8.hpp"
#include "web_api/text.hpp"

namespace quillon_backend::web_api {

namespace {

// Value of one hex digit in either case, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unsigned decimal with an optional "+", checked against the field's width.
std::variant<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Examples with max 255: "+25" gives 25, "+" and "12a" give the invalid-digit message, and "256"
  // gives the too-large message.
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks value*10+digit <= max without overflowing. For max 255, value 25 and digit 6,
    // (255-6)/10 is 24, so 256 is refused; with digit 5 the bound is 25, so 255 is accepted.
    if (value > (max - digit) / 10) return std::string("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Text and Record also fall to the 64-bit bound, but decode_query parses numbers only for the
// unsigned kinds.
std::uint64_t max_of(QueryKind kind) {
  switch (kind) {
    case QueryKind::U8: return std::numeric_limits<std::uint8_t>::max();
    case QueryKind::U32: return std::numeric_limits<std::uint32_t>::max();
    default: return std::numeric_limits<std::uint64_t>::max();
  }
}

}  // namespace

// Precondition: i is a field index and that field's kind is Text; std::get throws
// std::bad_variant_access if the slot holds a number.
std::optional<std::string> QueryValues::text(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return std::get<std::string>(*values_[i]);
}

// Same rule as text(): slot i must belong to one of the unsigned kinds.
std::optional<std::uint64_t> QueryValues::number(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return std::get<std::uint64_t>(*values_[i]);
}

// "+" becomes a space and "%XY" becomes one byte. A "%" without two hex digits after it is kept as
// is, so "a%2" stays "a%2". Bytes that are not valid UTF-8 come out as replacement characters.
std::string form_decode(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < component.size() && hex_digit(component[i + 1]) >= 0 &&
               hex_digit(component[i + 2]) >= 0) {
      // Example: "%41" gives 4<<4 | 1 = 0x41, and the index then skips the two digits.
      bytes.push_back(static_cast<char>(hex_digit(component[i + 1]) << 4 | hex_digit(component[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return text::utf8_lossy(bytes);
}

// Pieces are separated by "&". Empty pieces, as in "a=1&&b=2", are skipped, and keys that match no
// field are ignored.
std::variant<QueryValues, std::string> decode_query(std::string_view query,
                                                    std::span<const QueryField> fields) {
  QueryValues values(fields.size());
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      std::string key = form_decode(piece.substr(0, eq));
      // A key without "=" has an empty value: for a number field, "n" gives the empty-string
      // error, and for a text field it gives empty text.
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        // Repeating a known field is an error, even with the same value.
        if (values[i]) return "duplicate field `" + key + "`";
        switch (fields[i].kind) {
          case QueryKind::Text:
            values[i] = std::move(value);
            break;
          case QueryKind::Record:
            // A Record field cannot come from a plain query value, so its presence is always an
            // error.
            return "invalid type: string " + quoted_debug(value) + ", expected struct " +
                   std::string(fields[i].record_name);
          default: {
            auto number = parse_unsigned(value, max_of(fields[i].kind));
            if (auto* message = std::get_if<std::string>(&number)) return *message;
            values[i] = std::get<std::uint64_t>(number);
          }
        }
        // Only the first field with this name is filled.
        break;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Runs after the whole string is read, so a malformed value is reported before a missing field.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !values[i]) return "missing field `" + std::string(fields[i].name) + "`";
  }
  return values;
}

}  // namespace quillon_backend::web_api
