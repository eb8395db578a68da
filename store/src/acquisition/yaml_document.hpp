// The nodes of a YAML document, in one arena: the shape a YamlValue refers to. Internal to the
// acquisition library (the reader, the writer and YamlValue).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python_scalars.hpp"
#include "quillstore/acquisition/yaml_value.hpp"

namespace quillstore::acquisition {

namespace yaml {

// Kinds of nodes nothing has constructed, as composed from the text (past the YamlKind values).
inline constexpr std::uint8_t kRawScalar = 32;
inline constexpr std::uint8_t kRawSeq = 33;
inline constexpr std::uint8_t kRawMap = 34;

enum Flag : std::uint16_t {
  kNegative = 1 << 0,        // an Int below zero
  kBig = 1 << 1,             // an Int whose magnitude passes 64 bits: limbs in the pool
  kSharedNan = 1 << 2,       // the Float NaN of ".nan"
  kPlain = 1 << 3,           // a scalar written plain
  kTagged = 1 << 4,          // a node with a tag written in the text ("!" too)
  kOpen = 1 << 5,            // a collection still being composed
  kEntriesChecked = 1 << 6,  // a mapping whose entries were checked as Python constructs them
};

// 16 bytes a node: a document of a million nodes takes 16 MB of them.
struct Node {
  std::uint8_t kind = kRawScalar;  // a YamlKind, or one of the raw kinds above
  pyyaml::Tag tag = pyyaml::Tag::Str;  // as written, or as PyYAML's resolver gives it
  std::uint16_t flags = 0;
  std::uint32_t size = 0;  // bytes of a text, limbs of a big Int, items, or entries of a mapping
  std::uint64_t data = 0;  // an inline value, or where the text, limbs or children start
};
static_assert(sizeof(Node) == 16);

inline bool scalar_shaped(const Node& n) { return n.kind < static_cast<std::uint8_t>(YamlKind::List) || n.kind == kRawScalar; }
inline bool seq_shaped(const Node& n) {
  return n.kind == static_cast<std::uint8_t>(YamlKind::List) || n.kind == static_cast<std::uint8_t>(YamlKind::Omap) ||
         n.kind == static_cast<std::uint8_t>(YamlKind::Pairs) || n.kind == kRawSeq;
}
inline bool map_shaped(const Node& n) {
  return n.kind == static_cast<std::uint8_t>(YamlKind::Dict) || n.kind == static_cast<std::uint8_t>(YamlKind::Set) ||
         n.kind == kRawMap;
}
inline bool is(const Node& n, YamlKind k) { return n.kind == static_cast<std::uint8_t>(k); }

// (key, value) node numbers of a mapping's entries.
using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

}  // namespace yaml

class YamlDocument {
 public:
  std::vector<yaml::Node> nodes;
  // The children of collections, each collection's together: items (for an Omap or Pairs, its
  // one-entry mappings), or key and value of each entry of a mapping.
  std::vector<std::uint32_t> edges;
  // Texts of scalars, bytes, and the limbs of big integers.
  std::string pool;

  const yaml::Node& at(std::uint32_t n) const { return nodes[n]; }
  std::string_view text(const yaml::Node& n) const { return std::string_view(pool).substr(n.data, n.size); }
  std::size_t child_count(const yaml::Node& n) const { return yaml::map_shaped(n) ? 2 * std::size_t{n.size} : n.size; }
  const std::uint32_t* children(const yaml::Node& n) const { return edges.data() + n.data; }
  // The value of an Int.
  pyyaml::BigInt big_int(const yaml::Node& n) const;
  // Whether a mapping's entry is a merge key ("<<", or tagged !!merge).
  bool is_merge_key(std::uint32_t key) const { return nodes[key].tag == pyyaml::Tag::Merge; }

  std::uint32_t add(const yaml::Node& n) {
    nodes.push_back(n);
    return static_cast<std::uint32_t>(nodes.size() - 1);
  }
  std::uint32_t add_text(std::uint8_t kind, std::string_view text, std::uint16_t flags = 0);
  std::uint32_t add_int(const pyyaml::BigInt& v);
  // A collection of the given kind whose children are `children` (items, or keys and values).
  std::uint32_t add_collection(std::uint8_t kind, const std::vector<std::uint32_t>& children);
  // Makes node `n` the Int `v` in place.
  void set_int(std::uint32_t n, const pyyaml::BigInt& v);
};

namespace yaml {

void pack_date(Node& n, const YamlDate& d);
YamlDate unpack_date(const Node& n);
void pack_datetime(Node& n, const YamlDateTime& t);
YamlDateTime unpack_datetime(const Node& n);

// What makes two keys one key of a Python dict: the same text for equal values (1, 1.0 and True
// share one; naive and aware times never), and for a NaN its object: the shared NaN of ".nan",
// or the node itself.
std::string key_form(const YamlDocument& d, std::uint32_t key);

// The mappings a merge key's value `v` brings into its mapping, handed to `each` in order: `v`
// itself when it is a mapping, each item of a list of mappings. False (and none handed on) when
// it is neither, which PyYAML's flatten_mapping refuses.
template <class Each>
bool each_merged(const YamlDocument& d, std::uint32_t v, Each&& each) {
  const Node& n = d.at(v);
  if (map_shaped(n)) {
    each(v);
    return true;
  }
  if (!seq_shaped(n)) return false;
  for (std::uint32_t i = 0; i < n.size; ++i)
    if (!map_shaped(d.at(d.children(n)[i]))) return false;
  for (std::uint32_t i = 0; i < n.size; ++i) each(d.children(n)[i]);
  return true;
}

// The entries of mappings as PyYAML's flatten_mapping orders them: the entries of merged
// mappings first (of a list of them, the last one's first), then the mapping's own. Each
// mapping's list is made once, as PyYAML keeps it.
class Flattener {
 public:
  explicit Flattener(const YamlDocument& d) : d_(d) {}
  const Entries& entries(std::uint32_t map);

 private:
  const YamlDocument& d_;
  std::map<std::uint32_t, Entries> done_;
};

}  // namespace yaml

}  // namespace quillstore::acquisition
