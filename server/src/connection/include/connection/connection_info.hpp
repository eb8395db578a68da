// Descriptions of an open link: one record per link kind and ConnectionInfo over them.
// Written only, never parsed: JSON keys in field order, an absent optional as null, and
// ConnectionInfo as the inner record's object without any tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "error/connection_error.hpp"
#include "logging/log.hpp"

namespace quillon_backend::connection {

using error::ConnectionError;
using error::ConnectionResult;

struct UdpConnectionInfo {
  std::string board_ip;  // the socket's peer
  std::uint16_t board_port = 0;
  std::string receiver_ip;  // this computer's end of the socket
  std::uint16_t receiver_port = 0;

  // From a connected UDP socket; ConnectionDropped when either address cannot be read.
  static ConnectionResult<UdpConnectionInfo> create(const boost::asio::ip::udp::socket& socket);
  static nlohmann::ordered_json schema();
  friend bool operator==(const UdpConnectionInfo&, const UdpConnectionInfo&) = default;
};

struct SerialConnectionInfo {
  std::string port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;

  static nlohmann::ordered_json schema();
  friend bool operator==(const SerialConnectionInfo&, const SerialConnectionInfo&) = default;
};

struct D2xxConnectionInfo {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;  // never set by this system
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;

  static nlohmann::ordered_json schema();
  friend bool operator==(const D2xxConnectionInfo&, const D2xxConnectionInfo&) = default;
};

struct D3xxConnectionInfo {
  std::string serial_number;
  std::string description;

  static nlohmann::ordered_json schema();
  friend bool operator==(const D3xxConnectionInfo&, const D3xxConnectionInfo&) = default;
};

class Connection;

// One of the four records, in this order.
struct ConnectionInfo {
  std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo> value;

  // Implemented with the links (connection.cpp): describes an open link.
  static boost::asio::awaitable<ConnectionResult<ConnectionInfo>> from(const Connection& connection,
                                                                       logging::Span parent = {});
  static nlohmann::ordered_json schema();
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

void to_json(nlohmann::ordered_json& json, const UdpConnectionInfo& info);
void to_json(nlohmann::ordered_json& json, const SerialConnectionInfo& info);
void to_json(nlohmann::ordered_json& json, const D2xxConnectionInfo& info);
void to_json(nlohmann::ordered_json& json, const D3xxConnectionInfo& info);
void to_json(nlohmann::ordered_json& json, const ConnectionInfo& info);

}  // namespace quillon_backend::connection
