// JSON writers and API schemas of the link descriptions and device entries.
#include <utility>

#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"

namespace quillon_backend::connection {
namespace {

using json = nlohmann::ordered_json;

// Builds a string schema property. The description key is present only when one is given; the
// device entry variants call this with no argument.
json string_property(const char* description = nullptr) {
  json p = {{"type", "string"}};
  if (description != nullptr) p["description"] = description;
  return p;
}

// An integer property fixed to the int32 format. `nullable` adds its key only when true, so
// non-nullable fields carry no `nullable: false`.
json int32_property(const char* description, bool nullable = false) {
  json p = {{"type", "integer"}, {"format", "int32"}, {"description", description}};
  if (nullable) p["nullable"] = true;
  return p;
}

json boolean_property(const char* description) {
  return {{"type", "boolean"}, {"description", description}};
}

// Shared builder of object schemas. A null description omits the key, which the wrapping object of
// each DeviceListEntry variant uses. Keys come out in insertion order because the JSON type is
// ordered.
json object_schema(const char* description, json required, json properties) {
  json schema = {{"type", "object"}};
  if (description != nullptr) schema["description"] = description;
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  return schema;
}

// Points into the components section of the API document, so the four connection info schemas must
// be registered there under exactly these names.
json reference(const char* name) { return {{"$ref", std::string("#/components/schemas/") + name}}; }

// Maps an absent number to JSON null rather than dropping the key, so `com_port` always appears in
// the output.
json optional_number(const std::optional<std::uint32_t>& value) {
  return value ? json(*value) : json(nullptr);
}

}  // namespace

// Reads both endpoints of a connected socket: the peer becomes the board and the local end becomes
// the receiver. If either lookup fails, as it does on an unconnected socket, the result is
// ConnectionDropped.
ConnectionResult<UdpConnectionInfo> UdpConnectionInfo::create(const boost::asio::ip::udp::socket& socket) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return ConnectionError::ConnectionDropped;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return ConnectionError::ConnectionDropped;
  return UdpConnectionInfo{peer.address().to_string(), peer.port(), local.address().to_string(),
                           local.port()};
}

json UdpConnectionInfo::schema() {
  return object_schema(
      "Holds information about a UDP connection.\n\n# Examples\n\n```\n"
      "{\"board_ip\": \"192.168.1.10\", \"board_port\": 4660, \"receiver_ip\": \"192.168.1.1\", "
      "\"receiver_port\": 4660}\n```",
      {"board_ip", "board_port", "receiver_ip", "receiver_port"},
      {{"board_ip", string_property("The IP address of the board.")},
       {"board_port", int32_property("The port used for communication.")},
       {"receiver_ip", string_property("The IP address which the board sends data to.")},
       {"receiver_port", int32_property("The port which the board sends data to.")}});
}

json SerialConnectionInfo::schema() {
  return object_schema(
      "Holds information about a serial connection.\n\n# Examples\n\n```\n"
      "{\"port\": \"/dev/ttyUSB0\", \"baud_rate\": 115200, \"rts_cts\": false}\n```",
      {"port", "baud_rate", "rts_cts"},
      {{"port", string_property("The serial port.")},
       {"baud_rate", int32_property("Baud rate of the connection.")},
       {"rts_cts", boolean_property("Whether flow control is set to RTS/CTS.")}});
}

json D2xxConnectionInfo::schema() {
  // `com_port` is left out of the required list, yet to_json always writes it, as null when
  // absent.
  return object_schema(
      "Holds information about a D2XX connection.\n\n# Examples\n\n```\n"
      "{\"serial_number\": \"FT1234A\", \"com_port\": null, \"baud_rate\": 1000000, "
      "\"rts_cts\": false}\n```",
      {"serial_number", "baud_rate", "rts_cts"},
      {{"serial_number", string_property("Serial number of the device.")},
       {"com_port", int32_property("Corresponding COM port if available.", true)},
       {"baud_rate", int32_property("Baud rate of the connection")},
       {"rts_cts", boolean_property("Whether flow control is set to RTS/CTS.")}});
}

