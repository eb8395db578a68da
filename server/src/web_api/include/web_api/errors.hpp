// `RequestError`: the error of every HTTP endpoint; the kind alone decides status and body.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "web_api/http_types.hpp"

namespace quillon_backend::web_api {

enum class RequestError : std::uint8_t {
  Unknown = 0,
  InvalidArguments = 1,
  InvalidConnectionType = 2,
  ConfigureConnectionFailed = 3,
  NoConnection = 4,
  OpenConnectionFailed = 5,
  DisconnectFailed = 6,
  AlreadyExists = 7,
  InvalidAcquisitionName = 8,
  NoSuchAcquisition = 9,
  EventIndexOutOfBounds = 10,
  EventReadFailed = 11,
  WorkersNotStarted = 12,
  ResponseTimeout = 13,
};

inline constexpr std::size_t kRequestErrorKinds = 14;

inline constexpr std::array<std::uint16_t, kRequestErrorKinds> kRequestErrorStatus = {
    500, 400, 409, 500, 409, 400, 500, 400, 400, 400, 400, 500, 412, 408};

inline constexpr std::array<std::string_view, kRequestErrorKinds> kRequestErrorMessage = {
    "unknown error occurred",
    "invalid arguments",
    "invalid connection type",
    "failed to configure connection",
    "there is no connection",
    "failed to open a connection",
    "failed to disconnect",
    "already exists",
    "acquisition name is invalid",
    "no acquisition with the given name",
    "event index out of bounds",
    "event could not be read",
    "workers were not started",
    "timed out while waiting for a response",
};

inline std::uint16_t status_of(RequestError e) {
  return kRequestErrorStatus[static_cast<std::size_t>(e)];
}
// The kind's message, nothing added: the text of the error body and of log events.
inline std::string_view message_of(RequestError e) {
  return kRequestErrorMessage[static_cast<std::size_t>(e)];
}
// {"error_id":<kind>,"message":"<message>"}, compact.
std::string error_body(RequestError e);
// The kind's status, Content-Type "application/json" and the error body.
HttpResponse into_response(RequestError e);

}  // namespace quillon_backend::web_api
