/*
 * Converts the web API's request and response records between their wire forms. Query values are
 * read into records by position, hex text is decoded into byte strings, and records are written
 * out as ordered JSON or as debug text through logging::DebugRecord. Address and data-format
 * records are parsed in two steps: from_query keeps the raw text, and parse checks it later,
 * returning empty at the first field that fails. The JSON string helpers count and append through
 * the same escape table, so a size from json_string_size matches what append_json_string writes
 * for the same text.
 */
#include "web_api/models.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace quillon_backend::web_api {

namespace {

// Renders an optional text as Some(...) around the logging::debug_str form of the value, or as
// None when empty.
std::string debug_opt_str(const std::optional<std::string>& v) {
  return v ? "Some(" + logging::debug_str(*v) + ")" : "None";
}
template <class N>
std::string debug_opt_num(const std::optional<N>& v) {
  // Widens any unsigned width to std::uint64_t so one format string serves the 8-, 32- and 64-bit
  // fields alike.
  return v ? fmt::format("Some({})", static_cast<std::uint64_t>(*v)) : "None";
}
std::string debug_opt_timeouts(const std::optional<D2xxTimeouts>& v) {
  return v ? "Some(" + v->debug_text() + ")" : "None";
}

}  // namespace

// Positions 0 and 1 hold board and receiver, both read with required_text; the text is stored
// unchecked until parse.
UdpConnectionAddress UdpConnectionAddress::from_query(const QueryValues& v) {
  return {v.required_text(0), v.required_text(1)};
}

// Both addresses must parse. If board fails, receiver is never tried, and either failure yields
// std::nullopt rather than a partial pair.
std::optional<std::pair<SocketAddress, SocketAddress>> UdpConnectionAddress::parse() const {
  auto b = SocketAddress::parse(board);
  if (!b) return std::nullopt;
  auto r = SocketAddress::parse(receiver);
  if (!r) return std::nullopt;
  return std::pair{*b, *r};
}

std::string UdpConnectionAddress::debug_text() const {
  return logging::DebugRecord("UdpConnectionAddress")
      .field("board", logging::debug_str(board))
      .field("receiver", logging::debug_str(receiver))
      .str();
}

// Every field is optional. baud_rate and rts_cts are set only when positions 1 or 2 hold a number,
// and the static_cast keeps the low bits, so an rts_cts of 257 is stored as 1.
SerialConfiguration SerialConfiguration::from_query(const QueryValues& v) {
  SerialConfiguration c;
  c.port = v.text(0);
  if (auto n = v.number(1)) c.baud_rate = static_cast<std::uint32_t>(*n);
  if (auto n = v.number(2)) c.rts_cts = static_cast<std::uint8_t>(*n);
  // timeout_ms takes the number as it comes, without narrowing.
  c.timeout_ms = v.number(3);
  return c;
}

std::string SerialConfiguration::debug_text() const {
  return logging::DebugRecord("SerialConfiguration")
      .field("port", debug_opt_str(port))
      .field("baud_rate", debug_opt_num(baud_rate))
      .field("rts_cts", debug_opt_num(rts_cts))
      .field("timeout_ms", debug_opt_num(timeout_ms))
      .str();
}

// Both timeouts are plain numbers, so they print through std::to_string without the Some/None
// wrapping.
std::string D2xxTimeouts::debug_text() const {
  return logging::DebugRecord("D2xxTimeouts")
      .field("read_timeout_ms", std::to_string(read_timeout_ms))
      .field("write_timeout_ms", std::to_string(write_timeout_ms))
      .str();
}

// Reads the same positions as SerialConfiguration, with the serial number in place of the port;
// timeouts is not read from the query and keeps its default.
D2xxConfiguration D2xxConfiguration::from_query(const QueryValues& v) {
  D2xxConfiguration c;
  c.serial_number = v.text(0);
  if (auto n = v.number(1)) c.baud_rate = static_cast<std::uint32_t>(*n);
  if (auto n = v.number(2)) c.rts_cts = static_cast<std::uint8_t>(*n);
  return c;
}

std::string D2xxConfiguration::debug_text() const {
  return logging::DebugRecord("D2xxConfiguration")
      .field("serial_number", debug_opt_str(serial_number))
      .field("baud_rate", debug_opt_num(baud_rate))
      .field("rts_cts", debug_opt_num(rts_cts))
      .field("timeouts", debug_opt_timeouts(timeouts))
      .str();
}

// Only the serial number comes from the query; timeouts keeps its default.
D3xxConfiguration D3xxConfiguration::from_query(const QueryValues& v) {
  D3xxConfiguration c;
  c.serial_number = v.text(0);
  return c;
}

std::string D3xxConfiguration::debug_text() const {
  return logging::DebugRecord("D3xxConfiguration")
      .field("serial_number", debug_opt_str(serial_number))
      .field("timeouts", debug_opt_timeouts(timeouts))
      .str();
}

// Positions 0 to 2 are model, events and answers; events and answers stay as hex text until parse.
DataFormatConfig DataFormatConfig::from_query(const QueryValues& v) {
  return {v.required_text(0), v.required_text(1), v.required_text(2)};
}

// Decodes events, then answers. A failed hex_decode of either returns std::nullopt, so a
// PackagerConfig is built only when both stop words decode.
std::optional<PackagerConfig> DataFormatConfig::parse() const {
  auto events_word = hex_decode(events);
  if (!events_word) return std::nullopt;
  auto answers_word = hex_decode(answers);
  if (!answers_word) return std::nullopt;
  return PackagerConfig{model, std::move(*events_word), std::move(*answers_word)};
}

