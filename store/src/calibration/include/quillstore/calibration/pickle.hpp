// A reader of Python pickles (protocols 0 to 5) that accepts plain values only: None, bools,
// integers in the signed 64-bit range, floats, text and byte strings, lists, tuples, sets,
// frozensets and dicts. Anything that would run code or look up a name (module globals,
// reduce and build steps, persistent ids, extension codes, out-of-band buffers) is refused,
// as are integers outside the signed 64-bit range. Every length read from the input is checked
// against the bytes that remain before anything is allocated for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillstore/result.hpp"

namespace quillstore::calibration::pickle {

// One value as the reader holds it. Strings keep only whether they equal "data": nothing
// else of their content is ever needed.
struct Value {
  enum class Tag : std::uint8_t { None, Bool, Int, Float, Text, Bytes, ByteArray, Container };
  Tag tag = Tag::None;
  bool flag = false;  // Bool: the value; Text and Bytes: whether the string is "data"
  union {
    std::int64_t i;
    double f;
    std::uint32_t node;  // Container: index into Document::nodes
  };
  Value() : i(0) {}
};

// A container. Old-protocol byte strings (STRING, BINSTRING, SHORT_BINSTRING) are Bytes.
struct Node {
  enum class Kind : std::uint8_t { List, Tuple, Set, FrozenSet, Dict };
  Kind kind = Kind::List;
  // Elements in pickle order; a dict holds key, value, key, value, ...
  std::vector<Value> items;
};

// What a pickle holds. A container referenced twice is one node referenced twice, so the
// nodes form a graph that may contain cycles.
struct Document {
  std::vector<Node> nodes;
  Value top;
};

// Reads one pickle that must fill `bytes` exactly: a byte after the stop code is an error.
Result<Document, std::string> read(std::span<const std::uint8_t> bytes);

// Whether some container reachable from `value` contains itself.
bool contains_cycle(const Document& doc, const Value& value);

}  // namespace quillstore::calibration::pickle
