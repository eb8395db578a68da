// Request and answer records of the link, board and server endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/connection.hpp"
#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"
#include "web_api/hex.hpp"
#include "web_api/json_reader.hpp"
#include "web_api/openapi.hpp"
#include "web_api/query.hpp"
#include "web_api/socket_address.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api {

// PUT /connection/udp
struct UdpConnectionAddress {
  std::string board;
  std::string receiver;

  static constexpr std::array<QueryField, 2> kQueryFields = {{
      {"board", QueryKind::Text, true},
      {"receiver", QueryKind::Text, true},
  }};
  static UdpConnectionAddress from_query(const QueryValues& v);
  // The OpenAPI query parameters, one per field in field order.
  static openapi::Json openapi_parameters();
  // (board, receiver); none when either text is not a socket address (board checked first).
  std::optional<std::pair<SocketAddress, SocketAddress>> parse() const;
  std::string debug_text() const;
};

// PUT /connection/serial
struct SerialConfiguration {
  std::optional<std::string> port;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<std::uint64_t> timeout_ms;

  static constexpr std::array<QueryField, 4> kQueryFields = {{
      {"port", QueryKind::Text, false},
      {"baud_rate", QueryKind::U32, false},
      {"rts_cts", QueryKind::U8, false},
      {"timeout_ms", QueryKind::U64, false},
  }};
  static SerialConfiguration from_query(const QueryValues& v);
  static openapi::Json openapi_parameters();
  std::string debug_text() const;
};

// Read and write time-outs of a D2XX or D3XX link.
struct D2xxTimeouts {
  std::uint64_t read_timeout_ms = 0;
  std::uint64_t write_timeout_ms = 0;
  static openapi::Json openapi_schema();
  std::string debug_text() const;
};

// PUT /connection/d2xx
struct D2xxConfiguration {
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<D2xxTimeouts> timeouts;  // a query string cannot carry it

  static constexpr std::array<QueryField, 4> kQueryFields = {{
      {"serial_number", QueryKind::Text, false},
      {"baud_rate", QueryKind::U32, false},
      {"rts_cts", QueryKind::U8, false},
      {"timeouts", QueryKind::Record, false, "D2xxTimeouts"},
  }};
  static D2xxConfiguration from_query(const QueryValues& v);
  static openapi::Json openapi_parameters();
  static openapi::Json openapi_schema();
  std::string debug_text() const;
};

// PUT /connection/d3xx
struct D3xxConfiguration {
  std::optional<std::string> serial_number;
  std::optional<D2xxTimeouts> timeouts;  // a query string cannot carry it

  static constexpr std::array<QueryField, 2> kQueryFields = {{
      {"serial_number", QueryKind::Text, false},
      {"timeouts", QueryKind::Record, false, "D2xxTimeouts"},
  }};
  static D3xxConfiguration from_query(const QueryValues& v);
  static openapi::Json openapi_parameters();
  static openapi::Json openapi_schema();
  std::string debug_text() const;
};

// PUT /server/data-format
struct DataFormatConfig {
  std::string model;
  std::string events;   // hex
  std::string answers;  // hex

  static constexpr std::array<QueryField, 3> kQueryFields = {{
      {"model", QueryKind::Text, true},
      {"events", QueryKind::Text, true},
      {"answers", QueryKind::Text, true},
  }};
  static DataFormatConfig from_query(const QueryValues& v);
  static openapi::Json openapi_parameters();
  // The data format; none when a stop word is not hex (events checked first).
  std::optional<PackagerConfig> parse() const;
  std::string debug_text() const;
};

// Body of PUT and GET /board/raw, answer of GET /board/raw: hex packages.
struct DataPackages {
  std::vector<std::string> packages;

  static const JsonSchema& json_schema();
  static DataPackages from_json(const JsonValue& value);
  static openapi::Json openapi_schema();
  // Each byte string as lowercase hex, in order.
  static DataPackages from_bytes(const std::vector<Bytes>& packages);
  // The bytes of every package; none when any package is not hex.
  std::optional<std::vector<Bytes>> decode() const;
  nlohmann::ordered_json to_json() const;
  std::string debug_text() const;
};

// Answer of GET /connection/list: the attachable devices in listing order.
struct DeviceList {
  std::vector<connection::DeviceListEntry> devices;
  static openapi::Json openapi_schema();
  nlohmann::ordered_json to_json() const;
};

// Answer of GET /connection/info: every key written, null for an absent value.
struct ConnectionInfoResponse {
  bool connected = false;
  std::optional<std::string> connection_type;  // "udp", "serial", "d2xx" or "d3xx"
  std::optional<connection::ConnectionInfo> connection_info;
  static openapi::Json openapi_schema();

  // From the current link or its absence; the link's error when it cannot be described.
  static boost::asio::awaitable<connection::ConnectionResult<ConnectionInfoResponse>> create(
      std::optional<connection::Connection> link, logging::Span parent = {});
  nlohmann::ordered_json to_json() const;
};

// A record written as the answer: 200, application/json, compact. A record that cannot be
// written (text that is not UTF-8) answers 500 with the writer's error as plain text.
HttpResponse json_response(const nlohmann::ordered_json& value);

// A JSON string holding `text` (UTF-8), escaped as `json_response` writes it: its size, and its
// text appended to `out`. For answers written piece by piece, whose size is known before.
std::size_t json_string_size(std::string_view text);
void append_json_string(std::string& out, std::string_view text);

}  // namespace quillon_backend::web_api
