// Pieces of the server's OpenAPI document. Every endpoint group describes its own operations
// beside its handlers (one `PathItem` per handler) and its records (one `Schema` each); the
// document builder gathers them from `api_path_items()` and `api_schemas()`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillon_backend::web_api::openapi {

using Json = nlohmann::ordered_json;

// One operation filed under a document path.
struct PathItem {
  std::string path;    // document path, e.g. "/acq/output"
  std::string method;  // lower case: "get", "post", "put", "delete", ...
  Json operation;      // the Operation Object: tags, summary, description, parameters, ...
};

// A handler's path-item function: builds its operation with `default_tag` unless the
// operation names its own tag.
using PathItemFn = PathItem (*)(std::string_view default_tag);

// One component schema, filed under "#/components/schemas/<name>".
struct Schema {
  std::string name;
  Json schema;
};

// "#/components/schemas/<name>"
inline Json ref(std::string_view name) {
  return Json{{"$ref", "#/components/schemas/" + std::string(name)}};
}

// Every path item of the API with its default tag, in the order the server adds them.
struct TaggedPathItem {
  PathItemFn item;
  std::string_view tag;
};
std::vector<TaggedPathItem> api_path_items();

// Every component schema, in registration order.
std::vector<Schema> api_schemas();

}  // namespace quillon_backend::web_api::openapi
