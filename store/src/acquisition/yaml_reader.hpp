// Reading YAML as Python's yaml.safe_load does: libyaml's parser (the C parser PyYAML's own
// reader is a port of), PyYAML's composer (anchors, aliases) and resolver, and the checks of its
// safe constructor. Internal to the acquisition library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillstore/result.hpp"
#include "yaml_document.hpp"

namespace quillstore::acquisition::yaml {

struct ReadFailure {
  std::string message;
  bool past_bound = false;  // refused by a bound, not for what the text says
};

struct Composed {
  std::shared_ptr<YamlDocument> document;
  std::optional<std::uint32_t> root;  // none for a text without a document
  bool has_merge_keys = false;
};

// The one document of a UTF-8 text as PyYAML's composer makes it: every node of the text once
// (aliases refer to their anchored node), plain scalars resolved by PyYAML's rules, nothing
// constructed yet. Refuses what PyYAML refuses besides the YAML syntax libyaml checks: a second
// document, an alias before its anchor or inside the node it names (Python would build a value
// that holds itself), an anchor given twice, a tab outside quoted and block scalars and
// comments. Stops at the node past `most_nodes` (aliases are no nodes of their own), so the
// memory it takes stays in proportion to the text and that bound, and at a collection nested
// more than `most_levels` deep in the text (the root counted): libyaml's parser takes time in
// proportion to the depth for every token it reads.
Result<Composed, ReadFailure> compose(std::string_view text, std::uint64_t most_nodes, std::size_t most_levels);

// The entries merge keys bring into mappings, as PyYAML's flatten_mapping copies them (every
// mapping of the document, a mapping merged more than once counted each time); counting stops
// past `most`.
std::uint64_t merged_entries(const YamlDocument& d, std::uint64_t most);

// Constructs nodes as PyYAML's SafeConstructor does, checking what it would refuse: a tag it
// has no constructor for, a scalar its constructor refuses, a collection of the wrong shape for
// its tag, a key it cannot hash. Keys given twice in one mapping are refused as well. Each node
// is constructed once, in place; the queue holds what is left, so nesting costs no stack.
class Constructor {
 public:
  explicit Constructor(YamlDocument& d) : d_(d) {}

  // Queues a node to be constructed as a value.
  void value(std::uint32_t n) { queue_.push_back({n, false}); }
  // Queues the entries of a mapping to be checked as a dict's.
  void entries(std::uint32_t map) { queue_.push_back({map, true}); }
  // Constructs a node as a dict key at once: false (and `failure` says why) if Python cannot.
  bool key(std::uint32_t n);
  // Constructs everything queued; false at the first refusal.
  bool run();

  std::string failure;

 private:
  bool construct(std::uint32_t n);
  bool construct_scalar(std::uint32_t n);
  bool item(std::uint32_t n);
  bool check_entries(std::uint32_t map);
  bool refuse(std::string why) {
    failure = std::move(why);
    return false;
  }

  struct Item {
    std::uint32_t node;
    bool entries;
  };
  YamlDocument& d_;
  std::vector<Item> queue_;
};

}  // namespace quillstore::acquisition::yaml
