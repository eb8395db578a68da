// The acquisition group: create, list, describe, read events and misc data of, move and delete
// the acquisitions under the server's root, and choose the storage worker's output.
//
// Names given by clients are joined onto the root. A name that would leave the root (an
// absolute name, one with a ".." component, or one through a symbolic link that leads out of
// it) is refused by every endpoint before an acquisition is touched, and the listings leave
// such links out; nested relative names ("sub/run1") are fine, and the empty name is the root
// itself. Disk work runs on the blocking pool, except the small steps of `create`, `delete` and
// the existence check of `show`.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web_api/acquisition_models.hpp"
#include "web_api/http_types.hpp"
#include "web_api/openapi.hpp"
#include "web_api/router.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

inline constexpr std::string_view kAcquisitionTarget = "quillon_backend::web_api::acquisition";

// True when `name` joined onto a root stays inside it: not absolute, no ".." component, no NUL.
bool is_contained_name(std::string_view name);

// POST /acq: 200 null; kind 1 (metadata not accepted), 7 (exists), 8 (cannot be created there,
// or a name leaving the root), 0 (metadata not written).
boost::asio::awaitable<HttpResponse> create(ServerState state, AcquisitionName query, AcquisitionMetadata body);
// DELETE /acq: removes a directory strictly inside the root, stopping the output first when
// the output lies in it; the storage worker is asked every time. 200 null; kind 8 (does not
// resolve), 9 (not a directory strictly inside the root), 0 (not removed), 12/13 (storage
// worker not reachable; nothing removed).
boost::asio::awaitable<HttpResponse> delete_acquisition(ServerState state, AcquisitionName query);
// PUT /acq/output: 200 null; kind 9 (not an acquisition: the empty name opens the root when it
// holds "metadata.yml"), 12/13 (worker not reachable).
boost::asio::awaitable<HttpResponse> set_output(ServerState state, OutputAcquisition query);
// GET /acq/output: {"name": ...}; 12/13 when the worker is not reachable.
boost::asio::awaitable<HttpResponse> get_output(ServerState state);
//
// The readers of stored data below reserve their answer's size in `answers` before they read
// what makes it larger than its share (the metadata, the event, the record) or write it (the
// names of a listing), so that a client that takes no answers holds no more than its
// connection's budget.
//
// GET /acq/list: {"acquisitions": [...]}, directory order; never fails (but for kind 0 when the
// client went while the answer waited for room).
boost::asio::awaitable<HttpResponse> list(ServerState state, AnswerBudget& answers);
// GET /acq/show: the details asked for; kind 9 (not an acquisition), 0 (a detail failed).
boost::asio::awaitable<HttpResponse> show(ServerState state, AcquisitionShowParams query, AnswerBudget& answers);
// GET /acq/show-all: name -> details for every acquisition in the root; kind 0 on any failure.
boost::asio::awaitable<HttpResponse> show_all(ServerState state, AcquisitionShowAllParams query,
                                              AnswerBudget& answers);
// GET /acq/event: the event's bytes; kind 9 (not an acquisition), 10 (no such event).
boost::asio::awaitable<HttpResponse> event(ServerState state, EventLocator query, AnswerBudget& answers);
// GET /acq/misc-data: the record's bytes; kind 1 (unknown type or no record), 9, 0.
boost::asio::awaitable<HttpResponse> misc_data(ServerState state, MiscDataLocator query, AnswerBudget& answers);
// PUT /acq/misc-data: replaces the record at once (readers see the old or the new bytes).
boost::asio::awaitable<HttpResponse> set_misc_data(ServerState state, MiscDataLocator query, std::string body);
// PUT /acq/move: one rename; kind 8 (source not an acquisition, or a name leaving the root),
// 1 (destination exists, or the source is or holds the output), 0 (rename failed).
boost::asio::awaitable<HttpResponse> move_acquisition(ServerState state, AcquisitionMoveRequest query);

// OpenAPI path items, one per handler.
openapi::PathItem create_path_item(std::string_view default_tag);
openapi::PathItem delete_path_item(std::string_view default_tag);
openapi::PathItem set_output_path_item(std::string_view default_tag);
openapi::PathItem get_output_path_item(std::string_view default_tag);
openapi::PathItem list_path_item(std::string_view default_tag);
openapi::PathItem show_path_item(std::string_view default_tag);
openapi::PathItem show_all_path_item(std::string_view default_tag);
openapi::PathItem event_path_item(std::string_view default_tag);
openapi::PathItem misc_data_path_item(std::string_view default_tag);
openapi::PathItem set_misc_data_path_item(std::string_view default_tag);
openapi::PathItem move_acquisition_path_item(std::string_view default_tag);

void add_acquisition_routes(Router& router);

}  // namespace quillon_backend::web_api
