// The lists the OpenAPI document is built from. Each endpoint group adds its entries here,
// in the order the server adds its path items and registers its schemas.
#include "web_api/openapi.hpp"

#include "web_api/config.hpp"
#include "web_api/system_info.hpp"

namespace quillon_backend::web_api::openapi {

std::vector<TaggedPathItem> api_path_items() {
  return {
      {set_packager_configuration_path_item, "config"},
      {shutdown_path_item, "config"},
      {debug_info_path_item, "config"},
  };
}

std::vector<Schema> api_schemas() {
  return {
      SystemInfo::schema(),
      // The snapshot that "SystemInfo" refers to.
      SystemInfo::snapshot_schema(),
  };
}

}  // namespace quillon_backend::web_api::openapi
