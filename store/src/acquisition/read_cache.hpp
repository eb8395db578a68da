// What one `Acquisition` handle keeps between its calls of `get`, `len` and `chunk_count`:
// chunk files left open, their event counts, and how it knows they still hold.
//
// A new handle opens chunks 0, 1, ... by name, counts the events of each by the size of its
// .idx, and reads an event from the chunk that holds it. Kept files and counts answer the same
// as long as the names still lead to those files and the .idx files did not change:
// - Watched (a handle read a few times, with a watch to be had): the directory's watch
//   (change_watch.hpp) reports every change of a chunk file, so a call re-examines only the
//   chunks that changed and finds an event's chunk from the kept counts; `path` is looked up
//   on every call, so that it still leads to the watched directory.
// - Polled (a handle's first calls, or no watch): kept files are used only while the
//   directory's change time is the one seen before, and counts are measured again on every
//   call (`get` alone; `len` and `chunk_count` then walk the chunks as a new handle does).
//
// A handle lets go of the chunk files it keeps at its next call of any kind once one of them,
// or its directory, is gone, so that their space is freed: watched, by what the watch queued
// since its last call; polled, when the directory changed. Nothing happens between calls.
//
// Not thread-safe: the handle serialises its calls through `call`.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "change_watch.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition::detail {

class EventReadCache final {
 public:
  EventReadCache();
  EventReadCache(const EventReadCache&) = delete;
  EventReadCache& operator=(const EventReadCache&) = delete;
  ~EventReadCache();

  // Runs `f(*this)` as one call of the handle (calls take turns), then trims what is kept to
  // the process's budget.
  template <class F>
  auto call(F&& f) {
    std::lock_guard lock(mutex_);
    struct Trim {
      EventReadCache& cache;
      ~Trim() { cache.trim(); }
    } trim{*this};
    return f(*this);
  }

  // `Acquisition::get_at_most` of the handle whose path is `path`.
  Result<BoundedEvent, AcquisitionError> get(const std::string& path, std::uint64_t index, std::uint64_t max_length);
  // `Acquisition::len` and `Acquisition::chunk_count` from what is kept; none when the caller
  // must walk the chunks itself (nothing watched).
  std::optional<Result<std::uint64_t, AcquisitionError>> len(const std::string& path);
  std::optional<std::uint64_t> chunk_count(const std::string& path);
  // Any other call of the handle: lets go of kept files that are gone (see above).
  void let_go_of_removed(const std::string& path);

 private:
  struct Chunk {
    std::uint64_t count = 0;  // events when last measured
    // The .bin's size when last measured (0: not since it was opened). A .bin only grows while
    // it is written, so an entry within it needs no new look; a .bin cut meanwhile reads short.
    std::uint64_t bin_size = 0;
    int bin_fd = -1;          // both open, or both closed (evicted)
    int idx_fd = -1;
    // What the files are, learnt when they were opened by names that may have changed (a
    // file's type never changes): only a regular .idx has a size to count by, only a regular
    // .bin events to read; a regular file with other names can change where no watch of this
    // directory sees it.
    bool idx_regular = false;
    bool bin_regular = false;
    bool other_names = false;
    std::uint64_t last_use = 0;
    // Watched: a name of the pair changed since it was opened (open it again by name), or its
    // .idx changed since `count` was measured.
    bool renamed = false;
    bool rewritten = false;
  };
  struct Entry {
    std::uint64_t offset, length;
  };
  enum class Step { kResolved, kEnd, kFailed, kUnwatchable };

  // Beyond the process's budget of kept pairs, closes this handle's (keeping what it knows).
  void trim();

  // Both modes.
  void close_pair(std::uint64_t n);
  void close_open();
  void close_all();
  // Opens the files of chunk `n` (an entry of `chunks_`), evicting the least recently used
  // pair beyond the per-handle limit, and learns what they are unless `examined` (the same
  // files are opened again); the errno of the failed open otherwise.
  int open_pair(std::uint64_t n, bool no_follow, bool examined = false);
  void evict();
  static bool measure(Chunk& c);
  static std::optional<Entry> entry(const Chunk& c, std::uint64_t i);
  static Result<BoundedEvent, AcquisitionError> read(Chunk& c, const Entry& e, std::uint64_t max_length);

  // Polled.
  bool check_directory(const std::string& path);
  void keep_if_unchanged(const std::string& path);
  Chunk* use(std::uint64_t n);
  Result<BoundedEvent, AcquisitionError> get_polled(const std::string& path, std::uint64_t index,
                                                    std::uint64_t max_length);

  // Watched.
  bool watch(const std::string& path);
  void stop_watching();
  Step give_up_watching();
  void forget();
  void apply(const ChunkChanges& changes);
  void stale_from(std::uint64_t n);
  static constexpr std::uint64_t kEveryEvent = UINT64_MAX;
  Step resolve_through(std::uint64_t index);
  Step resolve_next();
  void drop_from(std::size_t n);
  std::optional<Entry> cached_entry(std::uint64_t n, const Chunk& c, std::uint64_t i);

  std::mutex mutex_;

  std::string dir_;  // the handle's path with a trailing '/' (empty for the working directory)
  std::vector<Chunk> chunks_;  // chunks 0..n-1 as found, each open when last used
  std::uint64_t clock_ = 0;
  std::vector<std::uint64_t> open_;  // the chunks whose files are open
  std::uint64_t calls_ = 0;
  bool watched_ = false;

  // Polled: the directory as the chunks were opened in it.
  std::string seen_path_;
  struct stat dir_status_ {};
  // `dir_status_` was taken late enough after the directory's last change that any later
  // change gets another change time.
  bool settled_ = false;

  // Watched.
  ChangeWatch::Subscription subscription_;
  ChunkChanges changes_;  // reused by every call
  std::string watched_path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // No watch was had (at call `refused_at_`): the polled way until asked again, later.
  bool refused_ = false;
  std::uint64_t refused_at_ = 0;
  // Chunks [0, resolved_) are known as they are now; first_[k] is the overall index of chunk
  // k's first event for k <= resolved_ (set up when the watch starts).
  std::size_t resolved_ = 0;
  std::vector<std::uint64_t> first_;
  // Chunk `chunks_.size()` did not open for a reason only a change of its names undoes.
  bool end_known_ = false;
  // A few entries of one chunk's .idx, read at once: consecutive events cost no read of the
  // .idx each. Valid while the chunk's .idx is unchanged.
  static constexpr std::size_t kCachedEntries = 64;
  std::uint64_t entries_chunk_ = UINT64_MAX;  // none
  std::uint64_t entries_first_ = 0;
  std::size_t entries_count_ = 0;
  std::uint8_t entries_[kCachedEntries * 8];
};

}  // namespace quillstore::acquisition::detail