std::string DataFormatConfig::debug_text() const {
  return logging::DebugRecord("DataFormatConfig")
      .field("model", logging::debug_str(model))
      .field("events", logging::debug_str(events))
      .field("answers", logging::debug_str(answers))
      .str();
}

// Built once, on the first call, as function-local statics; kRecord holds a pointer to kList, and
// static storage keeps both alive together.
const JsonSchema& DataPackages::json_schema() {
  static const JsonSchema kList{JsonSchema::Kind::Seq, JsonSchema::string(), {}, {}};
  static const JsonSchema kRecord{JsonSchema::Kind::Record, nullptr, "DataPackages",
                                  {{"packages", &kList, true}}};
  return kRecord;
}

DataPackages DataPackages::from_json(const JsonValue& value) {
  DataPackages d;
  // Takes the first field of the record, which json_schema declares as packages, and copies each
  // list element's text.
  for (const auto& p : value.fields()[0]->list()) d.packages.push_back(p.str());
  return d;
}

// Each byte string becomes one hex text, in the same order, which decode reverses.
DataPackages DataPackages::from_bytes(const std::vector<Bytes>& packages) {
  DataPackages d;
  d.packages.reserve(packages.size());
  for (const auto& p : packages) d.packages.push_back(hex_encode(p));
  return d;
}

// All or nothing: one bad hex entry discards the packages already decoded and returns
// std::nullopt. An empty list decodes to an empty vector.
std::optional<std::vector<Bytes>> DataPackages::decode() const {
  std::vector<Bytes> out;
  out.reserve(packages.size());
  for (const auto& p : packages) {
    auto bytes = hex_decode(p);
    if (!bytes) return std::nullopt;
    out.push_back(std::move(*bytes));
  }
  return out;
}

nlohmann::ordered_json DataPackages::to_json() const {
  nlohmann::ordered_json j;
  j["packages"] = packages;
  return j;
}

std::string DataPackages::debug_text() const {
  std::string list = "[";
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // A separator goes before every element but the first, so an empty list prints as [].
    if (i) list += ", ";
    list += logging::debug_str(packages[i]);
  }
  list += "]";
  return logging::DebugRecord("DataPackages").field("packages", list).str();
}

nlohmann::ordered_json DeviceList::to_json() const {
  // Starts from an explicit array so that an empty device list serializes as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) list.push_back(d);
  nlohmann::ordered_json j;
  j["devices"] = std::move(list);
  return j;
}

boost::asio::awaitable<connection::ConnectionResult<ConnectionInfoResponse>> ConnectionInfoResponse::create(
    std::optional<connection::Connection> link, logging::Span parent) {
  ConnectionInfoResponse r;
  // With no link, the default-constructed response is returned without querying anything.
  if (!link) co_return r;
  // Indexed by link->kind(), so the order here must follow that enumeration's order.
  static constexpr const char* kTypes[] = {"udp", "serial", "d2xx", "d3xx"};
  auto info = co_await connection::ConnectionInfo::from(*link, parent);
  // A failed info lookup passes its error up in place of a response.
  if (!info) co_return info.error();
  r.connected = true;
  r.connection_type = kTypes[static_cast<std::size_t>(link->kind())];
  r.connection_info = std::move(*info);
  co_return r;
}

nlohmann::ordered_json ConnectionInfoResponse::to_json() const {
  nlohmann::ordered_json j;
  j["connected"] = connected;
  // Empty optionals become JSON null, so every key is always present in the output.
  j["connection_type"] = connection_type ? nlohmann::ordered_json(*connection_type) : nlohmann::ordered_json();
  j["connection_info"] = connection_info ? nlohmann::ordered_json(*connection_info) : nlohmann::ordered_json();
  return j;
}

namespace {

// The escape of a byte that JSON text cannot hold as it is (a quote, a backslash, a control
// character), as nlohmann's writer spells it; empty for any other byte.
std::string_view json_escape(unsigned char byte, char (&spelled)[7]) {
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (byte > 0x1f) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  spelled[0] = '\\';
  spelled[1] = 'u';
  spelled[2] = '0';
  spelled[3] = '0';
  spelled[4] = kHex[byte >> 4];
  spelled[5] = kHex[byte & 0xf];
  return std::string_view(spelled, 6);
}

}  // namespace

std::size_t json_string_size(std::string_view text) {
  // Counts the two quotes plus, for each byte, 1 or the escape's length; for example, a"b gives 2
  // + 1 + 2 + 1 = 6.
  std::size_t size = 2;
  char spelled[7];
  for (const char c : text) {
    const auto escape = json_escape(static_cast<unsigned char>(c), spelled);
    size += escape.empty() ? 1 : escape.size();
  }
  return size;
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  char spelled[7];
  std::size_t plain = 0;  // where the bytes not yet written begin
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto escape = json_escape(static_cast<unsigned char>(text[i]), spelled);
    // Plain bytes are not copied one by one. Each run is flushed in a single append when an escape
    // appears, and the final run is flushed after the loop.
    if (escape.empty()) continue;
    out.append(text.substr(plain, i - plain));
    out.append(escape);
    plain = i + 1;
  }
  out.append(text.substr(plain));
  out += '"';
}

HttpResponse json_response(const nlohmann::ordered_json& value) {
  try {
    // dump throws nlohmann exceptions, for example on text that is not valid UTF-8. Such a failure
    // becomes a 500 text response carrying the exception message.
    return json_text_response(value.dump());
  } catch (const nlohmann::json::exception& failure) {
    return text_response(500, failure.what());
  }
}

}  // namespace quillon_backend::web_api
