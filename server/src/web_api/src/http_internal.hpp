// Between the listener and the connection sessions: the set of live connections for the
// drain, and the entry points of the HTTP/1.1 and HTTP/2 sessions.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "runtime/notify.hpp"
#include "web_api/mod.hpp"
#include "web_api/router.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api::detail {

// A live connection as the drain sees it.
class Drainable {
 public:
  virtual ~Drainable() = default;
  // The drain has started: close now if no request is being served, otherwise after the
  // requests in flight. Called from any thread.
  virtual void drain() = 0;
};

// The live connections of one server. Thread-safe.
class ConnectionRegistry {
 public:
  std::size_t add(std::weak_ptr<Drainable> connection);
  void remove(std::size_t id);
  // From now on connections end after their requests in flight; idle ones end now.
  void drain();
  bool draining() const;
  // Completes once no connection is left (woken by the last removal, no polling).
  boost::asio::awaitable<void> wait_empty();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, std::weak_ptr<Drainable>> connections_;
  std::size_t next_ = 0;
  bool draining_ = false;
  runtime::Notify emptied_;
};

// What every session of a server shares.
struct SessionContext {
  std::shared_ptr<const Router> router;
  ServerState state;
  std::shared_ptr<ConnectionRegistry> registry;
  ConnectionLimits limits;
};

// Serves one accepted connection in a task of the runtime (so a runtime shutdown ends it).
// The socket's executor must be a strand. Registered with the drain before this returns.
void spawn_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const SessionContext> context);

// The request target as the router matches it: an absolute-form target
// ("http://host:port/path?query") becomes its origin form ("/path?query"; "/" when the
// path is empty); any other target is kept.
std::string origin_form(std::string_view target);

// The client connection preface that starts every HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// An HTTP/2 connection over `stream` whose preface (and maybe more) is already in `buffer`.
// Both must outlive `run`; all of it runs on the stream's strand.
class Http2Session;
struct Http2Handle {
  std::shared_ptr<Http2Session> session;
  // Serves the connection to its end (the caller closes the stream afterwards).
  boost::asio::awaitable<void> run();
  // The drain: GOAWAY, then the end once the streams in flight are answered. On the strand.
  void drain();
};
Http2Handle make_http2_session(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                               std::shared_ptr<const SessionContext> context);

}  // namespace quillon_backend::web_api::detail
