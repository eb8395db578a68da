// Helpers over acquisition directories and roots holding them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/acquisition_lock.hpp"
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

// What another writer (another server) holds: the acquisition `dir`, chosen as its output, and
// chunk `chunk` of it, once it has written one.
struct HeldAcquisition {
  std::filesystem::path dir;
  std::optional<std::uint64_t> chunk;  // none: held before a chunk of it is found held
};
// Writers' locks taken by a caller that removes or renames what they guard, kept until it is done.
// The chunks' locks go before the acquisitions' (at the end, and when another set replaces
// these): whoever finds an acquisition's lock free finds its chunks free of this caller.
struct WriterLocks {
  WriterLocks() = default;
  WriterLocks(WriterLocks&&) noexcept = default;
  WriterLocks& operator=(WriterLocks&& other) noexcept {
    chunks = std::move(other.chunks);
    acquisitions = std::move(other.acquisitions);
    return *this;
  }
  ~WriterLocks() { chunks.clear(); }

  // Marks the acquisitions' locks as a holder's (`AcquisitionLock::hold`), for a caller that
  // keeps them for longer than a look (a removal): other looks are then refused at once.
  void hold() {
    for (auto& lock : acquisitions) lock.hold();
  }

  std::vector<AcquisitionLock> acquisitions;
  std::vector<chunk::ChunkLock> chunks;
};
// Takes, without touching a chunk before it, the locks a writer of the acquisition `dir` holds:
// first that of the acquisition itself, which a server holds from its choice of it until it lets
// it go (`lock_acquisition`: refused at once when a holder keeps it, waiting up to
// `kPassingLook` for another server's passing look to end), then that of its last chunk, which
// any writer holds from its start to its end
// (`chunk::lock_last_chunk` after the chunks `chunk_numbering` counts), and adds them to
// `locks`: while the caller keeps them, no writer chooses the acquisition, starts on it or adds
// a chunk to it. What another writer holds, if it holds anything: when it holds the
// acquisition's lock, no chunk lock is tried (one taken even for a moment could make that writer
// fail to go on to its next chunk), and the chunk is named from the listing (`held_chunk`).
// A directory without chunks has only the acquisition's lock to take. Blocking (up to
// `kPassingLook`, only while another look keeps the acquisition's lock).
std::optional<HeldAcquisition> lock_writer_out(const std::filesystem::path& dir, WriterLocks& locks);
// The chunk a writer that holds the lock of the acquisition `dir` holds, named without taking a
// lock: the last of the chunks `chunk_numbering` counts, or chunk 0 while only its .bin is there
// (the writer is making it); none without a chunk file.
std::optional<std::uint64_t> held_chunk(const std::filesystem::path& dir);
// The same for `tree` and every directory below it, `except` left out (when given: a resolved
// path, as are those below a resolved `tree`); symbolic links below `tree` are not followed, as
// a removal or a rename of the tree takes them as they are. The first lock another writer holds
// ends the look; the locks added so far stay in `locks` for the caller to drop.
std::optional<HeldAcquisition> lock_writers_out(const std::filesystem::path& tree, WriterLocks& locks,
                                                const std::optional<std::filesystem::path>& except = std::nullopt);

// Which acquisitions of a root the listers keep.
enum class Reach {
  Anywhere,    // every entry that opens, wherever its symbolic links lead
  WithinRoot,  // only entries whose resolved path (links followed) is the resolved root or
               // lies below it: a link placed in the root that leads elsewhere is left out
};

// Names in one buffer, in order: what a listing of a large root holds costs little more than
// the names themselves. Not thread-safe; a const one may be read from any thread.
class NameList {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  void push_back(std::string_view name) {
    text_.append(name);
    ends_.push_back(text_.size());
  }
  // The bytes of all names together.
  std::size_t bytes() const { return text_.size(); }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

// The acquisitions directly inside `root`, in listing order. Never fails: an unreadable root
// gives an empty list (so does a root that does not resolve, for `Reach::WithinRoot`) and
// unreadable entries are skipped.
std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root, Reach reach = Reach::Anywhere);
// The same as the names of their entries.
NameList list_acquisition_names(const std::filesystem::path& root, Reach reach = Reach::Anywhere);
// What `reach` holds the entries of `root` to: the resolved root for `Reach::WithinRoot` (none
// when it does not resolve: nothing is listed then), an empty path for `Reach::Anywhere`.
std::optional<std::filesystem::path> listing_scope(const std::filesystem::path& root, Reach reach);
// Whether the listers keep `path`, an entry of a root whose `listing_scope` is `scope`: it opens
// as an acquisition and `reach` keeps it. The check every lister makes of an entry.
bool is_listed(const std::filesystem::path& path, Reach reach, const std::filesystem::path& scope);
// The asynchronous lister `list_acquisitions_async` is in list_async.hpp.

}  // namespace quillstore::acquisition::util
