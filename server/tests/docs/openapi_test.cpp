// The OpenAPI document: the builder's filing and ordering, the server's own document with every
// $ref resolving, and the exact texts of the server group's operations.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "web_api/openapi_document.hpp"
#include "web_api/system_info.hpp"

namespace {

using namespace quillon_backend::web_api;
using namespace quillon_backend::web_api::openapi;

// Every "$ref" in `doc` that does not name a place in it.
std::vector<std::string> unresolved_refs(const Json& doc) {
  std::vector<std::string> bad;
  // An explicit stack of pointers walks every object and array without recursion, so findings come
  // out in stack order rather than document order; the walker test therefore compares them as a
  // multiset.
  std::vector<const Json*> stack{&doc};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (node->is_object()) {
      for (auto it = node->begin(); it != node->end(); ++it) {
        if (it.key() == "$ref") {
          // A non-string "$ref" value is dumped as JSON text, so it still appears in the list and
          // can never pass the "#/" check below.
          auto ref = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
          bool ok = ref.rfind("#/", 0) == 0 && doc.contains(Json::json_pointer(ref.substr(1)));
          if (!ok) bad.push_back(ref);
        } else {
          // The value under "$ref" itself is not walked further; every other value is.
          stack.push_back(&it.value());
        }
      }
    } else if (node->is_array()) {
      for (const auto& v : *node) stack.push_back(&v);
    }
  }
  return bad;
}

std::size_t count_refs(const Json& doc) {
  // Counts the quoted token in the compact dump rather than walking the tree, which is enough for
  // the floor check that the server document uses references at all.
  auto text = doc.dump();
  std::size_t n = 0;
  for (auto at = text.find("\"$ref\""); at != std::string::npos; at = text.find("\"$ref\"", at + 1)) ++n;
  return n;
}

std::vector<std::string> keys_of(const Json& object) {
  // Keys come out in the order the object's iteration yields them, which is what the ordering
  // tests compare.
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Synthetic path items: (path, method, summary), one function per row.
struct Row {
  const char* path;
  const char* method;
  const char* summary;
};
// The rows hold "/a" post twice to test replacement, "/B" beside "/b" to test case in byte order,
// and methods out of the document's method order.
constexpr Row kRows[] = {
    {"/b", "put", "b put"},   {"/a", "delete", "a delete"}, {"/b", "get", "b get"},
    {"/a", "post", "a post"}, {"/a/x", "get", "a/x get"},   {"/B", "trace", "B trace"},
    {"/B", "options", "B options"}, {"/a", "post", "a post again"}, {"/b", "patch", "b patch"},
};
// A template per index gives each row its own function, which TaggedPathItem stores next to a tag;
// the function builds the operation from the tag it is handed.
template <std::size_t N>
PathItem row_item(std::string_view tag) {
  return {kRows[N].path, kRows[N].method, Json{{"tags", Json::array({std::string(tag)})}, {"summary", kRows[N].summary}}};
}
template <std::size_t... N>
std::vector<TaggedPathItem> rows(std::index_sequence<N...>) {
  // The tag alternates by index: row 0 ("/b" put) is "even" and row 7 ("/a" post again) is "odd",
  // as the checks on tags below expect.
  return {TaggedPathItem{row_item<N>, N % 2 ? "odd" : "even"}...};
}

TEST(OpenApiBuilder, FilesMergesAndOrdersPathsMethodsAndSchemas) {
  auto items = rows(std::make_index_sequence<std::size(kRows)>());
  // "Zeta" is given twice (object, then integer) and only the later one survives; "Alpha" against
  // "alpha" and the dotted name test byte ordering of schema names.
  std::vector<Schema> schemas = {{"Zeta", Json{{"type", "object"}}}, {"Alpha", Json{{"type", "string"}}},
                                 {"Zeta", Json{{"type", "integer"}}}, {"alpha", Json{{"type", "boolean"}}},
                                 {"system.SystemInfo", Json::object()}, {"SystemInfo", Json::object()}};
  auto doc = build_document(items, schemas);

  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc["openapi"], "3.0.3");
  // Byte order: upper case before lower case, "/a" before "/a/x".
  EXPECT_EQ(keys_of(doc["paths"]), (std::vector<std::string>{"/B", "/a", "/a/x", "/b"}));
  // Methods follow a fixed order, not the order added nor the alphabet: options before trace, post
  // before delete, and get, put, patch.
  EXPECT_EQ(keys_of(doc["paths"]["/B"]), (std::vector<std::string>{"options", "trace"}));
  EXPECT_EQ(keys_of(doc["paths"]["/a"]), (std::vector<std::string>{"post", "delete"}));
  EXPECT_EQ(keys_of(doc["paths"]["/b"]), (std::vector<std::string>{"get", "put", "patch"}));
  // The same method again replaces the operation; each item carries its own default tag.
  EXPECT_EQ(doc["paths"]["/a"]["post"]["summary"], "a post again");
  EXPECT_EQ(doc["paths"]["/a"]["post"]["tags"], Json::array({"odd"}));
  EXPECT_EQ(doc["paths"]["/b"]["put"]["tags"], Json::array({"even"}));

  EXPECT_EQ(keys_of(doc["components"]), (std::vector<std::string>{"schemas"}));
  // In byte order upper-case letters come before lower-case ones, so "Zeta" precedes "alpha" and
  // "SystemInfo" precedes "system.SystemInfo".
  EXPECT_EQ(keys_of(doc["components"]["schemas"]),
            (std::vector<std::string>{"Alpha", "SystemInfo", "Zeta", "alpha", "system.SystemInfo"}));
  EXPECT_EQ(doc["components"]["schemas"]["Zeta"]["type"], "integer");
}

