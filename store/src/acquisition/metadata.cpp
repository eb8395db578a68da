#include "quillstore/acquisition/metadata.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "text/number.hpp"
#include "text/utf8.hpp"

namespace quillstore::acquisition {

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// ASCII classes, whatever the process locale says of other bytes.
constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_xdigit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---------------------------------------------------------------------------------------------
// Scalars

bool is_null_token(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// An unsigned integer: [+] then decimal digits, or 0x / 0o / 0b and digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool is_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

double parse_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (body.starts_with(".n") || body.starts_with(".N")) return std::numeric_limits<double>::quiet_NaN();
  return text::parse_double(s);
}

// The value of a plain (unquoted, untagged) scalar under the YAML 1.2 core schema.
YamlValue resolve_plain(const std::string& s) {
  if (s.empty() || is_null_token(s)) return YamlValue();
  if (s == "true" || s == "True" || s == "TRUE") return YamlValue(true);
  if (s == "false" || s == "False" || s == "FALSE") return YamlValue(false);
  if (s[0] == '-') {
    if (auto magnitude = parse_unsigned(std::string_view(s).substr(1))) {
      if (*magnitude == 0) return YamlValue(std::uint64_t{0});
      if (*magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return YamlValue(static_cast<std::int64_t>(0 - *magnitude));
    }
  } else if (auto value = parse_unsigned(s)) {
    return YamlValue(*value);
  }
  if (is_float_text(s)) return YamlValue(parse_float(s));
  return YamlValue(s);
}

// ---------------------------------------------------------------------------------------------
// Reading

// Appends to `out` a form of a key that equal keys share and unequal keys don't: the type's
// number, then the value; a text by its length and bytes, a list or mapping by its count and
// elements. Each part says where it ends, so no two values' forms run into each other. 0.0 and
// -0.0 share a form. False for a key that holds a NaN anywhere: it equals no key, not even
// itself. The form costs in proportion to the key's size.
bool append_key_form(const YamlValue& v, std::string& out) {
  const auto word = [&out](std::uint64_t w) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(w >> shift);
  };
  const auto text = [&](const std::string& s) {
    word(s.size());
    out += s;
  };
  out += static_cast<char>(v.type());
  switch (v.type()) {
    case YamlValue::Type::Null: return true;
    case YamlValue::Type::Bool: out += static_cast<char>(*v.as_bool()); return true;
    case YamlValue::Type::UInt: word(*v.as_u64()); return true;
    case YamlValue::Type::Int: word(static_cast<std::uint64_t>(*v.as_i64())); return true;
    case YamlValue::Type::Float: {
      const double d = *v.as_f64();
      if (std::isnan(d)) return false;
      word(std::bit_cast<std::uint64_t>(d == 0.0 ? 0.0 : d));
      return true;
    }
    case YamlValue::Type::String: text(*v.as_string()); return true;
    case YamlValue::Type::Sequence:
      word(v.as_sequence()->size());
      for (const auto& item : *v.as_sequence())
        if (!append_key_form(item, out)) return false;
      return true;
    case YamlValue::Type::Mapping:
      word(v.as_mapping()->size());
      for (const auto& [key, item] : *v.as_mapping())
        if (!append_key_form(key, out) || !append_key_form(item, out)) return false;
      return true;
    case YamlValue::Type::Tagged: {
      const auto* t = v.as_tagged();
      text(t->tag);
      word(t->value.size());
      for (const auto& item : t->value)
        if (!append_key_form(item, out)) return false;
      return true;
    }
  }
  return false;
}

struct ReadError {
  std::string message;
};

std::string where(const YAML::Node& node) {
  const auto mark = node.Mark();
  if (mark.is_null()) return "";
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

class Reader {
 public:
  explicit Reader(const std::string& text) : text_(text), utf8_(text::is_valid_utf8(text)) {}

  // The YAML library reads the escapes \N and \_ (which PyYAML writes for U+0085 and U+00A0) as
  // the single bytes 0x85 and 0xA0, not as the characters' UTF-8. In a scalar of a UTF-8 text no
  // such byte stands alone otherwise: it is read as its character. Nothing when `s` needs no
  // change.
  std::optional<std::string> mended(const std::string& s) const {
    if (!utf8_ || text::is_valid_utf8(s)) return std::nullopt;
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
      const auto seq = text::utf8_front(std::string_view(s).substr(i));
      if (seq.length != 0) {
        out.append(s, i, seq.length);
        i += seq.length;
        continue;
      }
      if (s[i] == '\x85' || s[i] == '\xA0') out += '\xC2';
      out += s[i++];
    }
    return out;
  }

  // The null token written at a null node, if there is one (empty for "key:" with no value).
  std::string_view null_text(const YAML::Node& node, const YAML::Node* key) const {
    const auto mark = node.Mark();
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text_.size()) return {};
    if (key != nullptr) {
      // A missing value is marked at the next token; an explicit one follows its key.
      const auto key_mark = key->Mark();
      if (mark.line != key_mark.line && mark.column <= key_mark.column) return {};
    }
    std::string_view rest = std::string_view(text_).substr(static_cast<std::size_t>(mark.pos));
    for (std::string_view token : {"~", "null", "Null", "NULL"}) {
      if (!rest.starts_with(token)) continue;
      if (rest.size() == token.size()) return token;
      char next = rest[token.size()];
      if (next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == ',' || next == '}' ||
          next == ']' || next == '#')
        return token;
    }
    return {};
  }

