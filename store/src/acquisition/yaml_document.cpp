/*
 * Stores YAML values in a flat YamlDocument: nodes sit in one vector, text and big integer limbs
 * are appended to one pool string, and collection children are runs of node indices in `edges`,
 * each node pointing into them by offset and count. A YamlValue pairs a shared document with a
 * node index, so values taken out of a collection share its document without copying. Scalar
 * constructors make one-node documents, while collection factories copy their members through a
 * Copier into a new document and then add the collection node last. Reading a dict goes through
 * the Flattener, which applies merge keys, and key_form, which decides which keys count as one;
 * equality walks both values with an explicit stack.
 */
#include "yaml_document.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>

namespace quillstore::acquisition {

using yaml::Node;

namespace {

constexpr std::uint8_t kind_of(YamlKind k) { return static_cast<std::uint8_t>(k); }

// Any kind not listed here, Str among them, gets the string tag.
pyyaml::Tag tag_for(std::uint8_t kind) {
  switch (static_cast<YamlKind>(kind)) {
    case YamlKind::Null: return pyyaml::Tag::Null;
    case YamlKind::Bool: return pyyaml::Tag::Bool;
    case YamlKind::Int: return pyyaml::Tag::Int;
    case YamlKind::Float: return pyyaml::Tag::Float;
    case YamlKind::Bytes: return pyyaml::Tag::Binary;
    case YamlKind::Date:
    case YamlKind::DateTime: return pyyaml::Tag::Timestamp;
    case YamlKind::List: return pyyaml::Tag::Seq;
    case YamlKind::Dict: return pyyaml::Tag::Map;
    case YamlKind::Set: return pyyaml::Tag::Set;
    case YamlKind::Omap: return pyyaml::Tag::Omap;
    case YamlKind::Pairs: return pyyaml::Tag::Pairs;
    default: return pyyaml::Tag::Str;
  }
}

// The microseconds from 0001-01-01 00:00 of a time's fields, less its offset when it has one.
std::int64_t micros(const YamlDateTime& t) {
  // Days become minutes, then the offset is taken off so an aware time counts in UTC: 01:30 at
  // offset +60 gives 90 - 60 = 30 minutes, the same as 00:30 at offset 0.
  std::int64_t minutes = pyyaml::days_from_civil(t.date.year, t.date.month, t.date.day) * 1440 + t.hour * 60 + t.minute;
  if (t.utc_offset_minutes) minutes -= *t.utc_offset_minutes;
  return (minutes * 60 + t.second) * 1'000'000 + t.microsecond;
}

// Booleans, integers and whole floats all take this form, so true, 1 and 1.0 give one key form;
// the sign is '-' only when the BigInt is marked negative.
std::string number_form(const pyyaml::BigInt& v) { return std::string("#") + (v.negative ? "-" : "+") + v.magnitude_bytes(); }

// The integer a finite, whole double is.
pyyaml::BigInt exact_integer(double d) {
  int exponent = 0;
  // frexp leaves the fraction in [0.5, 1) (0 for zero), so scaling it by 2^53 turns every
  // significant bit of the double into an exact 53-bit integer.
  const double fraction = std::frexp(std::fabs(d), &exponent);  // |d| = fraction * 2^exponent
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int shift = exponent - 53;
  // Below 2^53 the value is whole, so the bits shifted out are zeros: 6.0 is 0.75 * 2^3, the
  // mantissa is 0.75 * 2^53 = 3 * 2^51, shift is -50, and 3 * 2^51 >> 50 = 6.
  if (shift < 0) {
    mantissa >>= -shift;
    shift = 0;
  }
  pyyaml::BigInt out = pyyaml::BigInt::from_u64(mantissa, d < 0);
  // Larger values are multiplied up 16 bits at a time, then by the rest: 2^60 is 0.5 * 2^61, so
  // the mantissa is 2^52, shift is 8, and one multiply by 256 gives 2^60.
  for (; shift >= 16; shift -= 16) out.mul_add(1u << 16, 0);
  out.mul_add(1u << shift, 0);
  // Zero is never left marked negative.
  out.negative = d < 0 && !out.is_zero();
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// YamlDocument

pyyaml::BigInt YamlDocument::big_int(const Node& n) const {
  // A large integer keeps `size` 32-bit limbs in the pool at offset `data`, as set_int wrote them;
  // a small one keeps its magnitude in `data` itself.
  pyyaml::BigInt v;
  if (n.flags & yaml::kBig) {
    v.limbs.resize(n.size);
    std::memcpy(v.limbs.data(), pool.data() + n.data, 4 * std::size_t{n.size});
    v.negative = (n.flags & yaml::kNegative) != 0;
    return v;
  }
  return pyyaml::BigInt::from_u64(n.data, (n.flags & yaml::kNegative) != 0);
}

// The node keeps the text's pool offset and length rather than a pointer, so later appends that
// move the pool leave it readable.
std::uint32_t YamlDocument::add_text(std::uint8_t kind, std::string_view text, std::uint16_t flags) {
  Node n;
  n.kind = kind;
  n.tag = tag_for(kind);
  n.flags = flags;
  n.size = static_cast<std::uint32_t>(text.size());
  n.data = pool.size();
  pool.append(text);
  return add(n);
}

// Clears only the size and sign flags and keeps the others. A magnitude that fits 64 bits stays
// inline with size 0; a larger one is appended to the pool as 4-byte limbs, so 2^64 takes three
// limbs, 12 bytes.
void YamlDocument::set_int(std::uint32_t index, const pyyaml::BigInt& v) {
  Node& n = nodes[index];
  n.kind = kind_of(YamlKind::Int);
  n.flags = static_cast<std::uint16_t>((n.flags & ~(yaml::kBig | yaml::kNegative)) | (v.negative ? yaml::kNegative : 0));
  if (const auto small = v.magnitude_u64()) {
    n.size = 0;
    n.data = *small;
    return;
  }
  n.flags |= yaml::kBig;
  n.size = static_cast<std::uint32_t>(v.limbs.size());
  n.data = pool.size();
  pool.append(reinterpret_cast<const char*>(v.limbs.data()), 4 * v.limbs.size());
}

// The node is added first so its index is known; set_int then fills it in place, possibly
// appending limbs to the pool.
std::uint32_t YamlDocument::add_int(const pyyaml::BigInt& v) {
  Node n;
  n.tag = pyyaml::Tag::Int;
  const std::uint32_t index = add(n);
  set_int(index, v);
  return index;
}

// Children are stored flat in `edges` from offset `data`. For map-shaped kinds they alternate key
// and value and `size` counts pairs, so a dict of 3 entries has 6 children and size 3; for other
// kinds size is the child count.
std::uint32_t YamlDocument::add_collection(std::uint8_t kind, const std::vector<std::uint32_t>& children) {
  Node n;
  n.kind = kind;
  n.tag = tag_for(kind);
  n.data = edges.size();
  const bool map = kind == kind_of(YamlKind::Dict) || kind == kind_of(YamlKind::Set) || kind == yaml::kRawMap;
  n.size = static_cast<std::uint32_t>(map ? children.size() / 2 : children.size());
  edges.insert(edges.end(), children.begin(), children.end());
  return add(n);
}

namespace yaml {

// A Date node holds year, month and day in `data`; a DateTime node the date and time in `data`
// (date, hour, minute, second, microsecond from the top), and whether it has an offset (bit 31)
// with the offset in minutes plus 2048 in `size`.
constexpr std::uint32_t kAware = 1u << 31;

namespace {
// Day takes bits 0-4 and month bits 5-8, enough for 31 and 12, and the year sits from bit 9 up;
// month 12, day 31 fill the low bits with 12 << 5 | 31 = 415.
std::uint64_t date_bits(const YamlDate& d) {
  return (static_cast<std::uint64_t>(d.year) << 9) | (static_cast<std::uint64_t>(d.month) << 5) |
         static_cast<std::uint64_t>(d.day);
}
YamlDate date_from_bits(std::uint64_t v) {
  return {static_cast<int>(v >> 9), static_cast<int>((v >> 5) & 0xF), static_cast<int>(v & 0x1F)};
}
}  // namespace

void pack_date(Node& n, const YamlDate& d) { n.data = date_bits(d); }
YamlDate unpack_date(const Node& n) { return date_from_bits(n.data); }

// Under the date, hour takes 5 bits from bit 32, minute and second 6 bits each from bits 26 and
// 20, and microseconds the low 20 bits (999999 < 2^20). The offset is biased by 2048 so a negative
// one packs as positive: +330 is stored as 2378 and -720 as 1328, each with kAware set; a naive
// time leaves size 0.
void pack_datetime(Node& n, const YamlDateTime& t) {
  n.data = (date_bits(t.date) << 37) | (static_cast<std::uint64_t>(t.hour) << 32) |
           (static_cast<std::uint64_t>(t.minute) << 26) | (static_cast<std::uint64_t>(t.second) << 20) |
           static_cast<std::uint64_t>(t.microsecond);
  n.size = t.utc_offset_minutes ? kAware | static_cast<std::uint32_t>(*t.utc_offset_minutes + 2048) : 0;
}

YamlDateTime unpack_datetime(const Node& n) {
  YamlDateTime t;
  t.date = date_from_bits(n.data >> 37);
  t.hour = static_cast<int>((n.data >> 32) & 0x1F);
  t.minute = static_cast<int>((n.data >> 26) & 0x3F);
  t.second = static_cast<int>((n.data >> 20) & 0x3F);
  t.microsecond = static_cast<int>(n.data & 0xFFFFF);
  // Only the low 16 bits hold the biased offset; bit 31 alone tells an aware time from a naive
  // one, so an aware time at offset 0 still differs from a naive time.
  if (n.size & kAware) t.utc_offset_minutes = static_cast<int>(n.size & 0xFFFF) - 2048;
  return t;
}

// Builds a string that is the same for two keys exactly when they count as one dict key. A letter
// per kind keeps a string from matching bytes of the same text, while bools, ints and whole floats
// share the number form. Kinds not listed here, collections among them, all get the empty form.
std::string key_form(const YamlDocument& d, std::uint32_t key) {
  const Node& n = d.at(key);
  switch (static_cast<YamlKind>(n.kind)) {
    case YamlKind::Null: return "z";
    case YamlKind::Bool: return number_form(pyyaml::BigInt::from_u64(n.data));
    case YamlKind::Int: return number_form(d.big_int(n));
    case YamlKind::Float: {
      const double v = std::bit_cast<double>(n.data);
      // NaNs flagged as shared all count as one key; any other NaN is told apart by its node
      // index, so two separate NaN keys stay two entries.
      if (std::isnan(v)) return (n.flags & kSharedNan) ? "n" : "i" + std::to_string(key);
      if (std::isfinite(v) && v == std::trunc(v)) return number_form(exact_integer(v));
      std::string out = "f";
      // Other floats compare by their eight raw bytes, lowest first.
      for (int b = 0; b < 8; ++b) out += static_cast<char>(n.data >> (8 * b));
      return out;
    }
    case YamlKind::Str: return "s" + std::string(d.text(n));
    case YamlKind::Bytes: return "b" + std::string(d.text(n));
    case YamlKind::Date: {
      const YamlDate date = unpack_date(n);
      // Dates compare by their day number.
      return "d" + std::to_string(pyyaml::days_from_civil(date.year, date.month, date.day));
    }
    case YamlKind::DateTime: {
      // Naive and aware times are never equal; aware ones compare as UTC.
      const YamlDateTime t = unpack_datetime(n);
      return std::string(t.utc_offset_minutes ? "u" : "t") + std::to_string(micros(t));
    }
    default: return {};
  }
}

// Applies merge keys: for each map it returns its merge sources' entries followed by its own, an
// order that entries() turns into the right precedence by keeping each key's first place and last
// value. Results are kept in `done_`, so a map merged from many places is flattened once, and an
// explicit stack stands in for recursion however long the merge chains are.
const Entries& Flattener::entries(std::uint32_t map) {
  if (auto it = done_.find(map); it != done_.end()) return it->second;
  std::vector<std::uint32_t> stack{map};
  while (!stack.empty()) {
    const std::uint32_t top = stack.back();
    // A map can be pushed twice when two merging maps need it; by the second time it is already
    // done.
    if (done_.count(top)) {
      stack.pop_back();
      continue;
    }
    const Node& n = d_.at(top);
    const std::uint32_t* c = d_.children(n);
    bool ready = true;
    // Only map-shaped sources need flattening; a merge value of any other shape, or a non-map
    // inside a merged list, is skipped when entries are gathered.
    const auto need = [&](std::uint32_t source) {
      if (map_shaped(d_.at(source)) && !done_.count(source)) {
        stack.push_back(source);
        ready = false;
      }
    };
    for (std::uint32_t e = 0; e < n.size; ++e) {
      if (!d_.is_merge_key(c[2 * e])) continue;
      const std::uint32_t v = c[2 * e + 1];
      if (seq_shaped(d_.at(v))) {
        const Node& list = d_.at(v);
        for (std::uint32_t k = 0; k < list.size; ++k) need(d_.children(list)[k]);
      } else {
        need(v);
      }
    }
    // The map stays on the stack under the sources just pushed and is tried again once they are
    // done.
    if (!ready) continue;
    Entries merged, own;
    for (std::uint32_t e = 0; e < n.size; ++e) {
      const std::uint32_t k = c[2 * e], v = c[2 * e + 1];
      if (!d_.is_merge_key(k)) {
        own.emplace_back(k, v);
        continue;
      }
      if (map_shaped(d_.at(v))) {
        const Entries& from = done_.at(v);
        merged.insert(merged.end(), from.begin(), from.end());
      } else if (seq_shaped(d_.at(v))) {
        const Node& list = d_.at(v);
        // A merged list is walked from its end, so under the last-value rule its earlier maps win:
        // for a merge of [A, B], B's entries go in before A's, and a key in both takes A's value.
        for (std::uint32_t k2 = list.size; k2-- > 0;) {
          const std::uint32_t item = d_.children(list)[k2];
          if (!map_shaped(d_.at(item))) continue;
          const Entries& from = done_.at(item);
          merged.insert(merged.end(), from.begin(), from.end());
        }
      }
    }
    // Own entries come last, so they override any merged value for the same key.
    merged.insert(merged.end(), own.begin(), own.end());
    done_.emplace(top, std::move(merged));
    stack.pop_back();
  }
  return done_.at(map);
}

}  // namespace yaml

}  // namespace quillstore::acquisition

// ---------------------------------------------------------------------------------------------
// YamlValue

namespace quillstore::acquisition {

namespace {

// The node lands at index 0, which the callers pass on.
std::shared_ptr<YamlDocument> one_node(const Node& n) {
  auto d = std::make_shared<YamlDocument>();
  d->add(n);
  return d;
}

Node scalar_node(YamlKind kind, std::uint64_t data, std::uint16_t flags = 0) {
  Node n;
  n.kind = kind_of(kind);
  n.tag = tag_for(n.kind);
  n.flags = flags;
  n.data = data;
  return n;
}

// Copies values of other documents into one, each node once (shared where it was shared).
class Copier {
 public:
  explicit Copier(YamlDocument& to) : to_(to) {}