TEST(OpenApiBuilder, RefWalkerFindsEveryUnresolvedReference) {
  // ref("A") resolves because schema A exists in this very document, while ref("B"), the missing
  // response schema and the outside link do not, giving exactly three bad entries.
  Json doc = {{"paths", {{"/x", {{"get", {{"responses", {{"200", {{"$ref", "#/components/schemas/Missing"}}}}}}}}}}},
              {"components", {{"schemas", {{"A", {{"allOf", Json::array({ref("A"), ref("B")})}}},
                                           {"C", {{"$ref", "http://elsewhere/x"}}}}}}}};
  auto bad = unresolved_refs(doc);
  std::multiset<std::string> got(bad.begin(), bad.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"#/components/schemas/Missing", "#/components/schemas/B",
                                             "http://elsewhere/x"}));
}

TEST(OpenApiDocument, EveryRefResolvesAndEverythingIsSorted) {
  auto doc = api_document();
  EXPECT_GT(count_refs(doc), 0u);
  EXPECT_EQ(unresolved_refs(doc), std::vector<std::string>{});

  auto paths = keys_of(doc["paths"]);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  auto schemas = keys_of(doc["components"]["schemas"]);
  EXPECT_TRUE(std::is_sorted(schemas.begin(), schemas.end()));
  // The method order every path item of the server document must follow; any other method fails
  // the ASSERT below.
  const std::vector<std::string> order = {"get", "post", "put", "delete", "options", "head", "patch", "trace"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    std::vector<std::size_t> ranks;
    for (const auto& method : keys_of(doc["paths"][path])) {
      auto at = std::find(order.begin(), order.end(), method);
      ASSERT_NE(at, order.end()) << method;
      ranks.push_back(static_cast<std::size_t>(at - order.begin()));
      EXPECT_EQ(doc["paths"][path][method]["tags"].size(), 1u);
    }
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
  }
  // Comparing dumps checks the key order of info too; description and contact are taken from the
  // document itself, so only their presence and place are checked here and their contents below.
  EXPECT_EQ(doc["info"].dump(),
            Json({{"title", "quillon_backend"},
                  {"description", doc["info"]["description"]},
                  {"contact", doc["info"]["contact"]},
                  {"license", {{"name", ""}}},
                  {"version", "0.2.6"}})
                .dump());
  EXPECT_NE(doc["info"]["description"].get<std::string>().find("`Quillon`"), std::string::npos);
  EXPECT_EQ(keys_of(doc["info"]["contact"]), (std::vector<std::string>{"name", "email"}));
}

