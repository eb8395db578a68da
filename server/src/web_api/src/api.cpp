// The lists the OpenAPI document is built from. Each endpoint group adds its entries here,
// in the order the server adds its path items and registers its schemas.
#include "web_api/openapi.hpp"

#include "web_api/acquisition.hpp"
#include "web_api/acquisition_models.hpp"

namespace quillon_backend::web_api::openapi {

std::vector<TaggedPathItem> api_path_items() {
  return {
      {&create_path_item, "acquisition"},
      {&get_output_path_item, "acquisition"},
      {&set_output_path_item, "acquisition"},
      {&show_path_item, "acquisition"},
      {&show_all_path_item, "acquisition"},
      {&event_path_item, "acquisition"},
      {&list_path_item, "acquisition"},
      {&delete_path_item, "acquisition"},
      {&misc_data_path_item, "acquisition"},
      {&set_misc_data_path_item, "acquisition"},
      {&move_acquisition_path_item, "acquisition"},
  };
}

std::vector<Schema> api_schemas() {
  return {
      AcquisitionMetadata::schema(),
      OutputAcquisition::schema(),
      AcquisitionDetails::schema(),
      AllAcquisitionDetails::schema(),
      AcquisitionList::schema(),
  };
}

}  // namespace quillon_backend::web_api::openapi
