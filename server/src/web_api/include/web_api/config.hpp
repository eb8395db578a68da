// The server group: PUT /server/data-format, PUT /server/shutdown and GET /server/debug-info.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web_api/models.hpp"
#include "web_api/openapi.hpp"
#include "web_api/router.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

inline constexpr std::string_view kConfigTarget = "quillon_backend::web_api::config";

// Sets the data format: 200 "null"; 400 kind 1 for a stop word that is not hex (the worker is
// not asked), 412 kind 12 when the request cannot be sent, 408 kind 13 after the time-out.
boost::asio::awaitable<HttpResponse> set_packager_configuration(ServerState state,
                                                                DataFormatConfig payload);

// Stops the connection, package and storage workers; 200 with an empty body in every case.
boost::asio::awaitable<HttpResponse> shutdown(ServerState state);

// The host snapshot, the acquisitions' disk usage and the root, taken on the blocking pool:
// 200 with `SystemInfo` as JSON; 500 kind 0 when the snapshot fails. Needs no worker.
boost::asio::awaitable<HttpResponse> debug_info(ServerState state);

void add_config_routes(Router& router);

// The operations of the three handlers in the API document.
openapi::PathItem set_packager_configuration_path_item(std::string_view default_tag);
openapi::PathItem shutdown_path_item(std::string_view default_tag);
openapi::PathItem debug_info_path_item(std::string_view default_tag);

}  // namespace quillon_backend::web_api
