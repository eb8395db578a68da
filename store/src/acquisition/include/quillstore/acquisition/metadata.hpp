// The metadata document of an acquisition ("metadata.yml") and the misc data kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition {

// One YAML value as read: null, bool, integer, float, string, sequence, mapping (in document
// order) or a tagged value. Integers keep their sign class: non-negative ones are held as
// u64, negative ones as i64.
class YamlValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Sequence = std::vector<YamlValue>;
  using Mapping = std::vector<std::pair<YamlValue, YamlValue>>;
  struct Tagged {
    std::string tag;              // "!local", or a full tag such as "tag:yaml.org,2002:binary"
    std::vector<YamlValue> value;  // exactly one element
    bool operator==(const Tagged&) const = default;
  };
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Sequence, Mapping, Tagged };

  YamlValue() = default;
  YamlValue(Null) {}
  YamlValue(bool b) : v_(b) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  YamlValue(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) v_ = static_cast<std::int64_t>(i);
      else v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::uint64_t>(i);
    }
  }
  YamlValue(double d) : v_(d) {}
  YamlValue(std::string s) : v_(std::move(s)) {}
  YamlValue(const char* s) : v_(std::string(s)) {}
  YamlValue(Sequence s) : v_(std::move(s)) {}
  YamlValue(Mapping m) : v_(std::move(m)) {}
  static YamlValue tagged(std::string tag, YamlValue value) {
    YamlValue out;
    out.v_ = Tagged{std::move(tag), {std::move(value)}};
    return out;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;  // floats and integers
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Sequence* as_sequence() const { return std::get_if<Sequence>(&v_); }
  const Mapping* as_mapping() const { return std::get_if<Mapping>(&v_); }
  const Tagged* as_tagged() const { return std::get_if<Tagged>(&v_); }
  // The value under a string key of a mapping, or null.
  const YamlValue* find(std::string_view key) const;

  bool operator==(const YamlValue& other) const { return v_ == other.v_; }

 private:
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Sequence, Mapping, Tagged> v_;
};

// The `params` section: the board parameters, then every other key in document order.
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

struct Metadata {
  Params params;
  YamlValue::Mapping registers;

  // An alias ("*name") reads as a copy of its anchored node ("&name") at each of its uses, and a
  // tag handle declared by a %TAG directive ("!e!x") as the whole prefix it stands for. What a
  // document reads as is bounded, outright and in proportion to the document itself:
  //  - it reads as at most `kMaxNodes` nodes, its own (those written in its text, aliases not
  //    counted) and those its aliases add together;
  //  - aliases add at most max(`kAddedNodesFloor`, `kAddedMultiple` x the document's own nodes)
  //    nodes;
  //  - aliases add at most `kMaxAliasedBytes` bytes of scalars and tags;
  //  - its scalars and tags, aliases expanded and tag handles in full, hold at most the size of
  //    its text plus max(`kAddedBytesFloor`, `kAddedMultiple` x that size) bytes.
  // A document past any bound is refused, as is an alias inside the node it names, and one
  // whose collections nest deeper than `kDeepestReadLevel`; all are found in one pass over the
  // text as it is read, before any value is built. So what is read, and the text written from
  // it, stays within a small multiple of the text that was given, and reading it within a
  // bounded stack.
  //
  // Real metadata is hundreds of channels of tens of registers: some 2,000 nodes for 64 channels
  // of 16 registers, 133,000 for 1,024 channels of 64 registers written out in full, and at most
  // the floor below of nodes added by aliases. The outright bound is four times that floor:
  // at the bound, creating an acquisition takes the server 3 s and 550 MiB, and Python's
  // yaml.safe_load, which opens every metadata.yml of the analysis library, 25 s.
  static constexpr std::uint64_t kMaxNodes = 1'000'000;
  static constexpr std::uint64_t kMaxAliasedBytes = std::uint64_t{16} << 20;
  // The proportional bounds. Ordinary metadata adds less than the floors: PyYAML's dump of 256
  // channels sharing one block of 40 registers has aliases add 20,700 nodes and 58 KB, 512
  // channels sharing 100 registers 103,000 nodes and 330 KB, and 1,000 channels sharing 124
  // registers 249,000 nodes. Past 15,625 nodes or 64 KiB of text the multiple counts, and a
  // document would have to hold all of itself 16 more times to meet it.
  static constexpr std::uint64_t kAddedMultiple = 16;
  static constexpr std::uint64_t kAddedNodesFloor = 250'000;
  static constexpr std::uint64_t kAddedBytesFloor = std::uint64_t{1} << 20;
  // Collections nested deeper than this are written in flow style ("[1, {a: 2}]"), whose text
  // grows with the value alone, not with its depth as block indentation does.
  static constexpr std::size_t kDeepestBlockLevel = 16;
  // Python's yaml.safe_load reads each level of collections two calls deeper on the interpreter's
  // stack, which holds 1,000 calls, the caller's own among them: from a short stack it reads some
  // 490 levels, and the YAML library here 500. Metadata whose collections nest deeper than this,
  // the root and `params` or `registers` counted, is not written.
  static constexpr std::size_t kDeepestLevel = 200;
  // The YAML library reads collections nested at most this deep in a text, the root counted
  // (it refuses deeper ones), and aliases, which could nest an anchored node inside another one
  // level after level, are held to the same: reading a value takes stack in proportion to its
  // depth. (31 anchors of 495 levels, each around an alias of the one before, were 24 KB of
  // text that read as 15,000 levels on 14 MB of stack.)
  static constexpr std::size_t kDeepestReadLevel = 499;

  // Reads one YAML document of the shape {params: {...}, registers: {...}}. What Python's
  // yaml.safe_load cannot load, at any depth of `params` and `registers`, is refused: a tag it has
  // no constructor for (on a key or a value: local tags, !!python/..., a !!merge or !!value that
  // is no key), a !!binary text that does not decode, a !!timestamp that is no date, a !!set of
  // no mapping, an !!omap or !!pairs of no list of one-entry mappings; a key that cannot be a
  // dict key (a list, a mapping, a set, an ordered map or pairs); a !!merge key whose value is
  // not a mapping or a list of mappings. A tagged scalar keeps its text as written. The keys of
  // `params` are read as their text, any tag dropped, and a plain `=` or `<<` reads as text: both
  // are written so that Python loads them (the latter quoted), though it would refuse them as sent.
  static Result<Metadata, MetadataError> try_from(std::string text);
  // The bounds above alone, checked in one pass over the text that builds nothing: refuses a
  // document that reads as more than they allow (`Serialization`), and lets through a text the
  // YAML reader cannot read or that holds more documents (`try_from` refuses those). Lets a
  // reader that builds the whole document some other way refuse it before paying for it.
  static Result<void, MetadataError> check_size(const std::string& text);
  // The YAML text: `params` then `registers`, strings quoted where they would read back as
  // another type (characters Python's YAML reader refuses, or reads as line breaks, as escapes)
  // and written as literal blocks when they hold line breaks. Fails (with a message) only for
  // values YAML cannot hold, such as text that is not UTF-8, and for metadata nested deeper than
  // `kDeepestLevel`.
  Result<std::string, std::string> to_yaml() const;

  bool operator==(const Metadata&) const = default;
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
