/*
 * Runs small outbound TCP probes against a SocketAddress. request_status sends a bodiless HTTP/1.1
 * request and returns only the reply's status code, while can_connect only checks whether a
 * connection opens. Every socket step is awaited as a tuple, so failures arrive as error codes and
 * become nullopt or false instead of exceptions.
 */
#include "web_api/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>

namespace quillon_backend::web_api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// as_tuple makes each awaited operation hand back its error code next to its result instead of
// throwing.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Builds an asio endpoint from the raw bytes: the first four for IPv4, or the whole array plus the
// scope id for IPv6.
tcp::endpoint endpoint_of(const SocketAddress& a) {
  if (!a.v6) {
    return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}),
            a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

}  // namespace

asio::awaitable<std::optional<unsigned>> request_status(SocketAddress addr, std::string_view method,
                                                        std::string_view path) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await socket.async_connect(endpoint_of(addr), kUseTuple);
  if (connect_ec) co_return std::nullopt;
  // A zero Content-Length and Connection: close make the request complete with no body; the Host
  // header is the address's own text.
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " +
                        addr.to_string() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kUseTuple);
  if (write_ec) co_return std::nullopt;
  std::string answer;
  // Reads at least through the blank line that ends the headers. The buffer may hold more, but
  // only the status line is examined.
  auto [read_ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n", kUseTuple);
  if (read_ec) co_return std::nullopt;
  // "HTTP/1.1 404 Not Found"
  if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) co_return std::nullopt;
  auto space = answer.find(' ');
  if (space == std::string::npos || space + 4 > answer.size()) co_return std::nullopt;
  unsigned status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (answer[i] < '0' || answer[i] > '9') co_return std::nullopt;
    status = status * 10 + static_cast<unsigned>(answer[i] - '0');
  }
  co_return status;
}

asio::awaitable<bool> can_connect(SocketAddress addr) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(endpoint_of(addr), kUseTuple);
  co_return !ec;
}

}  // namespace quillon_backend::web_api