json D3xxConnectionInfo::schema() {
  return object_schema(
      "Holds information about a D3XX connection.\n\n# Examples\n\n```\n"
      "{\"serial_number\": \"000000000001\", \"description\": \"FTDI SuperSpeed-FIFO Bridge\"}\n```",
      {"serial_number", "description"},
      {{"serial_number", string_property("Serial number of the device.")},
       {"description", string_property("Description of the device.")}});
}

// A oneOf of references with no discriminator: the alternatives are told apart only by their
// property sets. This matches to_json, which writes the bare record with no tag.
json ConnectionInfo::schema() {
  return {{"oneOf",
           {reference("UdpConnectionInfo"), reference("SerialConnectionInfo"),
            reference("D2xxConnectionInfo"), reference("D3xxConnectionInfo")}},
          {"description", "Wrapper enum containing information about a connection."}};
}

// Each alternative is an object with a single required key naming the variant, whose value holds
// the device fields. For example, a D3xx entry becomes {"D3xx": {"serial_number": ...,
// "description": ...}}.
json DeviceListEntry::schema() {
  auto variant = [](const char* name, const char* description, json required, json properties) {
    return object_schema(nullptr, {name},
                         {{name, object_schema(description, std::move(required), std::move(properties))}});
  };
  return {{"oneOf",
           {variant("Serial", "Represents a serial device.", {"port"}, {{"port", string_property()}}),
            variant("D2xx", "Represents a D2XX device.", {"serial_number", "index", "description"},
                    {{"serial_number", string_property()},
                     {"com_port", {{"type", "integer"}, {"format", "int32"}, {"nullable", true}}},
                     {"index", {{"type", "integer"}}},
                     {"description", string_property()}}),
            variant("D3xx", "Represents a D3XX device.", {"serial_number", "description"},
                    {{"serial_number", string_property()}, {"description", string_property()}})}}};
}

// Assigning an empty object first discards whatever `j` held, so a reused JSON value keeps no
// stale keys.
void to_json(json& j, const UdpConnectionInfo& info) {
  j = json::object();
  j["board_ip"] = info.board_ip;
  j["board_port"] = info.board_port;
  j["receiver_ip"] = info.receiver_ip;
  j["receiver_port"] = info.receiver_port;
}

void to_json(json& j, const SerialConnectionInfo& info) {
  j = json::object();
  j["port"] = info.port;
  j["baud_rate"] = info.baud_rate;
  j["rts_cts"] = info.rts_cts;
}

void to_json(json& j, const D2xxConnectionInfo& info) {
  j = json::object();
  j["serial_number"] = info.serial_number;
  j["com_port"] = optional_number(info.com_port);
  j["baud_rate"] = info.baud_rate;
  j["rts_cts"] = info.rts_cts;
}

void to_json(json& j, const D3xxConnectionInfo& info) {
  j = json::object();
  j["serial_number"] = info.serial_number;
  j["description"] = info.description;
}

// Writes the held record directly and untagged, unlike DeviceListEntry, which wraps its fields
// under the variant name.
void to_json(json& j, const ConnectionInfo& info) {
  std::visit([&](const auto& record) { to_json(j, record); }, info.value);
}

void to_json(json& j, const DeviceListEntry& entry) {
  j = json::object();
  std::visit(
      [&](const auto& device) {
        using T = std::decay_t<decltype(device)>;
        json inner = json::object();
        // Branches are resolved at compile time from the held type. The last branch takes every
        // type not matched above and writes it under the key D3xx.
        if constexpr (std::is_same_v<T, DeviceListEntry::Serial>) {
          inner["port"] = device.port;
          j["Serial"] = std::move(inner);
        } else if constexpr (std::is_same_v<T, DeviceListEntry::D2xx>) {
          inner["serial_number"] = device.serial_number;
          inner["com_port"] = optional_number(device.com_port);
          // `index` is the node's position in the D2XX driver list, as recorded during listing.
          inner["index"] = device.index;
          inner["description"] = device.description;
          j["D2xx"] = std::move(inner);
        } else {
          inner["serial_number"] = device.serial_number;
          inner["description"] = device.description;
          j["D3xx"] = std::move(inner);
        }
      },
      entry.value);
}

}  // namespace quillon_backend::connection
