// The link group: PUT /connection/{udp,serial,d2xx,d3xx,clear,disconnect}, GET
// /connection/{info,list}. The handlers keep no state: the link belongs to the connection
// worker; settings, clears and descriptions act on the clone of the link it hands out.
//
// Every handler runs in an info span named after it (target kConnectionTarget) and, when it
// fails, logs one error event whose `error` field is the RequestError's message. A worker
// request that cannot be sent answers kind 12, one without a reply within 5 s kind 13.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web_api/models.hpp"
#include "web_api/openapi.hpp"
#include "web_api/router.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

inline constexpr std::string_view kConnectionTarget = "quillon_backend::web_api::connection";

// Opens a UDP link: 400 kind 1 for an address that is not "IP:PORT" (the worker is not asked),
// 400 kind 5 when the receiver cannot be bound (the open link stays) or the socket cannot be
// connected to the board (no link afterwards).
boost::asio::awaitable<HttpResponse> connect_udp(ServerState state, UdpConnectionAddress payload);

// Opens a serial link when `port` is given (115200 baud unless `baud_rate` says otherwise;
// a port that does not open leaves the open link as it was: 400 kind 5), then sets baud rate,
// time-out and flow control on the serial link that is open (409 kind 2 when there is none or
// it is of another kind; 500 kind 3 when a setting fails).
boost::asio::awaitable<HttpResponse> configure_serial(ServerState state, SerialConfiguration payload);

// The D2XX twin of configure_serial; with no link open it answers 409 kind 4.
boost::asio::awaitable<HttpResponse> configure_d2xx(ServerState state, D2xxConfiguration payload);

// Drops the open link and tries the D3XX device when `serial_number` is given (400 kind 5 on
// failure, no link left), then sets the pipe time-outs of the open D3XX link.
boost::asio::awaitable<HttpResponse> connect_d3xx(ServerState state, D3xxConfiguration payload);

// Closes the link (200 also when none is open).
boost::asio::awaitable<HttpResponse> disconnect(ServerState state);

// Purges a serial or D2XX device, empties the answer store and resets the packager, which counts
// what the purge threw away with what its restart drops (412 kind 12 before any data format,
// after the rest has been done).
boost::asio::awaitable<HttpResponse> clear_buffers(ServerState state);

// ConnectionInfoResponse of the open link (or of none).
boost::asio::awaitable<HttpResponse> connection_info(ServerState state);

// The attachable devices (listed on the blocking pool), then the device of an open serial or
// D2XX link.
boost::asio::awaitable<HttpResponse> list_connections(ServerState state);

void add_connection_routes(Router& router);

// The handlers' OpenAPI operations.
openapi::PathItem connect_udp_path_item(std::string_view default_tag);
openapi::PathItem configure_serial_path_item(std::string_view default_tag);
openapi::PathItem configure_d2xx_path_item(std::string_view default_tag);
openapi::PathItem connect_d3xx_path_item(std::string_view default_tag);
openapi::PathItem disconnect_path_item(std::string_view default_tag);
openapi::PathItem clear_buffers_path_item(std::string_view default_tag);
openapi::PathItem connection_info_path_item(std::string_view default_tag);
openapi::PathItem list_connections_path_item(std::string_view default_tag);

}  // namespace quillon_backend::web_api
