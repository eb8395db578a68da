// The server group: PUT /server/data-format and PUT /server/shutdown.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web_api/models.hpp"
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

void add_config_routes(Router& router);

}  // namespace quillon_backend::web_api
