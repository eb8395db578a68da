/*
 * Request and response helpers: ASCII case-insensitive header lookup, splitting the target into
 * path and query, buffering the body with a 400 on failure, and builders for plain-text, JSON and
 * byte responses.
 */
#include "web_api/http_types.hpp"

#include <limits>

namespace quillon_backend::web_api {

// Unequal lengths never match. Each byte pair is compared after folding A-Z to a-z, so
// "Content-Type" matches "content-type" but non-ASCII bytes must be identical.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII case only, whatever the process locale says of other bytes.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Returns a copy of the value of the first header whose name matches; nullopt when none does.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// One function-local instance shared by every caller: its share is the largest size_t and every
// reservation succeeds at once.
AnswerBudget& AnswerBudget::unbounded() {
  class Unbounded final : public AnswerBudget {
   public:
    std::size_t share() const override { return std::numeric_limits<std::size_t>::max(); }
    boost::asio::awaitable<bool> reserve(std::size_t) override { co_return true; }
  };
  static Unbounded budget;
  return budget;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find_first_of("?#"));
}

// The fragment is cut first, so "/a?b#c" gives "b", while "/a#x?y" gives an empty query.
std::string_view HttpRequest::query() const {
  std::string_view t = target;
  auto hash = t.find('#');
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// No body yields an empty string. A failed read, where the variant holds the error text at index
// 1, becomes a 400 response instead of a value.
boost::asio::awaitable<Extracted<std::string>> extract_bytes(HttpRequest& request) {
  if (!request.body) co_return std::string();
  auto read = co_await request.body->read_all();
  if (read.index() == 1) co_return text_response(400, "Failed to buffer the request body: " + std::get<1>(read));
  co_return std::move(std::get<0>(read));
}

HttpResponse empty_response(std::uint16_t status) { return HttpResponse{status, {}, {}}; }

HttpResponse text_response(std::uint16_t status, std::string text) {
  return HttpResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
}

HttpResponse json_text_response(std::string json) {
  return HttpResponse{200, {{"content-type", "application/json"}}, std::move(json)};
}

HttpResponse null_response() { return json_text_response("null"); }

HttpResponse bytes_response(std::string bytes) {
  return HttpResponse{200, {{"content-type", "application/octet-stream"}}, std::move(bytes)};
}

}  // namespace quillon_backend::web_api
