/*
 * Runs the opcodes of a pickle through a reader that builds only plain values. Reader keeps a
 * value stack with marks, a memo and the Document being built; run calls step for each opcode
 * until STOP, which pops the result and requires the input to end there. Containers live in
 * Document::nodes and values refer to them by index, so DUP and memo gets share nodes and a list
 * can end up holding itself; contains_cycle finds such loops afterwards. Hashability is tracked
 * per node to refuse unhashable set elements and dict keys, and strings are reduced to whether
 * they equal "data".
 */
#include "quillstore/calibration/pickle.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <string_view>
#include <map>

#include <text/utf8.hpp>

namespace quillstore::calibration::pickle {

namespace {

using Tag = Value::Tag;
using Kind = Node::Kind;

// Only PROTO's argument is compared with this; opcodes are accepted whatever protocol was
// declared.
constexpr int kHighestProtocol = 5;

// Whether `bytes` is UTF-8 as Python's pickle decodes it: well-formed, surrogates allowed.
bool is_pickle_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const text::Utf8Sequence seq = text::utf8_front(bytes);
    // A nonzero length marks a well-formed sequence at the front; zero sends the bytes on to the
    // surrogate check.
    if (seq.length != 0) {
      bytes.remove_prefix(seq.length);
      continue;
    }
    // A surrogate: ED A0..BF 80..BF.
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xED &&
        (static_cast<unsigned char>(bytes[1]) & 0xE0) == 0xA0 && (static_cast<unsigned char>(bytes[2]) & 0xC0) == 0x80) {
      bytes.remove_prefix(3);
      continue;
    }
    return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Python's escape decoding of the old STRING argument (quotes already removed).
bool escape_decode(std::string_view in, std::string& out) {
  // \x needs two hex digits after it, so a "\x4" at the end of the argument fails.
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == in.size()) return false;  // a backslash at the end
    const char e = in[i];
    switch (e) {
      case '\n': break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        if (i + 2 >= in.size()) return false;
        const int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          // Takes one to three octal digits and keeps only the low byte, so \777 (0x1FF) gives
          // 0xFF.
          for (int k = 0; k < 2 && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '7'; ++k) v = v * 8 + (in[++i] - '0');
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          // An unknown escape keeps both the backslash and the character, so \q stays two bytes.
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  return true;
}

// Python's raw-unicode-escape decoding of the old UNICODE argument, compared with "data".
// Returns false when the escapes are malformed.
bool raw_unicode_is_data(std::string_view in, bool& is_data) {
  std::u32string codes;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\\' && i + 1 < in.size() && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
      // An escape only when the backslash itself is not escaped: count the run before it.
      std::size_t run = 0;
      // Example: for the bytes backslash, backslash, u, 0, 0, 4, 1, the second backslash has a run
      // of one before it, so it is no escape and all seven bytes stay literal.
      for (std::size_t k = i; k > 0 && in[k - 1] == '\\'; --k) ++run;
      if (run % 2 == 0) {
        const std::size_t digits = in[i + 1] == 'u' ? 4 : 8;
        if (i + 2 + digits > in.size()) return false;
        char32_t v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          const int d = hex_digit(in[i + 2 + k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<char32_t>(d);
        }
        if (v > 0x10FFFF) return false;
        codes.push_back(v);
        i += 1 + digits;
        continue;
      }
    }
    codes.push_back(c);
  }
  is_data = codes == U"data";
  return true;
}

