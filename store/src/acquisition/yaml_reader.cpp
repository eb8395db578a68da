#include "yaml_reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace quillstore::acquisition::yaml {

namespace {

using pyyaml::Tag;

constexpr std::uint8_t kind_of(YamlKind k) { return static_cast<std::uint8_t>(k); }

class Parser {
 public:
  Parser() { ok_ = yaml_parser_initialize(&p_) != 0; }
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() {
    if (set_) yaml_event_delete(&e_);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  bool parse(yaml_parser_t* p) {
    if (set_) yaml_event_delete(&e_);
    set_ = yaml_parser_parse(p, &e_) != 0;
    return set_;
  }
  const yaml_event_t& operator*() const { return e_; }
  const yaml_event_t* operator->() const { return &e_; }

 private:
  yaml_event_t e_{};
  bool set_ = false;
};

std::string parser_message(const yaml_parser_t& p) {
  std::string out = p.problem != nullptr ? p.problem : "the YAML parser failed";
  if (p.context != nullptr) out = std::string(p.context) + ": " + out;
  return fmt::format("{} at line {}, column {}", out, p.problem_mark.line + 1, p.problem_mark.column + 1);
}

// Where libyaml's scanner is laxer than PyYAML's, the text is refused as Python refuses it:
//  - PyYAML skips only spaces between tokens: a tab there is an error, where libyaml reads it as
//    a blank. A tab may stand in quoted and block scalars and in comments.
//  - PyYAML skips a byte order mark at the start of the text only, where libyaml skips one at
//    the start of any line. One at the start of a line, outside quoted and block scalars and
//    comments, is refused.
// The parser's events say where each node stands (in characters); what lies between them is
// blanks, line breaks, indicators and comments.
class LayoutCheck {
 public:
  enum class Node : std::uint8_t { Plain, QuotedOrBlock, Other };

  explicit LayoutCheck(std::string_view text)
      : text_(text), active_(text.find('\t') != std::string_view::npos || text.find(kBom) != std::string_view::npos) {}

  // A node from byte `start` to `end`.
  bool node(std::size_t start, std::size_t end, Node kind) {
    if (!active_) return true;
    if (start < checked_) return true;  // out of order: already looked at
    if (!gap(checked_, start)) return false;
    std::size_t body = start;
    if (kind == Node::QuotedOrBlock) {
      // A quoted or block scalar may hold tabs, its properties (&anchor, !tag) and the blanks
      // after them not.
      while (body < end && (text_[body] == '&' || text_[body] == '!')) {
        while (body < end && text_[body] != ' ' && text_[body] != '\t' && text_[body] != '\n' && text_[body] != '\r') ++body;
        while (body < end && (text_[body] == ' ' || text_[body] == '\t' || text_[body] == '\n' || text_[body] == '\r')) {
          if (text_[body] == '\t') return false;
          ++body;
        }
      }
    }
    if (kind != Node::QuotedOrBlock || body > start) {
      const std::string_view region = text_.substr(start, (kind == Node::QuotedOrBlock ? body : end) - start);
      if (region.find('\t') != std::string_view::npos) return false;
      for (std::size_t at = region.find(kBom); at != std::string_view::npos; at = region.find(kBom, at + 1))
        if (line_starts_at(start + at)) return false;
    }
    checked_ = end;
    return true;
  }
  bool end() { return !active_ || gap(checked_, text_.size()); }

  // Where character `character` starts: asked for in increasing order.
  std::size_t byte_at(std::size_t character) {
    while (character_ < character && byte_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[byte_]);
      byte_ += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      ++character_;
    }
    return std::min(byte_, text_.size());
  }

 private:
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";

  bool line_starts_at(std::size_t i) const {
    const std::string_view before = text_.substr(0, i);
    return before.empty() || before.back() == '\n' || before.back() == '\r' || before.ends_with("\xC2\x85") ||
           before.ends_with("\xE2\x80\xA8") || before.ends_with("\xE2\x80\xA9");
  }

