// The metadata document of an acquisition ("metadata.yml") and the misc data kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillstore/error.hpp"
#include "quillstore/result.hpp"
#include "quillstore/acquisition/yaml_value.hpp"

namespace quillstore::acquisition {

// The `params` section: the board parameters, then every other key in the order
// yaml.safe_load gives them, read as its text as written.
struct Params {
  std::string model;
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::vector<std::pair<std::string, YamlValue>> extra;

  // The value of an extra key, or null.
  const YamlValue* extra_value(std::string_view key) const;
  bool operator==(const Params&) const = default;
};

// The metadata document ("metadata.yml"): what Python's yaml.safe_load, its only other reader,
// reads from it. Values are held as one graph per document: a value several places share (an
// anchor and its aliases) is held once, and written once with an anchor and aliases after. A copy
// shares the graph, which nothing changes once read: copies may be read from any thread.
struct Metadata {
  Params params;
  YamlValue registers;  // a Dict (None: none, as an empty one)

  // Bounds on what a document may make the store and Python's reader spend. Refused:
  //  - more than `kMaxNodes` nodes of its own (scalars, lists and mappings written in its text;
  //    an alias is none, it shares its node);
  //  - more than `kMaxMergedEntries` entries that merge keys ("<<") copy into mappings, as
  //    PyYAML's flatten_mapping copies them (a mapping merged into many counts at each);
  //  - an integer in base 60 ("1:20:30") of more than 1,000 parts.
  // All are found as the text is read, the nodes as they come.
  // Real metadata is hundreds of channels of tens of registers: some 2,000 nodes for 64 channels
  // of 16 registers, 133,000 for 1,024 channels of 64 registers written out. At the node bound,
  // Python's yaml.safe_load, which opens every metadata.yml of the analysis library, takes about
  // 20 s.
  static constexpr std::uint64_t kMaxNodes = 1'000'000;
  static constexpr std::uint64_t kMaxMergedEntries = 1'000'000;
  // Collections nested deeper than this are written in flow style ("[1, {a: 2}]"), whose text
  // grows with the value alone, not with its depth as block indentation does.
  static constexpr std::size_t kDeepestBlockLevel = 16;
  // Python's yaml.safe_load reads each level of collections two calls deeper on the interpreter's
  // stack, which holds 1,000 calls, the caller's own among them: from a short stack it reads some
  // 490 levels. Metadata whose written text nests collections deeper than this, the root and
  // `params` or `registers` counted, is not written.
  static constexpr std::size_t kDeepestLevel = 200;
  // libyaml's parser takes time in proportion to the depth of the collections open for every token
  // it reads: a text that nests collections deeper than this, the root counted, is refused as
  // they open, so that reading stays within a small multiple of the time a flat text of its size
  // takes (13 times at this depth; 20,000 levels of brackets, 40 KB, took 1 s).
  static constexpr std::size_t kDeepestReadLevel = 499;

  // Reads one YAML document of the shape {params: {...}, registers: {...}} as yaml.safe_load
  // does: libyaml's parser, plain scalars resolved by PyYAML's rules (YAML 1.1: yes is true, 017
  // is 15, 1:20 is 80, 1e-07 is a text), merge keys, every type its safe constructor builds.
  // What yaml.safe_load refuses, at any depth of `params` and `registers`, is refused, and so is
  // a key given twice in one mapping (keys equal as Python values, such as 1, 1.0 and true, are
  // one key; merged keys are not given twice) and an alias inside the node it names. The keys of
  // `params` are read as their text; `model` as the text of its scalar; `channels`, `windows`
  // and `samples` as unsigned integers (plain, untagged, decimal or 0x / 0o / 0b digits, an
  // optional +, within 64 bits). Top-level keys but `params` and `registers` are skipped,
  // unchecked.
  static Result<Metadata, MetadataError> try_from(std::string text);
  // The bounds above alone (`Serialization`), found in one pass over the text that builds its
  // nodes and no value; a text that is no YAML, or no metadata, passes (`try_from` refuses it). Lets a reader
  // that builds the whole document some other way refuse it before paying for it.
  static Result<void, MetadataError> check_size(const std::string& text);
  // The YAML text: `params` (model, channels, windows, samples, then the other keys) then
  // `registers`, every value written so that yaml.safe_load reads it back as the same value, a
  // shared value once with an anchor. Fails (with a message) for values YAML cannot hold (text
  // that is not UTF-8), for metadata nested deeper than `kDeepestLevel`, and for a text longer
  // than `most_bytes`, found as the text grows.
  Result<std::string, std::string> to_yaml(std::uint64_t most_bytes = UINT64_MAX) const;

  bool operator==(const Metadata& other) const;
};

// The misc data files that may sit beside the events; the text is also the file name.
enum class MiscDataKind : std::uint8_t {
  ReadoutMetadata = 0,
  PedestalsCalibration = 1,
  TimingCalibration = 2,
  Adc2mvCalibration = 3,
};

std::string to_string(MiscDataKind kind);
// The kind whose text equals `text` exactly; anything else is `MetadataError::Unreadable`.
Result<MiscDataKind, MetadataError> misc_data_kind_from_str(std::string_view text);

struct MiscData {
  MiscDataKind kind;
  std::vector<std::uint8_t> data;
  bool operator==(const MiscData&) const = default;
};

}  // namespace quillstore::acquisition
