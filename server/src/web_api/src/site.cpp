/*
 * Adds the routes that serve fixed content: the OpenAPI document as JSON, the embedded Swagger UI
 * files under "/api/" with the initializer pointed at the document, a redirect from "/api", and
 * the debug panel at "/" and "/index.html". Each fixed body is built once at registration and
 * shared by its handler.
 */
#include "web_api/site.hpp"

#include <memory>
#include <string>

#include "embedded.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;

namespace {

// Takes the text after the last dot and matches it case-sensitively, so "app.JS" and names without
// a dot get "application/octet-stream".
std::string_view content_type_of(std::string_view name) {
  auto dot = name.rfind('.');
  auto ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

HttpResponse file_response(std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", std::string(content_type));
  r.body = std::move(body);
  return r;
}

// A GET route answering the same bytes every time.
void serve_fixed(Router& router, std::string_view path, std::string_view content_type, std::string body) {
  // The response is built once, and each request returns a copy of it.
  auto shared = std::make_shared<const HttpResponse>(file_response(content_type, std::move(body)));
  router.route("GET", path, [shared](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return *shared;
  });
}

// `"url":"/openapi.json","layout":"BaseLayout"`: object members without the braces.
std::string swagger_config() {
  openapi::Json config;
  config["url"] = kDocumentUrl;
  config["layout"] = kSwaggerLayout;
  auto text = config.dump();
  // Relies on dump producing "{...}" and strips its first and last characters.
  return text.substr(1, text.size() - 2);
}

std::string with_config(std::string_view initializer) {
  std::string out(initializer);
  constexpr std::string_view kPlaceholder = "{{config}}";
  // Only the first "{{config}}" is replaced; a file without it is served unchanged.
  if (auto at = out.find(kPlaceholder); at != std::string::npos) out.replace(at, kPlaceholder.size(), swagger_config());
  return out;
}

}  // namespace

// Rebuilds the panel response on each call.
HttpResponse site::debug() {
  return file_response("text/html; charset=utf-8", std::string(embedded::debug_panel()));
}

void add_site_routes(Router& router, const openapi::Json& document) {
  serve_fixed(router, kDocumentUrl, "application/json", document.dump());

  // Redirects the bare path to "/api/", where index.html is served.
  router.route("GET", "/api", [](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
    auto r = empty_response(303);
    r.headers.emplace_back("location", "/api/");
    co_return r;
  });
  // Only the names of the table are routes: "/api/../x", "/api/%2e%2e/x" and any other path
  // under "/api/" find no route and answer 404.
  for (const auto& file : embedded::swagger_ui()) {
    std::string body = file.name == "swagger-initializer.js" ? with_config(file.bytes) : std::string(file.bytes);
    // Passes a copy of body before the next line moves it, so index.html is served at both "/api/"
    // and "/api/index.html".
    if (file.name == "index.html") serve_fixed(router, "/api/", content_type_of(file.name), body);
    serve_fixed(router, "/api/" + std::string(file.name), content_type_of(file.name), std::move(body));
  }

  for (auto path : {"/", "/index.html"}) {
    router.route("GET", path, [](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return site::debug();
    });
  }
}

}  // namespace quillon_backend::web_api
