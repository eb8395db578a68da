// The OpenAPI pieces the endpoint groups give the document: every path item is an OpenAPI
// 3.0.3 Operation Object under a valid path and method, every component schema a Schema Object,
// and every reference names a registered component. The checker is tried on broken pieces too.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "web_api/board.hpp"
#include "web_api/connection.hpp"
#include "web_api/openapi.hpp"

namespace {

using quillon_backend::web_api::openapi::Json;
namespace openapi = quillon_backend::web_api::openapi;
namespace web = quillon_backend::web_api;

// Collects what makes a piece invalid, each as "<where>: <what>".
class Checker {
 public:
  // The given names are the only component schemas a reference may point to.
  explicit Checker(std::set<std::string> components) : components_(std::move(components)) {}

  // Collects every problem instead of stopping at the first; only a non-object stops early, and an
  // operation without responses is reported.
  void operation(const Json& op, const std::string& at) {
    if (!object(op, at)) return;
    allowed(op, at, {"tags", "summary", "description", "externalDocs", "operationId", "parameters", "requestBody",
                     "responses", "callbacks", "deprecated", "security", "servers"});
    if (op.contains("tags")) string_array(op["tags"], at + ".tags");
    for (const char* key : {"summary", "description", "operationId"}) {
      if (op.contains(key) && !op[key].is_string()) error(at + "." + key, "not a string");
    }
    if (op.contains("deprecated") && !op["deprecated"].is_boolean()) error(at + ".deprecated", "not a boolean");
    if (op.contains("parameters")) parameters(op["parameters"], at + ".parameters");
    if (op.contains("requestBody")) request_body(op["requestBody"], at + ".requestBody");
    if (!op.contains("responses")) {
      error(at, "no responses");
    } else {
      responses(op["responses"], at + ".responses");
    }
  }

  // A Schema Object or a Reference Object.
  void schema(const Json& s, const std::string& at) {
    if (!object(s, at)) return;
    // A reference must stand alone: any sibling, such as "nullable", is reported, and the
    // referenced name is checked without looking at the siblings.
    if (s.contains("$ref")) {
      if (s.size() != 1) error(at, "a reference with other keys");
      reference(s["$ref"], at);
      return;
    }
    allowed(s, at, {"title", "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum", "maxLength",
                    "minLength", "pattern", "maxItems", "minItems", "uniqueItems", "maxProperties", "minProperties",
                    "required", "enum", "type", "allOf", "oneOf", "anyOf", "not", "items", "properties",
                    "additionalProperties", "description", "format", "default", "nullable", "discriminator",
                    "readOnly", "writeOnly", "xml", "externalDocs", "example", "deprecated"});
    // Only the six types of OpenAPI 3.0 are accepted; "null" from later JSON Schema is reported.
    static const std::set<std::string> kTypes = {"string", "number", "integer", "boolean", "array", "object"};
    if (s.contains("type") && !(s["type"].is_string() && kTypes.count(s["type"].get<std::string>()))) {
      error(at + ".type", "not one of the six types");
    }
    // A missing type reads as null here, which never equals "array", so only an explicit array
    // needs items.
    if (s.value("type", Json()) == "array" && !s.contains("items")) error(at, "an array without items");
    if (s.contains("items")) schema(s["items"], at + ".items");
    for (const char* key : {"minimum", "maximum", "multipleOf"}) {
      if (s.contains(key) && !s[key].is_number()) error(at + "." + key, "not a number");
    }
    for (const char* key : {"nullable", "readOnly", "writeOnly", "deprecated", "uniqueItems"}) {
      if (s.contains(key) && !s[key].is_boolean()) error(at + "." + key, "not a boolean");
    }
    for (const char* key : {"description", "format", "title", "pattern"}) {
      if (s.contains(key) && !s[key].is_string()) error(at + "." + key, "not a string");
    }
    if (s.contains("required")) {
      const Json& r = s["required"];
      // An empty list is reported too, as is a non-list, in addition to the error string_array
      // already records.
      if (!string_array(r, at + ".required") || r.empty()) error(at + ".required", "not a non-empty list of names");
      // Turning the list into a set of JSON values shows a repeated name as a smaller size.
      if (r.is_array() && std::set<Json>(r.begin(), r.end()).size() != r.size()) error(at + ".required", "repeats a name");
      // Each required name must also be a property, checked only when properties is an object.
      if (r.is_array() && s.contains("properties") && s["properties"].is_object()) {
        for (const auto& name : r) {
          if (name.is_string() && !s["properties"].contains(name.get<std::string>())) {
            error(at + ".required", "names no property: " + name.get<std::string>());
          }
        }
      }
    }
    if (s.contains("properties") && object(s["properties"], at + ".properties")) {
      for (const auto& [name, property] : s["properties"].items()) schema(property, at + ".properties." + name);
    }
    // allOf, oneOf and anyOf must be non-empty lists; each element is checked recursively under a
    // path with its index, as in "X.allOf[1]".
    for (const char* key : {"allOf", "oneOf", "anyOf"}) {
      if (!s.contains(key)) continue;
      if (!s[key].is_array() || s[key].empty()) {
        error(at + "." + key, "not a non-empty list");
        continue;
      }
      for (std::size_t i = 0; i < s[key].size(); ++i) schema(s[key][i], at + "." + key + "[" + std::to_string(i) + "]");
    }
  }

