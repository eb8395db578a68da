// Socket addresses as texts: "a.b.c.d:port" or "[v6%scope]:port", literal addresses only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillon_backend::web_api {

struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::uint32_t scope_id = 0;            // IPv6 only
  std::uint16_t port = 0;

  // The address without port: dotted IPv4, or compressed IPv6 without brackets.
  std::string ip_string() const;
  // "127.0.0.1:8000" or "[::1]:8000".
  std::string to_string() const;
  bool operator==(const SocketAddress&) const = default;

  // The whole text must be one socket address; host names are not resolved.
  static std::optional<SocketAddress> parse(std::string_view text);
};

}  // namespace quillon_backend::web_api
