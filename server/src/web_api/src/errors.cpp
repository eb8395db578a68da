#include "web_api/errors.hpp"

#include <nlohmann/json.hpp>

namespace quillon_backend::web_api {

std::string error_body(RequestError e) {
  nlohmann::ordered_json body;
  body["error_id"] = static_cast<unsigned>(e);
  body["message"] = message_of(e);
  std::string out;
  out.reserve(128);
  out = body.dump();
  return out;
}

HttpResponse into_response(RequestError e) {
  try {
    return HttpResponse{status_of(e), {{"content-type", "application/json"}}, error_body(e)};
  } catch (const nlohmann::json::exception& failure) {
    // Only reachable with a message that is not UTF-8; the status stays the kind's.
    return HttpResponse{status_of(e), {{"content-type", "text/plain; charset=utf-8"}}, failure.what()};
  }
}

}  // namespace quillon_backend::web_api
