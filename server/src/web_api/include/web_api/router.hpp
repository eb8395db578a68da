// The route table: exact paths, each with its methods. Free of the HTTP library's types.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "web_api/http_types.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

// A handler gets its own copy of the state and the request (whose body it may read).
using Handler = std::function<boost::asio::awaitable<HttpResponse>(ServerState, HttpRequest&)>;

class Router {
 public:
  // Adds `method` (upper case) on `path`; a path given again gains another method.
  Router& route(std::string_view method, std::string_view path, Handler handler);

  // The answer of the route: 404 (empty body) for an unknown path, 405 with "Allow" for a
  // method the path does not have, HEAD served by GET (the caller leaves the body out).
  boost::asio::awaitable<HttpResponse> dispatch(const ServerState& state, HttpRequest& request) const;

  // "GET,HEAD,PUT": the methods of a path in registration order; empty for an unknown path.
  std::string allow(std::string_view path) const;

 private:
  struct Route {
    std::vector<std::pair<std::string, Handler>> methods;
    std::string allow;
  };
  const Handler* find(const Route& route, std::string_view method) const;
  std::unordered_map<std::string, Route> routes_;
};

// The server's routes: every endpoint group adds its own.
Router build_router();

}  // namespace quillon_backend::web_api
