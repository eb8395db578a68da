// One HTTP/1.1 connection: requests read one after another (keep-alive), each routed and
// answered; the body is read only when the handler asks for it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <chrono>

#include "http_internal.hpp"
#include "logging/log.hpp"
#include "web_api/errors.hpp"
#include "web_api/mod.hpp"

namespace quillon_backend::web_api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

using Parser = http::request_parser<http::string_body>;

class ParserBody final : public BodySource {
 public:
  ParserBody(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : socket_(socket), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<std::variant<std::string, std::string>> read_all() override {
    if (taken_) co_return std::variant<std::string, std::string>(std::in_place_index<0>);
    if (!parser_.is_done()) {
      if (expect_continue_) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [ec, n] = co_await http::async_write(socket_, go_on, kUseTuple);
        if (ec) co_return std::variant<std::string, std::string>(std::in_place_index<1>, ec.message());
        continued_ = true;
      }
      auto [ec, n] = co_await http::async_read(socket_, buffer_, parser_, kUseTuple);
      if (ec) {
        failed_ = true;
        co_return std::variant<std::string, std::string>(std::in_place_index<1>, ec.message());
      }
    }
    taken_ = true;
    co_return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                     std::move(parser_.get().body()));
  }

  bool taken() const { return taken_; }
  bool failed() const { return failed_; }
  bool continued() const { return continued_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool taken_ = false;
  bool failed_ = false;
  bool continued_ = false;
};

struct Live {
  explicit Live(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::atomic<bool> idle{false};
};

asio::awaitable<void> serve(std::shared_ptr<Live> live, std::shared_ptr<const Router> router,
                            ServerState state, std::shared_ptr<ConnectionRegistry> registry,
                            std::size_t id) {
  struct Leave {
    std::shared_ptr<ConnectionRegistry> registry;
    std::size_t id;
    ~Leave() { registry->remove(id); }
  } leave{registry, id};

  auto& socket = live->socket;
  beast::flat_buffer buffer;
  while (true) {
    // Waiting for the next request: the drain may close the connection here.
    if (buffer.size() == 0) {
      live->idle = true;
      if (registry->draining()) break;
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      live->idle = false;
      if (wait_ec) break;
    }
    live->idle = false;

    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // no request-body limit
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, kUseTuple);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        http::response<http::empty_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await http::async_write(socket, bad, kUseTuple);
      }
      break;
    }
    const auto& header = parser.get();
    const unsigned version = header.version();
    bool keep_alive = header.keep_alive();
    bool expect_continue = beast::iequals(header[http::field::expect], "100-continue");

    HttpRequest request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    for (const auto& field : header) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    ParserBody body(socket, buffer, parser, expect_continue);
    request.body = &body;

    HttpResponse response;
    try {
      response = co_await router->dispatch(state, request);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      response = into_response(RequestError::Unknown);
    } catch (const std::exception& e) {
      QLOG_ERROR(logging::Span(), kTarget, "Handler failed", {"error", e.what()});
      response = into_response(RequestError::Unknown);
    }

    if (body.failed()) keep_alive = false;
    // An unread body is skipped before the next request; one the client holds back for a
    // "100 Continue" is never sent, so the connection ends instead.
    if (!body.taken() && !parser.is_done() && expect_continue && !body.continued()) keep_alive = false;
    if (registry->draining()) keep_alive = false;

    http::response<http::string_body> out{static_cast<http::status>(response.status), version};
    for (auto& [name, value] : response.headers) out.set(name, value);
    if (request.method == "HEAD") {
      out.content_length(response.body.size());
    } else {
      out.body() = std::move(response.body);
      out.prepare_payload();
    }
    out.keep_alive(keep_alive);
    auto [write_ec, written] = co_await http::async_write(socket, out, kUseTuple);
    if (write_ec || !keep_alive) break;

    if (!body.taken() && !parser.is_done()) {
      auto [skip_ec, skipped] = co_await http::async_read(socket, buffer, parser, kUseTuple);
      if (skip_ec) break;
    }
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace

void spawn_connection(tcp::socket socket, std::shared_ptr<const Router> router, ServerState state,
                      std::shared_ptr<ConnectionRegistry> registry) {
  auto executor = socket.get_executor();
  auto live = std::make_shared<Live>(std::move(socket));
  std::weak_ptr<Live> weak = live;
  auto id = registry->add([weak, executor] {
    asio::post(executor, [weak] {
      if (auto l = weak.lock(); l && l->idle) {
        boost::system::error_code ignored;
        l->socket.cancel(ignored);
      }
    });
  });
  asio::co_spawn(executor, serve(live, std::move(router), std::move(state), registry, id),
                 asio::detached);
}

std::size_t ConnectionRegistry::add(Closer closer) {
  std::lock_guard lock(mutex_);
  auto id = next_++;
  closers_.emplace(id, std::move(closer));
  return id;
}

void ConnectionRegistry::remove(std::size_t id) {
  std::lock_guard lock(mutex_);
  closers_.erase(id);
}

void ConnectionRegistry::drain() {
  std::vector<Closer> closers;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [id, c] : closers_) closers.push_back(c);
  }
  for (auto& c : closers) c();
}

bool ConnectionRegistry::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return closers_.size();
}

asio::awaitable<void> ConnectionRegistry::wait_empty() const {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (size() > 0) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quillon_backend::web_api::detail
