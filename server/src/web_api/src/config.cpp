/*
 * Handles the server-level routes: setting the packager's data format from query fields, stopping
 * the workers, and returning a system snapshot for debugging. It also builds the OpenAPI
 * operations that describe them. Handlers log under the config target and answer failures through
 * the local fail helper. The snapshot runs on the blocking pool, while the other two handlers
 * await worker requests directly.
 */
#include "web_api/config.hpp"

#include "web_api/openapi_document.hpp"

#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "web_api/errors.hpp"
#include "web_api/system_info.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;

namespace {

// Unlike the board and connection helpers, this logs an empty message with the error text as a
// field and records no source location.
HttpResponse fail(const logging::Span& span, RequestError error) {
  QLOG_ERROR(span, kConfigTarget, "", {"error", std::string(message_of(error))});
  return into_response(error);
}

}  // namespace

asio::awaitable<HttpResponse> set_packager_configuration(ServerState state, DataFormatConfig payload) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kConfigTarget,
                                   "set_packager_configuration",
                                   {{"state", state.debug_text()}, {"payload", payload.debug_text()}});
  auto config = payload.parse();
  // Query fields that do not parse into a configuration are answered with InvalidArguments.
  if (!config) co_return fail(span, RequestError::InvalidArguments);
  try {
    auto request = state.workers.package.set_configuration(std::move(*config));
    (void)co_await std::move(request);  // the worker never refuses a data format
  } catch (const workers::WorkerRequestFailed& failed) {
    // NotSent means the request never reached the worker, answered as WorkersNotStarted. Every
    // other failure reason is reported as a response timeout.
    co_return fail(span, failed.reason() == workers::RequestFailure::NotSent ? RequestError::WorkersNotStarted
                                                                              : RequestError::ResponseTimeout);
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> shutdown(ServerState state) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kConfigTarget, "shutdown",
                                   {{"state", state.debug_text()}});
  QLOG_INFO(span, kConfigTarget, "Shutting down server...");
  // The stop request is awaited before answering, so the 200 goes out only after it completes.
  auto stop = state.workers.stop();
  co_await std::move(stop);
  co_return empty_response(200);
}

asio::awaitable<HttpResponse> debug_info(ServerState state) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kConfigTarget, "debug_info",
                                   {{"state", state.debug_text()}});
  try {
    // Walks the acquisitions and sleeps through the sampling interval: a blocking-pool job.
    auto job = runtime::run_blocking([root = state.root] { return SystemInfo::current(root).to_json(); });
    auto answer = co_await std::move(job);
    co_return json_response(answer);
  } catch (const std::exception&) {
    // A failed snapshot, or a job that never ran (the runtime is ending).
  }
  // Reached only through the catch, because the try returns on success.
  co_return fail(span, RequestError::Unknown);
}

void add_config_routes(Router& router) {
  router.route("PUT", "/server/data-format",
               [](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
                 auto query = extract_query<DataFormatConfig>(request);
                 if (auto* rejection = std::get_if<HttpResponse>(&query)) co_return std::move(*rejection);
                 auto handler = set_packager_configuration(std::move(state),
                                                           std::get<DataFormatConfig>(std::move(query)));
                 co_return co_await std::move(handler);
               });
  router.route("PUT", "/server/shutdown",
               [](ServerState state, HttpRequest&) -> asio::awaitable<HttpResponse> {
                 auto handler = shutdown(std::move(state));
                 co_return co_await std::move(handler);
               });
  router.route("GET", "/server/debug-info",
               [](ServerState state, HttpRequest&) -> asio::awaitable<HttpResponse> {
                 auto handler = debug_info(std::move(state));
                 co_return co_await std::move(handler);
               });
}

namespace {

using openapi::Json;

Json description_only(const char* description) { return {{"description", description}}; }

}  // namespace

openapi::PathItem set_packager_configuration_path_item(std::string_view default_tag) {
  static constexpr std::string_view kSummary = "and answers from the data stream.";
  const std::string_view descriptions[] = {"Board model", "Hex-encoded stop word for events.",
                                           "Hex-encoded stop word for answers."};
  // descriptions is matched to kQueryFields by index, so both must name the same fields in the
  // same order. The array holds three entries.
  Json parameters = Json::array();
  for (std::size_t i = 0; i < DataFormatConfig::kQueryFields.size(); ++i) {
    parameters.push_back(openapi::query_parameter(DataFormatConfig::kQueryFields[i], descriptions[i]));
  }
  Json op;
  op["tags"] = Json::array({std::string(default_tag)});
  op["summary"] = kSummary;
  // The description repeats the summary and then adds the note about restarting the packager.
  op["description"] = std::string(kSummary) + "\n\nSetting the stop words will also (re)start the packager.";
  op["operationId"] = "set_packager_configuration";
  op["parameters"] = std::move(parameters);
  op["responses"] = {{"200", description_only("Set stop words successfully")},
                     {"400", description_only("Stop words were not valid hex")}};
  return {"/server/data-format", "put", std::move(op)};
}

openapi::PathItem shutdown_path_item(std::string_view default_tag) {
  Json op;
  op["tags"] = Json::array({std::string(default_tag)});
  op["summary"] = "Shut down the server.";
  op["description"] = "Shut down the server.";
  op["operationId"] = "shutdown";
  // An empty responses object: no answer codes are documented for shutdown.
  op["responses"] = Json::object();
  return {"/server/shutdown", "put", std::move(op)};
}

openapi::PathItem debug_info_path_item(std::string_view default_tag) {
  Json ok = description_only("Successfully retrieved system info");
  // The 200 answer carries the SystemInfo schema reference, which api_schemas registers.
  ok["content"] = {{"application/json", {{"schema", openapi::ref("SystemInfo")}}}};
  Json op;
  op["tags"] = Json::array({std::string(default_tag)});
  op["summary"] = "Get debug information";
  op["description"] = "Get debug information";
  op["operationId"] = "debug_info";
  op["responses"] = {{"200", std::move(ok)}, {"500", description_only("Failed to retrieve system info")}};
  return {"/server/debug-info", "get", std::move(op)};
}

}  // namespace quillon_backend::web_api
