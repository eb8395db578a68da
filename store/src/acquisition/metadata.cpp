/*
 * Reads a readout's metadata YAML as yaml.safe_load would build it, and bounds and writes it.
 * Metadata::try_from composes the text within node and depth bounds, refuses merge keys that copy
 * too many entries, then hands the shared document to a Reader. The Reader takes the root's
 * `params` and `registers` mappings and reads `params`' four fixed fields from their raw text. It
 * also queues on its Constructor every node yaml.safe_load would construct, and runs the
 * constructor once at the end. Only then are the other `params` values and `registers` bound to
 * their nodes. check_size applies the size bounds alone, and to_yaml defers to the writer.
 */
#include "quillstore/acquisition/metadata.hpp"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "yaml_document.hpp"
#include "yaml_reader.hpp"
#include "yaml_writer.hpp"

namespace quillstore::acquisition {

namespace {

using yaml::Node;

// An unsigned integer: [+] then decimal digits, or 0x / 0o / 0b and digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // A leading '+' is dropped; a '-' is left for from_chars, which refuses it for an unsigned type.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int base = 10;
  // A prefix needs at least one character after it, so "0x" alone stays base 10 and fails at its
  // 'x'. Example: "0x1F" gives 31 and "0b101" gives 5.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // A value past 2^64 - 1 and any character left over, an underscore included, both fail here.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Whether every merge key of a mapping, and of the mappings it merges, holds a mapping or a list
// of mappings, as PyYAML's flatten_mapping wants.
bool merges_well_formed(const YamlDocument& d, std::uint32_t map) {
  // Walks the mapping and every mapping reached through merge keys; `seen` visits each node once,
  // so a mapping merged twice, or mappings merging each other in a cycle, still end the walk.
  std::vector<std::uint32_t> todo{map};
  std::vector<bool> seen(d.nodes.size(), false);
  while (!todo.empty()) {
    const std::uint32_t m = todo.back();
    todo.pop_back();
    if (seen[m]) continue;
    seen[m] = true;
    const Node& n = d.at(m);
    for (std::uint32_t e = 0; e < n.size; ++e) {
      if (!d.is_merge_key(d.children(n)[2 * e])) continue;
      // Each merged mapping reported is queued so its own merge keys are checked too; a false
      // result from each_merged ends the check with false.
      if (!yaml::each_merged(d, d.children(n)[2 * e + 1], [&](std::uint32_t m) { todo.push_back(m); })) return false;
    }
  }
  return true;
}

struct ReadError {
  std::string message;
};

// A mapping's entries as yaml.safe_load makes a dict of them, with keys read as their text (the
// root's and `params`' keys): the merged entries first, then the mapping's own; a key of its own
// given twice is refused, a merged key is overridden.
class TextKeyedEntries {
 public:
  // `key_node` and `value` are the key and value that win for this text; `own` is whether any
  // occurrence came from the mapping itself rather than from a merge.
  struct Entry {
    std::string key;
    std::uint32_t key_node;
    std::uint32_t value;
    bool own;
  };

