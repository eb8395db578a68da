// The lists the OpenAPI document is built from. Each endpoint group adds its entries here,
// in the order the server adds its path items and registers its schemas.
#include "web_api/openapi.hpp"

namespace quillon_backend::web_api::openapi {

std::vector<TaggedPathItem> api_path_items() {
  return {};
}

std::vector<Schema> api_schemas() {
  return {};
}

}  // namespace quillon_backend::web_api::openapi
