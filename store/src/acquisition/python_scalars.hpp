// Scalars as Python's yaml.safe_load reads them: PyYAML's resolver of plain scalars (YAML 1.1 as
// PyYAML implements it) and the scalar constructors of its SafeConstructor, down to the Python
// built-ins they call (int(), float(), base64.decodebytes). Pure functions of a text; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillstore::acquisition::pyyaml {

// The tag a node is constructed by: a tag written in the text, or the one PyYAML's resolver gives
// an untagged node. `Unknown` is any tag SafeConstructor has no constructor for (a local tag,
// !!python/..., a %TAG prefix of another namespace); `Yaml` is what the resolver gives the texts
// "!", "&" and "*" (reachable only through the "!" tag), which has none either.
enum class Tag : std::uint8_t {
  Str,
  Int,
  Float,
  Bool,
  Null,
  Binary,
  Timestamp,
  Seq,
  Map,
  Set,
  Omap,
  Pairs,
  Merge,
  Value,
  Yaml,
  Unknown,
};

// The tag of a full tag text ("tag:yaml.org,2002:int"); anything but the yaml.org tags above is
// `Unknown`.
Tag tag_of(std::string_view full_tag);

// PyYAML's implicit resolver: the tag of a plain scalar (or one tagged "!"), by its first
// character and the first of that character's regular expressions that matches, `Str` when none
// does. As Python's "$", each expression also matches before one final line break.
Tag resolve_plain(std::string_view text);

// An integer of any size: sign and magnitude, 32-bit limbs from the least significant.
struct BigInt {
  bool negative = false;
  std::vector<std::uint32_t> limbs;  // no zero limb on top; empty for 0

  static BigInt from_u64(std::uint64_t v, bool negative = false);
  bool is_zero() const { return limbs.empty(); }
  std::size_t bit_length() const;
  // The magnitude when it fits 64 bits.
  std::optional<std::uint64_t> magnitude_u64() const;
  void mul_add(std::uint32_t factor, std::uint32_t addend);  // magnitude * factor + addend
  void add(const BigInt& other);                               // signed
  void normalize();
  std::string to_decimal() const;
  std::string to_hex() const;  // "0x..." with its sign: "-0x1f"
  // The nearest double, ties to even, as Python's float(int); nothing past the largest double
  // (Python raises OverflowError).
  std::optional<double> to_double() const;
  // Big-endian magnitude without leading zero bytes.
  std::string magnitude_bytes() const;
};

// The longest integer written in base 60 ("1:20:30") that is read: each part costs work in
// proportion to the value so far.
inline constexpr std::size_t kMostSexagesimalParts = 1'000;

// SafeConstructor's construct_yaml_int of a scalar's text: underscores dropped, one sign, then
// 0b / 0x / leading 0 (octal) / parts of base 60 / decimal, each through Python's int(text, base),
// which takes surrounding whitespace, Unicode digits and a base prefix, and refuses more than
// 4,300 decimal digits. Nothing where Python raises (or past `kMostSexagesimalParts`).
std::optional<BigInt> construct_int(std::string_view text);

struct Float {
  double value;
  // The one NaN object PyYAML returns for ".nan": keys holding it are one key to a dict.
  bool shared_nan = false;
};
// construct_yaml_float: underscores dropped, lower case, one sign, ".inf", ".nan", parts of base
// 60, or Python's float(text).
std::optional<Float> construct_float(std::string_view text);

// construct_yaml_bool: yes/no/true/false/on/off in any case.
std::optional<bool> construct_bool(std::string_view text);

struct Timestamp {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool has_zone = false;
  int zone_minutes = 0;  // east of UTC
};
// construct_yaml_timestamp: a date, or a date and a time with an optional zone, that Python's
// datetime takes (a real day, hour < 24, a zone less than a day off).
std::optional<Timestamp> construct_timestamp(std::string_view text);

// construct_yaml_binary: an ASCII text decoded by base64.decodebytes (characters outside the
// alphabet skipped, padding ends the data).
std::optional<std::string> construct_binary(std::string_view text);

// Days from 0001-01-01 (day 0) for a valid date.
std::int64_t days_from_civil(int year, int month, int day);

}  // namespace quillstore::acquisition::pyyaml
