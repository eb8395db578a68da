// DeviceListEntry: one attachable device. JSON: an object with one key naming the kind
// ("Serial", "D2xx", "D3xx") whose value holds the device's fields in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/connection_error.hpp"

namespace quillon_backend::connection {

class D2xxConnection;

struct DeviceListEntry {
  struct Serial {
    std::string port;
    friend bool operator==(const Serial&, const Serial&) = default;
  };
  struct D2xx {
    std::string serial_number;
    std::optional<std::uint32_t> com_port;  // never set by this system
    std::uint64_t index = 0;                // position in the D2XX library's device list
    std::string description;
    friend bool operator==(const D2xx&, const D2xx&) = default;
  };
  struct D3xx {
    std::string serial_number;
    std::string description;
    friend bool operator==(const D3xx&, const D3xx&) = default;
  };

  std::variant<Serial, D2xx, D3xx> value;

  // The entry of an open D2XX link: its serial number, index 0 and the description read
  // from the device (its error when that read fails). Implemented with the D2XX link.
  static boost::asio::awaitable<error::ConnectionResult<DeviceListEntry>> from_d2xx(const D2xxConnection& link);
  static nlohmann::ordered_json schema();
  friend bool operator==(const DeviceListEntry&, const DeviceListEntry&) = default;
};

void to_json(nlohmann::ordered_json& json, const DeviceListEntry& entry);

}  // namespace quillon_backend::connection
