// What the server serves besides its API: the OpenAPI document at "/openapi.json", the Swagger
// UI under "/api" and the debug panel page at "/" and "/index.html". Every file comes from the
// module itself, by exact name; nothing is read from disk or fetched.
#pragma once

#include "web_api/http_types.hpp"
#include "web_api/openapi.hpp"
#include "web_api/router.hpp"

namespace quillon_backend::web_api {

namespace site {
// The debug panel page: 200, "text/html; charset=utf-8".
HttpResponse debug();
}  // namespace site

// The Swagger UI settings written in place of "{{config}}" in its initializer.
inline constexpr std::string_view kDocumentUrl = "/openapi.json";
inline constexpr std::string_view kSwaggerLayout = "BaseLayout";

// Adds GET "/openapi.json" (the document, compact), GET "/api" (303 to "/api/"), GET "/api/"
// (the UI's index.html), GET "/api/<file>" for each file of the UI, and the debug panel.
void add_site_routes(Router& router, const openapi::Json& document);

}  // namespace quillon_backend::web_api
