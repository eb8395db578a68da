// The files carried inside the module (see embed.cmake): the Swagger UI distribution with our
// initializer, and the debug panel page.
#pragma once

#include <span>
#include <string_view>

namespace quillon_backend::web_api::embedded {

struct File {
  std::string_view name;  // file name, e.g. "swagger-ui.css"
  std::string_view bytes;
};

// The Swagger UI files; "swagger-initializer.js" still holds its "{{config}}" placeholder.
std::span<const File> swagger_ui();
// The debug panel page.
std::string_view debug_panel();

}  // namespace quillon_backend::web_api::embedded
