// The server task: state, routes, listener, workers, and the graceful end on an interrupt.
#pragma once

#include <chrono>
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

// Time limits of every connection. A connection that keeps a limit waiting is closed
// without an answer.
struct ConnectionLimits {
  // Waiting for the first byte of a request, on a new connection or between requests.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(75)};
  // From the first byte of a request head to its end.
  std::chrono::milliseconds request_head{std::chrono::seconds(30)};
  // Any one read of a request body or write of an answer that makes no progress.
  std::chrono::milliseconds io_step{std::chrono::seconds(30)};
  // A head still arriving when the drain starts must be whole by then (or its own limit).
  std::chrono::milliseconds drain_head{std::chrono::seconds(5)};
};

struct ServeOptions {
  // The route table (tests add their own routes).
  std::function<Router()> routes = build_router;
  // Told once, right after the bind: success, or the system's reason it failed.
  std::function<void(const std::error_code&)> on_bound;
  // Watch SIGINT and drain on it (the previous handler is put back when the server ends).
  bool handle_interrupt = true;
  // The storage worker's settings (tests and tools use small chunks).
  workers::storager::StorageOptions storage = {};
  // Connection time limits (tests shorten them).
  ConnectionLimits limits;
};

// Runs on an io_context executor (a strand of it is fine): canonicalises `output` (keeping it
// when that fails), logs "Creating server", builds the state and the routes, binds `addr`, logs
// "Running server on <addr>", then serves HTTP/1.1 with keep-alive and cleartext HTTP/2 (prior
// knowledge) on the same port (a runtime task per connection, the time limits of
// `options.limits`) beside the workers' loops until an interrupt has drained every connection
// and the workers have ended. The drain closes idle connections at once, lets a head still
// arriving finish within `drain_head`, sends HTTP/2 connections GOAWAY, and lets every request
// in flight finish. A bind failure ends it at once. Cancelling it closes the listener and starts
// the same drain without waiting for it: connections already accepted finish their requests in
// flight in their own tasks.
boost::asio::awaitable<void> serve_forever(SocketAddress addr, std::filesystem::path output,
                                           bool open_docs, ServeOptions options = {});

}  // namespace quillon_backend::web_api
