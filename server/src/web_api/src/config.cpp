#include "web_api/config.hpp"

#include "logging/log.hpp"
#include "web_api/errors.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;

namespace {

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
  if (!config) co_return fail(span, RequestError::InvalidArguments);
  try {
    auto request = state.workers.package.set_configuration(std::move(*config));
    (void)co_await std::move(request);  // the worker never refuses a data format
  } catch (const workers::WorkerRequestFailed& failed) {
    co_return fail(span, failed.reason() == workers::RequestFailure::NotSent ? RequestError::WorkersNotStarted
                                                                              : RequestError::ResponseTimeout);
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> shutdown(ServerState state) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kConfigTarget, "shutdown",
                                   {{"state", state.debug_text()}});
  QLOG_INFO(span, kConfigTarget, "Shutting down server...");
  auto stop = state.workers.stop();
  co_await std::move(stop);
  co_return empty_response(200);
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
}

}  // namespace quillon_backend::web_api