  // A value with no text at all after its key (not even a null token).
  bool is_absent(const YAML::Node& node, const YAML::Node& key) const {
    return node.IsNull() && (node.Tag().empty() || node.Tag() == "!" || node.Tag() == "?") &&
           null_text(node, &key).empty();
  }

  // The text of a scalar key or value as written.
  Result<std::string, ReadError> text_of(const YAML::Node& node, const YAML::Node* key, const char* what) const {
    if (node.IsScalar()) return mended(node.Scalar()).value_or(node.Scalar());
    if (node.IsNull()) return std::string(null_text(node, key));
    return err(ReadError{fmt::format("{} must be a scalar{}", what, where(node))});
  }

  Result<YamlValue, ReadError> value(const YAML::Node& node) const {
    const std::string& tag = node.Tag();
    const bool plain_tag = tag.empty() || tag == "?" || tag == "!";
    std::string core;
    if (tag.starts_with(kCoreTag)) core = tag.substr(kCoreTag.size());
    const bool custom = !plain_tag && core.empty();
    if (custom || (!core.empty() && core != "str" && core != "int" && core != "float" && core != "bool" &&
                   core != "null" && core != "map" && core != "seq")) {
      // The tag says how its scalar reads, so the text is kept as written: a !!binary 0x10 is four
      // characters of base64, not the number 16.
      if (node.IsScalar()) return YamlValue::tagged(tag, YamlValue(mended(node.Scalar()).value_or(node.Scalar())));
      auto inner = untagged(node, "?");
      if (!inner) return inner;
      return YamlValue::tagged(tag, std::move(inner).value());
    }
    return untagged(node, core.empty() ? tag : core);
  }

  // Whether a collection may carry `tag` as `untagged` is given it: none, or its own core tag.
  // Python's reader has no scalar of a list or a mapping.
  static bool collection_fits(const std::string& tag, std::string_view own) {
    return tag.empty() || tag == "?" || tag == "!" || tag == own;
  }

