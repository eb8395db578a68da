// A JSON reader shaped after the way a typed, streaming reader walks the text: it peeks, skips
// whitespace, reports syntax errors at the byte it stopped on, and places data errors (a missing,
// duplicate or mistyped field) after the value it was reading. Texts and positions are the
// API's documented rejection texts.
#include "web_api/json_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text/number.hpp"
#include "text/utf8.hpp"
#include "web_api/text.hpp"

namespace quillon_backend::web_api {

namespace {

// Nesting budget: depth_ starts here and enter_container fails when its decrement reaches zero, so
// 127 open containers pass and the 128th is rejected with "recursion limit exceeded".
constexpr int kDepthLimit = 128;

// Syntax error kinds. code_text gives each one its message, and is_eof_code picks the four
// reported in the Eof category instead of Syntax.
enum class Code {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

std::string_view code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

bool is_eof_code(Code c) {
  return c == Code::EofWhileParsingList || c == Code::EofWhileParsingObject ||
         c == Code::EofWhileParsingString || c == Code::EofWhileParsingValue;
}

// One step of the path to a failure: Seq carries an element index, Key an object key, and Unknown
// marks a key that is still being read.
struct Segment {
  enum class Kind { Seq, Key, Unknown } kind;
  std::size_t index = 0;
  std::string key;
};

// Thrown inside the reader; carries its path from the point it was raised.
struct Failure {
  JsonFailure::Category category;
  std::string message;
  // Data failures start unpositioned; fix_position stamps the place where reading stopped, once.
  bool positioned = false;
  std::size_t line = 0, column = 0;
  // A copy of the reader's path taken at the throw, so later pushes and pops on path_ leave it
  // unchanged.
  std::vector<Segment> path;
};

// Keys are joined with '.', indices are appended as "[n]" without a dot, and unknown keys show as
// '?'. For example, [Key a, Seq 2, Key b, Unknown] gives "a[2].b.?".
std::string path_text(const std::vector<Segment>& path) {
  std::string out;
  bool first = true;
  for (const auto& s : path) {
    if (s.kind != Segment::Kind::Seq && !first) out += '.';
    switch (s.kind) {
      case Segment::Kind::Seq: out += fmt::format("[{}]", s.index); break;
      case Segment::Kind::Key: out += s.key; break;
      case Segment::Kind::Unknown: out += '?'; break;
    }
    first = false;
  }
  return out;
}

// A number as the reader met it, for "invalid type" messages.
struct Number {
  // Only the member named by kind is set: u for non-negative integers, i for negative integers, f
  // for floats.
  enum class Kind { U64, I64, F64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Shortest round-trip digits written out in full, without an exponent, with ".0" when the
// text has no decimal point.
std::string float_text(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  char buf[64];
  // The scientific form gives the shortest round-trip digits and an exponent, which are then laid
  // out by hand. For 1.5e-7, to_chars writes "1.5e-07", so digits is "15", the exponent is -7 and
  // point is -6, giving "0.00000015". For 1e20, the digit "1" is followed by 20 zeros, and ".0" is
  // appended.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  int exponent = 0;
  const char* exponent_text = sci.c_str() + e + 1;
  if (*exponent_text == '+') ++exponent_text;
  std::from_chars(exponent_text, sci.c_str() + sci.size(), exponent);
  std::string digits;
  for (std::size_t k = 0; k < e; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Zero has the single digit "0" and would otherwise gain padding; here it becomes "0.0", and
  // -0.0 becomes "-0.0".
  if (digits == "0") out = "0";
  if (out.find('.') == std::string::npos) out += ".0";
  return (negative ? "-" : "") + out;
}

// The expected-type half of an "invalid type" message; a record is named by its record_name.
std::string expected_text(const JsonSchema& schema) {
  switch (schema.kind) {
    case JsonSchema::Kind::String: return "a string";
    case JsonSchema::Kind::Seq: return "a sequence";
    case JsonSchema::Kind::Record: return "struct " + schema.record_name;
  }
  return "";
}

// A single-use reader over a view of the text, which must outlive it. It walks a byte index,
// throws a Failure at the first error, and keeps the path of the value being read in path_.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  JsonValue read(const JsonSchema& schema) { return deserialize(schema); }

 private:
  // ----- positions and errors
  std::pair<std::size_t, std::size_t> position_of(std::size_t i) const {
    std::size_t line = 1, start = 0;
    for (std::size_t k = 0; k < i; ++k) {
      if (s_[k] == '\n') {
        ++line;
        start = k + 1;
      }
    }
    return {line, i - start};
  }

  Failure syntax_at(Code code, std::size_t index) const {
    Failure f;
    // The four EOF codes become the Eof category; every other code is Syntax.
    f.category = is_eof_code(code) ? JsonFailure::Category::Eof : JsonFailure::Category::Syntax;
    f.message = std::string(code_text(code));
    f.positioned = true;
    std::tie(f.line, f.column) = position_of(index);
    f.path = path_;
    return f;
  }
  // error() is used after the offending byte has been consumed, so i_ is already past it.
  // peek_error() adds one for a byte still unconsumed, so both report the same column. The clamp
  // makes end-of-input errors point just past the last byte.
  Failure error(Code code) const { return syntax_at(code, i_); }
  Failure peek_error(Code code) const { return syntax_at(code, std::min(s_.size(), i_ + 1)); }

  // A data failure: no position yet, because it is placed later where reading stopped.
  Failure data(std::string message) const {
    Failure f;
    f.category = JsonFailure::Category::Data;
    f.message = std::move(message);
    f.path = path_;
    return f;
  }

  // Keeps a position that was already set, such as invalid_type's, and places unpositioned
  // failures at the current index.
  void fix_position(Failure& f) const {
    if (!f.positioned) {
      f.positioned = true;
      std::tie(f.line, f.column) = position_of(i_);
    }
  }

  // ----- bytes
  std::optional<unsigned char> peek() const {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
    return std::nullopt;
  }
  // At the end of the text this gives 0, which fails every digit, sign, '.' and exponent test, so
  // number scans stop there.
  unsigned char peek_or_null() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : 0; }
  std::optional<unsigned char> next() {
    if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_++]);
    return std::nullopt;
  }
  unsigned char next_or_null() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0; }
  void eat() { ++i_; }

