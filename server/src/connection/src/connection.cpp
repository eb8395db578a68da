#include "connection/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quillon_backend::connection {

boost::asio::awaitable<ConnectionResult<std::size_t>> Connection::send(std::span<const std::uint8_t> bytes) const {
  switch (kind()) {
    case Kind::Udp: {
      const auto& socket = std::get<UdpSocket>(link_);
      auto [ec, sent] = co_await socket->async_send(boost::asio::buffer(bytes.data(), bytes.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return ConnectionError::Timeout;
      co_return sent;
    }
    case Kind::Serial:
      co_return co_await std::get<SerialConnection>(link_).send(bytes);
    case Kind::D2xx:
      co_return co_await std::get<D2xxConnection>(link_).send(bytes);
    case Kind::D3xx:
      co_return co_await std::get<D3xxConnection>(link_).send(bytes);
  }
  co_return ConnectionError::Other;
}

boost::asio::awaitable<std::optional<std::size_t>> Connection::recv(std::span<std::uint8_t> buffer) const {
  switch (kind()) {
    case Kind::Udp:
      co_return std::nullopt;
    case Kind::Serial:
      co_return co_await std::get<SerialConnection>(link_).recv(buffer);
    case Kind::D2xx:
      co_return co_await std::get<D2xxConnection>(link_).recv(buffer);
    case Kind::D3xx:
      co_return co_await std::get<D3xxConnection>(link_).recv(buffer);
  }
  co_return std::nullopt;
}

std::string Connection::debug() const {
  switch (kind()) {
    case Kind::Udp: {
      const auto& socket = std::get<UdpSocket>(link_);
      return fmt::format("Udp(UdpSocket {{ fd: {} }})",
                         socket && socket->is_open() ? std::to_string(socket->native_handle()) : std::string("-1"));
    }
    case Kind::Serial:
      return "Serial(" + std::get<SerialConnection>(link_).debug() + ")";
    case Kind::D2xx:
      return "D2xx(" + std::get<D2xxConnection>(link_).debug() + ")";
    case Kind::D3xx:
      return "D3xx(" + std::get<D3xxConnection>(link_).debug() + ")";
  }
  return "Unknown";
}

boost::asio::awaitable<ConnectionResult<ConnectionInfo>> ConnectionInfo::from(const Connection& connection,
                                                                             logging::Span parent) {
  switch (connection.kind()) {
    case Connection::Kind::Udp: {
      auto info = UdpConnectionInfo::create(**connection.udp());
      if (!info) co_return info.error();
      co_return ConnectionInfo{std::move(*info)};
    }
    case Connection::Kind::Serial:
      co_return ConnectionInfo{connection.serial()->info()};
    case Connection::Kind::D2xx: {
      auto info = co_await connection.d2xx()->info(parent);
      co_return ConnectionInfo{std::move(info)};
    }
    case Connection::Kind::D3xx: {
      auto info = co_await connection.d3xx()->info(parent);
      if (!info) co_return info.error();
      co_return ConnectionInfo{std::move(*info)};
    }
  }
  co_return ConnectionError::Other;
}

}  // namespace quillon_backend::connection
