// Query strings decoded into records by one set of rules (names, integer widths, messages).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web_api/http_types.hpp"

namespace quillon_backend::web_api {

enum class QueryKind : std::uint8_t { Text, U8, U32, U64, Record };

struct QueryField {
  std::string_view name;
  QueryKind kind;
  bool required;
  std::string_view record_name = {};  // for QueryKind::Record: the nested record's name
};

using QueryValue = std::variant<std::string, std::uint64_t>;

// One entry per field, in field order; empty when the key was not given.
class QueryValues {
 public:
  explicit QueryValues(std::size_t n) : values_(n) {}
  std::optional<QueryValue>& operator[](std::size_t i) { return values_[i]; }
  const std::optional<QueryValue>& operator[](std::size_t i) const { return values_[i]; }

  std::optional<std::string> text(std::size_t i) const;
  std::optional<std::uint64_t> number(std::size_t i) const;
  std::string required_text(std::size_t i) const { return *text(i); }

 private:
  std::vector<std::optional<QueryValue>> values_;
};

// The values, or the decoder's message (e.g. "missing field `board`").
std::variant<QueryValues, std::string> decode_query(std::string_view query,
                                                    std::span<const QueryField> fields);

// Decodes a "+" and percent-encoded component (invalid UTF-8 replaced).
std::string form_decode(std::string_view component);

// A record with `static constexpr std::array<QueryField, N> kQueryFields` and
// `static T from_query(const QueryValues&)`; a failure answers 400 with the framework's text.
template <class T>
Extracted<T> extract_query(const HttpRequest& request) {
  auto decoded = decode_query(request.query(), T::kQueryFields);
  if (auto* message = std::get_if<std::string>(&decoded)) {
    return text_response(400, "Failed to deserialize query string: " + *message);
  }
  return T::from_query(std::get<QueryValues>(decoded));
}

}  // namespace quillon_backend::web_api
