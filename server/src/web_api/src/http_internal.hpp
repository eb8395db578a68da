// Between the listener and the connection tasks: the set of live connections, for the drain.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web_api/router.hpp"
#include "web_api/state.hpp"

namespace quillon_backend::web_api::detail {

class ConnectionRegistry {
 public:
  using Closer = std::function<void()>;  // closes the connection if it waits for a request

  std::size_t add(Closer closer);
  void remove(std::size_t id);
  // From now on connections close after their request in flight; idle ones close now.
  void drain();
  bool draining() const;
  std::size_t size() const;
  // Completes once no connection is left.
  boost::asio::awaitable<void> wait_empty() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::size_t, Closer> closers_;
  std::size_t next_ = 0;
  bool draining_ = false;
};

// Serves one accepted connection in a task of its own (on the socket's executor).
void spawn_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
                      ServerState state, std::shared_ptr<ConnectionRegistry> registry);

}  // namespace quillon_backend::web_api::detail