  const std::vector<std::string>& errors() const { return errors_; }

 private:
  // Errors read "<where>: <what>", for example "op.responses.20: not a status code".
  void error(const std::string& at, const std::string& what) { errors_.push_back(at + ": " + what); }

  // Records "not an object" and returns false so callers can skip the checks inside.
  bool object(const Json& j, const std::string& at) {
    if (j.is_object()) return true;
    error(at, "not an object");
    return false;
  }

  // Stops at the first element that is not a string, so a list yields at most one such error.
  bool string_array(const Json& j, const std::string& at) {
    if (!j.is_array()) {
      error(at, "not a list");
      return false;
    }
    for (const auto& e : j) {
      if (!e.is_string()) {
        error(at, "holds a value that is not a string");
        return false;
      }
    }
    return true;
  }

  // Keys starting with "x-" are extensions and are accepted wherever this runs; every other key
  // must be in the given set.
  void allowed(const Json& j, const std::string& at, std::set<std::string> keys) {
    for (const auto& [key, value] : j.items()) {
      if (!keys.count(key) && key.rfind("x-", 0) != 0) error(at, "unknown field " + key);
    }
  }

  // Only references into the component schemas count; the name after the prefix must be
  // registered, so with only "A" known, "#/components/schemas/Nope" is reported as naming no
  // component.
  void reference(const Json& ref, const std::string& at) {
    static const std::string kPrefix = "#/components/schemas/";
    if (!ref.is_string() || ref.get<std::string>().rfind(kPrefix, 0) != 0) {
      error(at, "a reference outside the component schemas");
      return;
    }
    auto name = ref.get<std::string>().substr(kPrefix.size());
    if (!components_.count(name)) error(at, "refers to no component: " + name);
  }

  void parameters(const Json& list, const std::string& at) {
    // error returns void, so this both records the problem and ends the check.
    if (!list.is_array()) return error(at, "not a list");
    std::set<std::pair<std::string, std::string>> seen;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const Json& p = list[i];
      std::string here = at + "[" + std::to_string(i) + "]";
      if (!object(p, here)) continue;
      allowed(p, here, {"name", "in", "description", "required", "deprecated", "allowEmptyValue", "style", "explode",
                        "allowReserved", "schema", "example", "examples", "content"});
      static const std::set<std::string> kIn = {"query", "header", "path", "cookie"};
      if (!p.contains("name") || !p["name"].is_string()) error(here, "no name");
      // Without a valid location the rest of the parameter is skipped, since uniqueness and the
      // path rule depend on it.
      if (!p.contains("in") || !p["in"].is_string() || !kIn.count(p["in"].get<std::string>())) {
        error(here, "no valid location");
        continue;
      }
      // Uniqueness is by name together with location, so the same name in query and in header is
      // accepted.
      if (p.contains("name") && p["name"].is_string() && !seen.emplace(p["name"], p["in"]).second) {
        error(here, "repeats a parameter");
      }
      if (p.contains("required") && !p["required"].is_boolean()) error(here + ".required", "not a boolean");
      // A path parameter must say required true; a missing flag reads as false.
      if (p["in"] == "path" && p.value("required", false) != true) error(here, "a path parameter not required");
      // Both present or both missing make the two tests equal, and either is reported.
      if (p.contains("schema") == p.contains("content")) error(here, "needs exactly one of schema and content");
      if (p.contains("schema")) schema(p["schema"], here + ".schema");
    }
  }

  // Each media type must map to an object whose schema, if given, is checked like any other.
  void content(const Json& c, const std::string& at) {
    if (!object(c, at)) return;
    for (const auto& [type, media] : c.items()) {
      std::string here = at + "." + type;
      if (!object(media, here)) continue;
      allowed(media, here, {"schema", "example", "examples", "encoding"});
      if (media.contains("schema")) schema(media["schema"], here + ".schema");
    }
  }

