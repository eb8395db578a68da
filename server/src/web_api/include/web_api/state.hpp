// `ServerState`: what every handler receives, the acquisition root and the workers' handles.
#pragma once

#include <filesystem>
#include <string>

#include "workers/workers.hpp"

namespace quillon_backend::web_api {

using workers::packager::PackagerConfig;

struct ServerState {
  std::filesystem::path root;
  // Copies share every channel and the answer store with the original.
  workers::Workers workers;

  // Builds the worker graph from `root` and keeps its own copy of the path. Starts nothing.
  explicit ServerState(std::filesystem::path root);

  // ServerState { root: "/path", workers: Workers { .. } }
  std::string debug_text() const;
};

}  // namespace quillon_backend::web_api
