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

// What becomes of a request whose client goes before its answer (an HTTP/2 stream it resets, a
// connection it closes): `drop` ends the handler at its next wait, `finish` lets it run to its
// end. `by_method` drops GET (and HEAD) requests, which only read, and finishes every other one,
// so that a change a client asked for is never left half made.
enum class WhenClientGoes { by_method, drop, finish };

class Router {
 public:
  // Adds `method` (upper case) on `path`; a path given again gains another method.
  Router& route(std::string_view method, std::string_view path, Handler handler,
                WhenClientGoes when_client_goes = WhenClientGoes::by_method);

  // The answer of the route: 404 (empty body) for an unknown path, 405 with "Allow" for a
  // method the path does not have, HEAD served by GET (the caller leaves the body out).
  boost::asio::awaitable<HttpResponse> dispatch(const ServerState& state, HttpRequest& request) const;

  // "GET,HEAD,PUT": the methods of a path in registration order; empty for an unknown path.
  std::string allow(std::string_view path) const;

  // True when the handler `dispatch` would run for `request` may be ended at its next wait once
  // the client has gone (`WhenClientGoes`). A request no route takes is answered at once.
  bool drops_when_client_goes(const HttpRequest& request) const;

 private:
  struct Method {
    std::string name;
    Handler handler;
    bool drop_when_client_goes;
  };
  struct Route {
    std::vector<Method> methods;
    std::string allow;
  };
  const Method* find(const Route& route, std::string_view method) const;
  // The method `dispatch` answers `request` with (HEAD by GET), or null.
  const Method* method_of(const HttpRequest& request) const;
  std::unordered_map<std::string, Route> routes_;
};

// The server's routes: every endpoint group adds its own.
Router build_router();

}  // namespace quillon_backend::web_api