  // `checked(key)`: whether a key of its own given twice is refused (the root's other keys are
  // skipped, unchecked).
  template <class Checked>
  static Result<std::vector<Entry>, ReadError> of(const YamlDocument& d, yaml::Flattener& flattener, std::uint32_t map,
                                                  std::string_view where, Checked checked) {
    if (!merges_well_formed(d, map))
      return err(ReadError{fmt::format("{}: a merge key whose value is not a mapping or a list of mappings", where)});
    const Node& n = d.at(map);
    // The flattened list ends with the mapping's own entries, so counting them lets `is_own` tell
    // own from merged entries by position alone.
    std::size_t own = 0;
    for (std::uint32_t e = 0; e < n.size; ++e)
      if (!d.is_merge_key(d.children(n)[2 * e])) ++own;
    const auto& flat = flattener.entries(map);
    std::vector<Entry> out;
    std::map<std::string, std::size_t, std::less<>> place;  // ordered: keys cost no more whatever they are
    for (std::size_t i = 0; i < flat.size(); ++i) {
      const auto [k, v] = flat[i];
      // Example: own {a: 2} merging {a: 1} flattens to [(a, 1), (a, 2)] with own = 1; the second
      // `a` is own, so the entry keeps place 0 and takes value 2.
      const bool is_own = i >= flat.size() - own;
      // Keys are compared by their text, so only scalar-shaped keys are allowed.
      if (!yaml::scalar_shaped(d.at(k))) return err(ReadError{fmt::format("{}: a key that is not a scalar", where)});
      std::string text(d.text(d.at(k)));
      auto found = place.find(text);
      if (found == place.end()) {
        place.emplace(text, out.size());
        out.push_back({std::move(text), k, v, is_own});
        continue;
      }
      Entry& before = out[found->second];
      // Two own occurrences of a checked key fail; otherwise the later occurrence replaces the key
      // node and value while the entry keeps the place of the first.
      if (is_own && before.own && checked(text)) return err(ReadError{fmt::format("{}: duplicate field `{}`", where, text)});
      before.key_node = k;
      before.value = v;
      before.own = before.own || is_own;
    }
    return out;
  }
};

// A value with no text at all after its key ("registers:"): an untagged, plain, empty scalar.
bool is_absent(const Node& n) {
  // A tagged or quoted empty scalar is not absent.
  return n.kind == yaml::kRawScalar && (n.flags & yaml::kPlain) && !(n.flags & yaml::kTagged) && n.size == 0;
}

// A raw mapping resolved to any tag other than the core map tag is not taken as a mapping here.
bool is_mapping(const Node& n) { return n.kind == yaml::kRawMap && n.tag == pyyaml::Tag::Map; }

class Reader {
 public:
  // `d_` is declared before `flattener_` and `constructor_`, so the document exists when they are
  // built on it.
  Reader(std::shared_ptr<YamlDocument> d) : d_(std::move(d)), flattener_(*d_), constructor_(*d_) {}

  Result<Metadata, ReadError> document(std::optional<std::uint32_t> root) {
    // An empty document, or a root written as nothing at all, reports `params` as the missing
    // field.
    if (!root || is_absent(d_->at(*root))) return err(ReadError{"missing field `params`"});
    if (!is_mapping(d_->at(*root))) return err(ReadError{"expected a mapping at the root"});
    auto entries = TextKeyedEntries::of(*d_, flattener_, *root, "the root",
                                        [](std::string_view key) { return key == "params" || key == "registers"; });
    if (!entries) return err(std::move(entries).error());
    std::optional<TextKeyedEntries::Entry> params, registers;
    for (const auto& e : *entries) {
      if (e.key == "params") params = e;
      else if (e.key == "registers") registers = e;
    }
    // A `params` reached only through a merge key counts as present.
    if (!params) return err(ReadError{"missing field `params`"});
    if (!registers) return err(ReadError{"missing field `registers`"});
    Metadata out;
    auto p = read_params(params->value, out.params);
    if (!p) return err(std::move(p).error());
    // Nothing is constructed before the texts of `params` are taken: a node is constructed in
    // place, and one read as text here may be constructed as another value elsewhere.
    for (const auto& e : {*params, *registers})
      if (!constructor_.key(e.key_node)) return err(ReadError{constructor_.failure});
    // An absent `registers:` leaves out.registers as None; otherwise it must be a mapping, queued
    // whole for construction.
    const Node& r = d_->at(registers->value);
    std::optional<std::uint32_t> registers_node;
    if (!is_absent(r)) {
      if (!is_mapping(r)) return err(ReadError{"registers: expected a mapping"});
      constructor_.value(registers->value);
      registers_node = registers->value;
    }
    // The keys of `params` are constructed only now, after read_params has taken every text it
    // needs from them.
    for (std::uint32_t k : params_keys_)
      if (!constructor_.key(k)) return err(ReadError{"params: " + constructor_.failure});
    // One run constructs everything queued; a failure is reported with the constructor's message.
    if (!constructor_.run()) return err(ReadError{constructor_.failure});
    // Values made from here share ownership of the document, so it outlives the Reader.
    std::shared_ptr<const YamlDocument> shared = d_;
    // read_params filled `extra` and `extra_nodes_` in step, so index i pairs each extra key with
    // its value node.
    for (std::size_t i = 0; i < out.params.extra.size(); ++i)
      out.params.extra[i].second = YamlValue(shared, extra_nodes_[i]);
    if (registers_node) out.registers = YamlValue(shared, *registers_node);
    return out;
  }

