/*
 * Assembles the OpenAPI document the site serves. Each tagged path item becomes a (path, method,
 * operation) entry, operations are grouped per path and ordered by a fixed method rank, and
 * schemas are merged by name under "components". api_document feeds it the registered path items
 * and schemas. query_parameter turns one QueryField into a parameter object that matches how
 * decode_query accepts that field.
 */
#include "web_api/openapi_document.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillon_backend::web_api::openapi {

namespace {

// Rank order of operations within one path; the index in this array is the sort key.
constexpr std::array<std::string_view, 8> kMethodOrder = {"get",     "post", "put",   "delete",
                                                          "options", "head", "patch", "trace"};

// Returns the method's index in kMethodOrder, or 8 for a name not listed, so unknown methods sort
// after "trace". Matching is exact, so upper-case "GET" also ranks 8.
std::size_t method_rank(std::string_view method) {
  auto it = std::find(kMethodOrder.begin(), kMethodOrder.end(), method);
  return static_cast<std::size_t>(it - kMethodOrder.begin());
}

Json info() {
  Json info;
  info["title"] = "quillon_backend";
  info["description"] = "HTTP back end of the desktop acquisition software `Quillon`: board links, "
                        "register access and acquisition storage.";
  info["contact"] = {{"name", "Quillon developers"}, {"email", "quillon-dev@example.org"}};
  info["license"] = {{"name", ""}};
  info["version"] = "0.2.6";
  return info;
}

}  // namespace

// Later entries win on duplicates: a second item with the same path and method replaces the
// earlier operation but keeps its place, and a second schema of the same name replaces the first.
Json build_document(std::span<const TaggedPathItem> items, std::span<const Schema> schemas) {
  // Per path, its operations by method; std::string orders by unsigned bytes.
  std::map<std::string, std::vector<std::pair<std::string, Json>>> paths;
  for (const auto& tagged : items) {
    // The item's builder is called with its own tag.
    PathItem item = tagged.item(tagged.tag);
    auto& operations = paths[item.path];
    // Looks for an operation already filed for this method under the same path.
    auto same = std::find_if(operations.begin(), operations.end(),
                             [&](const auto& op) { return op.first == item.method; });
    if (same != operations.end()) {
      same->second = std::move(item.operation);
    } else {
      operations.emplace_back(std::move(item.method), std::move(item.operation));
    }
  }

  Json document;
  document["openapi"] = "3.0.3";
  document["info"] = info();
  // Starts as an empty object so that "paths" is {} rather than null when no items are given.
  Json paths_json = Json::object();
  for (auto& [path, operations] : paths) {
    // stable_sort keeps insertion order among equal ranks, e.g. two unknown methods that both rank
    // 8.
    std::stable_sort(operations.begin(), operations.end(),
                     [](const auto& a, const auto& b) { return method_rank(a.first) < method_rank(b.first); });
    Json item = Json::object();
    for (auto& [method, operation] : operations) item[method] = std::move(operation);
    paths_json[path] = std::move(item);
  }
  document["paths"] = std::move(paths_json);

  // The map orders schema names and drops duplicates before they are written.
  std::map<std::string, Json> by_name;
  for (const auto& schema : schemas) by_name[schema.name] = schema.schema;
  Json schemas_json = Json::object();
  for (auto& [name, schema] : by_name) schemas_json[name] = std::move(schema);
  document["components"] = {{"schemas", std::move(schemas_json)}};
  return document;
}

// Computes the whole document from scratch on each call.
Json api_document() {
  auto items = api_path_items();
  auto schemas = api_schemas();
  return build_document(items, schemas);
}

// Builds one query parameter object whose schema follows the field's kind; e.g. a U64 field
// becomes an integer with minimum 0 and no format.
Json query_parameter(const QueryField& field, std::string_view description) {
  Json schema;
  switch (field.kind) {
    case QueryKind::Text:
      schema = {{"type", "string"}};
      break;
    // U8 is described like U32 (int32 format), so its 255 limit is enforced only by decode_query,
    // not by the schema.
    case QueryKind::U8:
    case QueryKind::U32:
      schema = {{"type", "integer"}, {"format", "int32"}, {"minimum", 0.0}};
      break;
    case QueryKind::U64:
      schema = {{"type", "integer"}, {"minimum", 0.0}};
      break;
    case QueryKind::Record:
      // An optional record wraps its $ref in allOf because OpenAPI 3.0 ignores keys beside a $ref,
      // and without the wrapper the "nullable" added below would have no effect.
      schema = field.required ? ref(field.record_name) : Json{{"allOf", Json::array({ref(field.record_name)})}};
      break;
  }
  if (!field.required) schema["nullable"] = true;
  Json parameter;
  parameter["name"] = field.name;
  parameter["in"] = "query";
  parameter["description"] = description;
  // Mirrors field.required, the same flag decode_query checks when it reports a missing field.
  parameter["required"] = field.required;
  parameter["schema"] = std::move(schema);
  return parameter;
}

}  // namespace quillon_backend::web_api::openapi
