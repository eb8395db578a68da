// The board group: PUT /board/raw writes commands through the connection worker, GET
// /board/raw (with a JSON body) writes register reads through a clone of the link and answers
// the board's answers in command order. Spans and error events as in web_api/connection.hpp,
// with target kBoardTarget.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web_api/models.hpp"
#include "web_api/openapi.hpp"
#include "web_api/router.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

inline constexpr std::string_view kBoardTarget = "quillon_backend::web_api::board";

// Writes every command in order: 200 "null"; 400 kind 1 when any package is not hex (nothing
// is sent); 409 kind 4 with no link; 500 kind 0 when the link's write fails (the commands
// after it are not sent). An empty list answers 200 without asking the worker.
boost::asio::awaitable<HttpResponse> write(ServerState state, DataPackages payload);

// Reads: the answers in command order (lowercase hex); 400 kind 1 for a package that is not
// hex, 409 kind 4 with no link (also for an empty list), 408 kind 13 when an answer does not
// come within 50 ms × min(n, 100) of its write, 500 kind 0 when a write fails. The first
// failure in command order decides; no partial answer.
boost::asio::awaitable<HttpResponse> read(ServerState state, DataPackages payload);

void add_board_routes(Router& router);

openapi::PathItem write_path_item(std::string_view default_tag);
openapi::PathItem read_path_item(std::string_view default_tag);

}  // namespace quillon_backend::web_api