  std::uint32_t copy(const YamlValue& v) {
    // A value without a document reads as null and gets a fresh null node each time.
    if (v.document() == nullptr) return to_.add(scalar_node(YamlKind::Null, 0));
    return copy(*v.document(), v.node());
  }

 private:
  // Copies are keyed by source document and node, so a node reached twice, through an alias or by
  // being passed twice, is copied once.
  std::uint32_t copy(const YamlDocument& from, std::uint32_t index) {
    const auto key = std::make_pair(&from, index);
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    const Node& n = from.at(index);
    std::uint32_t out;
    if (yaml::scalar_shaped(n)) {
      // Text lives in the source's pool, so it is appended to the target's, and the source's tag
      // is put back over the one add_text derived from the kind.
      if (n.kind == kind_of(YamlKind::Str) || n.kind == kind_of(YamlKind::Bytes) || n.kind == yaml::kRawScalar) {
        out = to_.add_text(n.kind, from.text(n), n.flags);
        to_.nodes[out].tag = n.tag;
      } else if (n.kind == kind_of(YamlKind::Int)) {
        // Integers go through add_int so that large limbs move into the target's pool.
        out = to_.add_int(from.big_int(n));
      } else {
        // The remaining scalars keep everything inline in the node and are copied as they are.
        out = to_.add(n);
      }
    } else {
      std::vector<std::uint32_t> children;
      const std::size_t count = from.child_count(n);
      children.reserve(count);
      // Children are copied before the collection node is added, so its index comes after theirs;
      // for map shapes `count` covers keys and values alike.
      for (std::size_t k = 0; k < count; ++k) children.push_back(copy(from, from.children(n)[k]));
      out = to_.add_collection(n.kind, children);
      to_.nodes[out].tag = n.tag;
      // Of the flags, only kEntriesChecked is carried over.
      to_.nodes[out].flags = n.flags & yaml::kEntriesChecked;
    }
    done_.emplace(key, out);
    return out;
  }