  // Blanks, breaks, indicators and comments: a tab, or a byte order mark starting a line, only
  // inside a comment.
  bool gap(std::size_t from, std::size_t to) const {
    bool comment = false;
    for (std::size_t i = from; i < to; ++i) {
      const char c = text_[i];
      if (c == '\n' || c == '\r') comment = false;
      else if (c == '\xC2' && i + 1 < to && text_[i + 1] == '\x85') comment = false;
      else if (c == '\xE2' && i + 2 < to && text_[i + 1] == '\x80' && (text_[i + 2] == '\xA8' || text_[i + 2] == '\xA9'))
        comment = false;
      else if (c == '#') comment = true;
      else if (!comment && (c == '\t' || (text_.substr(i, 3) == kBom && line_starts_at(i)))) return false;
    }
    return true;
  }

  std::string_view text_;
  bool active_;
  std::size_t character_ = 0, byte_ = 0;  // a character index and where it starts
  std::size_t checked_ = 0;               // bytes looked at
};

// PyYAML wants a blank or a line break after a block scalar's indicators ("|+2"), where libyaml
// takes a comment at once ("|#").
bool block_header_ends(std::string_view text, std::size_t at) {
  // Past the node's properties (&anchor, !tag, !<verbatim>) to the indicator.
  while (at < text.size() && text[at] != '|' && text[at] != '>') {
    if (text[at] == '!' && at + 1 < text.size() && text[at + 1] == '<') {
      const std::size_t close = text.find('>', at);
      if (close == std::string_view::npos) return true;
      at = close + 1;
    } else {
      ++at;
    }
  }
  if (at >= text.size()) return true;
  ++at;
  for (int k = 0; k < 2 && at < text.size() && (text[at] == '+' || text[at] == '-' || (text[at] >= '0' && text[at] <= '9')); ++k)
    ++at;
  if (at >= text.size()) return true;
  const std::string_view rest = text.substr(at);
  return rest[0] == ' ' || rest[0] == '\n' || rest[0] == '\r' || rest.starts_with("\xC2\x85") ||
         rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9");
}

class Composer {
 public:
  Composer(std::string_view text, std::uint64_t most_nodes, std::size_t most_levels, bool surrogates)
      : layout_(text), text_(text), most_nodes_(most_nodes), most_levels_(most_levels), surrogates_(surrogates) {
    out_.document = std::make_shared<YamlDocument>();
    // A node takes a byte of text at least: room for as many as the text can hold is taken at
    // once (memory the system gives as it is written), so that growing never holds two copies.
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(text.size() + 1, most_nodes + 1));
    d().nodes.reserve(most);
    d().edges.reserve(most);
    d().pool.reserve(text.size());
    pending_.reserve(most);
  }

  // Whether the text was refused for an escape of a UTF-16 surrogate ("\ud83d").
  bool refused_a_surrogate() const { return refused_a_surrogate_; }

