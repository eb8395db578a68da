// The OpenAPI forms of the link, board and server records: query parameter lists and
// component schemas, with the texts the document shows for each field.
#include "web_api/models.hpp"

namespace quillon_backend::web_api {

namespace {

using openapi::Json;

// Field schemas by field type; an optional field is nullable.
Json text_schema(bool optional) {
  // An optional field adds nullable: true, the OpenAPI 3.0 way to allow null.
  Json s = {{"type", "string"}};
  if (optional) s["nullable"] = true;
  return s;
}
Json int32_schema(bool optional) {  // unsigned 8- and 32-bit fields
  // A minimum of 0 marks the field as unsigned.
  Json s = {{"type", "integer"}, {"format", "int32"}, {"minimum", 0.0}};
  if (optional) s["nullable"] = true;
  return s;
}
Json int64_schema(bool optional) {  // unsigned 64-bit fields: no format
  Json s = {{"type", "integer"}, {"minimum", 0.0}};
  if (optional) s["nullable"] = true;
  return s;
}
// In OpenAPI 3.0 a $ref cannot carry sibling keys such as nullable, so the reference is wrapped in
// a one-element allOf that nullable can sit beside.
Json optional_ref(std::string_view name) { return {{"allOf", Json::array({openapi::ref(name)})}, {"nullable", true}}; }

Json parameter(std::string_view name, std::string_view description, bool required, Json schema) {
  // Every parameter built here is placed in the query string.
  return {{"name", name}, {"in", "query"}, {"description", description}, {"required", required}, {"schema", std::move(schema)}};
}

// The same field as a schema property: its schema with the description.
Json property(Json schema, std::string_view description) {
  Json p = {{"description", description}};
  // The description is set first and the schema's keys are copied over it, so a schema key named
  // description would replace it.
  for (auto& [key, value] : schema.items()) p[key] = value;
  return p;
}

Json object_schema(std::string_view description, Json properties, Json required = Json::array()) {
  Json s = {{"type", "object"}, {"description", description}};
  // The required key is left out when the list is empty, so records with no required fields, such
  // as D2xxConfiguration, emit no required key.
  if (!required.empty()) s["required"] = std::move(required);
  s["properties"] = std::move(properties);
  return s;
}

// These texts are shared by the query parameter lists and the schema properties, so both forms
// describe a field in the same words.
constexpr std::string_view kBoardAddress =
    "Socket address which the board receives data on.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.";
constexpr std::string_view kReceiverAddress =
    "Socket address which the board sends data to.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.";
constexpr std::string_view kSerialPort = "The serial port. If specified, this will close and reopen the connection.";
constexpr std::string_view kBaudRate = "The baud rate. If provided, this will adjust the baud rate.";
constexpr std::string_view kRtsCts =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\nRTS/CTS flow control.\n\n"
    "The value is an unsigned 8-bit number (1 enables, any other value disables) because the documentation "
    "generator offers no yes/no query parameters.";
constexpr std::string_view kTimeoutMs =
    "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.";
constexpr std::string_view kSerialNumber =
    "The serial number. If specified, this will close and reopen the connection.";
constexpr std::string_view kTimeouts = "Timeout for I/O operations. If provided, this will adjust the timeout.";

}  // namespace

Json UdpConnectionAddress::openapi_parameters() {
  // Both addresses are required and not nullable, matching from_query, which reads them with
  // required_text.
  return Json::array({parameter("board", kBoardAddress, true, text_schema(false)),
                      parameter("receiver", kReceiverAddress, true, text_schema(false))});
}

Json SerialConfiguration::openapi_parameters() {
  // Listed in the positions from_query reads: port, baud_rate, rts_cts, then timeout_ms, which
  // alone uses the 64-bit schema.
  return Json::array({parameter("port", kSerialPort, false, text_schema(true)),
                      parameter("baud_rate", kBaudRate, false, int32_schema(true)),
                      parameter("rts_cts", kRtsCts, false, int32_schema(true)),
                      parameter("timeout_ms", kTimeoutMs, false, int64_schema(true))});
}

Json D2xxConfiguration::openapi_parameters() {
  // The timeouts entry refers by name to the D2xxTimeouts component produced by
  // D2xxTimeouts::openapi_schema.
  return Json::array({parameter("serial_number", kSerialNumber, false, text_schema(true)),
                      parameter("baud_rate", kBaudRate, false, int32_schema(true)),
                      parameter("rts_cts", kRtsCts, false, int32_schema(true)),
                      parameter("timeouts", kTimeouts, false, optional_ref("D2xxTimeouts"))});
}

Json D3xxConfiguration::openapi_parameters() {
  // D3XX reuses the D2xxTimeouts component for its timeouts.
  return Json::array({parameter("serial_number", kSerialNumber, false, text_schema(true)),
                      parameter("timeouts", kTimeouts, false, optional_ref("D2xxTimeouts"))});
}

Json DataFormatConfig::openapi_parameters() {
  // Three required texts, in the order from_query reads them.
  return Json::array({parameter("model", "Board model", true, text_schema(false)),
                      parameter("events", "Hex-encoded stop word for events.", true, text_schema(false)),
                      parameter("answers", "Hex-encoded stop word for answers.", true, text_schema(false))});
}

Json D2xxConfiguration::openapi_schema() {
  // The timeouts property has no description, because optional_ref carries only the reference and
  // nullable.
  return object_schema("Parameter model for configuring D2XX connections.",
                       {{"serial_number", property(text_schema(true), kSerialNumber)},
                        {"baud_rate", property(int32_schema(true), kBaudRate)},
                        {"rts_cts", property(int32_schema(true), kRtsCts)},
                        {"timeouts", optional_ref("D2xxTimeouts")}});
}

Json D3xxConfiguration::openapi_schema() {
  return object_schema("Parameter model for configuring D3XX connections.",
                       {{"serial_number", property(text_schema(true), kSerialNumber)},
                        {"timeouts", optional_ref("D2xxTimeouts")}});
}

Json D2xxTimeouts::openapi_schema() {
  // The only record here whose fields are all both required and not nullable; both use the 64-bit
  // schema without a format.
  return object_schema("Schema/parameter model for timeouts for a D2XX connection.",
                       {{"read_timeout_ms", property(int64_schema(false), "The read timeout in milliseconds.")},
                        {"write_timeout_ms", property(int64_schema(false), "The write timeout in milliseconds.")}},
                       Json::array({"read_timeout_ms", "write_timeout_ms"}));
}

Json DataPackages::openapi_schema() {
  // The packages array is written inline rather than through property, with its description placed
  // beside the items.
  return object_schema("Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
                       {{"packages", {{"type", "array"},
                                      {"items", {{"type", "string"}}},
                                      {"description", "Hex-encoded data packages"}}}},
                       Json::array({"packages"}));
}

Json DeviceList::openapi_schema() {
  // Each entry refers to the DeviceListEntry component.
  return object_schema("Schema for listing available devices.",
                       {{"devices", {{"type", "array"},
                                     {"items", openapi::ref("DeviceListEntry")},
                                     {"description", "Vector of available devices."}}}},
                       Json::array({"devices"}));
}

Json ConnectionInfoResponse::openapi_schema() {
  // Only connected is required; connection_type and connection_info are nullable, matching the
  // nulls that to_json writes when they are empty.
  return object_schema(
      "Schema representing information about the current connection.",
      {{"connected", property({{"type", "boolean"}}, "Indicates whether or not there is an open connection.")},
       {"connection_type",
        property(text_schema(true),
                 "Indicates the type of connection, if one exists.\n\nValues are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`.")},
       {"connection_info", optional_ref("ConnectionInfo")}},
      Json::array({"connected"}));
}

}  // namespace quillon_backend::web_api
