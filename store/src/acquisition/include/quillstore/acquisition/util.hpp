// Helpers over acquisition directories and roots holding them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition::util {

// An existing directory (links followed) holding an entry named "metadata.yml". Never fails.
bool is_acquisition(const std::filesystem::path& path);
// The summed size of every non-directory entry under `path`, links counted as themselves.
Result<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& path);
// The acquisitions directly inside `root`, in listing order. Never fails: an unreadable root
// gives an empty list and unreadable entries are skipped.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root);
// The asynchronous lister `list_acquisitions_async` is in list_async.hpp.

}  // namespace quillstore::acquisition::util
