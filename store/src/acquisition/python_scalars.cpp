/*
 * Reproduces on raw scalar text what PyYAML's safe loader does: resolve_plain picks a plain
 * scalar's tag with the resolver's expressions, and the construct_* functions turn a text into a
 * value as its constructors do, refusing what would raise in Python. The number constructors go
 * through python_int and python_float, which first fold Unicode blanks and digits to ASCII as
 * Python's int() and float() do. Integers of any size are held in BigInt, whose limbs are 32-bit
 * words, least significant first, normalized with no zero limb on top, so zero has no limbs and is
 * never negative.
 */
#include "python_scalars.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "text/number.hpp"
#include "text/utf8.hpp"

namespace quillstore::acquisition::pyyaml {

namespace {

// Every core tag starts with this prefix; tag_of matches only the name that follows it.
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool digit_or_underscore(char c) { return digit(c) || c == '_'; }
constexpr bool octal_or_underscore(char c) { return (c >= '0' && c <= '7') || c == '_'; }
constexpr bool hex_or_underscore(char c) {
  return digit_or_underscore(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool sign(char c) { return c == '+' || c == '-'; }
// Python's Py_ISSPACE: the ASCII whitespace its number parsers skip.
constexpr bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True for an empty text.
bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// What Python's "$" leaves to match: the text, less one final line break.
std::string_view before_final_break(std::string_view s) {
  // Only one break is cut: "12\n" becomes "12", but "12\n\n" keeps one.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// ":" and one or two digits, the first of two at most 5 ([0-5]?[0-9]), once or more, from `i`;
// the position after them, or npos.
std::size_t sexagesimal_parts(std::string_view s, std::size_t i) {
  // Example: from the ':' of "1:30:59" two parts are read and the end is returned; ":60" fails
  // because the first of two digits is past 5, and ":123" because three digits follow.
  std::size_t parts = 0;
  while (i < s.size() && s[i] == ':') {
    std::size_t n = 0;
    while (i + 1 + n < s.size() && digit(s[i + 1 + n])) ++n;
    if (n == 0 || n > 2 || (n == 2 && s[i + 1] > '5')) return std::string_view::npos;
    i += 1 + n;
    ++parts;
  }
  // With no part at all (no ':' at `i`) the result is npos, so callers can compare it with the
  // text's end.
  return parts == 0 ? std::string_view::npos : i;
}

// (?:[eE][-+][0-9]+)? to the end, from `i`.
bool exponent_to_end(std::string_view s, std::size_t i) {
  // The exponent is optional but its sign is not: "1.0e5" fails while "1.0e+5" passes.
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  if (i + 1 >= s.size() || !sign(s[i + 1])) return false;
  std::string_view digits = s.substr(i + 2);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), digit);
}

bool bool_re(std::string_view m) {
  // Only these eighteen spellings match; a mixed case such as "tRUE" is a string.
  for (std::string_view w : {"yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
                             "on", "On", "ON", "off", "Off", "OFF"})
    if (m == w) return true;
  return false;
}

// The empty text is null too.
bool null_re(std::string_view m) { return m.empty() || m == "~" || m == "null" || m == "Null" || m == "NULL"; }

bool float_re(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && sign(s[i])) ++i;
  const std::string_view rest = s.substr(i);
  // ".inf" may carry a sign, but ".nan" is tested on the whole text, so "-.nan" is not a float
  // here.
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // The form starting with '.' is taken only without a sign: "-.5" fails at the digit check below.
  if (i == 0 && !s.empty() && s[0] == '.') {  // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    std::size_t j = 1;
    if (j >= s.size() || !digit(s[j])) return false;
    while (j < s.size() && digit_or_underscore(s[j])) ++j;
    return exponent_to_end(s, j);
  }
  if (i >= s.size() || !digit(s[i])) return false;
  std::size_t j = i + 1;
  while (j < s.size() && digit_or_underscore(s[j])) ++j;
  // Example: "190:20:30.15" is a sexagesimal float; this form takes no exponent.
  if (j < s.size() && s[j] == ':') {  // [0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
    j = sexagesimal_parts(s, j);
    if (j == std::string_view::npos || j >= s.size() || s[j] != '.') return false;
    return all_of(s.substr(j + 1), digit_or_underscore);
  }
  // A '.' is required: "15" and "1e+5" are not floats, while "15." is.
  if (j >= s.size() || s[j] != '.') return false;  // [0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
  ++j;
  while (j < s.size() && digit_or_underscore(s[j])) ++j;
  return exponent_to_end(s, j);
}

bool int_re(std::string_view s) {
  if (!s.empty() && sign(s[0])) s.remove_prefix(1);
  if (s.empty()) return false;
  // Binary and hex need at least one character after the prefix; "0b" alone falls to the octal
  // branch and fails there.
  if (s.size() > 2 && s.starts_with("0b"))
    return std::all_of(s.begin() + 2, s.end(), [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (s.size() > 2 && s.starts_with("0x")) return all_of(s.substr(2), hex_or_underscore);
  // A leading 0 means octal: "017" is an int, "09" is not, and resolve_plain ends up making it a
  // string.
  if (s[0] == '0') return s.size() == 1 || all_of(s.substr(1), octal_or_underscore);
  if (!digit(s[0])) return false;
  std::size_t j = 1;
  while (j < s.size() && digit_or_underscore(s[j])) ++j;
  if (j == s.size()) return true;
  // Digits followed by ':' parts, as in "1:30", are a sexagesimal int; anything else after the
  // digits fails.
  return sexagesimal_parts(s, j) == s.size();
}

// Digits, `least` to `most` of them, from `i`; their value.
bool digits_at(std::string_view s, std::size_t& i, std::size_t least, std::size_t most, int& value) {
  // `i` moves past the digits read even when too few were found; callers stop on failure, so that
  // position is not used.
  std::size_t n = 0;
  value = 0;
  while (n < most && i < s.size() && digit(s[i])) value = value * 10 + (s[i++] - '0'), ++n;
  return n >= least;
}

bool literal_at(std::string_view s, std::size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

// The constructor's timestamp expression (which the resolver's narrows: a date alone needs two
// digits of month and day there), on a text already cut before a final line break.
std::optional<Timestamp> timestamp_fields(std::string_view s) {
  // Example: "2001-12-14t21:59:43.10-05:00" gives the date, a time of 21:59:43, 100000
  // microseconds and a zone of -300 minutes.
  Timestamp t;
  std::size_t i = 0;
  if (!digits_at(s, i, 4, 4, t.year) || !literal_at(s, i, '-') || !digits_at(s, i, 1, 2, t.month) ||
      !literal_at(s, i, '-') || !digits_at(s, i, 1, 2, t.day))
    return std::nullopt;
  if (i == s.size()) return t;
  // Date and time are split by 't' or 'T', or by one or more spaces or tabs.
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else {
    const std::size_t blanks = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == blanks) return std::nullopt;
  }
  t.has_time = true;
  // The hour takes one or two digits, minutes and seconds exactly two.
  if (!digits_at(s, i, 1, 2, t.hour) || !literal_at(s, i, ':') || !digits_at(s, i, 2, 2, t.minute) ||
      !literal_at(s, i, ':') || !digits_at(s, i, 2, 2, t.second))
    return std::nullopt;
  // Fewer than six fraction digits are scaled up, so ".1" gives 100000; a '.' with no digits
  // leaves 0.
  if (literal_at(s, i, '.')) {
    int places = 0;
    while (i < s.size() && digit(s[i])) {
      // Fraction digits past the sixth are read but dropped, not rounded.
      if (places < 6) t.microsecond = t.microsecond * 10 + (s[i] - '0'), ++places;
      ++i;
    }
    while (places > 0 && places < 6) t.microsecond *= 10, ++places;
  }
  if (i == s.size()) return t;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // 'Z' sets has_zone and must end the text; blanks may come before it or before a signed offset.
  if (literal_at(s, i, 'Z')) {
    t.has_zone = true;
    return i == s.size() ? std::optional(t) : std::nullopt;
  }
  if (i >= s.size() || !sign(s[i])) return std::nullopt;
  const bool west = s[i++] == '-';
  int hours = 0, minutes = 0;
  if (!digits_at(s, i, 1, 2, hours)) return std::nullopt;
  // The offset is one or two hour digits with an optional ":MM" of exactly two digits: "+5" and
  // "-05:30" pass, while "+0530" fails because text is left over.
  if (literal_at(s, i, ':') && !digits_at(s, i, 2, 2, minutes)) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  t.has_zone = true;
  // West of UTC is negative: "-05:00" gives -300.
  t.zone_minutes = (west ? -1 : 1) * (hours * 60 + minutes);
  return t;
}

bool timestamp_re(std::string_view s) {
  // A bare date must be exactly YYYY-MM-DD here, so "2001-1-2" is a string even though
  // construct_timestamp would read it; any longer form needs a time.
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
    for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9})
      if (!digit(s[k])) return false;
    return true;
  }
  const auto fields = timestamp_fields(s);
  return fields && fields->has_time;
}

// Python's str.isspace(), which int() and float() read as a blank.
bool python_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The zero of each run of ten decimal digits in Unicode 14 (Python 3.11's unicodedata), which
// int() and float() read as the ASCII digits.
constexpr char32_t kDecimalZeros[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,
    0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,
    0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0,
    0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60,
    0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0,
};

int decimal_value(char32_t c) {
  // Finds the last zero at or below `c`, so the table must stay sorted. A code point less than ten
  // past that zero is that digit; any other, or one below the first zero, gives -1.
  const auto* after = std::upper_bound(std::begin(kDecimalZeros), std::end(kDecimalZeros), c);
  if (after == std::begin(kDecimalZeros)) return -1;
  const char32_t zero = *(after - 1);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

// Python's _PyUnicode_TransformDecimalAndSpaceToASCII, which int() and float() apply first:
// blanks become spaces, decimal digits ASCII digits; any other character that is not ASCII, and
// a NUL (which ends the C text those parsers read), makes the text invalid.
std::optional<std::string> python_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 from utf8_front makes the whole text invalid.
    const auto seq = text::utf8_front(s.substr(i));
    if (seq.length == 0) return std::nullopt;
    i += seq.length;
    const char32_t c = seq.code;
    if (c == 0) return std::nullopt;
    // Blanks are tested before digits, and ASCII digits map to themselves through the table's
    // first run.
    if (python_space(c)) {
      out += ' ';
    } else if (const int d = decimal_value(c); d >= 0) {
      out += static_cast<char>('0' + d);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 exceeds every base, so a non-digit, '_' among them, ends python_int's run of digits.
  return 99;
}

// Python's int(text, base) for base 2, 8, 10 or 16.
std::optional<BigInt> python_int(std::string_view text, int base) {
  // Unicode digits count as their ASCII ones after folding; any other character past ASCII fails.
  const auto ascii = python_ascii(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  std::size_t i = 0;
  while (i < s.size() && ascii_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && sign(s[i])) negative = s[i++] == '-';
  // A prefix matching the base is skipped in either case ('X' | 0x20 is 'x'): "0x1f" in base 16
  // reads "1f", and "0x" alone leaves no digits and fails.
  if (i + 1 < s.size() && s[i] == '0') {
    const char p = static_cast<char>(s[i + 1] | 0x20);
    if ((base == 16 && p == 'x') || (base == 8 && p == 'o') || (base == 2 && p == 'b')) i += 2;
  }
  const std::size_t first = i;
  while (i < s.size() && digit_value(s[i]) < base) ++i;
  const std::string_view digits = s.substr(first, i - first);
  while (i < s.size() && ascii_space(s[i])) ++i;
  // At least one digit is needed, with only blanks after the digits.
  if (digits.empty() || i != s.size()) return std::nullopt;
  // sys.get_int_max_str_digits(): decimal texts longer than this are refused.
  if (base == 10 && digits.size() > 4300) return std::nullopt;
  BigInt out;
  if (base == 10) {
    for (std::size_t k = 0; k < digits.size();) {
      // Decimal digits are taken nine at a time, so each chunk and its factor 10^n fit in 32 bits.
      // Example: 13 digits give a chunk of nine with factor 10^9, then one of four with factor
      // 10^4.
      const std::size_t n = std::min<std::size_t>(9, digits.size() - k);
      std::uint32_t factor = 1, chunk = 0;
      for (std::size_t j = 0; j < n; ++j) {
        factor *= 10;
        chunk = chunk * 10 + static_cast<std::uint32_t>(digits[k + j] - '0');
      }
      out.mul_add(factor, chunk);
      k += n;
    }
  } else {
    // Each digit of a power-of-two base fills `bits` bits at its position counted from the right.
    const int bits = base == 16 ? 4 : base == 8 ? 3 : 1;
    std::size_t position = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, position += bits) {
      const auto v = static_cast<std::uint32_t>(digit_value(*it));
      const std::size_t limb = position / 32, shift = position % 32;
      // Room for two limbs past the current one is ensured, so the spill below always fits;
      // normalize trims the spare zeros.
      if (out.limbs.size() < limb + 2) out.limbs.resize(limb + 2, 0);
      out.limbs[limb] |= v << shift;
      // Only octal spills, since 3 does not divide 32: a digit at position 30 puts two bits in
      // this limb and one in the next.
      if (shift + bits > 32) out.limbs[limb + 1] |= v >> (32 - shift);
    }
  }
  out.normalize();
  // "-0" gives zero, never a negative zero.
  out.negative = negative && !out.is_zero();
  return out;
}

// Python's float(text) on a text PyYAML has lowered.
std::optional<double> python_float(std::string_view text) {
  const auto ascii = python_ascii(text);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  std::size_t i = 0;
  // The sign is noted here while the rest is matched; "inf", "infinity" and "nan" match in
  // lowercase only, as construct_float lowers the text first.
  const bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && sign(s[0])) ++i;
  const std::string_view rest = s.substr(i);
  if (rest == "inf" || rest == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (rest == "nan") return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
  }
  // At least one digit before or after the '.': "." fails, while ".5" and "5." pass.
  if (digits == 0) return std::nullopt;
  // Only a lowercase 'e' starts an exponent, and it needs a digit after its optional sign.
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && sign(s[i])) ++i;
    std::size_t exponent = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exponent;
    if (exponent == 0) return std::nullopt;
  }
  // Any character left fails; the whole checked text, sign included, goes to parse_double.
  if (i != s.size()) return std::nullopt;
  return text::parse_double(s);
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Empty parts are kept: "1::2" gives "1", "" and "2", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(separator, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

Tag tag_of(std::string_view full_tag) {
  // Only core tags are named; a local tag such as "!foo", or any other prefix, is Unknown.
  if (!full_tag.starts_with(kCoreTag)) return Tag::Unknown;
  const std::string_view name = full_tag.substr(kCoreTag.size());
  static constexpr std::pair<std::string_view, Tag> kTags[] = {
      {"str", Tag::Str},     {"int", Tag::Int},     {"float", Tag::Float},  {"bool", Tag::Bool},
      {"null", Tag::Null},   {"binary", Tag::Binary}, {"timestamp", Tag::Timestamp}, {"seq", Tag::Seq},
      {"map", Tag::Map},     {"set", Tag::Set},     {"omap", Tag::Omap},    {"pairs", Tag::Pairs},
      {"merge", Tag::Merge}, {"value", Tag::Value},
  };
  for (const auto& [n, tag] : kTags)
    if (name == n) return tag;
  return Tag::Unknown;
}

Tag resolve_plain(std::string_view text) {
  // An empty plain scalar is null.
  if (text.empty()) return Tag::Null;
  const std::string_view m = before_final_break(text);
  // The first character picks which expressions are tried, each on the text less one final break;
  // any other first character makes a string.
  switch (text[0]) {
    case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
      return bool_re(m) ? Tag::Bool : Tag::Str;
    case 'n': case 'N':
      // A text starting with 'n' is tried as a bool first ("no"), then as null.
      if (bool_re(m)) return Tag::Bool;
      return null_re(m) ? Tag::Null : Tag::Str;
    case '-': case '+':
      if (float_re(m)) return Tag::Float;
      return int_re(m) ? Tag::Int : Tag::Str;
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      // Float is tried before int: "1.5" and "1:30.5" are floats, "15" and "1:30" ints, and
      // "2001-12-14" fails both and becomes a timestamp.
      if (float_re(m)) return Tag::Float;
      if (int_re(m)) return Tag::Int;
      return timestamp_re(m) ? Tag::Timestamp : Tag::Str;
    case '.': return float_re(m) ? Tag::Float : Tag::Str;
    case '<': return m == "<<" ? Tag::Merge : Tag::Str;
    case '~': return null_re(m) ? Tag::Null : Tag::Str;
    case '=': return m == "=" ? Tag::Value : Tag::Str;
    // Only the lone character resolves to Tag::Yaml; "!x" is a string.
    case '!': case '&': case '*': return m.size() == 1 ? Tag::Yaml : Tag::Str;
    default: return Tag::Str;
  }
}

// ---------------------------------------------------------------------------------------------
// BigInt

BigInt BigInt::from_u64(std::uint64_t v, bool negative) {
  BigInt out;
  // Example: 2^32 gives limbs {0, 1}; zero gets none.
  if (v != 0) out.limbs = {static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
  out.normalize();
  out.negative = negative && !out.is_zero();
  return out;
}

void BigInt::normalize() {
  while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
  if (limbs.empty()) negative = false;
}

std::size_t BigInt::bit_length() const {
  if (limbs.empty()) return 0;
  // Example: limbs {0, 1} give 32 + 1 = 33 bits.
  return (limbs.size() - 1) * 32 + (32 - static_cast<std::size_t>(std::countl_zero(limbs.back())));
}

std::optional<std::uint64_t> BigInt::magnitude_u64() const {
  // The sign is ignored; more than two limbs means more than 64 bits.
  if (limbs.size() > 2) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t k = limbs.size(); k-- > 0;) v = (v << 32) | limbs[k];
  return v;
}

// Works on the magnitude only; on zero the loop does nothing and the addend becomes the single
// limb, or none when it is 0.
void BigInt::mul_add(std::uint32_t factor, std::uint32_t addend) {
  std::uint64_t carry = addend;
  for (auto& limb : limbs) {
    const std::uint64_t v = static_cast<std::uint64_t>(limb) * factor + carry;
    limb = static_cast<std::uint32_t>(v);
    carry = v >> 32;
  }
  if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
  normalize();
}

namespace {

// Relies on both being normalized, so more limbs means a larger magnitude.
int compare_magnitude(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (std::size_t k = a.size(); k-- > 0;)
    if (a[k] != b[k]) return a[k] < b[k] ? -1 : 1;
  return 0;
}

// a -= b, where |a| >= |b|.
void subtract_magnitude(std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  // `a` may be longer than `b`; the borrow runs through every limb of `a`, and zero limbs left on
  // top are for the caller to normalize.
  std::int64_t borrow = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    std::int64_t v = static_cast<std::int64_t>(a[k]) - borrow - (k < b.size() ? b[k] : 0);
    borrow = v < 0;
    if (v < 0) v += std::int64_t{1} << 32;
    a[k] = static_cast<std::uint32_t>(v);
  }
}

}  // namespace

void BigInt::add(const BigInt& other) {
  if (other.is_zero()) return;
  if (is_zero()) {
    *this = other;
    return;
  }
  // Same signs add magnitudes and keep the sign; a final carry adds a limb.
  if (negative == other.negative) {
    if (limbs.size() < other.limbs.size()) limbs.resize(other.limbs.size(), 0);
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < limbs.size(); ++k) {
      const std::uint64_t v = static_cast<std::uint64_t>(limbs[k]) + (k < other.limbs.size() ? other.limbs[k] : 0) + carry;
      limbs[k] = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) limbs.push_back(static_cast<std::uint32_t>(carry));
    return;
  }
  // Opposite signs subtract the smaller magnitude from the larger and take the larger's sign: 5 +
  // (-8) gives -3; equal magnitudes give zero, which normalize makes positive.
  if (compare_magnitude(limbs, other.limbs) >= 0) {
    subtract_magnitude(limbs, other.limbs);
  } else {
    std::vector<std::uint32_t> larger = other.limbs;
    subtract_magnitude(larger, limbs);
    limbs = std::move(larger);
    negative = other.negative;
  }
  normalize();
}

