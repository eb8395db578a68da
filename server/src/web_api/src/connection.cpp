/*
 * Serves the connection routes. Through the connection worker it opens a UDP, serial, D2XX or D3XX
 * link, changes settings on an open link, disconnects, clears buffers, describes the current link
 * and lists devices. Most handlers go through current_link, which can first await an opening
 * request and then fetches the worker's current link. That lets one route either connect or
 * reconfigure. Settings are collected as not-yet-awaited awaitables and run in order by apply.
 * query_route and state_route adapt the handlers to the router, and the path-item functions give
 * the OpenAPI text for the same routes.
 */
#include "web_api/connection.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "connection/list_devices.hpp"
#include "handler_support.hpp"
#include "runtime/runtime.hpp"

// g++ 12 takes the coroutine frames' own allocator (aligned_alloc, freed by the matching
// deallocate) for a mismatch once the larger handlers are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quillon_backend::web_api {

namespace asio = boost::asio;
using connection::Connection;
using support::fail;
using support::request_failure;
using workers::WorkerRequestFailed;

namespace {

// Baud rate used when a serial or D2XX link is opened without one.
constexpr std::uint32_t kDefaultBaudRate = 115200;

// Every handler span starts a fresh root at Info level under the connection target.
logging::Span enter(std::string_view name, logging::Fields fields) {
  return logging::Span::enter(logging::Span(), logging::Level::Info, kConnectionTarget, name, std::move(fields));
}

HttpResponse failed(const logging::Span& span, RequestError error,
                    std::source_location at = std::source_location::current()) {
  return fail(span, kConnectionTarget, error, at);
}

// Same byte layout as in client.cpp, but producing the worker's Endpoint type: four bytes for
// IPv4, or the whole array plus the scope id for IPv6.
workers::connection::Endpoint endpoint_of(const SocketAddress& address) {
  if (!address.v6) {
    asio::ip::address_v4::bytes_type b{address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]};
    return {asio::ip::address_v4(b), address.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(address.bytes.begin(), address.bytes.end(), b.begin());
  return {asio::ip::address_v6(b, address.scope_id), address.port};
}

// Milliseconds as a duration; a count beyond what the duration holds is taken as the longest
// one (the serial link keeps its own time-out anyway).
std::chrono::nanoseconds milliseconds(std::uint64_t ms) {
  // For a signed 64-bit rep, max / 1'000'000 is 9223372036854 ms. Any larger count saturates to
  // nanoseconds::max() instead of overflowing in the conversion.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// A connection worker request that opens a link.
using Opening = asio::awaitable<quillstore::Result<void, workers::connection::ConnectionWorkerError>>;

// The connection worker's current link, after `open` (when given) has opened a new one. The
// error to answer with: OpenConnectionFailed when the link did not open, the request's failure
// when the worker gave no reply.
asio::awaitable<quillstore::Result<std::optional<Connection>, RequestError>> current_link(
    const ServerState& state, std::optional<Opening> open = std::nullopt) {
  // The try covers both awaits, so a WorkerRequestFailed from the opening or from the fetch
  // becomes its RequestError. An open the worker refused becomes OpenConnectionFailed, and the
  // fetch is skipped.
  try {
    if (open) {
      auto opened = co_await std::move(*open);
      if (!opened) co_return quillstore::err(RequestError::OpenConnectionFailed);
    }
    auto fetch = state.workers.connection.connection();
    // An empty optional here means no link is open; each caller decides what that answers.
    co_return co_await std::move(fetch);
  } catch (const WorkerRequestFailed& failure) {
    co_return quillstore::err(request_failure(failure));
  }
}

// A setting on an open link.
using Setting = asio::awaitable<error::ConnectionResult<void>>;

// Applies the settings in order and stops at the first one the device refuses: false then.
asio::awaitable<bool> apply(std::vector<Setting> settings) {
  // asio awaitables start only when awaited. A refused setting therefore leaves every later
  // setting unstarted, and those are destroyed with the vector.
  for (auto& setting : settings) {
    auto done = co_await std::move(setting);
    if (!done) co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<HttpResponse> connect_udp(ServerState state, UdpConnectionAddress payload) {
  auto span = enter("connect_udp", {{"state", state.debug_text()}, {"payload", payload.debug_text()}});
  auto addresses = payload.parse();
  // parse yields a pair of addresses; the first and second go to connect_udp in that order.
  if (!addresses) co_return failed(span, RequestError::InvalidArguments);
  try {
    auto connect = state.workers.connection.connect_udp(endpoint_of(addresses->first), endpoint_of(addresses->second));
    auto connected = co_await std::move(connect);
    // A refused connect is OpenConnectionFailed. This route never reconfigures an existing link.
    if (!connected) co_return failed(span, RequestError::OpenConnectionFailed);
  } catch (const WorkerRequestFailed& failure) {
    co_return failed(span, request_failure(failure));
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> configure_serial(ServerState state, SerialConfiguration payload) {
  auto span = enter("configure_serial", {{"state", state.debug_text()}, {"payload", payload.debug_text()}});
  std::optional<Opening> open;
  // A given port means "open"; the baud rate, or 115200 when absent, goes into the connect
  // request.
  if (payload.port) {
    open = state.workers.connection.connect_serial(*payload.port, payload.baud_rate.value_or(kDefaultBaudRate));
  }
  auto fetch = current_link(state, std::move(open));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return failed(span, fetched.error());
  auto& link = *fetched;
  // No link at all and a non-serial link are both answered with InvalidConnectionType.
  if (!link || !link->serial()) co_return failed(span, RequestError::InvalidConnectionType);
  const auto& serial = *link->serial();
  std::vector<Setting> settings;
  // Example: port plus baud_rate=9600 opens at 9600 and queues no baud setting, while
  // baud_rate=9600 alone changes the open link's rate.
  if (payload.baud_rate && !payload.port) settings.push_back(serial.set_baud_rate(*payload.baud_rate, span));
  if (payload.timeout_ms) settings.push_back(serial.set_timeout(milliseconds(*payload.timeout_ms), span));
  // Flow control is turned on only when rts_cts equals 1; any other given value turns it off.
  if (payload.rts_cts) settings.push_back(serial.set_flow_control_rts_cts(*payload.rts_cts == 1, span));
  auto applied = apply(std::move(settings));
  if (!co_await std::move(applied)) co_return failed(span, RequestError::ConfigureConnectionFailed);
  co_return null_response();
}

asio::awaitable<HttpResponse> configure_d2xx(ServerState state, D2xxConfiguration payload) {
  auto span = enter("configure_d2xx", {{"state", state.debug_text()}, {"payload", payload.debug_text()}});
  std::optional<Opening> open;
  if (payload.serial_number) {
    open = state.workers.connection.connect_d2xx(*payload.serial_number, payload.baud_rate.value_or(kDefaultBaudRate));
  }
  auto fetch = current_link(state, std::move(open));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return failed(span, fetched.error());
  auto& link = *fetched;
  // Unlike the serial route, a missing link is NoConnection here, and only a link of another kind
  // is InvalidConnectionType.
  if (!link) co_return failed(span, RequestError::NoConnection);
  if (!link->d2xx()) co_return failed(span, RequestError::InvalidConnectionType);
  const auto& d2xx = *link->d2xx();
  std::vector<Setting> settings;
  // As with serial, the baud rate is a separate step only when no serial_number opened the link
  // with it.
  if (payload.baud_rate && !payload.serial_number) settings.push_back(d2xx.set_baud_rate(*payload.baud_rate, span));
  if (payload.timeouts) {
    // Read and write time-outs go to the device together as one setting.
    settings.push_back(d2xx.set_timeouts(milliseconds(payload.timeouts->read_timeout_ms),
                                         milliseconds(payload.timeouts->write_timeout_ms), span));
  }
  if (payload.rts_cts) settings.push_back(d2xx.set_flow_control_rts_cts(*payload.rts_cts == 1, span));
  auto applied = apply(std::move(settings));
  if (!co_await std::move(applied)) co_return failed(span, RequestError::ConfigureConnectionFailed);
  co_return null_response();
}

asio::awaitable<HttpResponse> connect_d3xx(ServerState state, D3xxConfiguration payload) {
  auto span = enter("connect_d3xx", {{"state", state.debug_text()}, {"payload", payload.debug_text()}});
  std::optional<Opening> open;
  // A D3XX link opens with no baud rate; afterwards only its time-outs can be changed.
  if (payload.serial_number) open = state.workers.connection.connect_d3xx(*payload.serial_number);
  auto fetch = current_link(state, std::move(open));
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return failed(span, fetched.error());
  auto& link = *fetched;
  if (!link) co_return failed(span, RequestError::NoConnection);
  if (!link->d3xx()) co_return failed(span, RequestError::InvalidConnectionType);
  if (payload.timeouts) {
    auto set = link->d3xx()->set_timeouts(milliseconds(payload.timeouts->read_timeout_ms),
                                          milliseconds(payload.timeouts->write_timeout_ms), span);
    // With a single setting, it is awaited directly instead of going through apply.
    if (auto done = co_await std::move(set); !done) co_return failed(span, RequestError::ConfigureConnectionFailed);
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> disconnect(ServerState state) {
  auto span = enter("disconnect", {{"state", state.debug_text()}});
  try {
    auto request = state.workers.connection.disconnect();
    auto done = co_await std::move(request);
    // A disconnect the worker refused is DisconnectFailed (500 in the spec).
    if (!done) co_return failed(span, RequestError::DisconnectFailed);
  } catch (const WorkerRequestFailed& failure) {
    co_return failed(span, request_failure(failure));
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> clear_buffers(ServerState state) {
  auto span = enter("clear_buffers", {{"state", state.debug_text()}});
  auto fetch = current_link(state);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return failed(span, fetched.error());
  auto& link = *fetched;
  if (!link) co_return failed(span, RequestError::NoConnection);
  // Input first; when that fails the output buffer is left alone. What the input purge threw
  // away is counted with what the packager's restart drops.
  std::uint64_t purged = 0;
  // Only serial and D2XX links get their buffers purged. For any other link, purged stays 0 and
  // the handler goes straight to the worker resets.
  if (const auto* serial = link->serial()) {
    auto clear = serial->clear_buffers(span);
    auto cleared = co_await std::move(clear);
    if (!cleared) co_return failed(span, RequestError::Unknown);
    purged = *cleared;
  } else if (const auto* d2xx = link->d2xx()) {
    auto clear = d2xx->clear_buffers(span);
    auto cleared = co_await std::move(clear);
    if (!cleared) co_return failed(span, RequestError::Unknown);
    purged = *cleared;
  }
  // The link is released before the workers are reset, so this handler holds no reference to it
  // during the resets.
  link.reset();
  // The answer worker is reset before the packager, and the result of this reset is not checked.
  auto empty_answers = state.workers.answer.reset();
  co_await std::move(empty_answers);
  try {
    auto reset = state.workers.package.reset(purged);
    auto restarted = co_await std::move(reset);
    if (!restarted) co_return failed(span, RequestError::WorkersNotStarted);  // no data format yet
  } catch (const WorkerRequestFailed& failure) {
    co_return failed(span, request_failure(failure));
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> connection_info(ServerState state) {
  auto span = enter("connection_info", {{"state", state.debug_text()}});
  auto fetch = current_link(state);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return failed(span, fetched.error());
  auto& link = *fetched;
  // The link, which may be empty, is moved into create. Any failure while describing it is
  // answered as Unknown.
  auto describe = ConnectionInfoResponse::create(std::move(link), span);
  auto info = co_await std::move(describe);
  if (!info) co_return failed(span, RequestError::Unknown);
  co_return json_response(info->to_json());
}

asio::awaitable<HttpResponse> list_connections(ServerState state) {
  auto span = enter("list_connections", {{"state", state.debug_text()}});
  // Port enumeration and the vendor libraries' device lists block: not on a runtime thread.
  auto listing = runtime::run_blocking([span] { return connection::list_devices(span); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return failed(span, RequestError::Unknown);
  DeviceList list{std::move(*listed)};
  auto fetch = current_link(state);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return failed(span, fetched.error());
  auto& link = *fetched;
  // The open link is appended after the enumerated devices: a serial link by its port, and a D2XX
  // link by an entry read from the device. Other link kinds add nothing.
  if (link) {
    if (const auto* serial = link->serial()) {
      list.devices.push_back(connection::DeviceListEntry{connection::DeviceListEntry::Serial{serial->port()}});
    } else if (const auto* d2xx = link->d2xx()) {
      auto entry_op = connection::DeviceListEntry::from_d2xx(*d2xx);
      auto entry = co_await std::move(entry_op);
      if (entry) list.devices.push_back(std::move(*entry));  // an unreadable device is left out
    }
  }
  co_return json_response(list.to_json());
}

// ---------------------------------------------------------------------------------------------

namespace {

// Adapts a handler taking (state, Query) into a route handler. The query string is parsed as
// Query, and a parse failure is returned as its ready response; otherwise the handler coroutine is
// awaited. The handler is captured by value.
template <class Query, class Fn>
Handler query_route(Fn handler) {
  return [handler](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto query = extract_query<Query>(request);
    if (auto* rejection = std::get_if<HttpResponse>(&query)) co_return std::move(*rejection);
    auto call = handler(std::move(state), std::get<Query>(std::move(query)));
    co_return co_await std::move(call);
  };
}

// For routes that need only the state; the request itself is ignored.
template <class Fn>
Handler state_route(Fn handler) {
  return [handler](ServerState state, HttpRequest&) -> asio::awaitable<HttpResponse> {
    auto call = handler(std::move(state));
    co_return co_await std::move(call);
  };
}

}  // namespace

void add_connection_routes(Router& router) {
  // All four link routes read their fields from the query string, where the board routes read a
  // JSON body.
  router.route("PUT", "/connection/udp", query_route<UdpConnectionAddress>(connect_udp));
  router.route("PUT", "/connection/serial", query_route<SerialConfiguration>(configure_serial));
  router.route("PUT", "/connection/d2xx", query_route<D2xxConfiguration>(configure_d2xx));
  router.route("PUT", "/connection/d3xx", query_route<D3xxConfiguration>(connect_d3xx));
  router.route("PUT", "/connection/disconnect", state_route(disconnect));
  router.route("PUT", "/connection/clear", state_route(clear_buffers));
  router.route("GET", "/connection/info", state_route(connection_info));
  router.route("GET", "/connection/list", state_route(list_connections));
}

// ---------------------------------------------------------------------------------------------
// OpenAPI operations.

namespace {

using support::Json;
using support::path_item;
using support::response;

// "{}" is a placeholder filled in by link_description, not a format specifier.
constexpr std::string_view kLinkDescription =
    "This method can also be used to configure an open connection, as long\nas the \"{}\" field is not "
    "provided.\n\nIf connecting, this method will disconnect any open connection before\nattempting to connect.\n";

// "<summary>\n\n" followed by the configure-or-connect text naming the field that opens.
std::string link_description(std::string_view summary, std::string_view field) {
  std::string text(kLinkDescription);
  // Only the first "{}" is replaced. Without one, find returns npos and replace throws
  // std::out_of_range.
  text.replace(text.find("{}"), 2, field);
  return std::string(summary) + "\n\n" + text;
}

// Shared by the three routes that can connect or reconfigure; 409 covers reconfiguring when no
// link is open.
Json link_responses() {
  return {{"200", response("Successfully connected")},
          {"400", response("Connection could not be established")},
          {"409", response("Attempted to reconfigure a non-existent connection")}};
}

}  // namespace

openapi::PathItem connect_udp_path_item(std::string_view tag) {
  // UDP has no configure mode, so only 200 and 400 are documented.
  return path_item("/connection/udp", "put", tag, "connect_udp", "Connect to a board over UDP.",
                   "Connect to a board over UDP.\n\nThis will disconnect any open connection before attempting to connect.",
                   {{"parameters", UdpConnectionAddress::openapi_parameters()},
                    {"responses",
                     {{"200", response("Successfully connected")},
                      {"400", response("Connection could not be established due to invalid addresses")}}}});
}

openapi::PathItem configure_serial_path_item(std::string_view tag) {
  constexpr std::string_view kSummary = "Connect to a board over a serial port.";
  // "port" is the field whose presence makes this call connect rather than reconfigure.
  return path_item("/connection/serial", "put", tag, "configure_serial", kSummary, link_description(kSummary, "port"),
                   {{"parameters", SerialConfiguration::openapi_parameters()}, {"responses", link_responses()}});
}

openapi::PathItem configure_d2xx_path_item(std::string_view tag) {
  constexpr std::string_view kSummary = "Connect to a board through D2XX.";
  return path_item("/connection/d2xx", "put", tag, "configure_d2xx", kSummary,
                   link_description(kSummary, "serial_number"),
                   {{"parameters", D2xxConfiguration::openapi_parameters()}, {"responses", link_responses()}});
}

openapi::PathItem connect_d3xx_path_item(std::string_view tag) {
  constexpr std::string_view kSummary = "Connect to a board through D3XX.";
  return path_item("/connection/d3xx", "put", tag, "connect_d3xx", kSummary,
                   link_description(kSummary, "serial_number"),
                   {{"parameters", D3xxConfiguration::openapi_parameters()}, {"responses", link_responses()}});
}

openapi::PathItem disconnect_path_item(std::string_view tag) {
  return path_item("/connection/disconnect", "put", tag, "disconnect", "Disconnect any open connection.",
                   "Disconnect any open connection.",
                   {{"responses",
                     {{"200", response("Successfully disconnected")}, {"500", response("Server failed to disconnect")}}}});
}

openapi::PathItem clear_buffers_path_item(std::string_view tag) {
  constexpr std::string_view kText = "Clear input and output buffers for the current connection.";
  // kText serves as both the summary and the description.
  return path_item("/connection/clear", "put", tag, "clear_buffers", kText, kText,
                   {{"responses",
                     {{"200", response("Successfully cleared buffers")},
                      {"409", response("There is no connection")},
                      {"500", response("Server failed to clear buffers")}}}});
}

openapi::PathItem connection_info_path_item(std::string_view tag) {
  constexpr std::string_view kText = "Get information about the current connection.";
  return path_item("/connection/info", "get", tag, "connection_info", kText, kText,
                   {{"responses",
                     {{"200", response("Successfully fetched connection details",
                                       openapi::ref("ConnectionInfoResponse"))},
                      {"500", response("Server failed to fetch connection details")}}}});
}

openapi::PathItem list_connections_path_item(std::string_view tag) {
  return path_item("/connection/list", "get", tag, "list_connections", "List all devices connected to the system.",
                   "List all devices connected to the system.\n\nIncludes the currently device, if connected.",
                   {{"responses",
                     {{"200", response("Successfully listed devices", openapi::ref("DeviceList"))},
                      {"500", response("Server failed to list devices")}}}});
}

}  // namespace quillon_backend::web_api
