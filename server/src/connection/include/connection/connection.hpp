// Connection: the open link, one of Udp, Serial, D2xx, D3xx (this order is its tag). Copies
// are clones: they drive the same socket or device, the device's lock and setting cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "connection/connection_info.hpp"
#include "connection/d2xx_connection.hpp"
#include "connection/d3xx_connection.hpp"
#include "connection/link_activity.hpp"
#include "connection/serial_connection.hpp"
#include "error/connection_error.hpp"

namespace quillon_backend::connection {

// A UDP socket bound to the receiver's address and connected to the board's; shared without a lock.
using UdpSocket = std::shared_ptr<boost::asio::ip::udp::socket>;

class Connection {
 public:
  enum class Kind : std::uint8_t { Udp = 0, Serial = 1, D2xx = 2, D3xx = 3 };
  using Variant = std::variant<UdpSocket, SerialConnection, D2xxConnection, D3xxConnection>;

  Connection(UdpSocket socket) : link_(std::move(socket)), udp_writes_(std::make_shared<CommandLog>()) {}
  Connection(SerialConnection link) : link_(std::move(link)) {}
  Connection(D2xxConnection link) : link_(std::move(link)) {}
  Connection(D3xxConnection link) : link_(std::move(link)) {}

  Connection clone() const { return *this; }
  Kind kind() const { return static_cast<Kind>(link_.index()); }
  std::size_t index() const { return link_.index(); }
  const Variant& variant() const { return link_; }

  const UdpSocket* udp() const { return std::get_if<UdpSocket>(&link_); }
  const SerialConnection* serial() const { return std::get_if<SerialConnection>(&link_); }
  const D2xxConnection* d2xx() const { return std::get_if<D2xxConnection>(&link_); }
  const D3xxConnection* d3xx() const { return std::get_if<D3xxConnection>(&link_); }

  // Writes the bytes once: one datagram (UDP), or the link's own single write. No retry, no log.
  // Each command is recorded for the reader's marks (`CommandLog`, `ReadMarks`).
  boost::asio::awaitable<ConnectionResult<std::size_t>> send(std::span<const std::uint8_t> bytes) const;
  // One read of a serial, D2XX or D3XX link under its lock: the count, or nothing on failure
  // (always nothing for UDP, which the reader receives on the socket itself). `marks`, when
  // given, is set to what came before the read (nothing for a D3XX link, which is never purged
  // and whose reads are not marked with the commands before them), taken under the same lock.
  boost::asio::awaitable<std::optional<std::size_t>> recv(std::span<std::uint8_t> buffer,
                                                          ReadMarks* marks = nullptr) const;
  // The commands written to a UDP link, shared by its clones (none for the other links).
  const std::shared_ptr<CommandLog>& udp_writes() const { return udp_writes_; }

  // Udp(UdpSocket { fd: N }), Serial(SerialConnection { ... }), ...
  std::string debug() const;

 private:
  Variant link_;
  std::shared_ptr<CommandLog> udp_writes_;
};

}  // namespace quillon_backend::connection
