// Helpers over acquisition directories and roots holding them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition::util {

// An existing directory (links followed) holding an entry named "metadata.yml". Never fails.
bool is_acquisition(const std::filesystem::path& path);
// True when `inner` is `outer` or lies below it, by whole components ("/data/acq" does not
// hold "/data/acq2"). The paths are compared as written: resolve them first where symbolic
// links, "." or ".." may be on the way.
bool is_same_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The summed size of every non-directory entry under `path`, links counted as themselves.
Result<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& path);

// A chunk another writer holds: chunk `chunk` of the directory `dir`.
struct HeldChunk {
  std::filesystem::path dir;
  std::uint64_t chunk = 0;
};
// Takes, without waiting, the lock a writer of the acquisition `dir` holds from its start to its
// end (`chunk::lock_last_chunk` after the chunks `chunk_numbering` counts) and adds it to
// `locks`: while the caller keeps it, no writer starts on the acquisition or adds a chunk to it.
// The chunk another writer holds, if one does (then nothing is added). A directory without
// chunks has no lock to take.
std::optional<HeldChunk> lock_writer_out(const std::filesystem::path& dir, std::vector<chunk::ChunkLock>& locks);
// The same for `tree` and every directory below it, `except` left out (when given: a resolved
// path, as are those below a resolved `tree`); symbolic links below `tree` are not followed, as
// a removal or a rename of the tree takes them as they are. The first chunk another writer holds
// ends the look; the locks added so far stay in `locks` for the caller to drop.
std::optional<HeldChunk> lock_writers_out(const std::filesystem::path& tree, std::vector<chunk::ChunkLock>& locks,
                                          const std::optional<std::filesystem::path>& except = std::nullopt);

// Which acquisitions of a root the listers keep.
enum class Reach {
  Anywhere,    // every entry that opens, wherever its symbolic links lead
  WithinRoot,  // only entries whose resolved path (links followed) is the resolved root or
               // lies below it: a link placed in the root that leads elsewhere is left out
};

// The acquisitions directly inside `root`, in listing order. Never fails: an unreadable root
// gives an empty list (so does a root that does not resolve, for `Reach::WithinRoot`) and
// unreadable entries are skipped.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root, Reach reach = Reach::Anywhere);
// Those of `paths`, entries of `root`, that open as acquisitions and that `reach` keeps, in
// order; the check shared by both listers.
std::vector<Acquisition> open_acquisitions(const std::filesystem::path& root,
                                           const std::vector<std::filesystem::path>& paths, Reach reach);
// The asynchronous lister `list_acquisitions_async` is in list_async.hpp.

}  // namespace quillstore::acquisition::util
