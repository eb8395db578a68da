// Values of YAML documents as Python's yaml.safe_load builds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillstore::acquisition {

class YamlDocument;

// What PyYAML's safe constructor makes of a node. The scalar kinds (Null to DateTime) are the
// hashable ones, which may be keys of a Dict or a Set; Omap and Pairs are lists of (key, value)
// pairs whose keys may be anything.
enum class YamlKind : std::uint8_t {
  Null,      // None
  Bool,      // bool
  Int,       // int, of any size
  Float,     // float
  Str,       // str (UTF-8 here)
  Bytes,     // bytes (!!binary)
  Date,      // datetime.date
  DateTime,  // datetime.datetime, naive or with a fixed offset
  List,      // list
  Dict,      // dict
  Set,       // set (!!set)
  Omap,      // list of tuples (!!omap)
  Pairs,     // list of tuples (!!pairs)
};

struct YamlDate {
  int year = 1, month = 1, day = 1;
  bool operator==(const YamlDate&) const = default;
};

struct YamlDateTime {
  YamlDate date;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> utc_offset_minutes;  // none: naive
  bool operator==(const YamlDateTime&) const = default;
};

// One value of a document, held by reference: the values an alias shares are one node, and a
// value copied (or taken out of a collection) refers to the same node, keeping its document
// alive. Values are never changed once made, so any thread may read them. A default value is
// None.
class YamlValue {
 public:
  YamlValue() = default;
  YamlValue(std::nullptr_t) {}
  YamlValue(bool b);
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  YamlValue(I i) : YamlValue(from_integral(i)) {}
  YamlValue(double d);
  YamlValue(std::string_view s);
  YamlValue(const std::string& s) : YamlValue(std::string_view(s)) {}
  YamlValue(const char* s) : YamlValue(std::string_view(s)) {}

  // Values of the other kinds, made in code. A collection refers to the values given (shared
  // where they were shared); its keys are taken as given, unchecked.
  static YamlValue integer(std::uint64_t magnitude, bool negative);
  static YamlValue integer_text(std::string_view decimal);  // "-18446744073709551617"; None if not one
  static YamlValue bytes(std::string_view bytes);
  static YamlValue date(YamlDate d);
  static YamlValue datetime(YamlDateTime t);
  static YamlValue list(const std::vector<YamlValue>& items);
  static YamlValue dict(const std::vector<std::pair<YamlValue, YamlValue>>& entries);
  static YamlValue set(const std::vector<YamlValue>& keys);
  static YamlValue omap(const std::vector<std::pair<YamlValue, YamlValue>>& pairs);
  static YamlValue pairs(const std::vector<std::pair<YamlValue, YamlValue>>& pairs);

  YamlKind kind() const;
  bool is_null() const { return kind() == YamlKind::Null; }
  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;  // an Int from 0 to 2^64 - 1
  std::optional<std::int64_t> as_i64() const;   // an Int within 64 signed bits
  std::optional<double> as_f64() const;         // a Float, or an Int as the nearest double
  std::optional<std::string_view> as_string() const;
  std::optional<std::string_view> as_bytes() const;
  std::optional<YamlDate> as_date() const;
  std::optional<YamlDateTime> as_datetime() const;
  // The decimal text of an Int ("" for other kinds).
  std::string int_text() const;
  // Whether a Float is the NaN that PyYAML reads ".nan" as: one object, so one key of a dict.
  bool is_shared_nan() const;

  // Items of a List, keys of a Set, entries of a Dict (merge keys applied), pairs of an Omap or
  // Pairs; 0 for a scalar.
  std::size_t size() const;
  // The items of a List, or the keys of a Set, in order.
  std::vector<YamlValue> items() const;
  // The entries of a Dict as yaml.safe_load makes them (merge keys applied: the merged entries
  // first, a key given again keeps its first place and takes the last value), or the pairs of
  // an Omap or Pairs.
  std::vector<std::pair<YamlValue, YamlValue>> entries() const;
  // The value under a text key of a Dict.
  std::optional<YamlValue> find(std::string_view key) const;

  // The same value: the same kind at every place (1, 1.0 and True differ), the same order of
  // entries, NaN the same as NaN. Shared values are compared once.
  bool operator==(const YamlValue& other) const;

  // The node within its document (none for None made in code).
  YamlValue(std::shared_ptr<const YamlDocument> document, std::uint32_t node)
      : document_(std::move(document)), node_(node) {}
  const YamlDocument* document() const { return document_.get(); }
  const std::shared_ptr<const YamlDocument>& shared_document() const { return document_; }
  std::uint32_t node() const { return node_; }

 private:
  template <class I>
  static YamlValue from_integral(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) return integer(0 - static_cast<std::uint64_t>(i), true);
    }
    return integer(static_cast<std::uint64_t>(i), false);
  }

  std::shared_ptr<const YamlDocument> document_;
  std::uint32_t node_ = 0;
};

}  // namespace quillstore::acquisition