TEST(OpenApiDocument, ServerGroupOperationsHaveTheirTexts) {
  auto paths = api_document()["paths"];
  struct Case {
    const char* path;
    const char* method;
    const char* operation;
  };
  // Each operation is compared as its compact dump, so key order, every text and every status must
  // match exactly.
  const Case cases[] = {
      {"/server/data-format", "put",
       R"({"tags":["config"],"summary":"and answers from the data stream.",)"
       R"("description":"and answers from the data stream.\n\nSetting the stop words will also (re)start the packager.",)"
       R"("operationId":"set_packager_configuration","parameters":[)"
       R"({"name":"model","in":"query","description":"Board model","required":true,"schema":{"type":"string"}},)"
       R"({"name":"events","in":"query","description":"Hex-encoded stop word for events.","required":true,"schema":{"type":"string"}},)"
       R"({"name":"answers","in":"query","description":"Hex-encoded stop word for answers.","required":true,"schema":{"type":"string"}}],)"
       R"("responses":{"200":{"description":"Set stop words successfully"},"400":{"description":"Stop words were not valid hex"}}})"},
      {"/server/shutdown", "put",
       R"({"tags":["config"],"summary":"Shut down the server.","description":"Shut down the server.",)"
       R"("operationId":"shutdown","responses":{}})"},
      {"/server/debug-info", "get",
       R"({"tags":["config"],"summary":"Get debug information","description":"Get debug information",)"
       R"("operationId":"debug_info","responses":{"200":{"description":"Successfully retrieved system info",)"
       R"("content":{"application/json":{"schema":{"$ref":"#/components/schemas/SystemInfo"}}}},)"
       R"("500":{"description":"Failed to retrieve system info"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(paths.contains(c.path));
    EXPECT_EQ(paths[c.path][c.method].dump(), c.operation);
  }
  // 91 is 33 bytes of the first sentence, two real line feeds and 56 bytes of the second; the size
  // check on the decoded string shows the line feeds are characters, not an escaped backslash and
  // n.
  EXPECT_EQ(paths["/server/data-format"]["put"]["description"].get<std::string>().size(), 91u);
}

TEST(OpenApiDocument, DebugInfoSchemasDescribeTheAnswer) {
  auto schemas = api_document()["components"]["schemas"];
  EXPECT_EQ(schemas["SystemInfo"].dump(),
            R"({"type":"object","description":"Struct holding debug information about the server.",)"
            R"("required":["system","disk_usage","working_dir"],"properties":{)"
            R"("system":{"$ref":"#/components/schemas/system.SystemInfo"},)"
            R"("disk_usage":{"type":"integer","description":"The total disk usage in bytes.\n\nThis is the sum of )"
            R"(the size of all acquisitions","minimum":0.0},)"
            R"("working_dir":{"type":"string","description":"The working directory of the server."}}})");
  // 79 is 30 bytes of the first sentence, two line feeds and 47 bytes of the second.
  EXPECT_EQ(schemas["SystemInfo"]["properties"]["disk_usage"]["description"].get<std::string>().size(), 79u);

  // The snapshot's schema lists the snapshot's keys in their order, all required.
  quillon_backend::system::SystemInfo empty;
  auto written = empty.to_json();
  std::vector<std::string> keys = keys_of(written);
  EXPECT_EQ(keys_of(schemas["system.SystemInfo"]["properties"]), keys);
  EXPECT_EQ(schemas["system.SystemInfo"]["required"], Json(keys));
  // The nested process object is held to the same rule one level down.
  EXPECT_EQ(keys_of(schemas["system.SystemInfo"]["properties"]["process"]["properties"]),
            keys_of(written["process"]));
}

}  // namespace