  Result<Composed, ReadFailure> run(std::string_view text) {
    Parser parser;
    if (!parser.ok()) return err(ReadFailure{"the YAML parser could not start", true});
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
    std::size_t documents = 0;
    Event event;
    for (;;) {
      if (!event.parse(parser.get())) {
        const char* problem = parser.get()->problem;
        refused_a_surrogate_ = problem != nullptr && std::strcmp(problem, "found invalid Unicode character escape code") == 0;
        return fail(parser_message(*parser.get()));
      }
      const auto& e = *event;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT: break;
        case YAML_DOCUMENT_START_EVENT:
          // Refused as it starts, unread.
          if (++documents > 1) return fail("more than one YAML document");
          break;
        case YAML_STREAM_END_EVENT:
          if (!layout_.end()) return fail("a tab or a byte order mark outside quoted and block scalars and comments");
          return std::move(out_);
        case YAML_ALIAS_EVENT:
          if (!alias(reinterpret_cast<const char*>(e.data.alias.anchor))) return err(std::move(failure_));
          break;
        case YAML_SCALAR_EVENT:
          if (!scalar(e)) return err(std::move(failure_));
          break;
        case YAML_SEQUENCE_START_EVENT:
          if (!open(kRawSeq, e.data.sequence_start.tag, e.data.sequence_start.anchor, Tag::Seq,
                    e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE))
            return err(std::move(failure_));
          break;
        case YAML_MAPPING_START_EVENT:
          if (!open(kRawMap, e.data.mapping_start.tag, e.data.mapping_start.anchor, Tag::Map,
                    e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE))
            return err(std::move(failure_));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: close(); break;
      }
      if (e.type == YAML_SCALAR_EVENT || e.type == YAML_ALIAS_EVENT || e.type == YAML_SEQUENCE_START_EVENT ||
          e.type == YAML_MAPPING_START_EVENT) {
        const bool scalar = e.type == YAML_SCALAR_EVENT;
        const auto style = scalar ? e.data.scalar.style : YAML_ANY_SCALAR_STYLE;
        const std::size_t from = layout_.byte_at(e.start_mark.index), to = layout_.byte_at(e.end_mark.index);
        if ((style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE) && !block_header_ends(text_, from))
          return fail("a block scalar's indicators followed by neither a blank nor a line break");
        if (scalar && flow_depth_ > 0 && e.data.scalar.tag != nullptr && e.data.scalar.length == 0 &&
            tag_runs_into_a_comma(from, to))
          return fail("a tag followed by a comma in a flow collection");
        const auto kind = !scalar ? LayoutCheck::Node::Other
                          : style == YAML_PLAIN_SCALAR_STYLE ? LayoutCheck::Node::Plain
                                                              : LayoutCheck::Node::QuotedOrBlock;
        if (!layout_.node(from, to, kind))
          return fail("a tab or a byte order mark outside quoted and block scalars and comments");
      }
    }
  }

 private:
  Err<ReadFailure> fail(std::string message, bool past_bound = false) {
    return err(ReadFailure{std::move(message), past_bound});
  }
  bool refuse(std::string message, bool past_bound = false) {
    failure_ = ReadFailure{std::move(message), past_bound};
    return false;
  }

  YamlDocument& d() { return *out_.document; }

  bool count_node() {
    if (++nodes_ > most_nodes_) return refuse(fmt::format("the document holds more than {} nodes", most_nodes_), true);
    return true;
  }

  bool anchor(const yaml_char_t* name, std::uint32_t node) {
    if (name == nullptr) return true;
    if (!anchors_.emplace(reinterpret_cast<const char*>(name), node).second)
      return refuse(fmt::format("the anchor &{} is given twice", reinterpret_cast<const char*>(name)));
    return true;
  }

  void place(std::uint32_t node) {
    if (open_.empty()) out_.root = node;
    else pending_.push_back(node);
  }

  bool alias(const char* name) {
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) return refuse(fmt::format("the alias *{} names no anchor before it", name));
    if (d().nodes[it->second].flags & kOpen)
      return refuse(fmt::format("the alias *{} stands inside the node it names", name));
    place(it->second);
    return true;
  }

  bool scalar(const yaml_event_t& e) {
    if (!count_node()) return false;
    const auto* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
    const std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    Node n;
    n.kind = kRawScalar;
    if (tag == nullptr || std::strcmp(tag, "!") == 0) {
      // PyYAML's parser: an untagged plain scalar, or any scalar tagged "!", is resolved (an
      // empty one too, which libyaml gives as not to be resolved when it carries "!").
      const bool implicit = tag != nullptr || plain;
      n.tag = implicit ? pyyaml::resolve_plain(value) : Tag::Str;
    } else {
      n.tag = pyyaml::tag_of(tag);
    }
    // PyYAML ends a plain scalar of a flow collection at a '?', and then finds no token it can
    // take, where libyaml reads the '?' as a character of the scalar.
    if (plain && flow_depth_ > 0 && value.find('?') != std::string_view::npos)
      return refuse("a '?' inside a plain scalar of a flow collection");
    // Each part of an integer in base 60 costs work in proportion to the value so far (in
    // Python's reader too): bounded as the text is read.
    if (n.tag == Tag::Int &&
        static_cast<std::size_t>(std::count(value.begin(), value.end(), ':')) >= pyyaml::kMostSexagesimalParts)
      return refuse(fmt::format("an integer of more than {} parts in base 60", pyyaml::kMostSexagesimalParts), true);
    n.flags = static_cast<std::uint16_t>((plain ? kPlain : 0) | (tag != nullptr ? kTagged : 0));
    n.data = d().pool.size();
    if (surrogates_) append_with_surrogates(value);
    else d().pool.append(value);
    n.size = static_cast<std::uint32_t>(d().pool.size() - n.data);
    const std::uint32_t index = d().add(n);
    if (!anchor(e.data.scalar.anchor, index)) return false;
    if (n.tag == Tag::Merge) out_.has_merge_keys = true;
    place(index);
    return true;
  }

  // PyYAML reads a comma as part of a tag ("[!!str, x]" holds the tag "!!str,"), where libyaml
  // ends the tag there: a node whose last property is a tag with a comma right after it.
  bool tag_runs_into_a_comma(std::size_t from, std::size_t to) const {
    if (to >= text_.size() || text_[to] != ',') return false;
    const std::string_view props = text_.substr(from, to - from);
    const std::size_t blank = props.find_last_of(" \t\r\n");
    const std::string_view last = blank == std::string_view::npos ? props : props.substr(blank + 1);
    return !last.empty() && last[0] == '!';
  }

  // The stand-ins of surrogates (U+FD800 to U+FDFFF) as the surrogates, in the three bytes of
  // their UTF-8 form: Python's texts may hold them, and so the store's.
  void append_with_surrogates(std::string_view value) {
    std::string& pool = d().pool;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\xF3' && i + 3 < value.size() && value[i + 1] == '\xBD' &&
          static_cast<unsigned char>(value[i + 2]) >= 0xA0) {
        pool += '\xED';
        pool += value[i + 2];
        pool += value[i + 3];
        i += 3;
      } else {
        pool += value[i];
      }
    }
  }

  bool open(std::uint8_t kind, const yaml_char_t* tag, const yaml_char_t* anchor_name, Tag plain, bool flow) {
    if (!count_node()) return false;
    if (open_.size() >= most_levels_)
      return refuse(fmt::format("collections nested more than {} levels deep", most_levels_), true);
    const auto* t = reinterpret_cast<const char*>(tag);
    Node n;
    n.kind = kind;
    n.tag = t == nullptr || std::strcmp(t, "!") == 0 ? plain : pyyaml::tag_of(t);
    n.flags = static_cast<std::uint16_t>(kOpen | (t != nullptr ? kTagged : 0));
    const std::uint32_t index = d().add(n);
    if (!anchor(anchor_name, index)) return false;
    if (n.tag == Tag::Merge) out_.has_merge_keys = true;
    place(index);
    open_.push_back({index, pending_.size(), flow});
    if (flow) ++flow_depth_;
    return true;
  }

  void close() {
    if (open_.empty()) return;
    const auto [index, start, flow] = open_.back();
    open_.pop_back();
    if (flow) --flow_depth_;
    Node& n = d().nodes[index];
    const std::size_t count = pending_.size() - start;
    n.data = d().edges.size();
    n.size = static_cast<std::uint32_t>(n.kind == kRawMap ? count / 2 : count);
    n.flags &= static_cast<std::uint16_t>(~kOpen);
    d().edges.insert(d().edges.end(), pending_.begin() + static_cast<std::ptrdiff_t>(start), pending_.end());
    pending_.resize(start);
  }

  struct Open {
    std::uint32_t node;
    std::size_t pending_start;
    bool flow;
  };
  Composed out_;
  LayoutCheck layout_;
  std::string_view text_;
  std::uint64_t most_nodes_;
  std::size_t most_levels_;
  bool surrogates_;
  bool refused_a_surrogate_ = false;
  std::size_t flow_depth_ = 0;  // open flow collections
  std::uint64_t nodes_ = 0;
  std::vector<Open> open_;
  std::vector<std::uint32_t> pending_;  // children of the open collections, the innermost's last
  // By name, which the sender chooses: an ordered map, whose cost no choice of names can raise.
  std::map<std::string, std::uint32_t, std::less<>> anchors_;
  ReadFailure failure_;
};

}  // namespace

