// `ServerState`: what every handler receives (the acquisition root and the workers' handles),
// and `WorkersApi`, what the HTTP core asks of the acquisition workers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "workers/packager.hpp"

namespace quillon_backend::web_api {

using workers::packager::PackagerConfig;

// Why a request to a worker got no reply: its command could not be sent (the channel is
// closed), or no reply came within the request layer's 5 s.
enum class WorkerRequestFailure { SendFailed, Timeout };

// The workers as the HTTP core uses them. Every clone of a `ServerState` shares one instance.
class WorkersApi {
 public:
  virtual ~WorkersApi() = default;

  // Runs the connection, package and storage command loops until they have ended.
  virtual boost::asio::awaitable<void> run() = 0;
  // Stops the three command loops together; replies and failures are discarded.
  virtual boost::asio::awaitable<void> stop() = 0;
  // Sets the package worker's data format and (re)starts its packager.
  virtual boost::asio::awaitable<std::optional<WorkerRequestFailure>> set_packager_configuration(
      PackagerConfig config) = 0;

  // Debug text of the handles, for log spans.
  virtual std::string debug_text() const = 0;
};

// Builds the workers of one server from the acquisition root.
using WorkersFactory = std::function<std::shared_ptr<WorkersApi>(const std::filesystem::path& root)>;

// The workers used when none are given: a stand-in with the request layer's behaviour
// (commands served until a stop, then every request times out after 5 s).
WorkersFactory default_workers_factory();

struct ServerState {
  std::filesystem::path root;
  std::shared_ptr<WorkersApi> workers;

  // Builds the workers from `root` and keeps its own copy of the path.
  static ServerState create(std::filesystem::path root, const WorkersFactory& factory);

  // ServerState { root: "/path", workers: ... }
  std::string debug_text() const;
};

}  // namespace quillon_backend::web_api