  void request_body(const Json& body, const std::string& at) {
    if (!object(body, at)) return;
    allowed(body, at, {"description", "content", "required"});
    // A body without content is reported and its other checks are skipped.
    if (!body.contains("content")) return error(at, "no content");
    content(body["content"], at + ".content");
    if (body.contains("required") && !body["required"].is_boolean()) error(at + ".required", "not a boolean");
  }

  void responses(const Json& list, const std::string& at) {
    if (!object(list, at)) return;
    // An empty list is accepted: the shutdown operation documents no response at all.
    static const std::regex kStatus("default|[1-5]([0-9][0-9]|XX)");
    for (const auto& [status, response] : list.items()) {
      std::string here = at + "." + status;
      if (!std::regex_match(status, kStatus)) error(here, "not a status code");
      if (!object(response, here)) continue;
      allowed(response, here, {"description", "headers", "content", "links"});
      if (!response.contains("description") || !response["description"].is_string()) error(here, "no description");
      if (response.contains("content")) content(response["content"], here + ".content");
    }
  }

  std::set<std::string> components_;
  std::vector<std::string> errors_;
};

// The registered schema names, which every reference in the pieces must name.
std::set<std::string> component_names() {
  std::set<std::string> names;
  for (const auto& s : openapi::api_schemas()) names.insert(s.name);
  return names;
}

TEST(OpenApiPieces, EveryPathItemIsAnOperationOfTheDocument) {
  Checker check(component_names());
  std::set<std::string> operation_ids;
  static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};
  for (const auto& [item_fn, tag] : openapi::api_path_items()) {
    // Each path item is built by calling its function with its own tag.
    openapi::PathItem item = item_fn(tag);
    std::string at = item.method + " " + item.path;
    EXPECT_EQ(item.path.rfind('/', 0), 0u) << at;
    EXPECT_TRUE(kMethods.count(item.method)) << at;
    check.operation(item.operation, at);
    // Operation ids must be unique across all path items.
    EXPECT_TRUE(operation_ids.insert(item.operation.value("operationId", "")).second) << at;
    // The tag passed in must come back as the operation's only tag.
    EXPECT_EQ(item.operation.value("tags", Json()), Json::array({tag})) << at;
  }
  EXPECT_EQ(check.errors(), std::vector<std::string>{});
}

TEST(OpenApiPieces, EveryComponentIsASchemaWhoseReferencesResolve) {
  Checker check(component_names());
  std::set<std::string> names;
  for (const auto& s : openapi::api_schemas()) {
    // A name registered twice would make references to it ambiguous, so each must be new.
    EXPECT_TRUE(names.insert(s.name).second) << "registered twice: " << s.name;
    check.schema(s.schema, s.name);
  }
  EXPECT_EQ(check.errors(), std::vector<std::string>{});
  // The link and board schemas must be among the registered ones.
  for (const char* name : {"DataPackages", "DeviceList", "ConnectionInfoResponse", "DeviceListEntry", "ConnectionInfo",
                           "UdpConnectionInfo", "SerialConnectionInfo", "D2xxConnectionInfo", "D3xxConnectionInfo",
                           "D2xxConfiguration", "D3xxConfiguration", "D2xxTimeouts"}) {
    EXPECT_TRUE(names.count(name)) << name;
  }
}

TEST(OpenApiPieces, TheCheckerFindsBrokenPieces) {
  struct Case {
    const char* what;
    const char* operation;  // JSON
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no responses", R"({"summary": "x"})", "op: no responses"},
      {"a response without description", R"({"responses": {"200": {}}})", "op.responses.200: no description"},
      {"a status that is none", R"({"responses": {"20": {"description": "x"}}})", "op.responses.20: not a status code"},
      {"an unknown field", R"({"responses": {"200": {"description": "x"}}, "operation_id": "x"})",
       "op: unknown field operation_id"},
      {"a parameter without location",
       R"({"responses": {"200": {"description": "x"}}, "parameters": [{"name": "a", "schema": {"type": "string"}}]})",
       "op.parameters[0]: no valid location"},
      {"a reference to nothing",
       R"({"responses": {"200": {"description": "x",
           "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Nope"}}}}}})",
       "op.responses.200.content.application/json.schema: refers to no component: Nope"},
      {"a type of JSON Schema 2020 only",
       R"({"responses": {"200": {"description": "x"}},
           "parameters": [{"name": "a", "in": "query", "schema": {"type": "null"}}]})",
       "op.parameters[0].schema.type: not one of the six types"},
      {"a reference with a sibling",
       R"({"responses": {"200": {"description": "x"}}, "requestBody": {"content": {"application/json":
           {"schema": {"$ref": "#/components/schemas/A", "nullable": true}}}}})",
       "op.requestBody.content.application/json.schema: a reference with other keys"},
  };
  for (const auto& c : cases) {
    // A fresh checker per case, knowing only "A", so errors do not carry over and each broken
    // piece must give exactly its one error.
    Checker check({"A"});
    check.operation(Json::parse(c.operation), "op");
    EXPECT_EQ(check.errors(), std::vector<std::string>{c.error}) << c.what;
  }
}