std::string BigInt::to_decimal() const {
  if (is_zero()) return "0";
  std::vector<std::uint32_t> rest = limbs;
  std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
  // Repeated division by 10^9; the remainder stays below 10^9, so shifting it up 32 bits and
  // adding a limb fits in 64 bits.
  while (!rest.empty()) {
    std::uint64_t remainder = 0;
    for (std::size_t k = rest.size(); k-- > 0;) {
      const std::uint64_t v = (remainder << 32) | rest[k];
      rest[k] = static_cast<std::uint32_t>(v / 1'000'000'000);
      remainder = v % 1'000'000'000;
    }
    chunks.push_back(static_cast<std::uint32_t>(remainder));
    while (!rest.empty() && rest.back() == 0) rest.pop_back();
  }
  std::string out = negative ? "-" : "";
  out += std::to_string(chunks.back());
  // Every chunk but the most significant is padded to nine digits: 10^9 gives chunks {0, 1} and
  // "1000000000".
  for (std::size_t k = chunks.size() - 1; k-- > 0;) {
    const std::string part = std::to_string(chunks[k]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

std::string BigInt::to_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Nibbles are collected least significant first, leading zeros trimmed, then reversed; zero
  // gives "0x0", and a negative value takes a "-0x" prefix.
  std::string digits;
  for (std::uint32_t limb : limbs)
    for (int k = 0; k < 8; ++k) digits += kHex[(limb >> (4 * k)) & 0xF];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits.empty()) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  return (negative ? "-0x" : "0x") + digits;
}

std::optional<double> BigInt::to_double() const {
  const std::size_t bits = bit_length();
  double magnitude = 0;
  // Up to 64 bits converts directly, with the conversion doing the rounding.
  if (bits <= 64) {
    magnitude = static_cast<double>(*magnitude_u64());
  } else {
    // The top 64 bits, and whether any bit below them is set (folded into the lowest, which lies
    // below a double's precision): converting that rounds as the whole number would.
    const std::size_t shift = bits - 64;
    std::uint64_t top = 0;
    for (std::size_t b = 0; b < 64; ++b) {
      const std::size_t at = shift + b;
      if ((limbs[at / 32] >> (at % 32)) & 1u) top |= std::uint64_t{1} << b;
    }
    bool sticky = false;
    for (std::size_t at = 0; at < shift && !sticky; ++at) sticky = (limbs[at / 32] >> (at % 32)) & 1u;
    // The shift is capped at 4096, well past where a double overflows, so a huge value still ends
    // as infinity.
    magnitude = std::ldexp(static_cast<double>(top | (sticky ? 1u : 0u)), static_cast<int>(std::min<std::size_t>(shift, 4096)));
  }
  // A magnitude too large for a double gives none, as Python's int-to-float conversion raises.
  if (std::isinf(magnitude)) return std::nullopt;
  return negative ? -magnitude : magnitude;
}

// Big-endian bytes of the magnitude with leading zero bytes dropped; zero gives an empty string,
// and the sign is not included.
std::string BigInt::magnitude_bytes() const {
  std::string out;
  for (std::size_t k = limbs.size(); k-- > 0;)
    for (int b = 3; b >= 0; --b) out += static_cast<char>(limbs[k] >> (8 * b));
  const std::size_t first = out.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : out.substr(first);
}

// ---------------------------------------------------------------------------------------------
// Constructors

std::optional<BigInt> construct_int(std::string_view text) {
  // Underscores are dropped first, wherever they stand: "1_000" is 1000.
  const std::string all = without_underscores(text);
  std::string_view value = all;
  if (value.empty()) return std::nullopt;
  const bool negative = value[0] == '-';
  if (sign(value[0])) value.remove_prefix(1);
  std::optional<BigInt> out;
  // After the sign, "0" is zero, "0b" and "0x" choose base 2 and 16, any other leading zero octal,
  // and a ':' base 60; the rest is decimal.
  if (value == "0") {
    out = BigInt();
  } else if (value.starts_with("0b")) {
    out = python_int(value.substr(2), 2);
  } else if (value.starts_with("0x")) {
    out = python_int(value.substr(2), 16);
  } else if (value.empty()) {
    return std::nullopt;
  } else if (value[0] == '0') {
    // The whole text goes to python_int, so "017" gives 15, and "0o17" also gives 15 since
    // python_int skips its base's prefix.
    out = python_int(value, 8);
  } else if (value.find(':') != std::string_view::npos) {
    const auto parts = split(value, ':');
    if (parts.size() > kMostSexagesimalParts) return std::nullopt;
    BigInt sum;
    // Each part is a decimal int, added after the sum so far is multiplied by 60: "1:30" gives
    // (0·60 + 1)·60 + 30 = 90, and a part past 59 is still taken.
    for (std::string_view part : parts) {
      auto digit_value = python_int(part, 10);
      if (!digit_value) return std::nullopt;
      sum.mul_add(60, 0);
      sum.add(*digit_value);
    }
    out = std::move(sum);
  } else {
    out = python_int(value, 10);
  }
  // The leading '-' flips whatever sign the digits gave; zero stays positive.
  if (out && negative && !out->is_zero()) out->negative = !out->negative;
  return out;
}

std::optional<Float> construct_float(std::string_view text) {
  // Underscores go and letters are lowered, so ".INF" and "1E+3" are read as ".inf" and "1e+3".
  std::string all = without_underscores(text);
  for (char& c : all)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view value = all;
  if (value.empty()) return std::nullopt;
  const double sign_factor = value[0] == '-' ? -1.0 : 1.0;
  if (sign(value[0])) value.remove_prefix(1);
  if (value == ".inf") return Float{sign_factor * std::numeric_limits<double>::infinity()};
  // A NaN ignores the sign and is made with Float's second field set to true.
  if (value == ".nan") return Float{std::numeric_limits<double>::quiet_NaN(), true};
  if (value.find(':') == std::string_view::npos) {
    const auto f = python_float(value);
    if (!f) return std::nullopt;
    return Float{sign_factor * *f};
  }
  std::vector<double> digits;
  for (std::string_view part : split(value, ':')) {
    const auto f = python_float(part);
    if (!f) return std::nullopt;
    digits.push_back(*f);
  }
  // value += digit * base, base *= 60, from the last part: the base is an int that each product
  // turns into a float, which raises once it passes the largest float.
  double sum = 0.0;
  // Example: "1:30.5" gives 30.5·1 + 1·60 = 90.5; parts are floats, so a fractional part anywhere
  // is read.
  BigInt base = BigInt::from_u64(1);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const auto b = base.to_double();
    // Once the base passes the largest double, to_double gives none and so does the whole
    // conversion, whatever the remaining parts hold.
    if (!b) return std::nullopt;
    sum += *it * *b;
    base.mul_add(60, 0);
  }
  return Float{sign_factor * sum};
}

std::optional<bool> construct_bool(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Any casing is accepted after lowering, which matters for an explicitly tagged scalar such as
  // `!!bool yEs` that bool_re would not resolve.
  if (lower == "yes" || lower == "true" || lower == "on") return true;
  if (lower == "no" || lower == "false" || lower == "off") return false;
  return std::nullopt;
}

std::optional<Timestamp> construct_timestamp(std::string_view text) {
  // Uses the constructor's looser expression, so "2001-1-2" is read as a date here.
  auto t = timestamp_fields(before_final_break(text));
  if (!t) return std::nullopt;
  // February is given 29 days; the leap check refuses the 29th in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2000 is a leap year, 1900 is not.
  const bool leap = (t->year % 4 == 0 && t->year % 100 != 0) || t->year % 400 == 0;
  if (t->year < 1 || t->month < 1 || t->month > 12 || t->day < 1 || t->day > kDays[t->month - 1] ||
      (t->month == 2 && t->day == 29 && !leap))
    return std::nullopt;
  if (t->hour > 23 || t->minute > 59 || t->second > 59) return std::nullopt;
  // The offset must lie strictly within a day: "+24" (1440 minutes) fails while "+23:59" passes.
  if (t->zone_minutes <= -24 * 60 || t->zone_minutes >= 24 * 60) return std::nullopt;
  return t;
}

std::optional<std::string> construct_binary(std::string_view text) {
  // binascii.a2b_base64, not strict: characters outside the alphabet are skipped, and '=' that
  // completes a group of four ends the data.
  // str.encode('ascii') first: a character past ASCII anywhere, after the data's end too.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad = 0, pads = 0;
  std::uint32_t left = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      // '=' counts only once two data characters of a group are in: after two, two '=' end the
      // data; after three, one does. An earlier '=' is skipped, and a data character resets the
      // count.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    std::uint32_t v;
    // Characters outside the alphabet, line breaks and spaces among them, are skipped.
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    pads = 0;
    // Each data character gives six bits; the second, third and fourth of a group each complete a
    // byte with the bits left over from before.
    switch (quad) {
      case 0: left = v; quad = 1; break;
      case 1: out += static_cast<char>((left << 2) | (v >> 4)); left = v & 0x0F; quad = 2; break;
      case 2: out += static_cast<char>((left << 4) | (v >> 2)); left = v & 0x03; quad = 3; break;
      default: out += static_cast<char>((left << 6) | v); left = 0; quad = 0; break;
    }
  }
  // Data that stops partway through a group, without the padding that ends it, is refused.
  if (quad != 0) return std::nullopt;
  return out;
}

// Counts days from 0001-01-01, which is day 0.
std::int64_t days_from_civil(int year, int month, int day) {
  // Howard Hinnant's days_from_civil, moved to start at 0001-01-01.
  const int y = year - (month <= 2 ? 1 : 0);
  // Floor division for negative years, so eras run in whole 400-year cycles.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  // Day within a year that starts on 1 March, so February's length falls at the end: March is
  // month 0 and February month 11.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Example: 0001-01-01 is year 0 of the March count with doy 306, so doe is 306 and the result 0;
  // 0001-03-01 gives doe 365 and the result 59.
  return static_cast<std::int64_t>(era) * 146097 + doe - 306;  // 0000-03-01 is day -306 after 0001-01-01
}

}  // namespace quillstore::acquisition::pyyaml
