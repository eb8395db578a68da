// The asynchronous lister of acquisitions (kept apart from util.hpp: it needs the runtime).
#pragma once

#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/util.hpp"

namespace quillstore::acquisition::util {

// Entries per blocking job of `list_acquisitions_async`.
inline constexpr std::size_t kListGroupSize = 20;

// The acquisitions directly inside `root`, in listing order, found without blocking the
// calling task: the directory is read on the runtime's blocking pool, and the entries are
// checked there in groups of 20, all groups at once. Never fails: an unreadable root gives an
// empty list, and the first unreadable entry ends the listing. A group whose job does not
// finish (cancelled while the runtime shuts down, or failed) is left out. `reach` is applied
// as by `list_acquisitions` (util.hpp), in the group jobs.
boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(std::filesystem::path root,
                                                                         Reach reach = Reach::Anywhere);

}  // namespace quillstore::acquisition::util