  Result<YamlValue, ReadError> untagged(const YAML::Node& node, const std::string& tag) const {
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (tag == "str") return YamlValue(std::string());
        return YamlValue();
      case YAML::NodeType::Scalar: {
        const auto fixed = mended(node.Scalar());
        const std::string& s = fixed ? *fixed : node.Scalar();
        if (tag == "!" || tag == "str") return YamlValue(s);
        if (tag == "?" || tag.empty()) return resolve_plain(s);
        YamlValue v = resolve_plain(s);
        bool fits = (tag == "int" && (v.type() == YamlValue::Type::UInt || v.type() == YamlValue::Type::Int)) ||
                    (tag == "bool" && v.type() == YamlValue::Type::Bool) || (tag == "null" && v.is_null());
        if (tag == "float") {
          if (auto f = v.as_f64()) return YamlValue(*f);
        }
        if (fits) return v;
        return err(ReadError{fmt::format("invalid value for tag !!{}{}", tag, where(node))});
      }
      case YAML::NodeType::Sequence: {
        if (!collection_fits(tag, "seq")) return err(ReadError{fmt::format("invalid value for tag !!{}{}", tag, where(node))});
        YamlValue::Sequence seq;
        for (const auto& item : node) {
          auto v = value(item);
          if (!v) return v;
          seq.push_back(std::move(v).value());
        }
        return YamlValue(std::move(seq));
      }
      case YAML::NodeType::Map: {
        if (!collection_fits(tag, "map")) return err(ReadError{fmt::format("invalid value for tag !!{}{}", tag, where(node))});
        auto m = mapping(node);
        if (!m) return err(std::move(m).error());
        return YamlValue(std::move(m).value());
      }
    }
    return YamlValue();
  }

  // A mapping of any values; the same key twice is an error at any depth. Keys are found by
  // their forms in an ordered set: a key costs its form's length times the log of the number of
  // keys, whatever keys a sender chooses (keys can be chosen to share any hash without a secret).
  Result<YamlValue::Mapping, ReadError> mapping(const YAML::Node& node) const {
    YamlValue::Mapping out;
    std::set<std::string> seen;  // the forms of the keys so far
    for (auto it = node.begin(); it != node.end(); ++it) {
      auto k = value(it->first);
      if (!k) return err(std::move(k).error());
      std::string form;
      if (append_key_form(k.value(), form) && !seen.insert(std::move(form)).second)
        return err(ReadError{fmt::format("duplicate key{}", where(it->first))});
      auto v = value(it->second);
      if (!v) return err(std::move(v).error());
      out.emplace_back(std::move(k).value(), std::move(v).value());
    }
    return out;
  }

  Result<std::uint64_t, ReadError> unsigned_value(const YAML::Node& node, const char* key) const {
    if (node.IsScalar() && node.Tag() == "?") {
      if (auto v = parse_unsigned(node.Scalar())) return *v;
    }
    return err(ReadError{fmt::format("params.{}: expected an unsigned integer{}", key, where(node))});
  }

  Result<Params, ReadError> params(const YAML::Node& node, const YAML::Node& key) const {
    Params out;
    if (is_absent(node, key)) return err(ReadError{"params: missing field `model`"});
    if (!node.IsMap()) return err(ReadError{fmt::format("params: expected a mapping{}", where(node))});
    bool has_model = false, has_channels = false, has_windows = false, has_samples = false;
    for (auto it = node.begin(); it != node.end(); ++it) {
      auto name = text_of(it->first, nullptr, "a key of params");
      if (!name) return err(std::move(name).error());
      const std::string& k = name.value();
      auto duplicate = [&] { return ReadError{fmt::format("params: duplicate field `{}`{}", k, where(it->first))}; };
      if (k == "model") {
        if (has_model) return err(duplicate());
        auto text = text_of(it->second, &it->first, "params.model");
        if (!text) return err(std::move(text).error());
        out.model = std::move(text).value();
        has_model = true;
      } else if (k == "channels" || k == "windows" || k == "samples") {
        bool& seen = k == "channels" ? has_channels : k == "windows" ? has_windows : has_samples;
        if (seen) return err(duplicate());
        auto v = unsigned_value(it->second, k.c_str());
        if (!v) return err(std::move(v).error());
        (k == "channels" ? out.channels : k == "windows" ? out.windows : out.samples) = v.value();
        seen = true;
      } else {
        auto v = value(it->second);
        if (!v) return err(std::move(v).error());
        out.extra.emplace_back(k, std::move(v).value());
      }
    }
    if (!has_model) return err(ReadError{"params: missing field `model`"});
    if (!has_channels) return err(ReadError{"params: missing field `channels`"});
    if (!has_windows) return err(ReadError{"params: missing field `windows`"});
    if (!has_samples) return err(ReadError{"params: missing field `samples`"});
    std::set<std::string_view> extra_keys;  // ordered, for the same reason as a mapping's keys
    for (const auto& [k, _] : out.extra)
      if (!extra_keys.insert(k).second) return err(ReadError{fmt::format("params: duplicate field `{}`", k)});
    return out;
  }

  Result<Metadata, ReadError> document(const YAML::Node& root) const {
    Metadata out;
    if (root.IsNull()) return err(ReadError{"missing field `params`"});
    if (!root.IsMap()) return err(ReadError{"expected a mapping at the root"});
    bool has_params = false, has_registers = false;
    for (auto it = root.begin(); it != root.end(); ++it) {
      auto name = text_of(it->first, nullptr, "a key of the root");
      if (!name) return err(std::move(name).error());
      if (name.value() == "params") {
        if (has_params) return err(ReadError{"duplicate field `params`"});
        auto p = params(it->second, it->first);
        if (!p) return err(std::move(p).error());
        out.params = std::move(p).value();
        has_params = true;
      } else if (name.value() == "registers") {
        if (has_registers) return err(ReadError{"duplicate field `registers`"});
        if (!is_absent(it->second, it->first)) {
          if (!it->second.IsMap())
            return err(ReadError{fmt::format("registers: expected a mapping{}", where(it->second))});
          auto m = mapping(it->second);
          if (!m) return err(std::move(m).error());
          out.registers = std::move(m).value();
        }
        has_registers = true;
      }
    }
    if (!has_params) return err(ReadError{"missing field `params`"});
    if (!has_registers) return err(ReadError{"missing field `registers`"});
    return out;
  }

 private:
  const std::string& text_;
  bool utf8_;  // whether the text is UTF-8
};

// ---------------------------------------------------------------------------------------------
// Writing

struct WriteError {
  std::string message;
};

class Writer {
 public:
  std::string out;
  std::optional<WriteError> failure;

  void fail(std::string message) {
    if (!failure) failure = WriteError{std::move(message)};
  }

