// The server task: state, routes, listener, workers, and the graceful end on an interrupt.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "web_api/router.hpp"
#include "web_api/socket_address.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

inline constexpr std::string_view kTarget = "quillon_backend::web_api";

struct ServeOptions {
  // The route table (tests add their own routes).
  std::function<Router()> routes = build_router;
  // Told once, right after the bind: success, or the system's reason it failed.
  std::function<void(const std::error_code&)> on_bound;
  // Watch SIGINT and drain on it (the previous handler is put back when the server ends).
  bool handle_interrupt = true;
  // The storage worker's settings (tests and tools use small chunks).
  workers::storager::StorageOptions storage = {};
};

// Runs on an io_context executor (a strand of it is fine): canonicalises `output` (keeping it
// when that fails), logs "Creating server", builds the state and the routes, binds `addr`,
// logs "Running server on <addr>", then serves HTTP/1.1 (a task per connection, keep-alive)
// beside the workers' loops until an interrupt has drained every connection and the workers
// have ended. A bind failure ends it at once. Cancelling it closes the listener; connections
// already accepted go on in their own tasks.
boost::asio::awaitable<void> serve_forever(SocketAddress addr, std::filesystem::path output,
                                           bool open_docs, ServeOptions options = {});

}  // namespace quillon_backend::web_api
