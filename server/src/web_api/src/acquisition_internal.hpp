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

// The output chosen through these endpoints (resolved), when the storage worker has an output
// and that one is `resolved_dir` or lies inside it (resolved paths). The caller holds
// `state.output_choice->lock`. Always asks the worker, so that a worker that does not answer
// stops the caller before it changes anything; throws WorkerRequestFailed then.
boost::asio::awaitable<std::optional<std::filesystem::path>> output_lies_in(const ServerState& state,
                                                                           const std::filesystem::path& resolved_dir);

// The name under which a request reaches `dir`, a directory of the tree it named `name`, found
// at `top`: `name` itself, or `name` followed by `dir`'s place below `top`.
inline std::string name_within(std::string_view name, const std::filesystem::path& top,
                               const std::filesystem::path& dir) {
  if (dir == top) return std::string(name);
  return (std::filesystem::path(std::string(name)) / dir.lexically_relative(top)).generic_string();
}

}  // namespace quillon_backend::web_api::acquisition_detail