  static bool plain_safe(std::string_view s) {
    if (s.empty()) return false;
    if (!(ascii_alpha(s[0]) || s[0] == '_')) return false;
    for (char c : s) {
      if (!(ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
    }
    // Words that read as booleans or nulls in YAML 1.1 or 1.2.
    std::string lower;
    for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    for (std::string_view word : {"null", "true", "false", "yes", "no", "on", "off", "y", "n"})
      if (lower == word) return false;
    return true;
  }

  // Characters Python's YAML reader refuses in a text (C1 controls, U+FFFE, U+FFFF) or reads as
  // line breaks (U+0085, U+2028, U+2029): a quoted text holds them as escapes, a literal block
  // not at all.
  static bool python_escapes(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFFFE || c == 0xFFFF;
  }

  std::string quoted(std::string_view s) {
    if (!text::is_valid_utf8(s)) fail("a string is not valid UTF-8");
    std::string q = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      auto u = static_cast<unsigned char>(c);
      if (u >= 0xC0) {
        const auto seq = text::utf8_front(s.substr(i));
        if (seq.length != 0 && python_escapes(seq.code)) {
          q += seq.code <= 0xFF ? fmt::format("\\x{:02X}", static_cast<std::uint32_t>(seq.code))
                                : fmt::format("\\u{:04X}", static_cast<std::uint32_t>(seq.code));
          i += seq.length - 1;
          continue;
        }
      }
      switch (c) {
        case '"': q += "\\\""; break;
        case '\\': q += "\\\\"; break;
        case '\n': q += "\\n"; break;
        case '\t': q += "\\t"; break;
        case '\r': q += "\\r"; break;
        case '\0': q += "\\0"; break;
        default:
          if (u < 0x20 || u == 0x7F) q += fmt::format("\\x{:02X}", u);
          else q += c;
      }
    }
    return q + "\"";
  }

  std::string scalar_string(std::string_view s) { return plain_safe(s) ? std::string(s) : quoted(s); }

  static std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".") == std::string::npos) {
      auto e = s.find_first_of("eE");
      s.insert(e == std::string::npos ? s.size() : e, ".0");
    }
    return s;
  }

  // Whether a reader scans `s` back whole as a tag: ASCII letters, digits, '-', the `extra`
  // characters and '%' with two hex digits. A %TAG prefix may give a tag any other byte.
  static bool scans_as_tag(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      if (ascii_alpha(c) || ascii_digit(c) || c == '-' || extra.find(c) != std::string_view::npos) continue;
      if (c == '%' && i + 2 < s.size() && ascii_xdigit(s[i + 1]) && ascii_xdigit(s[i + 2])) {
        i += 2;
        continue;
      }
      return false;
    }
    return !s.empty();
  }

  // "!!x" and "!x" where the reader scans x back as a tag, "!<...>" where it scans the whole;
  // a tag neither reads back as itself cannot be written.
  std::string tag_text(const std::string& tag) {
    constexpr std::string_view kShorthand = "#;/?:@&=+$_.~*'()";
    constexpr std::string_view kVerbatim = "#;/?:@&=+$_.~*'()!";
    if (tag.starts_with(kCoreTag) && scans_as_tag(std::string_view(tag).substr(kCoreTag.size()), kShorthand))
      return "!!" + tag.substr(kCoreTag.size());
    if (tag.starts_with("!") && scans_as_tag(std::string_view(tag).substr(1), kShorthand)) return tag;
    if (scans_as_tag(tag, kVerbatim)) return "!<" + tag + ">";
    fail("a tag cannot be written: " + tag);
    return {};
  }

  // A reader takes a key without "? " only up to 1024 characters as written (quotes and
  // escapes count), so the limit is on the written text, not on the string.
  static constexpr std::size_t kLongestImplicitKey = 1000;

  // A one-line form of any value (flow collections, quoted strings).
  std::string flow(const YamlValue& v) {
    switch (v.type()) {
      case YamlValue::Type::Null: return "null";
      case YamlValue::Type::Bool: return *v.as_bool() ? "true" : "false";
      case YamlValue::Type::UInt: return std::to_string(*v.as_u64());
      case YamlValue::Type::Int: return std::to_string(*v.as_i64());
      case YamlValue::Type::Float: return float_text(*v.as_f64());
      case YamlValue::Type::String: return scalar_string(*v.as_string());
      case YamlValue::Type::Sequence: {
        std::string s = "[";
        bool first = true;
        for (const auto& item : *v.as_sequence()) {
          if (!first) s += ", ";
          first = false;
          s += flow(item);
        }
        return s + "]";
      }
      case YamlValue::Type::Mapping: {
        std::string s = "{";
        bool first = true;
        for (const auto& [k, item] : *v.as_mapping()) {
          if (!first) s += ", ";
          first = false;
          const std::string key_text = flow(k);
          const bool explicit_key = is_block_collection(k) || key_text.size() > kLongestImplicitKey;
          s += (explicit_key ? "? " + key_text + " : " : key_text + ": ") + flow(item);
        }
        return s + "}";
      }
      case YamlValue::Type::Tagged: {
        const auto* t = v.as_tagged();
        return tag_text(t->tag) + " " + flow(t->value.at(0));
      }
    }
    return "null";
  }

  static bool is_block_collection(const YamlValue& v) {
    if (const auto* s = v.as_sequence()) return !s->empty();
    if (const auto* m = v.as_mapping()) return !m->empty();
    return false;
  }

  // A string with line breaks as a literal block, when that form holds it exactly.
  bool literal_block(std::string_view s, std::size_t indent) {
    if (s.find('\n') == std::string_view::npos || !text::is_valid_utf8(s)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) return false;
      if (u >= 0xC0 && python_escapes(text::utf8_front(s.substr(i)).code)) return false;
    }
    // Content indentation is detected from the first non-empty line: it must not start with
    // a space, and a string of line breaks only has no such line.
    std::size_t first = s.find_first_not_of('\n');
    if (first == std::string_view::npos || s[first] == ' ' || s[first] == '\t') return false;
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    std::string_view body = s.substr(0, s.size() - trailing);
    out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    out += "\n";
    const std::string pad(indent, ' ');
    std::size_t pos = 0;
    while (true) {
      std::size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty()) out += pad;
      out += line;
      out += "\n";
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    for (std::size_t i = 1; i < trailing; ++i) out += "\n";
    return true;
  }

  // Writes what follows "key:" or "-", through the end of the line(s). Below the deepest block
  // level a value goes on one line, so that no line's indentation is paid again per element.
  void after_indicator(const YamlValue& v, std::size_t indent) {
    const bool block = indent < 2 * Metadata::kDeepestBlockLevel;
    if (const auto* m = v.as_mapping(); block && m && !m->empty()) {
      out += "\n";
      mapping(*m, indent + 2);
      return;
    }
    if (const auto* s = v.as_sequence(); block && s && !s->empty()) {
      out += "\n";
      sequence(*s, indent + 2);
      return;
    }
    out += " ";
    if (const auto* str = v.as_string(); block && str && literal_block(*str, indent + 2)) return;
    out += flow(v);
    out += "\n";
  }

  void key(const YamlValue& k, std::size_t indent) {
    const std::string text = flow(k);
    if (is_block_collection(k) || k.as_tagged() != nullptr || text.size() > kLongestImplicitKey) {
      out += "? " + text + "\n" + std::string(indent, ' ') + ":";
    } else {
      out += text + ":";
    }
  }

  void mapping(const YamlValue::Mapping& m, std::size_t indent) {
    for (const auto& [k, v] : m) {
      out += std::string(indent, ' ');
      key(k, indent);
      after_indicator(v, indent);
    }
  }

  void sequence(const YamlValue::Sequence& s, std::size_t indent) {
    for (const auto& item : s) {
      out += std::string(indent, ' ') + "-";
      after_indicator(item, indent);
    }
  }
};

