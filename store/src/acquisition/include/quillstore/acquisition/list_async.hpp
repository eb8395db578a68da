// The asynchronous lister of acquisitions (kept apart from util.hpp: it needs the runtime).
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/util.hpp"

namespace quillstore::acquisition::util {

// Entries per blocking job of the asynchronous listers.
inline constexpr std::size_t kListGroupSize = 20;
// Group jobs one listing has on the blocking pool at once (the directory is read ahead by as
// many entries): enough to keep the cores busy, and few enough that a root of any size neither
// floods the pool with jobs nor makes it start threads by the hundred, and that what a listing
// holds beyond its result is a few hundred names.
inline constexpr std::size_t kListGroupsInFlight = 8;

// The names of the entries directly inside `root` that are acquisitions (`reach` applied as by
// `list_acquisitions`, util.hpp), in listing order, found without blocking the calling task: the
// directory is read on the runtime's blocking pool a few groups ahead, and its entries are
// checked there in groups of `kListGroupSize`, at most `kListGroupsInFlight` groups at once.
// Never fails: an unreadable root gives an empty list, and the first unreadable entry ends the
// listing. A group whose job does not finish (cancelled while the runtime shuts down, or failed)
// is left out; a read that does not finish ends the listing there. A cancelled caller leaves at
// most the jobs in flight behind, which run to their end.
boost::asio::awaitable<NameList> list_acquisition_names_async(std::filesystem::path root,
                                                              Reach reach = Reach::Anywhere);

// The same as acquisitions (`root` joined with each name).
boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(std::filesystem::path root,
                                                                         Reach reach = Reach::Anywhere);

}  // namespace quillstore::acquisition::util