namespace {

bool hex_digits(std::string_view s, std::size_t count, std::uint32_t& value) {
  if (s.size() < count) return false;
  value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = s[k];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// An escape of a surrogate in a text: where it stands, in bytes and characters of the text with
// every such escape replaced by its stand-in, and its own text.
struct SurrogateEscape {
  std::size_t byte, character;
  std::string original;
};
constexpr std::size_t kStandInLength = 10;  // "\U000FD83D"

// The text with every escape of a surrogate ("\ud83d", "\U0000DE00"), wherever it stands, replaced
// by an escape of a character of a private use plane that stands for it (U+FD83D). Nothing when
// the text holds such characters already.
std::optional<std::string> stand_in_surrogates(std::string_view text, std::vector<SurrogateEscape>& escapes) {
  if (text.find("\xF3\xBD") != std::string_view::npos) return std::nullopt;  // U+FD000 to U+FDFFF
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++characters;
      out += text[i++];
      continue;
    }
    std::size_t run = 0;
    while (i + run < text.size() && text[i + run] == '\\') ++run;
    // Of a run of backslashes, the last one starts an escape when the run is odd.
    out.append(run - 1, '\\');
    characters += run - 1;
    i += run - 1;
    const std::string_view rest = text.substr(i + 1);
    std::uint32_t code = 0;
    std::size_t length = 0;
    if (!rest.empty() && rest[0] == 'u' && hex_digits(rest.substr(1), 4, code)) length = 6;
    else if (!rest.empty() && rest[0] == 'U' && hex_digits(rest.substr(1), 8, code)) length = 10;
    if (!rest.empty() && rest[0] == 'U' && rest.substr(1).size() >= 5 &&
        (rest.substr(1, 4) == "000F" || rest.substr(1, 4) == "000f") && (rest[5] | 0x20) == 'd')
      return std::nullopt;  // an escape of U+FD000 to U+FDFFF
    if (run % 2 == 1 && length != 0 && code >= 0xD800 && code <= 0xDFFF) {
      escapes.push_back({out.size(), characters, std::string(text.substr(i, length))});
      out += fmt::format("\\U000F{:04X}", code);
      characters += kStandInLength;
      i += length;
    } else {
      out += '\\';
      ++characters;
      ++i;
    }
  }
  return out;
}