// Decimal digits with an optional sign, as a signed 64-bit value; false when it is not such
// text or lies outside the range.
bool parse_decimal(std::string_view s, std::int64_t& out) {
  // from_chars accepts a leading '-' but not '+', so one '+' is removed first; a second '+' or
  // nothing after it is refused. Digits out of range make from_chars fail, and trailing characters
  // fail the end check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// One Reader reads one input from its first byte, holding a view into that input that must stay
// alive while run works.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : in_(reinterpret_cast<const char*>(bytes.data()), bytes.size()) {}

  // Each opcode byte is read and dispatched; '.' is STOP, handled here because it ends the loop.
  Result<Document, std::string> run() {
    for (;;) {
      if (pos_ >= in_.size()) return fail("pickle ends without a stop code");
      const unsigned char op = static_cast<unsigned char>(in_[pos_++]);
      if (op == '.') {
        // The result is the top value above the innermost mark; marks left open and values left
        // below it are no error.
        if (!pop_into(doc_.top)) return fail("stop code with an empty stack");
        if (pos_ != in_.size()) return fail("data after the stop code");
        return std::move(doc_);
      }
      // step records its reason through bad(); the general text is a fallback for a false return
      // without one.
      if (!step(op)) return fail(error_.empty() ? "malformed pickle" : error_);
    }
  }

 private:
  Err<std::string> fail(std::string what) { return err(std::move(what)); }
  // Stores the reason and returns false, so helpers chain with &&; a later call overwrites the
  // reason.
  bool bad(std::string what) {
    error_ = std::move(what);
    return false;
  }

  std::size_t remaining() const { return in_.size() - pos_; }

  // Every byte count read from the input passes through here before use, so a length past the end
  // fails before anything is allocated; out is a view, not a copy.
  bool take(std::size_t n, std::string_view& out) {
    if (n > remaining()) return bad("a length runs past the end of the input");
    out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  // Little-endian: bytes are folded from the last to the first and then cast to T, so FF FF FF FF
  // read as int32 is -1.
  template <class T>
  bool take_le(T& out) {
    std::string_view b;
    if (!take(sizeof(T), b)) return false;
    std::make_unsigned_t<T> v = 0;
    for (std::size_t k = sizeof(T); k-- > 0;) v = static_cast<decltype(v)>((v << 8) | static_cast<unsigned char>(b[k]));
    out = static_cast<T>(v);
    return true;
  }
  // The text argument is everything up to the next newline, which is consumed but not included.
  bool line(std::string_view& out) {
    const std::size_t nl = in_.find('\n', pos_);
    if (nl == std::string_view::npos) return bad("a text argument without its line end");
    out = in_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    return true;
  }

  // The stack above the innermost mark is what operations may pop.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  // Pops never reach below the innermost mark, which keeps stack_.size() at or above marks_.back()
  // at all times.
  bool pop_into(Value& v) {
    if (stack_.size() <= floor()) return false;
    v = stack_.back();
    stack_.pop_back();
    return true;
  }
  Value* top() { return stack_.size() > floor() ? &stack_.back() : nullptr; }
  void push(const Value& v) { stack_.push_back(v); }
  void push_int(std::int64_t i) {
    Value v;
    v.tag = Tag::Int;
    v.i = i;
    push(v);
  }
  void push_float(double f) {
    Value v;
    v.tag = Tag::Float;
    v.f = f;
    push(v);
  }
  void push_bool(bool b) {
    Value v;
    v.tag = Tag::Bool;
    v.flag = b;
    push(v);
  }
  void push_string(Tag tag, bool is_data) {
    Value v;
    v.tag = tag;
    v.flag = is_data;
    push(v);
  }
  // Set elements and dict keys are checked when a container is built; node indices are 32-bit, so
  // the node count is capped.
  bool push_node(Kind kind, std::vector<Value> items) {
    if (doc_.nodes.size() >= UINT32_MAX) return bad("too many containers");
    if (kind == Kind::Set || kind == Kind::FrozenSet) {
      for (const Value& v : items)
        if (!hashable(v)) return bad("an unhashable set element");
    }
    if (kind == Kind::Dict && !keys_hashable(items, 0)) return false;
    Value v;
    v.tag = Tag::Container;
    v.node = static_cast<std::uint32_t>(doc_.nodes.size());
    doc_.nodes.push_back(Node{kind, std::move(items)});
    // A node is hashable only as a frozenset or as a tuple of hashable items. Tuples and
    // frozensets are never appended to, so this entry stays right once written.
    hashable_.push_back(kind == Kind::FrozenSet ||
                        (kind == Kind::Tuple && std::all_of(doc_.nodes.back().items.begin(),
                                                            doc_.nodes.back().items.end(),
                                                            [&](const Value& x) { return hashable(x); })));
    push(v);
    return true;
  }
  // Scalars other than bytearray are hashable; a container looks up the flag that push_node stored
  // at its index.
  bool hashable(const Value& v) const {
    if (v.tag == Tag::ByteArray) return false;
    if (v.tag != Tag::Container) return true;
    return hashable_[v.node];
  }
  bool keys_hashable(const std::vector<Value>& items, std::size_t from) {
    for (std::size_t k = from; k < items.size(); k += 2)
      if (!hashable(items[k])) return bad("an unhashable dict key");
    return true;
  }
  // The items above the innermost mark, which is removed.
  bool pop_mark(std::vector<Value>& items) {
    if (marks_.empty()) return bad("no mark to pop");
    const std::size_t m = marks_.back();
    marks_.pop_back();
    // The items keep their stack order; by the invariant of pop_into, m never exceeds the stack
    // size.
    items.assign(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return true;
  }
  // The container on top of the stack, which must be of `kind`.
  Node* target(Kind kind) {
    Value* t = top();
    if (t == nullptr || t->tag != Tag::Container || doc_.nodes[t->node].kind != kind) return nullptr;
    // The pointer goes into doc_.nodes and is used before any new node is pushed, since a push
    // could reallocate the vector.
    return &doc_.nodes[t->node];
  }
  // Items are appended in order and duplicates are kept, so a dict set twice under one key holds
  // both pairs.
  bool append_items(Kind kind, std::vector<Value> items) {
    Node* n = target(kind);
    if (n == nullptr) return bad("items added to something that is not a matching container");
    if (kind == Kind::Set) {
      for (const Value& v : items)
        if (!hashable(v)) return bad("an unhashable set element");
    }
    if (kind == Kind::Dict) {
      if (items.size() % 2 != 0) return bad("a dict item without its value");
      if (!keys_hashable(items, 0)) return false;
    }
    n->items.insert(n->items.end(), items.begin(), items.end());
    return true;
  }
  // Stores a copy of the top value and replaces any earlier entry under the key; for a container
  // the copy is its node index, so a later get shares the node.
  bool memo_put(std::uint64_t key) {
    Value* t = top();
    if (t == nullptr) return bad("memo store with an empty stack");
    memo_[key] = *t;
    return true;
  }
  bool memo_get(std::uint64_t key) {
    const auto it = memo_.find(key);
    if (it == memo_.end()) return bad("memo key not found");
    push(it->second);
    return true;
  }
  // PUT and GET give the key as decimal text on its own line; a negative key is refused.
  bool text_memo_key(std::uint64_t& key) {
    std::string_view s;
    if (!line(s)) return false;
    std::int64_t v = 0;
    if (!parse_decimal(s, v) || v < 0) return bad("bad memo key");
    key = static_cast<std::uint64_t>(v);
    return true;
  }
  // A little-endian two's complement integer of `n` bytes.
  bool push_long_bytes(std::uint64_t n) {
    // Example: the two bytes 00 80 have the sign bit in the last byte, so v becomes ...FF8000 and
    // the fill above bit 16 gives -32768. Zero bytes encode 0.
    std::string_view b;
    if (!take(n, b)) return false;
    if (n == 0) {
      push_int(0);
      return true;
    }
    const bool negative = static_cast<unsigned char>(b[n - 1]) & 0x80;
    const unsigned char fill = negative ? 0xFF : 0x00;
    // With more than 8 bytes, bytes 8 onward must repeat the sign and the top bit of byte 7 must
    // agree with it: seven 00 bytes, then 80, then 00 encode 2^63 and are refused.
    for (std::size_t k = 8; k < n; ++k)
      if (static_cast<unsigned char>(b[k]) != fill) return bad("integer outside the signed 64-bit range");
    if (n > 8 && ((static_cast<unsigned char>(b[7]) & 0x80) != 0) != negative)
      return bad("integer outside the signed 64-bit range");
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t k = std::min<std::uint64_t>(n, 8); k-- > 0;) {
      v = (v << 8) | static_cast<unsigned char>(b[k]);
    }
    if (n < 8) {
      // Bytes above the given ones repeat the sign.
      const unsigned shift = static_cast<unsigned>(n) * 8;
      v = negative ? (v | (~std::uint64_t{0} << shift)) : (v & ((std::uint64_t{1} << shift) - 1));
    }
    push_int(static_cast<std::int64_t>(v));
    return true;
  }
  // Only text is checked for UTF-8; after that each string keeps nothing but whether its bytes
  // equal "data".
  bool push_binary_string(Tag tag, std::uint64_t n) {
    std::string_view b;
    if (!take(n, b)) return false;
    if (tag == Tag::Text && !is_pickle_utf8(b)) return bad("text that is not UTF-8");
    push_string(tag, b == "data");
    return true;
  }

  bool step(unsigned char op) {
    std::string_view s;
    std::vector<Value> items;
    switch (op) {
      // The declared protocol is checked against the highest known one and then forgotten.
      case 0x80: {  // PROTO
        std::uint8_t v = 0;
        if (!take_le(v)) return false;
        if (v > kHighestProtocol) return bad("unsupported pickle protocol");
        return true;
      }
      // Frames do not change how opcodes are read, so only the frame length is checked against
      // what is left.
      case 0x95: {  // FRAME: its content follows inline
        std::uint64_t n = 0;
        if (!take_le(n)) return false;
        if (n > remaining()) return bad("a frame runs past the end of the input");
        return true;
      }
      case '(':  // MARK
        marks_.push_back(stack_.size());
        return true;
      // With nothing above the innermost mark, POP removes that mark instead.
      case '0': {  // POP
        Value v;
        if (pop_into(v)) return true;
        return pop_mark(items);
      }
      case '1':  // POP_MARK
        return pop_mark(items);
      // The copy of a container value is its index, so both stack entries share one node.
      case '2': {  // DUP
        Value* t = top();
        if (t == nullptr) return bad("nothing to duplicate");
        const Value copy = *t;
        push(copy);
        return true;
      }
      case 'N':
        push(Value{});
        return true;
      case 0x88:  // NEWTRUE
        push_bool(true);
        return true;
      case 0x89:  // NEWFALSE
        push_bool(false);
        return true;
      case 'I': {  // INT (text); "01" and "00" are the old bools
        if (!line(s)) return false;
        if (s == "01" || s == "00") {
          push_bool(s == "01");
          return true;
        }
        std::int64_t v = 0;
        if (!parse_decimal(s, v)) return bad("integer text outside the signed 64-bit range or malformed");
        push_int(v);
        return true;
      }
      // Text longs may end in L, which is dropped here: 123L reads as 123.
      case 'L': {  // LONG (text)
        if (!line(s)) return false;
        if (!s.empty() && s.back() == 'L') s.remove_suffix(1);
        std::int64_t v = 0;
        if (!parse_decimal(s, v)) return bad("integer text outside the signed 64-bit range or malformed");
        push_int(v);
        return true;
      }
      case 'J': {  // BININT
        std::int32_t v = 0;
        if (!take_le(v)) return false;
        push_int(v);
        return true;
      }
      // BININT1 and BININT2 are unsigned; only BININT is signed.
      case 'K': {  // BININT1
        std::uint8_t v = 0;
        if (!take_le(v)) return false;
        push_int(v);
        return true;
      }
      case 'M': {  // BININT2
        std::uint16_t v = 0;
        if (!take_le(v)) return false;
        push_int(v);
        return true;
      }
      // The length byte allows up to 255 bytes; push_long_bytes refuses any value outside 64 bits.
      case 0x8a: {  // LONG1
        std::uint8_t n = 0;
        return take_le(n) && push_long_bytes(n);
      }
      case 0x8b: {  // LONG4
        std::int32_t n = 0;
        if (!take_le(n)) return false;
        if (n < 0) return bad("negative length");
        return push_long_bytes(static_cast<std::uint64_t>(n));
      }
      case 'F': {  // FLOAT (text)
        if (!line(s)) return false;
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        double v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Out-of-range text reads as an infinity or zero in Python too.
        if ((ec != std::errc() && ec != std::errc::result_out_of_range) || end != s.data() + s.size() || s.empty())
          return bad("malformed float text");
        // from_chars leaves the value unset when it is out of range, so strtod computes it: 1e400
        // reads as infinity.
        if (ec == std::errc::result_out_of_range) v = std::strtod(std::string(s).c_str(), nullptr);
        push_float(v);
        return true;
      }
      // The eight bytes are the IEEE 754 bits of a double, most significant first.
      case 'G': {  // BINFLOAT, big-endian
        std::string_view b;
        if (!take(8, b)) return false;
        std::uint64_t bits = 0;
        for (char c : b) bits = (bits << 8) | static_cast<unsigned char>(c);
        push_float(std::bit_cast<double>(bits));
        return true;
      }
      case 'S': {  // STRING (quoted, escaped): a byte string
        if (!line(s)) return false;
        // The argument must carry a matching pair of single or double quotes around it, as in
        // 'data'.
        if (s.size() < 2 || s.front() != s.back() || (s.front() != '\'' && s.front() != '"'))
          return bad("unquoted STRING argument");
        std::string decoded;
        if (!escape_decode(s.substr(1, s.size() - 2), decoded)) return bad("bad escape in STRING argument");
        push_string(Tag::Bytes, decoded == "data");
        return true;
      }
      case 'T': {  // BINSTRING
        std::int32_t n = 0;
        if (!take_le(n)) return false;
        if (n < 0) return bad("negative length");
        return push_binary_string(Tag::Bytes, static_cast<std::uint64_t>(n));
      }
      case 'U': {  // SHORT_BINSTRING
        std::uint8_t n = 0;
        return take_le(n) && push_binary_string(Tag::Bytes, n);
      }
      case 'C': {  // SHORT_BINBYTES
        std::uint8_t n = 0;
        return take_le(n) && push_binary_string(Tag::Bytes, n);
      }
      case 'B': {  // BINBYTES
        std::uint32_t n = 0;
        return take_le(n) && push_binary_string(Tag::Bytes, n);
      }
      case 0x8e: {  // BINBYTES8
        std::uint64_t n = 0;
        return take_le(n) && push_binary_string(Tag::Bytes, n);
      }
      // A bytearray gets a tag of its own because it cannot be hashed, unlike bytes.
      case 0x96: {  // BYTEARRAY8
        std::uint64_t n = 0;
        return take_le(n) && push_binary_string(Tag::ByteArray, n);
      }
      case 'V': {  // UNICODE (raw-unicode-escape text)
        if (!line(s)) return false;
        bool is_data = false;
        if (!raw_unicode_is_data(s, is_data)) return bad("bad escape in UNICODE argument");
        push_string(Tag::Text, is_data);
        return true;
      }
      case 'X': {  // BINUNICODE
        std::uint32_t n = 0;
        return take_le(n) && push_binary_string(Tag::Text, n);
      }
      case 0x8c: {  // SHORT_BINUNICODE
        std::uint8_t n = 0;
        return take_le(n) && push_binary_string(Tag::Text, n);
      }
      case 0x8d: {  // BINUNICODE8
        std::uint64_t n = 0;
        return take_le(n) && push_binary_string(Tag::Text, n);
      }
      case ']':
        return push_node(Kind::List, {});
      case '}':
        return push_node(Kind::Dict, {});
      case ')':
        return push_node(Kind::Tuple, {});
      case 0x8f:  // EMPTY_SET
        return push_node(Kind::Set, {});
      case 'l':  // LIST
        return pop_mark(items) && push_node(Kind::List, std::move(items));
      case 't':  // TUPLE
        return pop_mark(items) && push_node(Kind::Tuple, std::move(items));
      case 0x91:  // FROZENSET
        return pop_mark(items) && push_node(Kind::FrozenSet, std::move(items));
      case 'd':  // DICT
        if (!pop_mark(items)) return false;
        // Keys and values alternate, so an odd count leaves a key without its value.
        if (items.size() % 2 != 0) return bad("a dict item without its value");
        return push_node(Kind::Dict, std::move(items));
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1, TUPLE2, TUPLE3
        // 0x85 to 0x87 take 1 to 3 items, all from above the innermost mark.
        const std::size_t n = op - 0x84;
        if (stack_.size() < floor() + n) return bad("too few items for a tuple");
        items.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        return push_node(Kind::Tuple, std::move(items));
      }
      case 'a': {  // APPEND
        Value v;
        if (!pop_into(v)) return bad("nothing to append");
        // The list must be directly below the appended value: ], DUP, APPEND builds a list that
        // contains itself, which contains_cycle later finds.
        return append_items(Kind::List, {v});
      }
      case 'e':  // APPENDS
        return pop_mark(items) && append_items(Kind::List, std::move(items));
      case 's': {  // SETITEM
        Value k, v;
        // The value is on top and its key just below it.
        if (!pop_into(v) || !pop_into(k)) return bad("too few items for a dict item");
        return append_items(Kind::Dict, {k, v});
      }
      case 'u':  // SETITEMS
        return pop_mark(items) && append_items(Kind::Dict, std::move(items));
      case 0x90:  // ADDITEMS
        return pop_mark(items) && append_items(Kind::Set, std::move(items));
      case 'p': {  // PUT
        std::uint64_t key = 0;
        return text_memo_key(key) && memo_put(key);
      }
      case 'q': {  // BINPUT
        std::uint8_t key = 0;
        return take_le(key) && memo_put(key);
      }
      case 'r': {  // LONG_BINPUT
        std::uint32_t key = 0;
        return take_le(key) && memo_put(key);
      }
      case 0x94:  // MEMOIZE
        // The key is the memo's current number of entries; an entry PUT earlier under that key is
        // overwritten.
        return memo_put(memo_.size());
      case 'g': {  // GET
        std::uint64_t key = 0;
        return text_memo_key(key) && memo_get(key);
      }
      case 'h': {  // BINGET
        std::uint8_t key = 0;
        return take_le(key) && memo_get(key);
      }
      case 'j': {  // LONG_BINGET
        std::uint32_t key = 0;
        return take_le(key) && memo_get(key);
      }
      case 'c':     // GLOBAL
      case 0x93:    // STACK_GLOBAL
      case 'i':     // INST
      case 'o':     // OBJ
      case 'R':     // REDUCE
      case 'b':     // BUILD
      case 0x81:    // NEWOBJ
      case 0x92:    // NEWOBJ_EX
        return bad("a module global or object construction");
      case 'P':     // PERSID
      case 'Q':     // BINPERSID
        return bad("a persistent id");
      case 0x82:
      case 0x83:
      case 0x84:    // EXT1, EXT2, EXT4
        return bad("an extension registry code");
      case 0x97:    // NEXT_BUFFER
      case 0x98:    // READONLY_BUFFER
        return bad("an out-of-band buffer");
      default:
        return bad("unknown pickle opcode");
    }
  }

  // A view of the caller's bytes; Reader owns none of them.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<Value> stack_;
  // Stack heights at each open MARK, innermost last; they never decrease from bottom to top.
  std::vector<std::size_t> marks_;
  // Ordered: the file chooses the keys, which must not be able to collide in a hash.
  std::map<std::uint64_t, Value> memo_;
  // Parallel to doc_.nodes: entry k belongs to node k.
  std::vector<bool> hashable_;  // per node
  Document doc_;
  std::string error_;
};

}  // namespace

