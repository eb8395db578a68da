/*
 * Serves the two raw board routes. A PUT writes commands to the board through the workers, and a
 * GET sends read commands and returns the board's answers; both first decode a DataPackages JSON
 * body. Each handler opens its own Info span and turns worker errors and failed worker requests
 * into a RequestError through the local failed helper. It answers with an empty body or JSON. The
 * read path fetches the connection worker's current link, hands it to the answer worker and drops
 * it once the answers are in. The path-item functions describe the same two operations for the
 * OpenAPI document.
 */
#include "web_api/board.hpp"

#include <optional>

#include "handler_support.hpp"
#include "web_api/json_reader.hpp"

namespace quillon_backend::web_api {

namespace asio = boost::asio;
using support::fail;
using support::request_failure;
using workers::WorkerRequestFailed;

namespace {

// Fixes the board log target for every error answer here. The defaulted source_location captures
// the caller, so the log points at the co_return that failed, not at this helper.
HttpResponse failed(const logging::Span& span, RequestError error,
                    std::source_location at = std::source_location::current()) {
  return fail(span, kBoardTarget, error, at);
}

}  // namespace

asio::awaitable<HttpResponse> write(ServerState state, DataPackages payload) {
  // The span is entered under a fresh parent, so each request starts its own root span carrying
  // the state and payload text.
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kBoardTarget, "write",
                                   {{"state", state.debug_text()}, {"payload", payload.debug_text()}});
  // A payload that does not decode is answered with InvalidArguments before anything reaches the
  // workers.
  auto commands = payload.decode();
  if (!commands) co_return failed(span, RequestError::InvalidArguments);
  try {
    // The request is both made and awaited inside the try, so a WorkerRequestFailed from either
    // step is caught below.
    auto send = state.workers.send_write_commands(std::move(*commands));
    auto sent = co_await std::move(send);
    if (!sent) {
      // Only the connection worker's NoConnection gets its own answer (409 in the spec below). Any
      // other worker error is logged with its debug text and reported as Unknown.
      if (sent.error() == error::WorkerError(error::ConnectionWorkerError::NoConnection)) {
        co_return failed(span, RequestError::NoConnection);
      }
      QLOG_ERROR(span, kBoardTarget, "Failed to write data to board: " + sent.error().debug());
      co_return failed(span, RequestError::Unknown);
    }
  } catch (const WorkerRequestFailed& failure) {
    // A worker request that did not complete is mapped to its RequestError by request_failure.
    co_return failed(span, request_failure(failure));
  }
  co_return null_response();
}

asio::awaitable<HttpResponse> read(ServerState state, DataPackages payload) {
  auto span = logging::Span::enter(logging::Span(), logging::Level::Info, kBoardTarget, "read",
                                   {{"payload", payload.debug_text()}});
  auto commands = payload.decode();
  if (!commands) co_return failed(span, RequestError::InvalidArguments);
  // Kept in an optional so this handler can let go of the link explicitly once the reads are done.
  std::optional<connection::Connection> link;
  try {
    auto fetch = state.workers.connection.connection();
    link = co_await std::move(fetch);
  } catch (const WorkerRequestFailed& failure) {
    co_return failed(span, request_failure(failure));
  }
  // The worker replied, but with no link: no board is connected.
  if (!link) co_return failed(span, RequestError::NoConnection);
  auto reads = state.workers.answer.read_all(*link, std::move(*commands));
  auto answers = co_await std::move(reads);
  // Releases this handler's hold on the link as soon as the answers are in, before the response is
  // built.
  link.reset();
  if (!answers) {
    // A receive timeout becomes ResponseTimeout (408 in the spec); any other answer-worker error
    // is Unknown.
    co_return failed(span, answers.error() == error::AnswerWorkerError::ReceiveTimeout ? RequestError::ResponseTimeout
                                                                                      : RequestError::Unknown);
  }
  // The raw answer bytes are re-encoded into DataPackages JSON for the reply.
  co_return json_response(DataPackages::from_bytes(*answers).to_json());
}

void add_board_routes(Router& router) {
  // The body is parsed first. A parse failure comes back as a ready HttpResponse inside the
  // variant and is returned unchanged.
  router.route("PUT", "/board/raw", [](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto body = co_await extract_json<DataPackages>(request);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    auto handler = write(std::move(state), std::get<DataPackages>(std::move(body)));
    co_return co_await std::move(handler);
  });
  // A read runs to its end even when its client goes: its commands are out, and a read given
  // up early could leave the board's late answer to the next read.
  router.route(
      "GET", "/board/raw",
      [](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
        auto body = co_await extract_json<DataPackages>(request);
        if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
        auto handler = read(std::move(state), std::get<DataPackages>(std::move(body)));
        co_return co_await std::move(handler);
      },
      WhenClientGoes::finish);
}

// ---------------------------------------------------------------------------------------------
// OpenAPI operations.

openapi::PathItem write_path_item(std::string_view tag) {
  // Both operations share /board/raw and the DataPackages body schema and differ only in method.
  // The schema name must match the one registered in api_schemas.
  return support::path_item(
      "/board/raw", "put", tag, "write", "Send non-read command(s) to the board.",
      "Send non-read command(s) to the board.\n"
      "\n"
      "Sends one or more commands which are not \"read\" commands.\n"
      "This will write the commands to the board as quickly as possible,\n"
      "in the same order that the commands are given.\n"
      "\n"
      "Sending a \"read\" command using this method is discouraged, since it\n"
      "may misalign the responses for true read commands for the ASIC since\n"
      "they do not support command IDs.",
      {{"requestBody", support::json_body("DataPackages")},
       {"responses",
        {{"200", support::response("Data written successfully")},
         {"409", support::response("No board connection")},
         {"500", support::response("Server failed to write data")}}}});
}

openapi::PathItem read_path_item(std::string_view tag) {
  // The 200 answer refers to the DataPackages schema, and 408 mirrors the ResponseTimeout that
  // read returns on a receive timeout.
  return support::path_item(
      "/board/raw", "get", tag, "read", "Read register(s) on the board",
      "Read register(s) on the board\n"
      "\n"
      "Sends one or more \"read\" commands to the board, awaits the responses,\n"
      "and returns them as part of the response. If successful, the responses\n"
      "are guaranteed to be in the same order as the corresponding commands.\n"
      "\n"
      "The commands and answers are both hex strings.",
      {{"requestBody", support::json_body("DataPackages")},
       {"responses",
        {{"200", support::response("Read data successfully", openapi::ref("DataPackages"))},
         {"408", support::response("Board did not send a response in time")},
         {"409", support::response("No board connection")},
         {"500", support::response("Server failed to read data")}}}});
}

}  // namespace quillon_backend::web_api
