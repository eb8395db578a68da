#include "yaml_writer.hpp"

#include <bit>
#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "python_scalars.hpp"
#include "text/utf8.hpp"
#include "yaml_document.hpp"

namespace quillstore::acquisition::yaml {

namespace {

constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A shared scalar whose text is this short or shorter is written at each use: an alias
// ("*id001") would be no shorter.
constexpr std::size_t kShortScalar = 8;
// Integers of more bits are written in hexadecimal, whose reading costs Python time in
// proportion to the digits (it refuses decimal texts of more than 4,300 digits).
constexpr std::size_t kMostDecimalBits = 4096;
// A reader takes a key without "? " only up to 1024 characters as written (quotes, escapes and
// anchors count), so the limit is on the written text, not on the value.
constexpr std::size_t kLongestImplicitKey = 1000;

// Characters Python's YAML reader refuses in a text (C1 controls, U+FFFE, U+FFFF), reads as line
// breaks (U+0085, U+2028, U+2029) or skips at the start (U+FEFF): a quoted text holds them as
// escapes, a literal block not at all.
bool python_escapes(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

// A text written as it is: ASCII letters, digits and "_-./", starting with a letter or '_', and
// read back by PyYAML's resolver as a text (not yes, No, null...).
bool plain_safe(std::string_view s) {
  if (s.empty() || !(ascii_alpha(s[0]) || s[0] == '_')) return false;
  for (char c : s)
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  return pyyaml::resolve_plain(s) == pyyaml::Tag::Str;
}

std::string float_text(double d, bool shared_nan) {
  // Only ".nan" reads as PyYAML's one NaN object; float("nan") makes a NaN of its own.
  if (std::isnan(d)) return shared_nan ? ".nan" : "!!float nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", d);  // the shortest text that reads back as `d`
  // PyYAML reads a float only with a point, and with a sign in the exponent (which fmt writes).
  if (s.find('.') == std::string::npos) {
    const auto e = s.find_first_of("eE");
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t b0 = static_cast<unsigned char>(bytes[i]);
    const std::uint32_t b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

struct Ref {
  const YamlDocument* d;
  std::uint32_t n;
  const Node& node() const { return d->at(n); }
};

class Writer {
 public:
  explicit Writer(std::uint64_t most_bytes) : most_bytes_(most_bytes) {}

  std::string out;
  std::optional<std::string> failure;

  void fail(std::string message) {
    if (!failure) failure = std::move(message);
  }
  bool failed() {
    if (!failure && out.size() > most_bytes_) fail(fmt::format("the text passes {} bytes", most_bytes_));
    return failure.has_value();
  }

  // Counts the uses of every node the text will hold, to know which are shared.
  void count(const YamlValue& v) {
    if (v.document() == nullptr) return;
    const YamlDocument* d = v.document();
    auto& uses = state(d).uses;
    // A collection is looked into at its first use; a scalar is only counted.
    std::vector<std::uint32_t> todo;
    const auto use = [&](std::uint32_t n) {
      if (uses[n] < 2) ++uses[n];
      if (uses[n] == 1 && !scalar_shaped(d->at(n))) todo.push_back(n);
    };
    use(v.node());
    while (!todo.empty()) {
      const Node& n = d->at(todo.back());
      todo.pop_back();
      const std::uint32_t* c = d->children(n);
      if (map_shaped(n)) {
        for (std::uint32_t e = 0; e < n.size; ++e) {
          if (!d->is_merge_key(c[2 * e])) use(c[2 * e]);
          use(c[2 * e + 1]);
        }
      } else {
        for (std::uint32_t k = 0; k < n.size; ++k) use(c[k]);
      }
    }
  }

  // What follows "key:" or "-", through the end of its lines. `level` is the nesting of the
  // collection that holds the value.
  void after_indicator(Ref r, std::size_t indent, std::size_t level) {
    if (failed()) return;
    const Node& n = r.node();
    if (scalar_shaped(n)) {
      std::string text = scalar_text(r);
      const std::string props = scalar_props(r, text);
      out += ' ';
      if (props.starts_with('*')) {
        out += props;
        out += '\n';
        return;
      }
      if (!props.empty()) out += props + ' ';
      if (is(n, YamlKind::Str) && block(indent) && literal_block(r.d->text(n), indent + 2)) return;
      out += text;
      out += '\n';
      return;
    }
    const std::string props = collection_props(r);
    if (props.starts_with('*')) {
      out += ' ' + props + '\n';
      return;
    }
    if (level + 1 > Metadata::kDeepestLevel) return fail(fmt::format("metadata nested deeper than {} levels", Metadata::kDeepestLevel));
    if (n.size != 0 && block(indent) && !scalar_list(r)) {
      if (!props.empty()) out += ' ' + props;
      out += '\n';
      if (map_shaped(n)) mapping(r, indent + 2, level + 1);
      else sequence(r, indent + 2, level + 1);
      return;
    }
    out += ' ';
    if (!props.empty()) out += props + ' ';
    flow(r, level + 1, /*props_written=*/true);
    out += '\n';
  }

  // A text given as a string, not a node (the model).
  void text_after_indicator(std::string_view s, std::size_t indent) {
    out += ' ';
    if (literal_block(s, indent + 2)) return;
    out += string_text(s);
    out += '\n';
  }

  // "key:" of a block mapping, or "? key" and ":" on the next line when the key is long.
  void block_key(const std::string& head, std::size_t indent) {
    if (head.size() > kLongestImplicitKey) out += "? " + head + '\n' + std::string(indent, ' ') + ':';
    else out += head + ':';
  }

  std::string key_head(Ref k) {
    std::string text = scalar_text(k);
    const std::string props = scalar_props(k, text);
    if (props.starts_with('*')) return props + ' ';
    return props.empty() ? text : props + ' ' + text;
  }

  std::string string_text(std::string_view s) { return plain_safe(s) ? std::string(s) : quoted(s); }

 private:
  struct DocumentState {
    std::vector<std::uint8_t> uses;  // per node: 0, 1, or 2 for more
    // The anchors written so far: node, and its anchor's number.
    std::map<std::uint32_t, std::uint32_t> anchors;
    std::uint32_t anchor(std::uint32_t node) const {
      const auto it = anchors.find(node);
      return it == anchors.end() ? 0 : it->second;
    }
  };

  DocumentState& state(const YamlDocument* d) {
    auto [it, inserted] = states_.try_emplace(d);
    if (inserted) it->second.uses.assign(d->nodes.size(), 0);
    return it->second;
  }

  static std::string anchor_name(std::uint32_t id) { return fmt::format("id{:03d}", id); }

  // "*idN" for a node written before with an anchor; "&idN" for a shared one written now (a
  // scalar only when its text is long); otherwise nothing.
  std::string props_of(Ref r, bool worth_an_anchor) {
    auto& s = state(r.d);
    if (s.uses[r.n] < 2) return {};
    if (const std::uint32_t id = s.anchor(r.n); id != 0) return '*' + anchor_name(id);
    if (!worth_an_anchor) return {};
    s.anchors.emplace(r.n, ++anchors_);
    return '&' + anchor_name(anchors_);
  }
  std::string scalar_props(Ref r, const std::string& text) { return props_of(r, text.size() > kShortScalar); }
  std::string collection_props(Ref r) {
    std::string props = props_of(r, true);
    if (props.starts_with('*')) return props;
    const Node& n = r.node();
    const char* tag = is(n, YamlKind::Set) ? "!!set" : is(n, YamlKind::Omap) ? "!!omap" : is(n, YamlKind::Pairs) ? "!!pairs" : nullptr;
    if (tag != nullptr) props = props.empty() ? tag : props + ' ' + tag;
    return props;
  }

  bool block(std::size_t indent) const { return indent < 2 * Metadata::kDeepestBlockLevel; }

  // A list of scalars and aliases only is written on one line.
  bool scalar_list(Ref r) {
    const Node& n = r.node();
    if (!seq_shaped(n) || is(n, YamlKind::Omap) || is(n, YamlKind::Pairs)) return false;
    const auto& s = state(r.d);
    for (std::uint32_t k = 0; k < n.size; ++k) {
      const std::uint32_t item = r.d->children(n)[k];
      if (!scalar_shaped(r.d->at(item)) && (s.uses[item] < 2 || s.anchor(item) == 0)) return false;
    }
    return true;
  }

  void mapping(Ref r, std::size_t indent, std::size_t level) {
    const Node& n = r.node();
    const std::uint32_t* c = r.d->children(n);
    for (std::uint32_t e = 0; e < n.size && !failed(); ++e) {
      out.append(indent, ' ');
      if (r.d->is_merge_key(c[2 * e])) {
        out += "<<:";
      } else if (!scalar_shaped(r.d->at(c[2 * e]))) {
        // A list or a mapping as a key, which only the items of an ordered map or pairs hold.
        out += "? ";
        flow({r.d, c[2 * e]}, level + 1);
        out += '\n';
        out.append(indent, ' ');
        out += ':';
      } else {
        block_key(key_head({r.d, c[2 * e]}), indent);
      }
      after_indicator({r.d, c[2 * e + 1]}, indent, level);
    }
  }

  void sequence(Ref r, std::size_t indent, std::size_t level) {
    const Node& n = r.node();
    for (std::uint32_t k = 0; k < n.size && !failed(); ++k) {
      out.append(indent, ' ');
      out += '-';
      after_indicator({r.d, r.d->children(n)[k]}, indent, level);
    }
  }

  // A value on one line. `level` is the nesting of the collection it is, when it is one.
  void flow(Ref r, std::size_t level, bool props_written = false) {
    if (failed()) return;
    const Node& n = r.node();
    if (scalar_shaped(n)) {
      std::string text = scalar_text(r);
      const std::string props = props_written ? std::string() : scalar_props(r, text);
      if (props.starts_with('*')) {
        out += props;
        return;
      }
      if (!props.empty()) out += props + ' ';
      out += text;
      return;
    }
    if (!props_written) {
      const std::string props = collection_props(r);
      if (props.starts_with('*')) {
        out += props;
        return;
      }
      if (level > Metadata::kDeepestLevel) return fail(fmt::format("metadata nested deeper than {} levels", Metadata::kDeepestLevel));
      if (!props.empty()) out += props + ' ';
    }
    const std::uint32_t* c = r.d->children(n);
    if (map_shaped(n)) {
      out += '{';
      for (std::uint32_t e = 0; e < n.size && !failed(); ++e) {
        if (e != 0) out += ", ";
        if (r.d->is_merge_key(c[2 * e])) {
          out += "<<: ";
        } else if (!scalar_shaped(r.d->at(c[2 * e]))) {
          out += "? ";
          flow({r.d, c[2 * e]}, level + 1);
          out += " : ";
        } else {
          const std::string head = key_head({r.d, c[2 * e]});
          out += head.size() > kLongestImplicitKey ? "? " + head + " : " : head + ": ";
        }
        flow({r.d, c[2 * e + 1]}, level + 1);
      }
      out += '}';
    } else {
      out += '[';
      for (std::uint32_t k = 0; k < n.size && !failed(); ++k) {
        if (k != 0) out += ", ";
        flow({r.d, c[k]}, level + 1);
      }
      out += ']';
    }
  }

  std::string scalar_text(Ref r) {
    const Node& n = r.node();
    switch (static_cast<YamlKind>(n.kind)) {
      case YamlKind::Null: return "null";
      case YamlKind::Bool: return n.data != 0 ? "true" : "false";
      case YamlKind::Int: {
        if (!(n.flags & kBig)) return ((n.flags & kNegative) ? "-" : "") + std::to_string(n.data);
        const auto v = r.d->big_int(n);
        return v.bit_length() <= kMostDecimalBits ? v.to_decimal() : v.to_hex();
      }
      case YamlKind::Float: return float_text(std::bit_cast<double>(n.data), (n.flags & kSharedNan) != 0);
      case YamlKind::Str: return string_text(r.d->text(n));
      case YamlKind::Bytes: {
        const std::string b = base64(r.d->text(n));
        return b.empty() ? "!!binary \"\"" : "!!binary " + b;
      }
      case YamlKind::Date: {
        const YamlDate d = unpack_date(n);
        return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
      }
      case YamlKind::DateTime: {
        const YamlDateTime t = unpack_datetime(n);
        std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.date.year, t.date.month, t.date.day, t.hour,
                                    t.minute, t.second);
        if (t.microsecond != 0) s += fmt::format(".{:06}", t.microsecond);
        if (t.utc_offset_minutes) {
          const int m = *t.utc_offset_minutes;
          s += fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', std::abs(m) / 60, std::abs(m) % 60);
        }
        return s;
      }
      default:
        fail("a value that was never read");
        return "null";
    }
  }

  std::string quoted(std::string_view s) {
    std::string q = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) {
        const auto seq = text::utf8_front(s.substr(i));
        if (seq.length == 0) {
          // A surrogate, which Python's texts may hold (read from an escape), in the three bytes
          // of its UTF-8 form; anything else is no text.
          if (u == 0xED && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0xA0 &&
              static_cast<unsigned char>(s[i + 1]) <= 0xBF && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80) {
            const std::uint32_t code = 0xD000 | ((static_cast<std::uint32_t>(s[i + 1]) & 0x3F) << 6) |
                                       (static_cast<std::uint32_t>(s[i + 2]) & 0x3F);
            q += fmt::format("\\u{:04X}", code);
            i += 2;
            continue;
          }
          fail("a string is not valid UTF-8");
          return q + "\"";
        }
        if (python_escapes(seq.code)) {
          q += seq.code <= 0xFF ? fmt::format("\\x{:02X}", static_cast<std::uint32_t>(seq.code))
                                : fmt::format("\\u{:04X}", static_cast<std::uint32_t>(seq.code));
        } else {
          q.append(s, i, seq.length);
        }
        i += seq.length - 1;
        continue;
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

  // A text with line breaks as a literal block, when that form holds it exactly.
  bool literal_block(std::string_view s, std::size_t indent) {
    if (s.find('\n') == std::string_view::npos || !text::is_valid_utf8(s)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7F) return false;
      if (u >= 0xC0 && python_escapes(text::utf8_front(s.substr(i)).code)) return false;
    }
    // The indentation is taken from the first line that is not empty: it must not start with a
    // blank, and a text of line breaks alone has no such line.
    const std::size_t first = s.find_first_not_of('\n');
    if (first == std::string_view::npos || s[first] == ' ' || s[first] == '\t') return false;
    std::size_t trailing = 0;
    while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
    const std::string_view body = s.substr(0, s.size() - trailing);
    out += trailing == 0 ? "|-" : trailing == 1 ? "|" : "|+";
    out += '\n';
    for (std::size_t pos = 0;;) {
      const std::size_t nl = body.find('\n', pos);
      const std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty()) out.append(indent, ' ');
      out += line;
      out += '\n';
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    for (std::size_t i = 1; i < trailing; ++i) out += '\n';
    return true;
  }

  std::uint64_t most_bytes_;
  std::map<const YamlDocument*, DocumentState> states_;
  std::uint32_t anchors_ = 0;
};

}  // namespace

Result<std::string, std::string> write_metadata(const Metadata& metadata, std::uint64_t most_bytes) {
  Writer w(most_bytes);
  const Params& p = metadata.params;
  for (const auto& [k, v] : p.extra) w.count(v);
  const YamlValue& registers = metadata.registers;
  const bool has_registers = registers.document() != nullptr;
  if (has_registers && registers.kind() != YamlKind::Dict) return err(std::string("registers is not a mapping"));
  if (has_registers) w.count(registers);

  w.out += "params:\n  model:";
  w.text_after_indicator(p.model, 2);
  w.out += fmt::format("  channels: {}\n  windows: {}\n  samples: {}\n", p.channels, p.windows, p.samples);
  for (const auto& [k, v] : p.extra) {
    if (w.failed()) break;
    w.out += "  ";
    w.block_key(w.string_text(k), 2);
    if (v.document() == nullptr) w.out += " null\n";
    else w.after_indicator({v.document(), v.node()}, 2, 2);
  }
  w.out += "registers:";
  if (has_registers) w.after_indicator({registers.document(), registers.node()}, 0, 1);
  else w.out += " {}\n";
  if (w.failed()) return err(std::move(*w.failure));
  return std::move(w.out);
}

}  // namespace quillstore::acquisition::yaml