// ---------------------------------------------------------------------------------------------
// What Python can load

// Python's yaml.safe_load opens every metadata.yml in the analysis library and constructs each
// node by its tag. It has constructors for the core scalars, lists and mappings (the reader
// resolves those itself, and refuses a scalar that does not fit its tag), for !!binary (a text
// decoded as base64), !!timestamp (a date, or a date and a time), !!set (a set of a mapping's
// keys), and !!omap and !!pairs (lists of (key, value) of a list of one-entry mappings); it
// fails on any other tag: local ones, !!python/..., and !!merge and !!value outside keys.
// A mapping becomes a dict, whose keys must hash: a list, dict, set, ordered map or pairs
// cannot be one. A !!merge key takes the entries of its value (a mapping, or a list of mappings,
// whose own tags are never constructed) into its mapping; a !!value key reads as its text. The
// pairs of an !!omap or !!pairs are constructed as two values: no hashing, no merging.
class PythonLoads {
 public:
  // Why Python cannot construct `v`, or nothing.
  static std::optional<std::string> refusal(const YamlValue& v) {
    switch (v.type()) {
      case YamlValue::Type::Sequence:
        for (const auto& item : *v.as_sequence())
          if (auto why = refusal(item)) return why;
        return std::nullopt;
      case YamlValue::Type::Mapping: return refusal(*v.as_mapping());
      case YamlValue::Type::Tagged: return tagged_refusal(*v.as_tagged());
      default: return std::nullopt;
    }
  }
  // Why Python cannot construct a dict of `map`, or nothing.
  static std::optional<std::string> refusal(const YamlValue::Mapping& map) {
    for (const auto& [key, item] : map)
      if (auto why = entry_refusal(key, item)) return why;
    return std::nullopt;
  }

 private:
  static bool is(const YamlValue::Tagged& t, std::string_view name) {
    return t.tag.size() == kCoreTag.size() + name.size() && t.tag.starts_with(kCoreTag) && t.tag.ends_with(name);
  }

  // The node under a tag that Python reads past without constructing it.
  static const YamlValue& under_tag(const YamlValue& v) {
    const auto* t = v.as_tagged();
    return t == nullptr ? v : t->value.at(0);
  }

  static std::optional<std::string> entry_refusal(const YamlValue& key, const YamlValue& value) {
    if (const auto* t = key.as_tagged()) {
      if (is(*t, "merge")) return merge_refusal(value);
      if (is(*t, "value")) {
        if (t->value.at(0).as_string() == nullptr) return "a !!value key that is not a scalar";
        return refusal(value);
      }
    }
    if (auto why = refusal(key)) return "a key holds " + *why;
    switch (key.type()) {
      case YamlValue::Type::Sequence: return "a list as a key";
      case YamlValue::Type::Mapping: return "a mapping as a key";
      case YamlValue::Type::Tagged:
        if (!is(*key.as_tagged(), "binary") && !is(*key.as_tagged(), "timestamp"))
          return fmt::format("a key tagged {}, which Python cannot hash", key.as_tagged()->tag);
        break;
      default: break;
    }
    return refusal(value);
  }

