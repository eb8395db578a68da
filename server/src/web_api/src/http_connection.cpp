// One HTTP/1.1 connection: a session that reads requests one after another (keep-alive),
// routes and answers each. Every read and write is a short step with its own time limit;
// the first error ends the session, and `run` is the one place that handles it.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include "http_body.hpp"
#include "http_internal.hpp"
#include "logging/log.hpp"
#include "runtime/task.hpp"
#include "web_api/errors.hpp"

namespace quillon_backend::web_api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

using Parser = http::request_parser<GrowingStringBody>;

// Errors that end a connection without an answer: the peer left, the session was ended
// from outside, or a time limit ran out (the stream is closed then).
bool ends_quietly(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == beast::error::timeout;
}

class Session;

// The request body, read only when the handler asks for it.
class ParserBody final : public BodySource {
 public:
  ParserBody(Session& session, Parser& parser, bool expect_continue)
      : session_(session), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<std::variant<std::string, std::string>> read_all() override;

  bool taken() const { return taken_; }
  bool failed() const { return failed_; }
  bool continued() const { return continued_; }

 private:
  Session& session_;
  Parser& parser_;
  bool expect_continue_;
  bool taken_ = false;
  bool failed_ = false;
  bool continued_ = false;
};

class Session final : public Drainable, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const SessionContext> context)
      : stream_(std::move(socket)), context_(std::move(context)) {
    // The answers are first written without waiting (see `write`); the waits are asynchronous.
    error_code ignored;
    stream_.socket().non_blocking(true, ignored);
  }
  ~Session() override {
    if (id_) context_->registry->remove(*id_);
  }
  void registered(std::size_t id) { id_ = id; }

  void drain() override {
    asio::post(stream_.get_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_drain();
    });
  }

  asio::awaitable<void> run() {
    auto ec = co_await serve_requests();
    // The one place a session's error is handled: a head that does not parse gets its 400;
    // everything else just ends the connection.
    if (phase_ == Phase::head && !ends_quietly(ec)) {
      http::response<http::empty_body> bad{http::status::bad_request, 11};
      bad.keep_alive(false);
      bad.prepare_payload();
      co_await write(bad);
    }
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Steps the request body uses.
  asio::awaitable<error_code> send_continue() {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    co_return co_await write(go_on);
  }
  asio::awaitable<error_code> read_body(Parser& parser) {
    if (auto ec = parse_buffered(parser, false)) co_return ec;
    while (!parser.is_done()) {
      stream_.expires_after(context_->limits.io_step);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kUseTuple);
      if (ec) co_return ec;
    }
    stream_.expires_never();
    co_return error_code{};
  }

 private:
  // Where the session is: the drain closes it while it waits for a request, shortens the
  // time left for a head that is arriving, and lets a request being served finish.
  enum class Phase { waiting, head, serving };

  const ConnectionLimits& limits() const { return context_->limits; }

  // Feeds the parser what the buffer already holds, up to the end of the head (`head`) or of
  // the message, as the library's read would before it reads from the socket. Parsing here
  // spares a posted completion (a thread wake-up) when a request arrived in one piece.
  error_code parse_buffered(Parser& parser, bool head) {
    while (buffer_.size() > 0 && !(head ? parser.is_header_done() : parser.is_done())) {
      error_code ec;
      const auto used = parser.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return error_code{};
      if (ec) return ec;
      if (used == 0) break;
    }
    return error_code{};
  }
  bool draining() const { return context_->registry->draining(); }

  // On the strand: the drain started. Wakes a read that waits for a request or a head, so
  // that it looks again with the drain in mind.
  void on_drain() {
    if (!drain_deadline_) drain_deadline_ = Clock::now() + limits().drain_head;
    if (http2_) {
      http2_->drain();
      return;
    }
    if (phase_ == Phase::serving) return;
    drain_wake_ = true;
    error_code ignored;
    stream_.socket().cancel(ignored);
  }
  // True when `ec` is the drain's wake-up rather than an end.
  bool woken_by_drain(const error_code& ec) {
    if (ec != asio::error::operation_aborted || !drain_wake_) return false;
    drain_wake_ = false;
    return true;
  }

  asio::awaitable<error_code> serve_requests() {
    for (bool first = true;; first = false) {
      if (auto ec = co_await wait_for_request()) co_return ec;
      if (first) {
        bool http2 = false;
        if (auto ec = co_await read_preface(http2)) co_return ec;
        if (http2) co_return co_await serve_http2();
      }
      Parser parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // no request-body limit
      if (auto ec = co_await read_head(parser)) co_return ec;
      phase_ = Phase::serving;
      bool keep_alive = false;
      if (auto ec = co_await serve_one(parser, keep_alive)) co_return ec;
      if (!keep_alive) co_return http::error::end_of_stream;
    }
  }

  // Until the first byte of the next request is in the buffer, within the keep-alive limit.
  // Once the drain has started, a connection with nothing to read is done.
  asio::awaitable<error_code> wait_for_request() {
    phase_ = Phase::waiting;
    while (buffer_.size() == 0) {
      if (draining()) {
        error_code ec;
        if (stream_.socket().available(ec) == 0 || ec) co_return http::error::end_of_stream;
      }
      stream_.expires_after(limits().keep_alive);
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
      buffer_.commit(n);
      if (woken_by_drain(ec)) continue;
      if (ec) co_return ec;
    }
    head_deadline_ = Clock::now() + limits().request_head;
    co_return error_code{};
  }

  // Tells an HTTP/2 connection (prior knowledge) by its preface: reads on while what came so
  // far could still be one, within the head's deadline.
  asio::awaitable<error_code> read_preface(bool& http2) {
    phase_ = Phase::head;
    for (;;) {
      const auto n = std::min(buffer_.size(), kHttp2Preface.size());
      const std::string_view got(static_cast<const char*>(buffer_.data().data()), n);
      if (got != kHttp2Preface.substr(0, n)) co_return error_code{};  // HTTP/1.1
      if (n == kHttp2Preface.size()) {
        http2 = true;
        co_return error_code{};
      }
      auto deadline = head_deadline_;
      if (drain_deadline_) deadline = std::min(deadline, *drain_deadline_);
      stream_.expires_at(deadline);
      auto [ec, read] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
      buffer_.commit(read);
      if (woken_by_drain(ec)) continue;
      if (ec) co_return ec;
    }
  }

  asio::awaitable<error_code> serve_http2() {
    stream_.expires_never();
    phase_ = Phase::serving;
    http2_ = make_http2_session(stream_, buffer_, context_);  // it looks at the drain itself
    co_await http2_->run();
    co_return http::error::end_of_stream;
  }

  // The rest of the head, by its deadline (brought forward by the drain).
  asio::awaitable<error_code> read_head(Parser& parser) {
    phase_ = Phase::head;
    if (auto ec = parse_buffered(parser, true)) co_return ec;
    while (!parser.is_header_done()) {
      auto deadline = head_deadline_;
      if (drain_deadline_) deadline = std::min(deadline, *drain_deadline_);
      stream_.expires_at(deadline);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser, kUseTuple);
      if (woken_by_drain(ec)) continue;
      if (ec) co_return ec;
    }
    stream_.expires_never();
    co_return error_code{};
  }

  // Routes the request whose head was read and writes the answer.
  asio::awaitable<error_code> serve_one(Parser& parser, bool& keep_alive) {
    drain_wake_ = false;
    const auto& header = parser.get();
    const unsigned version = header.version();
    keep_alive = header.keep_alive();
    const bool expect_continue = beast::iequals(header[http::field::expect], "100-continue");

    HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = origin_form(header.target());
    for (const auto& field : header) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    ParserBody body(*this, parser, expect_continue);
    request.body = &body;

    HttpResponse response = co_await dispatch(request);

    if (body.failed()) keep_alive = false;
    // An unread body is skipped before the next request; one the client holds back for a
    // "100 Continue" is never sent, so the connection ends instead.
    if (!body.taken() && !parser.is_done() && expect_continue && !body.continued()) keep_alive = false;
    if (draining()) keep_alive = false;

    http::response<http::string_body> out{static_cast<http::status>(response.status), version};
    for (auto& [name, value] : response.headers) out.set(name, value);
    if (request.method == "HEAD") {
      out.content_length(response.body.size());
    } else {
      out.body() = std::move(response.body);
      out.prepare_payload();
    }
    out.keep_alive(keep_alive);
    if (auto ec = co_await write(out)) co_return ec;
    if (keep_alive && !body.taken()) co_return co_await read_body(parser);  // skipped
    co_return error_code{};
  }

  asio::awaitable<HttpResponse> dispatch(HttpRequest& request) {
    try {
      co_return co_await context_->router->dispatch(context_->state, request);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return into_response(RequestError::Unknown);
    } catch (const std::exception& e) {
      QLOG_ERROR(logging::Span(), kTarget, "Handler failed", {"error", e.what()});
      co_return into_response(RequestError::Unknown);
    }
  }

  // A message, written in steps that each must make progress within the limit.
  template <class Body>
  asio::awaitable<error_code> write(http::response<Body>& message) {
    http::response_serializer<Body> serializer(message);
    // First as much as the socket takes at once (it is non-blocking): most answers fit, and
    // then no timed wait is set up and no completion is posted. The rest waits, in steps.
    while (!serializer.is_done()) {
      error_code ec;
      http::write_some(stream_.socket(), serializer, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) co_return ec;
    }
    while (!serializer.is_done()) {
      stream_.expires_after(limits().io_step);
      auto [ec, n] = co_await http::async_write_some(stream_, serializer, kUseTuple);
      if (ec) co_return ec;
    }
    stream_.expires_never();
    co_return error_code{};
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const SessionContext> context_;
  std::optional<std::size_t> id_;
  Phase phase_ = Phase::waiting;
  Clock::time_point head_deadline_{};
  std::optional<Clock::time_point> drain_deadline_;
  bool drain_wake_ = false;
  std::optional<Http2Handle> http2_;
};