  // Skips JSON whitespace and returns the next byte without consuming it; nullopt at the end of
  // the text.
  std::optional<unsigned char> whitespace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return std::nullopt;
  }

  void enter_container() {
    if (--depth_ == 0) throw peek_error(Code::RecursionLimitExceeded);
  }
  void leave_container() { ++depth_; }

  // Matches the rest of a literal byte by byte. "nul" at the end gives an EOF error, while "nulx"
  // reports "expected ident" at the x.
  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      auto c = next();
      if (!c) throw error(Code::EofWhileParsingValue);
      if (*c != static_cast<unsigned char>(expected)) throw error(Code::ExpectedSomeIdent);
    }
  }

  // ----- strings
  int hex_val(unsigned char c) const {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::uint16_t decode_hex_escape() {
    // With fewer than four bytes left, the index moves to the end so that the EOF error points
    // past the text.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      throw error(Code::EofWhileParsingString);
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      int v = hex_val(static_cast<unsigned char>(s_[i_]));
      ++i_;
      if (v < 0) throw error(Code::InvalidEscape);
      n = static_cast<std::uint16_t>(n << 4 | v);
    }
    return n;
  }

  // Encodes a code point in one to four bytes by range. For example, 0xE9 becomes C3 A9, and
  // 0x1F600 takes the four-byte branch.
  static void push_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  void parse_escape(std::string& out) {
    auto c = next();
    if (!c) throw error(Code::EofWhileParsingString);
    switch (*c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t n = decode_hex_escape();
        // A trailing surrogate where a leading one is due is reported with the
        // lone-leading-surrogate text.
        if (n >= 0xDC00 && n <= 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
        if (n >= 0xD800 && n <= 0xDBFF) {
          auto p = peek();
          if (!p) throw error(Code::EofWhileParsingString);
          if (*p != '\\') throw error(Code::UnexpectedEndOfHexEscape);
          eat();
          p = peek();
          if (!p) throw error(Code::EofWhileParsingString);
          if (*p != 'u') throw error(Code::UnexpectedEndOfHexEscape);
          eat();
          std::uint32_t n2 = decode_hex_escape();
          if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(Code::LoneLeadingSurrogateInHexEscape);
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        push_utf8(n, out);
        break;
      }
      default: throw error(Code::InvalidEscape);
    }
  }

  // After the opening quote; the string's text, which must be UTF-8.
  std::string parse_str() {
    // Plain bytes are copied in runs; start marks the beginning of the current run, which is
    // flushed at each escape and at the closing quote.
    std::string out;
    std::size_t start = i_;
    while (true) {
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) throw error(Code::EofWhileParsingString);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // UTF-8 is checked on the whole decoded text after the closing quote, so raw invalid bytes
        // are reported past the quote. Escapes always append valid sequences.
        if (!text::is_valid_utf8(out)) throw error(Code::InvalidUnicodeCodePoint);
        return out;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        parse_escape(out);
        start = i_;
      } else {
        // The index steps past the control byte before the throw, so the error's column is that
        // byte's own.
        ++i_;
        throw error(Code::ControlCharacterWhileParsingString);
      }
    }
  }

  void ignore_escape() {
    auto c = next();
    if (!c) throw error(Code::EofWhileParsingString);
    switch (*c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': decode_hex_escape(); break;
      default: throw error(Code::InvalidEscape);
    }
  }

  // Same scanning as parse_str, but nothing is copied and the UTF-8 check is not applied, since
  // the text is thrown away.
  void ignore_str() {
    while (true) {
      while (i_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ == s_.size()) throw error(Code::EofWhileParsingString);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        ignore_escape();
      } else {
        throw error(Code::ControlCharacterWhileParsingString);
      }
    }
  }

  // ----- numbers
  // The value of the number text from `start` to here, correctly rounded.
  double finish_float(std::size_t start) {
    // Parses the whole number text from start, including any '-'. Only an overflow to infinity is
    // rejected, for example "1e400".
    double v = ::text::parse_double(s_.substr(start, i_ - start));
    if (std::isinf(v)) throw error(Code::NumberOutOfRange);
    return v;
  }

  // Exponent part: an optional sign, then at least one digit. "1e" at the end reports EOF, and
  // "1e+x" reports an invalid number.
  void scan_exponent() {
    eat();  // e or E
    unsigned char c = peek_or_null();
    if (c == '+' || c == '-') eat();
    auto n = next();
    if (!n) throw error(Code::EofWhileParsingValue);
    if (*n < '0' || *n > '9') throw error(Code::InvalidNumber);
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
  }

  void scan_decimal() {
    eat();  // '.'
    bool any = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
      any = true;
    }
    // "1." at the end reports EOF, and "1.x" reports an invalid number at the x.
    if (!any) {
      if (peek()) throw peek_error(Code::InvalidNumber);
      throw peek_error(Code::EofWhileParsingValue);
    }
    unsigned char c = peek_or_null();
    if (c == 'e' || c == 'E') scan_exponent();
  }

  // `start` is where the number's text begins (at a '-' when negative); the reader stands on
  // the first digit.
  Number parse_number(bool positive, std::size_t start) {
    auto first = next();
    if (!first) throw error(Code::EofWhileParsingValue);
    std::uint64_t significand = 0;
    bool overflow = false;
    // A leading zero may not be followed by a digit: "01" is rejected at the 1, while "0", "0.5"
    // and "0e1" pass.
    if (*first == '0') {
      unsigned char c = peek_or_null();
      if (c >= '0' && c <= '9') throw peek_error(Code::InvalidNumber);
    } else if (*first >= '1' && *first <= '9') {
      significand = *first - '0';
      while (true) {
        unsigned char c = peek_or_null();
        if (c < '0' || c > '9') break;
        std::uint64_t digit = c - '0';
        // Once the next digit would exceed UINT64_MAX, accumulation stops but the digits are still
        // consumed, and the number is re-read as a float. So 18446744073709551616 becomes a
        // floating point value.
        if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        eat();
      }
    } else {
      throw error(Code::InvalidNumber);
    }
    unsigned char c = peek_or_null();
    bool is_float = overflow;
    if (c == '.') {
      scan_decimal();
      is_float = true;
    } else if (c == 'e' || c == 'E') {
      scan_exponent();
      is_float = true;
    }
    Number n;
    if (is_float) {
      n.kind = Number::Kind::F64;
      n.f = finish_float(start);
      return n;
    }
    // Non-negative integers that fit are always U64, whatever the schema.
    if (positive) {
      n.kind = Number::Kind::U64;
      n.u = significand;
      return n;
    }
    // -0 and values below i64's range become floats.
    if (significand == 0 || significand > static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::F64;
      n.f = -static_cast<double>(significand);
      return n;
    }
    // The significand 2^63 ("-9223372036854775808") cannot be negated as an int64, so INT64_MIN is
    // set directly.
    n.kind = Number::Kind::I64;
    n.i = significand == static_cast<std::uint64_t>(INT64_MAX) + 1
              ? INT64_MIN
              : -static_cast<std::int64_t>(significand);
    return n;
  }

  // Skips a whole number, including any fraction and exponent, with parse_number's checks but no
  // value; the caller has already eaten any '-'. An empty input reads as 0 and reports an invalid
  // number.
  void ignore_integer() {
    unsigned char c = next_or_null();
    if (c == '0') {
      unsigned char d = peek_or_null();
      if (d >= '0' && d <= '9') throw peek_error(Code::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      throw error(Code::InvalidNumber);
    }
    unsigned char d = peek_or_null();
    if (d == '.') {
      eat();
      bool any = false;
      while (peek_or_null() >= '0' && peek_or_null() <= '9') {
        eat();
        any = true;
      }
      if (!any) throw peek_error(Code::InvalidNumber);
      d = peek_or_null();
    }
    if (d == 'e' || d == 'E') {
      eat();
      unsigned char sign = peek_or_null();
      if (sign == '+' || sign == '-') eat();
      unsigned char digit = next_or_null();
      if (digit < '0' || digit > '9') throw error(Code::InvalidNumber);
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    }
  }

  // ----- values of the wrong type
  Failure invalid_type(const JsonSchema& schema) {
    // Reads the offending scalar so that the message can show it; for example, a string schema
    // given 42 yields "invalid type: integer `42`, expected a string". Containers are only named
    // and not consumed. A malformed scalar propagates its own syntax failure instead.
    auto p = whitespace();
    if (!p) return peek_error(Code::EofWhileParsingValue);
    std::string unexpected;
    switch (*p) {
      case 'n': eat(); parse_ident("ull"); unexpected = "null"; break;
      case 't': eat(); parse_ident("rue"); unexpected = "boolean `true`"; break;
      case 'f': eat(); parse_ident("alse"); unexpected = "boolean `false`"; break;
      case '-': {
        std::size_t start = i_;
        eat();
        unexpected = number_text(parse_number(false, start));
        break;
      }
      case '"': eat(); unexpected = "string " + quoted_debug(parse_str()); break;
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      default:
        if (*p >= '0' && *p <= '9') {
          unexpected = number_text(parse_number(true, i_));
          break;
        }
        // The byte cannot start any JSON value.
        return peek_error(Code::ExpectedSomeValue);
    }
    Failure f = data("invalid type: " + unexpected + ", expected " + expected_text(schema));
    // Placed where reading stopped: after a scalar, or before the bracket of a container.
    fix_position(f);
    return f;
  }

  static std::string number_text(const Number& n) {
    switch (n.kind) {
      case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
      case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
      case Number::Kind::F64: return "floating point `" + float_text(n.f) + "`";
    }
    return "";
  }

  // ----- skipped values (unknown keys): the same syntax, the same depth limit
  void ignore_value() {
    // An iterative walk, so skipped values can't exhaust the call stack. stack holds the kinds of
    // the outer open containers, and opened counts depth taken, so close_all gives all of it back
    // on both return and throw.
    std::vector<unsigned char> stack;  // open containers of the skipped value
    int opened = 0;
    auto close_all = [&] {
      depth_ += opened;
      opened = 0;
    };
    try {
      // The container whose element was just read; it decides whether ',' or a closing bracket may
      // follow.
      std::optional<unsigned char> enclosing;
      while (true) {
        auto p = whitespace();
        if (!p) throw peek_error(Code::EofWhileParsingValue);
        std::optional<unsigned char> frame;
        switch (*p) {
          case 'n': eat(); parse_ident("ull"); break;
          case 't': eat(); parse_ident("rue"); break;
          case 'f': eat(); parse_ident("alse"); break;
          case '-': eat(); ignore_integer(); break;
          case '"': eat(); ignore_str(); break;
          case '[':
          case '{':
            // Skipped containers count against the same nesting budget as typed ones.
            enter_container();
            ++opened;
            if (enclosing) stack.push_back(*enclosing);
            enclosing.reset();
            eat();
            frame = *p;
            break;
          default:
            if (*p >= '0' && *p <= '9') {
              ignore_integer();
              break;
            }
            throw peek_error(Code::ExpectedSomeValue);
        }
        // Right after an opening bracket no comma is allowed yet (only the close of an empty
        // container or a first element). After an element, a comma or the matching close is
        // required.
        bool accept_comma;
        unsigned char current;
        if (frame) {
          accept_comma = false;
          current = *frame;
        } else if (enclosing) {
          accept_comma = true;
          current = *enclosing;
          enclosing.reset();
        } else if (!stack.empty()) {
          accept_comma = true;
          current = stack.back();
          stack.pop_back();
        } else {
          close_all();
          return;
        }
        bool finished_frame = false;
        while (true) {
          auto q = whitespace();
          if (q && *q == ',' && accept_comma) {
            eat();
            break;
          }
          if (q && ((*q == ']' && current == '[') || (*q == '}' && current == '{'))) {
            // closes `current`
          } else if (q) {
            // After an element, anything else is an error: "[1 2]" reports "expected `,` or `]`"
            // at the 2.
            if (accept_comma) {
              throw peek_error(current == '[' ? Code::ExpectedListCommaOrEnd
                                              : Code::ExpectedObjectCommaOrEnd);
            }
            // The first element of a container that was just opened.
            break;
          } else {
            throw peek_error(current == '[' ? Code::EofWhileParsingList : Code::EofWhileParsingObject);
          }
          eat();
          leave_container();
          --opened;
          // Closing the outermost skipped container finishes the value; otherwise the parent
          // becomes current and again expects a comma or its close.
          if (stack.empty()) {
            finished_frame = true;
            break;
          }
          current = stack.back();
          stack.pop_back();
          accept_comma = true;
        }
        if (finished_frame) {
          close_all();
          return;
        }
        // Each object element is a string key and a colon before the value, which the next loop
        // pass reads.
        if (current == '{') {
          auto q = whitespace();
          if (!q) throw peek_error(Code::EofWhileParsingObject);
          if (*q != '"') throw peek_error(Code::KeyMustBeAString);
          eat();
          ignore_str();
          auto colon = whitespace();
          if (!colon) throw peek_error(Code::EofWhileParsingObject);
          if (*colon != ':') throw peek_error(Code::ExpectedColon);
          eat();
        }
        enclosing = current;
      }
    } catch (...) {
      close_all();
      throw;
    }
  }

  // ----- typed values
  JsonValue deserialize(const JsonSchema& schema) {
    switch (schema.kind) {
      case JsonSchema::Kind::String: return deserialize_string(schema);
      case JsonSchema::Kind::Seq: return deserialize_seq(schema);
      case JsonSchema::Kind::Record: return deserialize_record(schema);
    }
    // Reached only for a kind outside the three handled above.
    throw data("unsupported schema");
  }

  JsonValue deserialize_string(const JsonSchema& schema) {
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingValue);
    if (*p == '"') {
      eat();
      return JsonValue{parse_str()};
    }
    throw invalid_type(schema);
  }

  // True when another element follows; errors belong to the list itself.
  bool has_next_element(bool& first) {
    // The first element needs no comma, and later ones do. "[1,]" reports a trailing comma, and
    // "[1 2]" reports a missing comma. In "[,1]", the comma passes as the first element and the
    // value reader rejects it.
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingList);
    if (*p == ']') return false;
    if (*p == ',' && !first) {
      eat();
      p = whitespace();
    } else if (first) {
      first = false;
    } else {
      throw peek_error(Code::ExpectedListCommaOrEnd);
    }
    if (!p) throw peek_error(Code::EofWhileParsingValue);
    if (*p == ']') throw peek_error(Code::TrailingComma);
    return true;
  }

  // Runs after the body has stopped. Anything but ']' means elements are left over, as when a
  // record in array form gets more elements than it has fields; a comma followed by ']' is
  // reported as a trailing comma instead.
  void end_seq() {
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingList);
    if (*p == ']') {
      eat();
      return;
    }
    if (*p == ',') {
      eat();
      auto q = whitespace();
      if (q && *q == ']') throw peek_error(Code::TrailingComma);
      throw peek_error(Code::TrailingCharacters);
    }
    throw peek_error(Code::TrailingCharacters);
  }

  void end_map() {
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingObject);
    if (*p == '}') {
      eat();
      return;
    }
    if (*p == ',') throw peek_error(Code::TrailingComma);
    throw peek_error(Code::TrailingCharacters);
  }

  // Runs `body` inside an open container, then its end check; the body's error wins, and a
  // data error is placed where reading stopped.
  template <class Body, class End>
  JsonValue in_container(Body&& body, End&& end) {
    // Takes one level of nesting and consumes the opening bracket before the body runs.
    enter_container();
    eat();
    std::optional<JsonValue> value;
    std::optional<Failure> failure;
    try {
      value = body();
    } catch (Failure& f) {
      failure = std::move(f);
    }
    try {
      end();
    } catch (Failure& f) {
      if (!failure) failure = std::move(f);
    }
    // Gives the level back on both paths before rethrowing.
    leave_container();
    if (failure) {
      fix_position(*failure);
      throw *failure;
    }
    return std::move(*value);
  }

  JsonValue deserialize_seq(const JsonSchema& schema) {
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingValue);
    if (*p != '[') throw invalid_type(schema);
    return in_container(
        [&] {
          std::vector<JsonValue> items;
          bool first = true;
          while (has_next_element(first)) {
            path_.push_back(Segment{Segment::Kind::Seq, items.size(), {}});
            items.push_back(deserialize(*schema.element));
            path_.pop_back();
          }
          return JsonValue{std::move(items)};
        },
        [&] { end_seq(); });
  }

  JsonValue deserialize_record(const JsonSchema& schema) {
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingValue);
    const auto& fields = schema.fields;
    // Array form of a record: elements map to the fields in declaration order.
    if (*p == '[') {
      return in_container(
          [&] {
            std::vector<std::optional<JsonValue>> values;
            bool first = true;
            for (std::size_t k = 0; k < fields.size(); ++k) {
              if (!has_next_element(first)) {
                // Too few elements: ["x"] for a two-field record R gives "invalid length 1,
                // expected struct R with 2 elements".
                throw data(fmt::format("invalid length {}, expected struct {} with {} element{}", k,
                                       schema.record_name, fields.size(), fields.size() == 1 ? "" : "s"));
              }
              path_.push_back(Segment{Segment::Kind::Seq, k, {}});
              values.push_back(deserialize(*fields[k].schema));
              path_.pop_back();
            }
            return JsonValue{std::move(values)};
          },
          [&] { end_seq(); });
    }
    if (*p == '{') {
      return in_container(
          [&] {
            // One slot per field, empty until that key is read.
            std::vector<std::optional<JsonValue>> values(fields.size());
            bool first = true;
            while (true) {
              auto key = next_key(first);
              if (!key) break;
              // fields.size() marks an unknown key. The loop does not stop at a match, so if two
              // fields share a name, the later one is used.
              std::size_t index = fields.size();
              for (std::size_t k = 0; k < fields.size(); ++k) {
                if (fields[k].name == *key) index = k;
              }
              // The duplicate is detected before the colon, so the value is not read.
              if (index < fields.size() && values[index]) {
                throw data("duplicate field `" + fields[index].name + "`");
              }
              path_.push_back(Segment{Segment::Kind::Key, 0, *key});
              object_colon();
              if (index < fields.size()) {
                values[index] = deserialize(*fields[index].schema);
              } else {
                // Unknown keys are skipped with the same syntax and depth checks.
                ignore_value();
              }
              path_.pop_back();
            }
            // Checked after the whole object; absent optional fields stay empty.
            for (std::size_t k = 0; k < fields.size(); ++k) {
              if (fields[k].required && !values[k]) throw data("missing field `" + fields[k].name + "`");
            }
            return JsonValue{std::move(values)};
          },
          [&] { end_map(); });
    }
    throw invalid_type(schema);
  }

  // The Unknown segment makes syntax errors inside the key carry a '?' step. It is popped on both
  // successful returns.
  std::optional<std::string> next_key(bool& first) {
    path_.push_back(Segment{Segment::Kind::Unknown, 0, {}});
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingObject);
    if (*p == '}') {
      path_.pop_back();
      return std::nullopt;
    }
    if (*p == ',' && !first) {
      eat();
      p = whitespace();
    } else if (first) {
      first = false;
    } else {
      throw peek_error(Code::ExpectedObjectCommaOrEnd);
    }
    if (!p) throw peek_error(Code::EofWhileParsingValue);
    if (*p == '}') throw peek_error(Code::TrailingComma);
    if (*p != '"') throw peek_error(Code::KeyMustBeAString);
    eat();
    std::string key = parse_str();
    path_.pop_back();
    return key;
  }

  void object_colon() {
    auto p = whitespace();
    if (!p) throw peek_error(Code::EofWhileParsingObject);
    if (*p != ':') throw peek_error(Code::ExpectedColon);
    eat();
  }

  // s_ is a view of the caller's text, i_ is the byte index, depth_ is the remaining nesting
  // budget, and path_ is the path of the value being read.
  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = kDepthLimit;
  std::vector<Segment> path_;
};

