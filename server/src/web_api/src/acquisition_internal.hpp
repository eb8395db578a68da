// Helpers shared by the acquisition handler files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "logging/log.hpp"
#include "quillstore/acquisition/util.hpp"
#include "web_api/acquisition.hpp"
#include "web_api/errors.hpp"
#include "web_api/models.hpp"
#include "workers/util.hpp"

namespace quillon_backend::web_api::acquisition_detail {

using quillstore::acquisition::util::is_same_or_below;
using quillstore::acquisition::util::Reach;

// Logs the error inside the handler's span, then answers it.
inline HttpResponse fail(const logging::Span& span, RequestError error) {
  QLOG_ERROR(span, kAcquisitionTarget, "", {"error", std::string(message_of(error))});
  return into_response(error);
}

// A storage-worker request without an answer: the channel is gone (412) or time ran out (408).
inline RequestError worker_failure(const workers::WorkerRequestFailed& failed) {
  return failed.reason() == workers::RequestFailure::NotSent ? RequestError::WorkersNotStarted
                                                             : RequestError::ResponseTimeout;
}

// The canonical form of `path`, or none when it cannot be resolved.
inline std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// True when `name` is a contained name (`is_contained_name`) and `root / name` stays inside
// the root once every symbolic link on the way is followed: a link placed inside the root
// that points elsewhere takes no request outside it.
inline bool is_name_inside(const std::filesystem::path& root, std::string_view name) {
  if (!is_contained_name(name)) return false;
  std::error_code ec;
  auto resolved_root = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto target = std::filesystem::weakly_canonical(root / std::string(name), ec);
  if (ec) return false;
  return is_same_or_below(target, resolved_root);
}

// True when the storage worker has an output and the output chosen through these endpoints is
// `resolved_dir` or lies inside it (resolved paths). The caller holds `state.output_choice->lock`.
// Always asks the worker, so that a worker that does not answer stops the caller before it
// changes anything; throws WorkerRequestFailed then.
boost::asio::awaitable<bool> output_lies_in(const ServerState& state, const std::filesystem::path& resolved_dir);

}  // namespace quillon_backend::web_api::acquisition_detail
