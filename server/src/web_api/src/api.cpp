// The lists the OpenAPI document is built from. Each endpoint group adds its entries here,
// in the order the server adds its path items and registers its schemas.
#include "web_api/openapi.hpp"

#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"
#include "web_api/acquisition.hpp"
#include "web_api/acquisition_models.hpp"
#include "web_api/board.hpp"
#include "web_api/config.hpp"
#include "web_api/connection.hpp"
#include "web_api/models.hpp"
#include "web_api/system_info.hpp"

namespace quillon_backend::web_api::openapi {

// Each entry pairs a function that builds one OpenAPI operation with the tag it is filed under.
// The builders shown in this document take that tag as their only argument. Tags do not have to be
// contiguous: debug_info is tagged "config" but is listed last, after the connection entries, so
// moving an entry also moves its place in the document.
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
      {write_path_item, "board"},
      {read_path_item, "board"},
      {set_packager_configuration_path_item, "config"},
      {shutdown_path_item, "config"},
      {connect_udp_path_item, "connection"},
      {configure_serial_path_item, "connection"},
      {configure_d2xx_path_item, "connection"},
      {connect_d3xx_path_item, "connection"},
      {disconnect_path_item, "connection"},
      {clear_buffers_path_item, "connection"},
      {connection_info_path_item, "connection"},
      {list_connections_path_item, "connection"},
      {debug_info_path_item, "config"},
  };
}

// Entries come in two shapes. Types whose schema() yields a whole named entry are used as is. The
// rest are pairs of a name with a type's openapi_schema() body. The name is what openapi::ref
// looks up, for example ref("DataPackages") in board.cpp and ref("DeviceList") in connection.cpp.
// A renamed string here no longer matches those refs.
std::vector<Schema> api_schemas() {
  namespace link = quillon_backend::connection;
  return {
      AcquisitionMetadata::schema(),
      OutputAcquisition::schema(),
      AcquisitionDetails::schema(),
      AllAcquisitionDetails::schema(),
      AcquisitionList::schema(),
      {"DataPackages", DataPackages::openapi_schema()},
      {"DeviceList", DeviceList::openapi_schema()},
      {"ConnectionInfoResponse", ConnectionInfoResponse::openapi_schema()},
      {"DeviceListEntry", link::DeviceListEntry::schema()},
      {"ConnectionInfo", link::ConnectionInfo::schema()},
      {"UdpConnectionInfo", link::UdpConnectionInfo::schema()},
      {"SerialConnectionInfo", link::SerialConnectionInfo::schema()},
      {"D2xxConnectionInfo", link::D2xxConnectionInfo::schema()},
      {"D3xxConnectionInfo", link::D3xxConnectionInfo::schema()},  // ConnectionInfo refers to it
      {"D2xxConfiguration", D2xxConfiguration::openapi_schema()},
      {"D3xxConfiguration", D3xxConfiguration::openapi_schema()},
      {"D2xxTimeouts", D2xxTimeouts::openapi_schema()},
      SystemInfo::schema(),
      // The snapshot that "SystemInfo" refers to.
      SystemInfo::snapshot_schema(),
  };
}

}  // namespace quillon_backend::web_api::openapi
