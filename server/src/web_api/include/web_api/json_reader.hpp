// JSON request bodies read into records, with the exact rejection texts, lines and columns.
//
// A record is described by a schema; the reader walks the text once, the way a typed reader
// does: strings, lists and records, unknown keys skipped with their values, at most 127 open
// lists or objects (skipped values included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "web_api/http_types.hpp"

namespace quillon_backend::web_api {

struct JsonSchema;

struct JsonFieldSchema {
  std::string name;
  const JsonSchema* schema;
  bool required = true;
};

struct JsonSchema {
  enum class Kind { String, Seq, Record } kind;
  const JsonSchema* element = nullptr;  // Seq
  std::string record_name;              // Record
  std::vector<JsonFieldSchema> fields;  // Record

  static const JsonSchema* string();
};

// A decoded value: a string, a list, or a record's fields in field order (absent: none).
struct JsonValue {
  std::variant<std::string, std::vector<JsonValue>, std::vector<std::optional<JsonValue>>> value;

  const std::string& str() const { return std::get<std::string>(value); }
  const std::vector<JsonValue>& list() const { return std::get<std::vector<JsonValue>>(value); }
  const std::vector<std::optional<JsonValue>>& fields() const {
    return std::get<std::vector<std::optional<JsonValue>>>(value);
  }
};

struct JsonFailure {
  enum class Category { Syntax, Eof, Data } category;
  std::string message;  // "path: message at line L column C"
  bool is_data() const { return category == Category::Data; }
};

// Reads one value of the schema from the start of `text`; bytes after it are not looked at.
std::variant<JsonValue, JsonFailure> read_json(std::string_view text, const JsonSchema& schema);

// True for a Content-Type of application/json or application/<x>+json (parameters allowed).
bool is_json_content_type(std::optional<std::string_view> header_value);

// The body of a JSON request decoded into a record (`static const JsonSchema& json_schema()`
// and `static T from_json(const JsonValue&)`), or the framework's plain-text rejection.
Extracted<JsonValue> extract_json_value(const HttpRequest& request, const JsonSchema& schema,
                                        std::string_view body);

template <class T>
boost::asio::awaitable<Extracted<T>> extract_json(HttpRequest& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    co_return text_response(415, "Expected request with `Content-Type: application/json`");
  }
  auto body = co_await extract_bytes(request);
  if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
  auto value = extract_json_value(request, T::json_schema(), std::get<std::string>(body));
  if (auto* rejection = std::get_if<HttpResponse>(&value)) co_return std::move(*rejection);
  co_return T::from_json(std::get<JsonValue>(value));
}

}  // namespace quillon_backend::web_api
