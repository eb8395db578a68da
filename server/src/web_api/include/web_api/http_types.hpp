// The HTTP request and response as handlers see them, free of the HTTP library's types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quillon_backend::web_api {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::uint16_t status = 200;
  HeaderList headers;  // in the order they are sent
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Where the body of a request comes from: it is read only when a handler asks for it, so that
// a query string is rejected before a body is received.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The whole body, or the transport's error text when it cannot be received.
  virtual boost::asio::awaitable<std::variant<std::string, std::string>> read_all() = 0;
};

// The share of a connection's memory for answers its client has not taken that a request's
// answer may use. An HTTP/2 connection holds at most its budget of such bytes: each request
// starts with a small share, and a handler whose answer may be larger (its size learnt from
// stored data) reserves that size before it reads, so that no client, whatever it leaves
// untaken, makes the connection hold more. Used from the handler's coroutine only.
class AnswerBudget {
 public:
  virtual ~AnswerBudget() = default;
  // The bytes the answer may take now without asking.
  virtual std::size_t share() const = 0;
  // Makes the share `bytes`: at once when that is no more than it is, otherwise once the
  // connection has room for it after the reservations asked before (an answer larger than the
  // whole budget: once the connection holds nothing else). False when the client has gone
  // meanwhile: the answer will not be sent.
  virtual boost::asio::awaitable<bool> reserve(std::size_t bytes) = 0;
  // A connection that holds one answer at a time (HTTP/1.1): any size, at once.
  static AnswerBudget& unbounded();
};

struct HttpRequest {
  std::string method;  // upper case, as sent
  std::string target;  // the request target, e.g. "/server/data-format?model=x"
  HeaderList headers;
  BodySource* body = nullptr;  // null when there is no body to read
  AnswerBudget* answers = nullptr;  // null: `AnswerBudget::unbounded()`

  AnswerBudget& answer_budget() const { return answers ? *answers : AnswerBudget::unbounded(); }

  std::string_view path() const;   // the target up to "?"
  std::string_view query() const;  // after the first "?" (up to a "#"); empty without "?"
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Either the extracted value or the answer that rejects the request.
template <class T>
using Extracted = std::variant<T, HttpResponse>;

// The whole body as bytes, of any content type, or 400 "Failed to buffer the request body: "
// with the transport's error text when it cannot be received.
boost::asio::awaitable<Extracted<std::string>> extract_bytes(HttpRequest& request);

// Answers.
HttpResponse empty_response(std::uint16_t status);                       // no body, no type
HttpResponse text_response(std::uint16_t status, std::string text);      // text/plain; charset=utf-8
HttpResponse json_text_response(std::string json);                       // 200 application/json
HttpResponse null_response();                                            // 200 "null"
HttpResponse bytes_response(std::string bytes);                          // 200 octet-stream

bool iequals(std::string_view a, std::string_view b);

}  // namespace quillon_backend::web_api
