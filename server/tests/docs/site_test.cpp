// The documents and pages over HTTP: /openapi.json, the Swagger UI under /api (by exact name
// from the embedded table only) and the debug panel.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "http_test_support.hpp"
#include "web_api/openapi_document.hpp"

namespace {

using namespace http_test;

std::string read_file(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as stored, so the served bodies can be compared byte for byte.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// QUILL_SWAGGER_UI_DIST is set outside this file; it names the folder whose files the served ones
// must equal.
const std::filesystem::path kDist = QUILL_SWAGGER_UI_DIST;

TEST(Site, OpenApiDocumentAndSwaggerRedirect) {
  TestServer server;
  Client c(server.port());
  auto doc = c.request("GET", "/openapi.json");
  EXPECT_EQ(doc.status, 200u);
  EXPECT_EQ(doc.header("content-type"), "application/json");
  // The served document is exactly the compact dump of the built one.
  EXPECT_EQ(doc.body, openapi::api_document().dump());

  auto redirect = c.request("GET", "/api");
  // The bare "/api" answers 303 to "/api/" with an empty body, so relative links in the page
  // resolve under the folder.
  EXPECT_EQ(redirect.status, 303u);
  EXPECT_EQ(redirect.header("location"), "/api/");
  EXPECT_EQ(redirect.body, "");
}

TEST(Site, SwaggerFilesAreServedUnchangedWithTheirTypes) {
  TestServer server;
  Client c(server.port());
  struct Case {
    const char* target;
    const char* file;
    const char* type;
  };
  // The query string in the favicon target must be ignored when the name is looked up.
  const Case cases[] = {
      {"/api/", "index.html", "text/html; charset=utf-8"},
      {"/api/index.html", "index.html", "text/html; charset=utf-8"},
      {"/api/index.css", "index.css", "text/css; charset=utf-8"},
      {"/api/swagger-ui.css", "swagger-ui.css", "text/css; charset=utf-8"},
      {"/api/swagger-ui-bundle.js", "swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"/api/swagger-ui-standalone-preset.js", "swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"/api/favicon-32x32.png", "favicon-32x32.png", "image/png"},
      {"/api/favicon-16x16.png?v=2", "favicon-16x16.png", "image/png"},
      {"/api/oauth2-redirect.html", "oauth2-redirect.html", "text/html; charset=utf-8"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    auto r = c.request("GET", k.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), k.type);
    auto expected = read_file(kDist / k.file);
    // An empty expected file would make the comparison pass trivially, so it stops the case.
    ASSERT_FALSE(expected.empty());
    // EXPECT_TRUE on == rather than EXPECT_EQ prints only the two sizes on a mismatch instead of a
    // whole script bundle.
    EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes, expected " << expected.size();
  }
}

TEST(Site, InitializerCarriesTheDocumentUrlAndLayout) {
  TestServer server;
  Client c(server.port());
  auto r = c.request("GET", "/api/swagger-initializer.js");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("url":"/openapi.json","layout":"BaseLayout")"), std::string::npos) << r.body;
  // The initializer is filled in from a template, so no placeholder may be left in what is served.
  EXPECT_EQ(r.body.find("{{config}}"), std::string::npos);
  EXPECT_NE(r.body.find("SwaggerUIBundle("), std::string::npos);
}

TEST(Site, OnlyNamesOfTheTableAreServed) {
  // A file beside the server's working directory must never be reachable.
  TestServer server;
  Client c(server.port());
  // Dot segments, percent-encoded dots, a doubled or trailing slash, a NUL, names that exist in
  // the folder but not in the table, and even "%69ndex.html", whose decoded form is "index.html",
  // must all answer 404 with an empty body.
  for (const char* target :
       {"/api/../x", "/api/%2e%2e/index.html", "/api/%2E%2E/%2E%2E/etc/passwd", "/api/..%2f..%2fetc%2fpasswd",
        "/api/./index.html", "/api//index.html", "/api/index.html/", "/api/nothing.js", "/api/swagger-ui.js.map",
        "/api/package.json", "/api/LICENSE", "/api/%69ndex.html", "/apiindex.html", "/api/CMakeLists.txt",
        "/api/swagger-ui-bundle.js%00.png"}) {
    SCOPED_TRACE(target);
    auto r = c.request("GET", target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "");
  }
}

TEST(Site, DebugPanelAtRootAndIndex) {
  TestServer server;
  Client c(server.port());
  auto root = c.request("GET", "/");
  auto index = c.request("GET", "/index.html");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.body, read_file(QUILL_PANEL_PAGE));
  EXPECT_NE(root.body.find("<title>Corvane Hardware Server - Debug Panel</title>"), std::string::npos);
  // Nothing the page needs comes from another origin.
  for (const char* outside : {"http://", "https://", "//cdn", "<link rel=\"stylesheet\" href"}) {
    EXPECT_EQ(root.body.find(outside), std::string::npos) << outside;
  }
  auto head = c.request("HEAD", "/");
  EXPECT_EQ(head.status, 200u);
  // HEAD reports the same length as the GET body.
  EXPECT_EQ(head.header("content-length"), std::to_string(root.body.size()));
}

TEST(Site, DocumentsAndDebugInfoOutliveTheWorkers) {
  TestServer server;
  Client c(server.port());
  // Shutting down the workers must leave the documents, the pages and the debug info answering.
  EXPECT_EQ(c.request("PUT", "/server/shutdown").status, 200u);
  EXPECT_EQ(c.request("GET", "/openapi.json").status, 200u);
  EXPECT_EQ(c.request("GET", "/api/").status, 200u);
  EXPECT_EQ(c.request("GET", "/").status, 200u);
  EXPECT_EQ(c.request("GET", "/server/debug-info").status, 200u);
}

}  // namespace
