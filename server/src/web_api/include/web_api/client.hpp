// A minimal HTTP/1.1 client for the server's own address: the start-up probe and the
// shutdown request of the Python `Server`.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web_api/socket_address.hpp"

namespace quillon_backend::web_api {

// Sends `method path` with an empty body and returns the answer's status, or none when the
// request fails without an answer (refused, reset, closed early). No time limit of its own.
boost::asio::awaitable<std::optional<unsigned>> request_status(SocketAddress addr, std::string_view method,
                                                               std::string_view path);

// True when a TCP connection to `addr` can be opened (it is closed at once).
boost::asio::awaitable<bool> can_connect(SocketAddress addr);

}  // namespace quillon_backend::web_api
