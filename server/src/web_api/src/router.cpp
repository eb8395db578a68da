/*
 * Maps a path and an HTTP method to an asynchronous handler. An unknown path gets 404, and a known
 * path without that method gets 405 with an "allow" header. Each route keeps its handlers in
 * registration order plus a comma-joined allow list, and HEAD is served by the GET handler when no
 * HEAD handler exists. build_router registers every group of routes, with the site routes last.
 */
#include "web_api/router.hpp"

#include "web_api/acquisition.hpp"
#include "web_api/board.hpp"
#include "web_api/config.hpp"
#include "web_api/connection.hpp"
#include "web_api/openapi_document.hpp"
#include "web_api/site.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;

// Registering the same method twice on a path adds a second handler that find never reaches,
// because it returns the first match.
Router& Router::route(std::string_view method, std::string_view path, Handler handler,
                      WhenClientGoes when_client_goes) {
  // Creates the route entry on first use of the path.
  auto& r = routes_[std::string(path)];
  // Example: with allow "GET,HEAD", adding "HEAD" searches ",GET,HEAD," for ",HEAD," and adds
  // nothing, while adding "PUT" gives "GET,HEAD,PUT".
  auto add_allow = [&r](std::string_view m) {
    // Whole names only: "PUT" must not be found inside another name.
    std::string padded = "," + r.allow + ",";
    if (padded.find("," + std::string(m) + ",") != std::string::npos) return;
    if (!r.allow.empty()) r.allow += ",";
    r.allow += m;
  };
  add_allow(method);
  // HEAD is advertised because method_of falls back to the GET handler.
  if (method == "GET") add_allow("HEAD");
  // by_method drops GET and HEAD handlers when the client goes and keeps other methods running.
  const bool drop = when_client_goes == WhenClientGoes::drop ||
                    (when_client_goes == WhenClientGoes::by_method && (method == "GET" || method == "HEAD"));
  r.methods.push_back(Method{std::string(method), std::move(handler), drop});
  return *this;
}

const Router::Method* Router::find(const Route& route, std::string_view method) const {
  for (const auto& m : route.methods) {
    if (m.name == method) return &m;
  }
  return nullptr;
}

const Router::Method* Router::method_of(const HttpRequest& request) const {
  auto it = routes_.find(std::string(request.path()));
  if (it == routes_.end()) return nullptr;
  const Method* method = find(it->second, request.method);
  // A registered HEAD handler takes precedence; otherwise HEAD runs the GET one.
  if (!method && request.method == "HEAD") method = find(it->second, "GET");
  return method;
}

bool Router::drops_when_client_goes(const HttpRequest& request) const {
  const Method* method = method_of(request);
  // Unknown paths and methods count as droppable, since their answer is a fixed 404 or 405.
  return !method || method->drop_when_client_goes;
}

std::string Router::allow(std::string_view path) const {
  auto it = routes_.find(std::string(path));
  return it == routes_.end() ? std::string() : it->second.allow;
}

// The path is looked up here as well because a 405 needs the route's allow list.
asio::awaitable<HttpResponse> Router::dispatch(const ServerState& state, HttpRequest& request) const {
  auto it = routes_.find(std::string(request.path()));
  if (it == routes_.end()) co_return empty_response(404);
  const Method* method = method_of(request);
  if (!method) {
    auto response = empty_response(405);
    response.headers.emplace_back("allow", it->second.allow);
    co_return response;
  }
  // Two steps: the state copy must not be a temporary of the co_await expression (g++ 12).
  auto call = method->handler(state, request);
  co_return co_await std::move(call);
}

Router build_router() {
  Router router;
  add_board_routes(router);
  add_acquisition_routes(router);
  add_config_routes(router);
  add_connection_routes(router);
  // After the API routes: the document of every route above, the Swagger UI and the panel.
  add_site_routes(router, openapi::api_document());
  return router;
}

}  // namespace quillon_backend::web_api
