// The answer of GET /server/debug-info: the host snapshot, the space taken by the acquisitions
// in the acquisition root, and the root itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "system/system_info.hpp"
#include "web_api/openapi.hpp"

namespace quillon_backend::web_api {

using HostSnapshot = system::SystemInfo;
using HostSnapshotSource = system::SnapshotSource;

// The sum of `total_size` over the acquisitions directly in `root` (links that lead out of it
// left out); an acquisition whose size cannot be read counts 0, and a root that cannot be read
// gives 0. Blocking.
std::uint64_t sum_total_sizes(const std::filesystem::path& root);

struct SystemInfo {
  HostSnapshot system;
  std::uint64_t disk_usage = 0;
  std::string working_dir;  // the root as text, bad UTF-8 replaced by U+FFFD

  // Blocking (the snapshot takes its sampling interval); throws system::SnapshotError.
  static SystemInfo current(const std::filesystem::path& root, const HostSnapshotSource& source = {});
  // {"system":...,"disk_usage":...,"working_dir":...}
  nlohmann::ordered_json to_json() const;

  // The component "SystemInfo", and "system.SystemInfo", the snapshot it refers to.
  static openapi::Schema schema();
  static openapi::Schema snapshot_schema();
};

}  // namespace quillon_backend::web_api