TEST(OpenApiPieces, LinkAndBoardOperationsAsTheDocumentFilesThem) {
  struct Row {
    openapi::PathItemFn fn;
    const char* path;
    const char* method;
    const char* operation_id;
    std::vector<std::string> parameters;
    std::vector<std::string> statuses;
  };
  const std::vector<Row> rows = {
      {web::write_path_item, "/board/raw", "put", "write", {}, {"200", "409", "500"}},
      {web::read_path_item, "/board/raw", "get", "read", {}, {"200", "408", "409", "500"}},
      {web::connect_udp_path_item, "/connection/udp", "put", "connect_udp", {"board", "receiver"}, {"200", "400"}},
      {web::configure_serial_path_item, "/connection/serial", "put", "configure_serial",
       {"port", "baud_rate", "rts_cts", "timeout_ms"}, {"200", "400", "409"}},
      {web::configure_d2xx_path_item, "/connection/d2xx", "put", "configure_d2xx",
       {"serial_number", "baud_rate", "rts_cts", "timeouts"}, {"200", "400", "409"}},
      {web::connect_d3xx_path_item, "/connection/d3xx", "put", "connect_d3xx", {"serial_number", "timeouts"},
       {"200", "400", "409"}},
      {web::disconnect_path_item, "/connection/disconnect", "put", "disconnect", {}, {"200", "500"}},
      {web::clear_buffers_path_item, "/connection/clear", "put", "clear_buffers", {}, {"200", "409", "500"}},
      {web::connection_info_path_item, "/connection/info", "get", "connection_info", {}, {"200", "500"}},
      {web::list_connections_path_item, "/connection/list", "get", "list_connections", {}, {"200", "500"}},
  };
  for (const auto& row : rows) {
    auto item = row.fn("tag");
    EXPECT_EQ(item.path, row.path);
    EXPECT_EQ(item.method, row.method);
    EXPECT_EQ(item.operation["operationId"], row.operation_id);
    std::vector<std::string> parameters, statuses;
    for (const auto& p : item.operation.value("parameters", Json::array())) parameters.push_back(p["name"]);
    // Statuses are taken in the order the responses object yields them.
    for (const auto& [status, response] : item.operation["responses"].items()) statuses.push_back(status);
    EXPECT_EQ(parameters, row.parameters) << row.operation_id;
    EXPECT_EQ(statuses, row.statuses) << row.operation_id;
    // Both operations on "/board/raw", the get included, carry a request body; no other row does.
    EXPECT_EQ(item.operation.contains("requestBody"), row.path == std::string("/board/raw")) << row.operation_id;
  }
  // Each FTDI operation names its own library; past the summary, both descriptions tell the
  // same configure-or-connect text, 244 bytes in all.
  auto d2xx = web::configure_d2xx_path_item("tag").operation;
  auto d3xx = web::connect_d3xx_path_item("tag").operation;
  EXPECT_EQ(d2xx["summary"], "Connect to a board through D2XX.");
  EXPECT_EQ(d3xx["summary"], "Connect to a board through D3XX.");
  const auto d2xx_text = d2xx["description"].get<std::string>();
  const auto d3xx_text = d3xx["description"].get<std::string>();
  EXPECT_EQ(d3xx_text.size(), 244u);
  EXPECT_EQ(d3xx_text.rfind("Connect to a board through D3XX.\n\n", 0), 0u) << d3xx_text;
  // Taking each text from its first line feed drops only the summary line, so the two may differ
  // there and nowhere else.
  EXPECT_EQ(d3xx_text.substr(d3xx_text.find('\n')), d2xx_text.substr(d2xx_text.find('\n')));
  // The board texts: nine and seven lines, no line feed at the end.
  auto lines = [](const Json& text) {
    auto s = text.get<std::string>();
    // Line feeds plus one: eight line feeds give nine lines, and a trailing line feed would count
    // as an extra line.
    return std::count(s.begin(), s.end(), '\n') + 1;
  };
  EXPECT_EQ(lines(web::write_path_item("tag").operation["description"]), 9);
  EXPECT_EQ(lines(web::read_path_item("tag").operation["description"]), 7);
}

}  // namespace