// Where the double-quoted scalars of a text stand, in characters; or why it does not parse.
Result<std::vector<std::pair<std::size_t, std::size_t>>, ReadFailure> double_quoted(std::string_view text,
                                                                                   std::uint64_t most_nodes,
                                                                                   std::size_t most_levels) {
  Parser parser;
  if (!parser.ok()) return err(ReadFailure{"the YAML parser could not start", true});
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  Event event;
  std::uint64_t nodes = 0;
  std::size_t levels = 0;
  for (;;) {
    if (!event.parse(parser.get())) return err(ReadFailure{parser_message(*parser.get())});
    switch (event->type) {
      case YAML_STREAM_END_EVENT: return out;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (++levels > most_levels)
          return err(ReadFailure{fmt::format("collections nested more than {} levels deep", most_levels), true});
        [[fallthrough]];
      case YAML_SCALAR_EVENT:
        if (++nodes > most_nodes)
          return err(ReadFailure{fmt::format("the document holds more than {} nodes", most_nodes), true});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: --levels; break;
      default: break;
    }
    if (event->type == YAML_SCALAR_EVENT && event->data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)
      out.emplace_back(event->start_mark.index, event->end_mark.index);
  }
}

}  // namespace

Result<Composed, ReadFailure> compose(std::string_view text, std::uint64_t most_nodes, std::size_t most_levels) {
  // Python reads the text as characters; libyaml would guess another encoding from its first
  // bytes.
  if (!text::is_valid_utf8(text)) return err(ReadFailure{"the text is not UTF-8"});
  // As PyYAML, a byte order mark is skipped at the start of the text only.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Composer composer(text, most_nodes, most_levels, false);
  auto composed = composer.run(text);
  if (composed || !composer.refused_a_surrogate()) return composed;

  // PyYAML reads the escape of a UTF-16 surrogate in a double-quoted scalar as that code point
  // alone (json.dumps writes a character past U+FFFF as two of them: "\ud83d\ude00"), which
  // libyaml refuses. Each such escape of a double-quoted scalar is read as an escape of a stand-in
  // character and taken back: a pass to find them, one to find the double-quoted scalars, one to
  // read the text.
  std::vector<SurrogateEscape> escapes;
  const auto replaced = stand_in_surrogates(text, escapes);
  if (!replaced) return err(ReadFailure{"escapes of surrogates beside characters of U+FD000 to U+FDFFF"});
  auto regions = double_quoted(*replaced, most_nodes, most_levels);
  if (!regions) return err(std::move(regions).error());
  std::string kept;
  kept.reserve(replaced->size());
  std::size_t from = 0, region = 0;
  for (const auto& e : escapes) {
    while (region < regions->size() && (*regions)[region].second <= e.character) ++region;
    const bool quoted = region < regions->size() && (*regions)[region].first <= e.character;
    kept.append(*replaced, from, e.byte - from);
    kept += quoted ? replaced->substr(e.byte, kStandInLength) : e.original;
    from = e.byte + kStandInLength;
  }
  kept.append(*replaced, from);
  Composer again(kept, most_nodes, most_levels, true);
  return again.run(kept);
}