  YamlDocument& to_;
  std::map<std::pair<const YamlDocument*, std::uint32_t>, std::uint32_t> done_;
};

// The collection node is added only after build has copied every member into the new document.
YamlValue collection(YamlKind kind, const std::function<std::vector<std::uint32_t>(YamlDocument&, Copier&)>& build) {
  auto d = std::make_shared<YamlDocument>();
  Copier copier(*d);
  const auto children = build(*d, copier);
  const std::uint32_t index = d->add_collection(kind_of(kind), children);
  return YamlValue(std::move(d), index);
}

// Each pair becomes a map node of one entry, the shape entries() requires of omap and pairs items.
std::vector<std::uint32_t> pair_items(YamlDocument& d, Copier& copier,
                                      const std::vector<std::pair<YamlValue, YamlValue>>& pairs) {
  std::vector<std::uint32_t> items;
  for (const auto& [k, v] : pairs) items.push_back(d.add_collection(yaml::kRawMap, {copier.copy(k), copier.copy(v)}));
  return items;
}

}  // namespace

YamlValue::YamlValue(bool b) : YamlValue(one_node(scalar_node(YamlKind::Bool, b ? 1 : 0)), 0) {}

YamlValue::YamlValue(double d) : YamlValue(one_node(scalar_node(YamlKind::Float, std::bit_cast<std::uint64_t>(d))), 0) {}

YamlValue::YamlValue(std::string_view s) {
  auto d = std::make_shared<YamlDocument>();
  node_ = d->add_text(kind_of(YamlKind::Str), s);
  document_ = std::move(d);
}

YamlValue YamlValue::integer(std::uint64_t magnitude, bool negative) {
  // A zero magnitude is never marked negative, so -0 equals 0.
  return YamlValue(one_node(scalar_node(YamlKind::Int, magnitude, negative && magnitude != 0 ? yaml::kNegative : 0)), 0);
}

// Takes an optional sign, then decimal digits only. Empty digits or any other character give a
// value without a document, which reads as null. "-042" builds 0, 4, 42 through mul_add and is
// negative, while "-0" is not.
YamlValue YamlValue::integer_text(std::string_view decimal) {
  std::string_view digits = decimal;
  const bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty()) return {};
  pyyaml::BigInt v;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    v.mul_add(10, static_cast<std::uint32_t>(c - '0'));
  }
  v.negative = negative && !v.is_zero();
  auto d = std::make_shared<YamlDocument>();
  const std::uint32_t index = d->add_int(v);
  return YamlValue(std::move(d), index);
}

YamlValue YamlValue::bytes(std::string_view bytes) {
  auto d = std::make_shared<YamlDocument>();
  const std::uint32_t index = d->add_text(kind_of(YamlKind::Bytes), bytes);
  return YamlValue(std::move(d), index);
}

YamlValue YamlValue::date(YamlDate date) {
  Node n = scalar_node(YamlKind::Date, 0);
  yaml::pack_date(n, date);
  return YamlValue(one_node(n), 0);
}

YamlValue YamlValue::datetime(YamlDateTime t) {
  Node n = scalar_node(YamlKind::DateTime, 0);
  yaml::pack_datetime(n, t);
  return YamlValue(one_node(n), 0);
}

YamlValue YamlValue::list(const std::vector<YamlValue>& items) {
  return collection(YamlKind::List, [&](YamlDocument&, Copier& copier) {
    std::vector<std::uint32_t> children;
    for (const auto& item : items) children.push_back(copier.copy(item));
    return children;
  });
}

YamlValue YamlValue::dict(const std::vector<std::pair<YamlValue, YamlValue>>& entries) {
  return collection(YamlKind::Dict, [&](YamlDocument&, Copier& copier) {
    std::vector<std::uint32_t> children;
    for (const auto& [k, v] : entries) {
      children.push_back(copier.copy(k));
      children.push_back(copier.copy(v));
    }
    return children;
  });
}

YamlValue YamlValue::set(const std::vector<YamlValue>& keys) {
  return collection(YamlKind::Set, [&](YamlDocument& d, Copier& copier) {
    std::vector<std::uint32_t> children;
    // One null node serves as the value of every key.
    const std::uint32_t none = d.add(scalar_node(YamlKind::Null, 0));
    for (const auto& k : keys) {
      children.push_back(copier.copy(k));
      children.push_back(none);
    }
    return children;
  });
}

YamlValue YamlValue::omap(const std::vector<std::pair<YamlValue, YamlValue>>& pairs) {
  return collection(YamlKind::Omap, [&](YamlDocument& d, Copier& copier) { return pair_items(d, copier, pairs); });
}

YamlValue YamlValue::pairs(const std::vector<std::pair<YamlValue, YamlValue>>& pairs) {
  return collection(YamlKind::Pairs, [&](YamlDocument& d, Copier& copier) { return pair_items(d, copier, pairs); });
}

YamlKind YamlValue::kind() const {
  // A value without a document reads as null, and the raw kinds read as string, list and dict.
  if (!document_) return YamlKind::Null;
  const std::uint8_t k = document_->at(node_).kind;
  if (k == yaml::kRawScalar) return YamlKind::Str;
  if (k == yaml::kRawSeq) return YamlKind::List;
  if (k == yaml::kRawMap) return YamlKind::Dict;
  return static_cast<YamlKind>(k);
}

std::optional<bool> YamlValue::as_bool() const {
  if (kind() != YamlKind::Bool) return std::nullopt;
  return document_->at(node_).data != 0;
}

std::optional<std::uint64_t> YamlValue::as_u64() const {
  if (kind() != YamlKind::Int) return std::nullopt;
  const Node& n = document_->at(node_);
  // Only an inline, non-negative magnitude fits.
  if (n.flags & (yaml::kBig | yaml::kNegative)) return std::nullopt;
  return n.data;
}

std::optional<std::int64_t> YamlValue::as_i64() const {
  if (kind() != YamlKind::Int) return std::nullopt;
  const Node& n = document_->at(node_);
  if (n.flags & yaml::kBig) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (n.flags & yaml::kNegative) {
    // The negative range reaches 2^63: a magnitude of 2^63 gives 0 - 2^63, which wraps to 2^63 and
    // converts to the lowest int64.
    if (n.data > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - n.data);
  }
  if (n.data > kMax) return std::nullopt;
  return static_cast<std::int64_t>(n.data);
}

std::optional<double> YamlValue::as_f64() const {
  const YamlKind k = kind();
  if (k == YamlKind::Float) return std::bit_cast<double>(document_->at(node_).data);
  // Integers of any size convert through BigInt::to_double.
  if (k == YamlKind::Int) return document_->big_int(document_->at(node_)).to_double();
  return std::nullopt;
}

std::optional<std::string_view> YamlValue::as_string() const {
  if (kind() != YamlKind::Str) return std::nullopt;
  return document_->text(document_->at(node_));
}

std::optional<std::string_view> YamlValue::as_bytes() const {
  if (kind() != YamlKind::Bytes) return std::nullopt;
  return document_->text(document_->at(node_));
}

std::optional<YamlDate> YamlValue::as_date() const {
  if (kind() != YamlKind::Date) return std::nullopt;
  return yaml::unpack_date(document_->at(node_));
}

std::optional<YamlDateTime> YamlValue::as_datetime() const {
  if (kind() != YamlKind::DateTime) return std::nullopt;
  return yaml::unpack_datetime(document_->at(node_));
}

std::string YamlValue::int_text() const {
  if (kind() != YamlKind::Int) return {};
  return document_->big_int(document_->at(node_)).to_decimal();
}

bool YamlValue::is_shared_nan() const {
  return kind() == YamlKind::Float && (document_->at(node_).flags & yaml::kSharedNan) != 0;
}

// For dicts this flattens merges and folds repeated keys, so it costs as much as entries().
std::size_t YamlValue::size() const {
  switch (kind()) {
    case YamlKind::List:
    case YamlKind::Set: return items().size();
    case YamlKind::Dict:
    case YamlKind::Omap:
    case YamlKind::Pairs: return entries().size();
    default: return 0;
  }
}

std::vector<YamlValue> YamlValue::items() const {
  std::vector<YamlValue> out;
  const YamlKind k = kind();
  if (k != YamlKind::List && k != YamlKind::Set) return out;
  const Node& n = document_->at(node_);
  const std::uint32_t* c = document_->children(n);
  // A set's children alternate key and the shared null, so every second child is a key.
  const std::size_t step = k == YamlKind::Set ? 2 : 1;
  // The items share this document; nothing is copied.
  for (std::size_t i = 0; i < document_->child_count(n); i += step) out.emplace_back(document_, c[i]);
  return out;
}

std::vector<std::pair<YamlValue, YamlValue>> YamlValue::entries() const {
  std::vector<std::pair<YamlValue, YamlValue>> out;
  const YamlKind k = kind();
  // An item that is not a one-entry map is skipped, and repeated keys are kept, since these are
  // ordered pair lists.
  if (k == YamlKind::Omap || k == YamlKind::Pairs) {
    const Node& n = document_->at(node_);
    for (std::uint32_t i = 0; i < n.size; ++i) {
      const Node& item = document_->at(document_->children(n)[i]);
      if (!yaml::map_shaped(item) || item.size != 1) continue;
      out.emplace_back(YamlValue(document_, document_->children(item)[0]), YamlValue(document_, document_->children(item)[1]));
    }
    return out;
  }
  if (k != YamlKind::Dict) return out;
  yaml::Flattener flattener(*document_);
  // dict[key] = value in turn: a key given again keeps its place and takes the last value.
  std::map<std::string, std::size_t> place;
  // Keys are matched by key_form, so 1 and 1.0, or two shared NaNs, fold into one entry.
  for (const auto& [key, value] : flattener.entries(node_)) {
    auto [it, inserted] = place.emplace(yaml::key_form(*document_, key), out.size());
    if (inserted) out.emplace_back(YamlValue(document_, key), YamlValue(document_, value));
    else out[it->second].second = YamlValue(document_, value);
  }
  return out;
}

// Only string keys can match; for omap and pairs the first matching pair wins, for dicts the
// single entry left after folding.
std::optional<YamlValue> YamlValue::find(std::string_view key) const {
  for (const auto& [k, v] : entries())
    if (k.as_string() == key) return v;
  return std::nullopt;
}

bool YamlValue::operator==(const YamlValue& other) const {
  // Node pairs compared or being compared: a value shared along many paths is compared once.
  using Side = std::pair<const YamlDocument*, std::uint32_t>;
  std::set<std::pair<Side, Side>> seen;
  std::vector<std::pair<YamlValue, YamlValue>> todo{{*this, other}};
  while (!todo.empty()) {
    const auto [a, b] = todo.back();
    todo.pop_back();
    // A pair already seen, even one still being compared, counts as equal, which stops the walk on
    // shared or cyclic nodes.
    if (!seen.emplace(Side(a.document(), a.node()), Side(b.document(), b.node())).second) continue;
    const YamlKind k = a.kind();
    // Kinds must match, so unlike in key_form the int 1 and the float 1.0 are unequal.
    if (k != b.kind()) return false;
    switch (k) {
      case YamlKind::Null: break;
      case YamlKind::Bool: if (a.as_bool() != b.as_bool()) return false; break;
      case YamlKind::Int: {
        const auto x = a.document_->big_int(a.document_->at(a.node_));
        const auto y = b.document_->big_int(b.document_->at(b.node_));
        if (x.negative != y.negative || x.limbs != y.limbs) return false;
        break;
      }
      case YamlKind::Float: {
        const double x = *a.as_f64(), y = *b.as_f64();
        // Any two NaNs are equal; other floats must match bit for bit, so 0.0 and -0.0 differ.
        if (!(std::isnan(x) && std::isnan(y)) && std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(y))
          return false;
        break;
      }
      case YamlKind::Str: if (a.as_string() != b.as_string()) return false; break;
      case YamlKind::Bytes: if (a.as_bytes() != b.as_bytes()) return false; break;
      case YamlKind::Date: if (a.as_date() != b.as_date()) return false; break;
      case YamlKind::DateTime: if (a.as_datetime() != b.as_datetime()) return false; break;
      case YamlKind::List:
      case YamlKind::Set: {
        const auto x = a.items(), y = b.items();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) todo.emplace_back(x[i], y[i]);
        break;
      }
      case YamlKind::Dict:
      case YamlKind::Omap:
      case YamlKind::Pairs: {
        // Dicts compare entry by entry in order, after merges and repeated keys have been resolved
        // on both sides.
        const auto x = a.entries(), y = b.entries();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
          todo.emplace_back(x[i].first, y[i].first);
          todo.emplace_back(x[i].second, y[i].second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace quillstore::acquisition