  static std::optional<std::string> merge_refusal(const YamlValue& value) {
    const YamlValue& merged = under_tag(value);
    if (const auto* map = merged.as_mapping()) return refusal(*map);
    if (const auto* list = merged.as_sequence()) {
      for (const auto& item : *list)
        if (under_tag(item).as_mapping() == nullptr) return "a merge key whose value is not a mapping or a list of mappings";
      for (const auto& item : *list)
        if (auto why = refusal(*under_tag(item).as_mapping())) return why;
      return std::nullopt;
    }
    return "a merge key whose value is not a mapping or a list of mappings";
  }

  static std::optional<std::string> tagged_refusal(const YamlValue::Tagged& t) {
    const YamlValue& inner = t.value.at(0);
    if (is(t, "binary") || is(t, "timestamp")) {
      // (A tagged scalar is read as its text.)
      const std::string* text = inner.as_string();
      if (text && (is(t, "binary") ? decodes_as_base64(*text) : reads_as_timestamp(*text))) return std::nullopt;
    } else if (is(t, "set")) {
      if (const auto* map = inner.as_mapping()) return refusal(*map);
    } else if (is(t, "omap") || is(t, "pairs")) {
      if (const auto* list = inner.as_sequence()) return pairs_refusal(*list);
    }
    return fmt::format("a value tagged {} that Python's YAML reader cannot load", t.tag);
  }

  static std::optional<std::string> pairs_refusal(const YamlValue::Sequence& list) {
    for (const auto& item : list) {
      const auto* pair = under_tag(item).as_mapping();
      if (pair == nullptr || pair->size() != 1) return "an ordered map or pairs of an item that is not one key and value";
      if (auto why = refusal(pair->front().first)) return why;
      if (auto why = refusal(pair->front().second)) return why;
    }
    return std::nullopt;
  }

  // Python's base64.decodebytes: ASCII only; characters outside the alphabet are skipped; the
  // data characters make whole groups of four, or '=' pads the last group of two or three.
  static bool decodes_as_base64(std::string_view s) {
    int in_group = 0, pads = 0;
    for (char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) return false;
      if (c == '=') {
        if (in_group >= 2 && in_group + ++pads >= 4) return true;  // the rest is not read
        continue;
      }
      if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '/')) continue;
      pads = 0;
      in_group = (in_group + 1) % 4;
    }
    return in_group == 0;
  }

  // PyYAML's timestamp: yyyy-m-d, optionally a time (h:mm:ss, a fraction, a zone Z or +h[:mm])
  // after 'T', 't' or blanks; a real date and time, in a zone less than a day off.
  static bool reads_as_timestamp(std::string_view s) {
    // Python's '$' also matches before a final line break.
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    std::size_t i = 0;
    const auto digits = [&](std::size_t least, std::size_t most, int& out) {
      std::size_t n = 0;
      out = 0;
      while (n < most && i < s.size() && ascii_digit(s[i])) out = out * 10 + (s[i++] - '0'), ++n;
      return n >= least;
    };
    const auto literal = [&](char c) { return i < s.size() && s[i] == c ? (++i, true) : false; };
    int year = 0, month = 0, day = 0;
    if (!digits(4, 4, year) || !literal('-') || !digits(1, 2, month) || !literal('-') || !digits(1, 2, day))
      return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap))
      return false;
    if (i == s.size()) return true;
    if (s[i] == 'T' || s[i] == 't') {
      ++i;
    } else {
      const std::size_t blanks = i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i == blanks) return false;
    }
    int hour = 0, minute = 0, second = 0;
    if (!digits(1, 2, hour) || !literal(':') || !digits(2, 2, minute) || !literal(':') || !digits(2, 2, second))
      return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    if (literal('.'))
      while (i < s.size() && ascii_digit(s[i])) ++i;
    if (i == s.size()) return true;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (literal('Z')) return i == s.size();
    if (!literal('+') && !literal('-')) return false;
    int zone_hours = 0, zone_minutes = 0;
    if (!digits(1, 2, zone_hours)) return false;
    if (literal(':') && !digits(2, 2, zone_minutes)) return false;
    return i == s.size() && zone_hours * 60 + zone_minutes < 24 * 60;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// YamlValue

std::optional<bool> YamlValue::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> YamlValue::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> YamlValue::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_))
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<double> YamlValue::as_f64() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  if (const auto* m = as_mapping())
    for (const auto& [k, v] : *m)
      if (const auto* s = k.as_string(); s && *s == key) return &v;
  return nullptr;
}