 private:
  // Reads `params` into `out`, recording every key node in params_keys_ and each other key's value
  // node in extra_nodes_ for document to construct and bind later.
  Result<void, ReadError> read_params(std::uint32_t node, Params& out) {
    const Node& n = d_->at(node);
    if (is_absent(n)) return err(ReadError{"params: missing field `model`"});
    if (!is_mapping(n)) return err(ReadError{"params: expected a mapping"});
    auto entries = TextKeyedEntries::of(*d_, flattener_, node, "params", [](std::string_view) { return true; });
    if (!entries) return err(std::move(entries).error());
    bool has_model = false, has_channels = false, has_windows = false, has_samples = false;
    for (const auto& e : *entries) {
      params_keys_.push_back(e.key_node);
      constructor_.value(e.value);  // yaml.safe_load constructs every value, these four too
      const Node& v = d_->at(e.value);
      if (e.key == "model") {
        // `model` is the scalar's text whatever it would resolve to, so `model: 12` gives "12".
        if (!yaml::scalar_shaped(v)) return err(ReadError{"params.model must be a scalar"});
        out.model = std::string(d_->text(v));
        has_model = true;
      } else if (e.key == "channels" || e.key == "windows" || e.key == "samples") {
        std::optional<std::uint64_t> number;
        // Only an untagged plain scalar is read as a number; a quoted "12" or a tagged scalar
        // fails.
        if (v.kind == yaml::kRawScalar && (v.flags & yaml::kPlain) && !(v.flags & yaml::kTagged))
          number = parse_unsigned(d_->text(v));
        if (!number) return err(ReadError{fmt::format("params.{}: expected an unsigned integer", e.key)});
        (e.key == "channels" ? out.channels : e.key == "windows" ? out.windows : out.samples) = *number;
        (e.key == "channels" ? has_channels : e.key == "windows" ? has_windows : has_samples) = true;
      } else {
        // Other keys keep their flattened order; their values stay None until document binds them
        // after the constructor runs.
        out.extra.emplace_back(e.key, YamlValue());
        extra_nodes_.push_back(e.value);
      }
    }
    // Each of the four fields is required; the first one missing, in this order, is reported.
    if (!has_model) return err(ReadError{"params: missing field `model`"});
    if (!has_channels) return err(ReadError{"params: missing field `channels`"});
    if (!has_windows) return err(ReadError{"params: missing field `windows`"});
    if (!has_samples) return err(ReadError{"params: missing field `samples`"});
    // The merged mappings are constructed as Python constructs them.
    const Node& p = d_->at(node);
    // Walks only this mapping's own merge keys; each merged mapping, or each mapping of a merged
    // list, is queued with constructor_.entries.
    for (std::uint32_t e = 0; e < p.size; ++e) {
      const std::uint32_t k = d_->children(p)[2 * e], v = d_->children(p)[2 * e + 1];
      if (!d_->is_merge_key(k)) continue;
      const Node& merged = d_->at(v);
      if (yaml::map_shaped(merged)) {
        constructor_.entries(v);
        continue;
      }
      if (!yaml::seq_shaped(merged)) return err(ReadError{"params: a merge key whose value is not a mapping or a list of mappings"});
      for (std::uint32_t i = 0; i < merged.size; ++i) {
        const std::uint32_t item = d_->children(merged)[i];
        if (!yaml::map_shaped(d_->at(item)))
          return err(ReadError{"params: a merge key whose value is not a mapping or a list of mappings"});
        constructor_.entries(item);
      }
    }
    return {};
  }