std::uint64_t merged_entries(const YamlDocument& d, std::uint64_t most) {
  // The length of each mapping's flattened list, made once per mapping as PyYAML keeps it.
  constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  constexpr std::uint64_t kCap = std::uint64_t{1} << 62;
  std::vector<std::uint64_t> length(d.nodes.size(), kUnknown);
  std::uint64_t total = 0;
  const auto sources = [&](std::uint32_t m, auto&& each) {
    const Node& n = d.at(m);
    const std::uint32_t* c = d.children(n);
    for (std::uint32_t e = 0; e < n.size; ++e) {
      if (!d.is_merge_key(c[2 * e])) continue;
      const Node& v = d.at(c[2 * e + 1]);
      if (map_shaped(v)) {
        each(c[2 * e + 1]);
      } else if (seq_shaped(v)) {
        for (std::uint32_t k = 0; k < v.size; ++k)
          if (map_shaped(d.at(d.children(v)[k]))) each(d.children(v)[k]);
      }
    }
  };
  for (std::uint32_t start = 0; start < d.nodes.size() && total <= most; ++start) {
    if (!map_shaped(d.at(start)) || length[start] != kUnknown) continue;
    std::vector<std::uint32_t> stack{start};
    while (!stack.empty()) {
      const std::uint32_t m = stack.back();
      if (length[m] != kUnknown) {
        stack.pop_back();
        continue;
      }
      bool ready = true;
      sources(m, [&](std::uint32_t s) {
        if (length[s] == kUnknown) {
          stack.push_back(s);
          ready = false;
        }
      });
      if (!ready) continue;
      const Node& n = d.at(m);
      std::uint64_t own = 0, merged = 0;
      for (std::uint32_t e = 0; e < n.size; ++e)
        if (!d.is_merge_key(d.children(n)[2 * e])) ++own;
      sources(m, [&](std::uint32_t s) { merged = std::min(kCap, merged + length[s]); });
      length[m] = std::min(kCap, own + merged);
      total = std::min(kCap, total + merged);
      stack.pop_back();
    }
  }
  return total;
}

// ---------------------------------------------------------------------------------------------
// Constructor

bool Constructor::run() {
  while (!queue_.empty()) {
    const Item item = queue_.back();
    queue_.pop_back();
    if (!(item.entries ? check_entries(item.node) : construct(item.node))) return false;
  }
  return true;
}

bool Constructor::item(std::uint32_t index) {
  // A scalar at once (a list of a million numbers queues nothing), a collection later.
  if (d_.at(index).kind == kRawScalar) return construct_scalar(index);
  value(index);
  return true;
}

bool Constructor::construct(std::uint32_t index) {
  Node& n = d_.nodes[index];
  if (n.kind == kRawScalar) return construct_scalar(index);
  if (n.kind == kRawSeq) {
    const std::uint32_t* c = d_.children(n);
    switch (n.tag) {
      case Tag::Seq:
        n.kind = kind_of(YamlKind::List);
        for (std::uint32_t k = 0; k < n.size; ++k)
          if (!item(c[k])) return false;
        return true;
      case Tag::Omap:
      case Tag::Pairs:
        n.kind = kind_of(n.tag == Tag::Omap ? YamlKind::Omap : YamlKind::Pairs);
        for (std::uint32_t k = 0; k < n.size; ++k) {
          const Node& item = d_.at(c[k]);
          if (!map_shaped(item) || item.size != 1)
            return refuse("an ordered map or pairs of an item that is not one key and value");
          value(d_.children(item)[0]);
          value(d_.children(item)[1]);
        }
        return true;
      default: return refuse("a list tagged otherwise than as a list, an ordered map or pairs");
    }
  }
  if (n.kind == kRawMap) {
    if (n.tag != Tag::Map && n.tag != Tag::Set)
      return refuse("a mapping tagged otherwise than as a mapping or a set");
    n.kind = kind_of(n.tag == Tag::Map ? YamlKind::Dict : YamlKind::Set);
    entries(index);
    return true;
  }
  return true;  // constructed before
}

