// `ServerState`: what every handler receives, the acquisition root and the workers' handles.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async_mutex.hpp"

#include "workers/workers.hpp"

namespace quillon_backend::web_api {

using workers::packager::PackagerConfig;

// The output acquisition's directory as the acquisition endpoints chose it. The endpoints
// that change the output or look at its place (set the output, delete, move) hold `lock`
// across their storage-worker requests, so `path` is the directory of the last output the
// storage worker accepted (the worker may have dropped it since; ask it whether it has one).
struct OutputChoice {
  runtime::AsyncMutex lock;
  std::optional<std::filesystem::path> path;  // root joined with the name given
};

struct ServerState {
  std::filesystem::path root;
  // Copies share every channel and the answer store with the original.
  workers::Workers workers;
  // Shared by every copy.
  std::shared_ptr<OutputChoice> output_choice = std::make_shared<OutputChoice>();

  // Builds the worker graph from `root` and keeps its own copy of the path. Starts nothing.
  explicit ServerState(std::filesystem::path root, workers::storager::StorageOptions storage = {});

  // ServerState { root: "/path", workers: Workers { .. } }
  std::string debug_text() const;
};

}  // namespace quillon_backend::web_api
