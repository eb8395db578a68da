// Shared by the link and board handlers: the error event before a RequestError, the kind of
// a worker request without a reply, and the pieces their OpenAPI operations are made of.
#pragma once

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "logging/log.hpp"
#include "web_api/errors.hpp"
#include "web_api/openapi.hpp"
#include "workers/util.hpp"

namespace quillon_backend::web_api::support {

// Logs the error event of the convention (field `error`: the kind's message) inside the
// handler's span, at the handler's line, and gives the kind's answer.
inline HttpResponse fail(const logging::Span& span, std::string_view target, RequestError error,
                         std::source_location at = std::source_location::current()) {
  if (logging::enabled(logging::Level::Error, target)) {
    logging::emit(logging::Level::Error, span, target, at.file_name(), static_cast<int>(at.line()), "",
                  {{"error", std::string(message_of(error))}});
  }
  return into_response(error);
}

// A request the worker never answered: not sent (412) or timed out (408).
inline RequestError request_failure(const workers::WorkerRequestFailed& failed) {
  return failed.reason() == workers::RequestFailure::NotSent ? RequestError::WorkersNotStarted
                                                             : RequestError::ResponseTimeout;
}

using openapi::Json;

// {"description": ...} and, with a schema, its "application/json" content.
inline Json response(std::string_view description, Json schema = nullptr) {
  Json r = {{"description", description}};
  if (!schema.is_null()) r["content"] = {{"application/json", {{"schema", std::move(schema)}}}};
  return r;
}

// An operation: tags, summary, description, operationId, then the given parts in order
// ("parameters", "requestBody", "responses").
inline openapi::PathItem path_item(std::string_view path, std::string_view method, std::string_view tag,
                                   std::string_view operation_id, std::string_view summary,
                                   std::string_view description,
                                   std::initializer_list<std::pair<const char*, Json>> parts) {
  Json operation = {{"tags", Json::array({tag})},
                    {"summary", summary},
                    {"description", description},
                    {"operationId", operation_id}};
  for (const auto& [key, value] : parts) operation[key] = value;
  return {std::string(path), std::string(method), std::move(operation)};
}

// A required "application/json" body of the named component.
inline Json json_body(std::string_view schema_name) {
  return {{"content", {{"application/json", {{"schema", openapi::ref(schema_name)}}}}}, {"required", true}};
}

}  // namespace quillon_backend::web_api::support
