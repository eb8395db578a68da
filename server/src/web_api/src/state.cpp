/*
 * Holds the server's storage root and its workers, both built from the same root with the storage
 * options, and renders them as a debug record.
 */
#include "web_api/state.hpp"

#include "logging/log.hpp"

namespace quillon_backend::web_api {

// root copies root_ before workers takes it by move, which holds only while root is declared
// before workers in the class.
ServerState::ServerState(std::filesystem::path root_, workers::storager::StorageOptions storage)
    : root(root_), workers(std::move(root_), std::move(storage)) {}

std::string ServerState::debug_text() const {
  return logging::DebugRecord("ServerState")
      .field("root", logging::debug_path(root))
      .field("workers", workers.debug())
      .str();
}

}  // namespace quillon_backend::web_api