asio::awaitable<std::variant<std::string, std::string>> ParserBody::read_all() {
  using Result = std::variant<std::string, std::string>;
  if (taken_) co_return Result(std::in_place_index<0>);
  if (!parser_.is_done()) {
    if (expect_continue_) {
      if (auto ec = co_await session_.send_continue()) co_return Result(std::in_place_index<1>, ec.message());
      continued_ = true;
    }
    if (auto ec = co_await session_.read_body(parser_)) {
      failed_ = true;
      co_return Result(std::in_place_index<1>, ec.message());
    }
  }
  taken_ = true;
  co_return Result(std::in_place_index<0>, std::move(parser_.get().body()));
}

}  // namespace

void spawn_connection(tcp::socket socket, std::shared_ptr<const SessionContext> context) {
  auto executor = socket.get_executor();
  auto registry = context->registry;
  auto session = std::make_shared<Session>(std::move(socket), std::move(context));
  session->registered(registry->add(session));
  runtime::spawn(executor, [session] { return session->run(); });
}

std::string origin_form(std::string_view target) {
  // absolute-URI: scheme "://" authority [path] ["?" query]
  auto colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::string(target);
  const auto scheme = target.substr(0, colon);
  auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) || !std::all_of(scheme.begin(), scheme.end(), scheme_char))
    return std::string(target);
  auto rest = target.substr(colon + 3);
  auto path = rest.find_first_of("/?#");
  if (path == std::string_view::npos) return "/";
  if (rest[path] == '/') return std::string(rest.substr(path));
  return "/" + std::string(rest.substr(path));
}

std::size_t ConnectionRegistry::add(std::weak_ptr<Drainable> connection) {
  std::lock_guard lock(mutex_);
  auto id = next_++;
  connections_.emplace(id, std::move(connection));
  return id;
}

void ConnectionRegistry::remove(std::size_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
  if (connections_.empty()) emptied_.notify_one();
}

void ConnectionRegistry::drain() {
  std::vector<std::shared_ptr<Drainable>> live;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, c] : connections_) {
      if (auto p = c.lock()) live.push_back(std::move(p));
    }
  }
  for (auto& c : live) c->drain();
}

bool ConnectionRegistry::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

asio::awaitable<void> ConnectionRegistry::wait_empty() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) co_return;
    }
    // A removal between the look and the wait leaves a permit, so no wake-up is lost.
    co_await emptied_.wait();
  }
}

}  // namespace quillon_backend::web_api::detail