bool Constructor::construct_scalar(std::uint32_t index) {
  Node& n = d_.nodes[index];
  const std::string_view text = d_.text(n);
  switch (n.tag) {
    case Tag::Str: n.kind = kind_of(YamlKind::Str); return true;
    case Tag::Null:
      n.kind = kind_of(YamlKind::Null);
      n.size = 0;
      n.data = 0;
      return true;
    case Tag::Bool: {
      const auto b = pyyaml::construct_bool(text);
      if (!b) return refuse("a !!bool of '" + std::string(text.substr(0, 40)) + "'");
      n.kind = kind_of(YamlKind::Bool);
      n.size = 0;
      n.data = *b ? 1 : 0;
      return true;
    }
    case Tag::Int: {
      const auto v = pyyaml::construct_int(text);
      if (!v) return refuse("an !!int of '" + std::string(text.substr(0, 40)) + "'");
      d_.set_int(index, *v);
      return true;
    }
    case Tag::Float: {
      const auto f = pyyaml::construct_float(text);
      if (!f) return refuse("a !!float of '" + std::string(text.substr(0, 40)) + "'");
      n.kind = kind_of(YamlKind::Float);
      n.size = 0;
      n.data = std::bit_cast<std::uint64_t>(f->value);
      if (f->shared_nan) n.flags |= kSharedNan;
      return true;
    }
    case Tag::Binary: {
      auto bytes = pyyaml::construct_binary(text);
      if (!bytes) return refuse("a !!binary that is not base64");
      Node& m = d_.nodes[index];
      m.kind = kind_of(YamlKind::Bytes);
      m.size = static_cast<std::uint32_t>(bytes->size());
      m.data = d_.pool.size();
      d_.pool.append(*bytes);
      return true;
    }
    case Tag::Timestamp: {
      const auto t = pyyaml::construct_timestamp(text);
      if (!t) return refuse("a !!timestamp of '" + std::string(text.substr(0, 40)) + "'");
      if (!t->has_time) {
        n.kind = kind_of(YamlKind::Date);
        n.size = 0;
        pack_date(n, {t->year, t->month, t->day});
      } else {
        n.kind = kind_of(YamlKind::DateTime);
        YamlDateTime dt{{t->year, t->month, t->day}, t->hour, t->minute, t->second, t->microsecond, std::nullopt};
        if (t->has_zone) dt.utc_offset_minutes = t->zone_minutes;
        pack_datetime(n, dt);
      }
      return true;
    }
    case Tag::Merge: return refuse("a merge key (<<) as a value");
    case Tag::Value: return refuse("a !!value (=) as a value");
    default: return refuse("a scalar tagged otherwise than as a scalar Python reads");
  }
}

bool Constructor::key(std::uint32_t index) {
  Node& n = d_.nodes[index];
  if (n.tag == Tag::Value) {
    // flatten_mapping reads a !!value key as its text.
    if (!scalar_shaped(n)) return refuse("a !!value key that is not a scalar");
    if (n.kind == kRawScalar) n.kind = kind_of(YamlKind::Str);
  } else if (!construct(index)) {
    return false;
  }
  if (!scalar_shaped(d_.at(index)) || d_.at(index).kind == kRawScalar)
    return refuse("a key Python cannot hash (a list, a mapping, a set, an ordered map or pairs)");
  return true;
}

bool Constructor::check_entries(std::uint32_t map) {
  Node& n = d_.nodes[map];
  if (n.flags & kEntriesChecked) return true;
  n.flags |= kEntriesChecked;
  // Keys are compared by their forms in an ordered set: each costs its length times the log of
  // the number of keys, whatever keys a sender chooses (no hash they could make collide).
  std::set<std::string> keys;
  const std::uint32_t count = n.size;
  const std::uint64_t first = n.data;
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::uint32_t k = d_.edges[first + 2 * e], v = d_.edges[first + 2 * e + 1];
    if (d_.is_merge_key(k)) {
      // The merged mappings' own tags are never read.
      if (!each_merged(d_, v, [&](std::uint32_t m) { entries(m); }))
        return refuse("a merge key whose value is not a mapping or a list of mappings");
      continue;
    }
    if (!key(k)) return false;
    if (!keys.insert(key_form(d_, k)).second) return refuse("a key given twice in one mapping");
    if (!item(v)) return false;
  }
  return true;
}

}  // namespace quillstore::acquisition::yaml