  std::shared_ptr<YamlDocument> d_;
  yaml::Flattener flattener_;
  yaml::Constructor constructor_;
  std::vector<std::uint32_t> params_keys_;
  std::vector<std::uint32_t> extra_nodes_;
};

}  // namespace

// Linear search for the first entry with this key; the pointer is into `extra`, and null when no
// entry matches.
const YamlValue* Params::extra_value(std::string_view key) const {
  for (const auto& [k, v] : extra)
    if (k == key) return &v;
  return nullptr;
}

Result<Metadata, MetadataError> Metadata::try_from(std::string text) {
  // Composition is bounded by kMaxNodes and kDeepestReadLevel; any failure becomes a serialization
  // error carrying its message.
  auto composed = yaml::compose(text, kMaxNodes, kDeepestReadLevel);
  if (!composed) return err(MetadataError::serialization(std::move(composed).error().message));
  auto& c = composed.value();
  if (c.has_merge_keys) {
    // Merge keys can copy one mapping's entries into many mappings, so the merged total is bounded
    // apart from the node count.
    const std::uint64_t merged = yaml::merged_entries(*c.document, kMaxMergedEntries);
    if (merged > kMaxMergedEntries)
      return err(MetadataError::serialization(
          fmt::format("merge keys copy more than {} entries into mappings", kMaxMergedEntries)));
  }
  Reader reader(c.document);
  auto read = reader.document(c.root);
  if (!read) return err(MetadataError::serialization(std::move(read).error().message));
  return std::move(read).value();
}

// Applies only the bounds: a composition error is refused only when it is past a bound, and other
// errors are left for try_from to report.
Result<void, MetadataError> Metadata::check_size(const std::string& text) {
  auto composed = yaml::compose(text, kMaxNodes, kDeepestReadLevel);
  if (!composed) {
    if (composed.error().past_bound) return err(MetadataError::serialization(std::move(composed).error().message));
    return {};  // not this check's to refuse
  }
  if (composed->has_merge_keys && yaml::merged_entries(*composed->document, kMaxMergedEntries) > kMaxMergedEntries)
    return err(MetadataError::serialization(
        fmt::format("merge keys copy more than {} entries into mappings", kMaxMergedEntries)));
  return {};
}

// Registers of any kind but Dict, the None of an absent `registers:` among them, compare as an
// empty dict, so absent registers equal `registers: {}`.
bool Metadata::operator==(const Metadata& other) const {
  const auto registers_of = [](const Metadata& m) {
    return m.registers.kind() == YamlKind::Dict ? m.registers : YamlValue::dict({});
  };
  return params == other.params && registers_of(*this) == registers_of(other);
}

Result<std::string, std::string> Metadata::to_yaml(std::uint64_t most_bytes) const {
  return yaml::write_metadata(*this, most_bytes);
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
  // Reached only for a value outside the four named kinds.
  return "readout_metadata";
}

Result<MiscDataKind, MetadataError> misc_data_kind_from_str(std::string_view text) {
  // Matching is exact and case-sensitive against the names to_string gives; any other text is
  // Unreadable.
  for (auto kind : {MiscDataKind::ReadoutMetadata, MiscDataKind::PedestalsCalibration,
                    MiscDataKind::TimingCalibration, MiscDataKind::Adc2mvCalibration})
    if (to_string(kind) == text) return kind;
  return err(MetadataError(MetadataError::Unreadable));
}

}  // namespace quillstore::acquisition