Result<Document, std::string> read(std::span<const std::uint8_t> bytes) { return Reader(bytes).run(); }

// Depth-first walk with an explicit path instead of recursion, so deep nesting uses heap rather
// than call stack. A child still on the path closes a cycle; finished nodes are skipped, so a
// shared acyclic node is walked once: in a tuple (x, x), x is already done the second time and the
// result is false.
bool contains_cycle(const Document& doc, const Value& value) {
  if (value.tag != Value::Tag::Container) return false;
  // 0: not seen, 1: on the current path, 2: done.
  std::vector<std::uint8_t> state(doc.nodes.size(), 0);
  struct Frame {
    std::uint32_t node;
    std::size_t next;
  };
  std::vector<Frame> path{{value.node, 0}};
  state[value.node] = 1;
  while (!path.empty()) {
    // f is used only before the push_back below, which may reallocate path.
    Frame& f = path.back();
    const auto& items = doc.nodes[f.node].items;
    if (f.next == items.size()) {
      state[f.node] = 2;
      path.pop_back();
      continue;
    }
    const Value& child = items[f.next++];
    if (child.tag != Value::Tag::Container) continue;
    if (state[child.node] == 1) return true;
    if (state[child.node] == 0) {
      state[child.node] = 1;
      path.push_back({child.node, 0});
    }
  }
  return false;
}

}  // namespace quillstore::calibration::pickle