const YamlValue* Params::extra_value(std::string_view key) const {
  for (const auto& [k, v] : extra)
    if (k == key) return &v;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Metadata

namespace {

// Measures a text's document as it would be read, without building it, and refuses it when it
// reads as more than the bounds allow (see `Metadata`) or when the text holds a second document.
// Nodes are counted as the parser reports them, so a text of millions of values is refused after
// the first million, unread past there.
// The library's document shares an aliased node between its uses, but the value read from it
// (and the text written from that) holds a copy per use: eight nested anchors of ten aliases
// each, a few hundred bytes, expand to 10^8 nodes. A tag handle of a %TAG directive reads as its
// whole prefix at each use. Every node's expanded size is known once it ends, so each alias
// costs one addition here, however much it stands for; the parser builds each tag in full, but
// the pass stops at the first node past the bound.
class DocumentCheck final : public YAML::EventHandler {
 public:
  // A node's size once read, its aliases expanded.
  struct Weight {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;   // of scalars and tags
    std::uint64_t levels = 0;  // of collections, itself included (0 for a scalar)
  };
  struct Refused {
    std::string message;
    bool too_large = true;  // past a bound, rather than a second document or an alias cycle
  };

  explicit DocumentCheck(std::uint64_t text_size)
      : text_size_(text_size),
        most_bytes_read_(text_size + std::max(Metadata::kAddedBytesFloor, Metadata::kAddedMultiple * text_size)) {}

  // Whether the text held a document.
  bool seen() const { return documents_ == 1; }

  void OnDocumentStart(const YAML::Mark&) override {
    // A second document is refused as it starts, unread: nothing in it is measured, and on some
    // invalid texts (a stray "," at the start is enough) the library's parser reports one empty
    // document after another without end.
    if (++documents_ > 1) throw Refused{"more than one YAML document", false};
  }
  void OnDocumentEnd() override {
    const std::uint64_t most_nodes_added =
        std::max(Metadata::kAddedNodesFloor, Metadata::kAddedMultiple * own_.nodes);
    if (aliased_.nodes > most_nodes_added)
      throw Refused{fmt::format("aliases add {} nodes to a document of {} nodes (at most {})", aliased_.nodes,
                                own_.nodes, most_nodes_added)};
  }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    own(0);
    node(anchor, {1, 0, 0});
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An anchor is known from its node's start on: an alias inside that node makes a cycle.
    if (anchor >= anchored_.size() || !anchored_[anchor])
      throw Refused{fmt::format("an alias refers to a node that holds it, at line {}, column {}", mark.line + 1,
                                mark.column + 1),
                    false};
    const Weight w = *anchored_[anchor];
    aliased_.nodes += w.nodes;
    aliased_.bytes += w.bytes;
    if (aliased_.bytes > Metadata::kMaxAliasedBytes)
      throw Refused{fmt::format("aliases expand the document by more than {} bytes", Metadata::kMaxAliasedBytes)};
    check_nodes_read();
    check_bytes_read();
    add(w);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    own(tag.size() + value.size());
    node(anchor, {1, tag.size() + value.size(), 0});
  }
  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    start(tag, anchor);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    start(tag, anchor);
  }
  void OnMapEnd() override { end(); }

 private:
  // A node of the text itself (not an alias), with `bytes` of scalar and tag.
  void own(std::uint64_t bytes) {
    ++own_.nodes;
    own_.bytes += bytes;
    check_nodes_read();
    check_bytes_read();
  }
  void check_nodes_read() const {
    if (own_.nodes + aliased_.nodes > Metadata::kMaxNodes)
      throw Refused{fmt::format("the document reads as more than {} nodes", Metadata::kMaxNodes)};
  }
  void check_bytes_read() const {
    const std::uint64_t read = own_.bytes + aliased_.bytes;
    if (read > most_bytes_read_)
      throw Refused{fmt::format("the document reads as more than {} bytes of scalars and tags from {} bytes of text",
                                most_bytes_read_, text_size_)};
  }
  // A node of weight `w` ends; it may be the value of `anchor` (0: none).
  void node(YAML::anchor_t anchor, Weight w) {
    if (anchor != YAML::NullAnchor) {
      if (anchored_.size() <= anchor) anchored_.resize(anchor + 1);
      anchored_[anchor] = w;
    }
    add(w);
  }
  void add(const Weight& w) {
    // The parser bounds the nesting of the text; an alias of a deep node inside another could
    // nest without end, and reading a value takes stack in proportion to its depth.
    if (open_.size() + w.levels > Metadata::kDeepestReadLevel)
      throw Refused{fmt::format("collections nested more than {} levels deep", Metadata::kDeepestReadLevel), false};
    if (open_.empty()) return;
    Weight& parent = open_.back().weight;
    parent.nodes += w.nodes;
    parent.bytes += w.bytes;
    parent.levels = std::max(parent.levels, w.levels);
  }
  void start(const std::string& tag, YAML::anchor_t anchor) {
    own(tag.size());
    open_.push_back({anchor, {1, tag.size(), 0}});
  }
  void end() {
    if (open_.empty()) return;
    Open done = open_.back();
    open_.pop_back();
    ++done.weight.levels;  // the levels of its contents so far, and its own
    node(done.anchor, done.weight);
  }

  struct Open {
    YAML::anchor_t anchor;
    Weight weight;  // so far
  };
  std::uint64_t text_size_;
  std::uint64_t most_bytes_read_;
  std::size_t documents_ = 0;
  std::vector<Open> open_;
  // By anchor number (numbered from 1): the weight of its node once it ended.
  std::vector<std::optional<Weight>> anchored_;
  // The nodes of the text itself, with their scalars and tags as read (tag handles in full).
  Weight own_;
  // Brought in by the aliases so far. Each alias adds at most the bounds, so nothing here comes
  // near overflowing.
  Weight aliased_;
};