// Media type check of the Content-Type value: type "application", subtype "json" or "<x>+json".
bool is_token_char(char c) {
  // HTTP token characters: ASCII letters, digits and the listed symbols.
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

}  // namespace

const JsonSchema* JsonSchema::string() {
  // One static instance returned by address, so every caller shares it and the pointer stays valid
  // for the program's lifetime.
  static const JsonSchema kString{Kind::String, nullptr, {}, {}};
  return &kString;
}

std::variant<JsonValue, JsonFailure> read_json(std::string_view text, const JsonSchema& schema) {
  Reader reader(text);
  try {
    return reader.read(schema);
  } catch (const Failure& f) {
    std::string message;
    bool only_unknown = true;
    // The path prefix is written only when some step is a key or an index; an empty path or one of
    // only '?' steps gets none.
    for (const auto& s : f.path) only_unknown = only_unknown && s.kind == Segment::Kind::Unknown;
    if (!only_unknown) message = path_text(f.path) + ": ";
    message += f.message;
    message += fmt::format(" at line {} column {}", f.line, f.column);
    return JsonFailure{f.category, std::move(message)};
  }
}

// "application/json; charset=utf-8" and "application/vnd.api+json" pass. "text/json",
// "application/jsonx" and "application/json;" fail.
bool is_json_content_type(std::optional<std::string_view> header_value) {
  if (!header_value) return false;
  std::string_view v = *header_value;
  // Header text must be visible ASCII (or tabs).
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u >= 0x7F) return false;
  }
  auto semicolon = v.find(';');
  std::string_view essence = v.substr(0, semicolon);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  // Both halves must be non-empty token text; surrounding whitespace before the type or around the
  // slash fails the token check.
  if (type.empty() || subtype.empty()) return false;
  for (char c : type) if (!is_token_char(c)) return false;
  for (char c : subtype) if (!is_token_char(c)) return false;
  if (semicolon != std::string_view::npos) {
    // Parameters: name=value pairs, values plain tokens or quoted.
    std::string_view params = v.substr(semicolon);
    while (!params.empty()) {
      // Each parameter starts with ';' and needs a non-empty name, '=' and a value, so a bare
      // trailing ';' fails.
      if (params[0] != ';') return false;
      params.remove_prefix(1);
      while (!params.empty() && (params[0] == ' ' || params[0] == '\t')) params.remove_prefix(1);
      auto eq = params.find('=');
      if (eq == 0 || eq == std::string_view::npos) return false;
      for (char c : params.substr(0, eq)) if (!is_token_char(c)) return false;
      params.remove_prefix(eq + 1);
      // A quoted value ends at the next '"'; backslashes inside it get no special treatment.
      if (!params.empty() && params[0] == '"') {
        auto close = params.find('"', 1);
        if (close == std::string_view::npos) return false;
        params.remove_prefix(close + 1);
      } else {
        std::size_t n = 0;
        while (n < params.size() && is_token_char(params[n])) ++n;
        if (n == 0) return false;
        params.remove_prefix(n);
      }
      while (!params.empty() && (params[0] == ' ' || params[0] == '\t')) params.remove_prefix(1);
    }
  }
  // Type and subtype are compared case-insensitively, and only after the whole value has passed
  // the syntax checks.
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && iequals(subtype.substr(plus + 1), "json");
}

// Data failures (missing, duplicate or mistyped fields) map to 422, and syntax or end-of-input
// failures map to 400. The request itself is not read.
Extracted<JsonValue> extract_json_value(const HttpRequest&, const JsonSchema& schema, std::string_view body) {
  auto result = read_json(body, schema);
  if (auto* failure = std::get_if<JsonFailure>(&result)) {
    if (failure->is_data()) {
      return text_response(422, "Failed to deserialize the JSON body into the target type: " + failure->message);
    }
    return text_response(400, "Failed to parse the request body as JSON: " + failure->message);
  }
  return std::get<JsonValue>(std::move(result));
}

}  // namespace quillon_backend::web_api