// Whether `text` holds a document (an empty text holds none). Throws `DocumentCheck::Refused`
// for a text of more than one document, or one that reads as more than the bounds allow.
bool holds_a_document(const std::string& text) {
  std::istringstream in(text);
  YAML::Parser parser(in);
  DocumentCheck check(text.size());
  parser.HandleNextDocument(check);
  // Anything after the first document (a "---" with nothing after it too) is a second one.
  parser.HandleNextDocument(check);
  return check.seen();
}

}  // namespace

Result<Metadata, MetadataError> Metadata::try_from(std::string text) {
  std::vector<YAML::Node> documents;
  try {
    if (holds_a_document(text)) documents.push_back(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return err(MetadataError::serialization(e.what()));
  } catch (const DocumentCheck::Refused& refused) {
    return err(MetadataError::serialization(refused.message));
  }
  Reader reader(text);
  try {
    auto parsed = reader.document(documents.empty() ? YAML::Node() : documents.front());
    if (!parsed) return err(MetadataError::serialization(std::move(parsed).error().message));
    for (const auto& [key, value] : parsed->params.extra)
      if (auto why = PythonLoads::refusal(value)) return err(MetadataError::serialization("params." + key + ": " + *why));
    if (auto why = PythonLoads::refusal(parsed->registers)) return err(MetadataError::serialization("registers: " + *why));
    return std::move(parsed).value();
  } catch (const YAML::Exception& e) {
    return err(MetadataError::serialization(e.what()));
  }
}

Result<void, MetadataError> Metadata::check_size(const std::string& text) {
  try {
    holds_a_document(text);
  } catch (const YAML::Exception&) {
    // Not this check's to refuse.
  } catch (const DocumentCheck::Refused& refused) {
    if (refused.too_large) return err(MetadataError::serialization(refused.message));
  }
  return {};
}

namespace {

// The levels of collections in `v`, itself included: 0 for a scalar.
std::size_t nesting(const YamlValue& v);

std::size_t nesting(const YamlValue::Mapping& m) {
  std::size_t most = 0;
  for (const auto& [key, item] : m) most = std::max({most, nesting(key), nesting(item)});
  return most + 1;
}

std::size_t nesting(const YamlValue& v) {
  switch (v.type()) {
    case YamlValue::Type::Sequence: {
      std::size_t most = 0;
      for (const auto& item : *v.as_sequence()) most = std::max(most, nesting(item));
      return most + 1;
    }
    case YamlValue::Type::Mapping: return nesting(*v.as_mapping());
    case YamlValue::Type::Tagged: return nesting(v.as_tagged()->value.at(0));
    default: return 0;
  }
}

}  // namespace

Result<std::string, std::string> Metadata::to_yaml() const {
  // The root holds `params` and `registers`, which hold the rest.
  std::size_t deepest = nesting(registers) + 1;
  for (const auto& [k, v] : params.extra) deepest = std::max(deepest, nesting(v) + 2);
  if (deepest > kDeepestLevel) return err(fmt::format("metadata nested deeper than {} levels", kDeepestLevel));
  Writer w;
  w.out += "params:\n";
  w.out += "  model:";
  w.after_indicator(YamlValue(params.model), 2);
  w.out += fmt::format("  channels: {}\n  windows: {}\n  samples: {}\n", params.channels, params.windows,
                       params.samples);
  for (const auto& [k, v] : params.extra) {
    w.out += "  ";
    w.key(YamlValue(k), 2);
    w.after_indicator(v, 2);
  }
  w.out += "registers:";
  if (registers.empty()) {
    w.out += " {}\n";
  } else {
    w.out += "\n";
    w.mapping(registers, 2);
  }
  if (w.failure) return err(std::move(w.failure->message));
  return std::move(w.out);
}

// ---------------------------------------------------------------------------------------------
// MiscDataKind

std::string to_string(MiscDataKind kind) {
  switch (kind) {
    case MiscDataKind::ReadoutMetadata: return "readout_metadata";
    case MiscDataKind::PedestalsCalibration: return "pedestals_calibration";
    case MiscDataKind::TimingCalibration: return "timing_calibration";
    case MiscDataKind::Adc2mvCalibration: return "adc2mv_calibration";
  }
  return "readout_metadata";
}

Result<MiscDataKind, MetadataError> misc_data_kind_from_str(std::string_view text) {
  for (auto kind : {MiscDataKind::ReadoutMetadata, MiscDataKind::PedestalsCalibration,
                    MiscDataKind::TimingCalibration, MiscDataKind::Adc2mvCalibration})
    if (to_string(kind) == text) return kind;
  return err(MetadataError(MetadataError::Unreadable));
}

}  // namespace quillstore::acquisition
