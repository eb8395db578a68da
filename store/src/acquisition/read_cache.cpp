#include "read_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>

#include "file_io.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/chunk.hpp"

namespace quillstore::acquisition::detail {

namespace {

// Chunk pairs kept open by all handles of the process together.
std::atomic<std::size_t> g_kept_pairs{0};

using file_io::pread_exact;

// A handle is watched from this call on: a handle used for one request (one call, or a count
// and a chunk count) never sets up a watch.
constexpr std::uint64_t kWatchFromCall = 3;
// A handle refused a watch asks again after this many calls (a limit may have freed up).
constexpr std::uint64_t kAskAgainAfterCalls = 4096;

std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

// A FIFO or a device opens without waiting for a writer or for the device (and has no size,
// see `Chunk`).
int open_read(const std::string& file, bool no_follow) {
  int fd;
  do fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  while (fd < 0 && errno == EINTR);
  return fd;
}

// A chunk file that does not open for this reason goes on not opening until one of its names
// changes (which a watch reports); any other failure (out of descriptors or memory) may pass.
bool lasting(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == ENAMETOOLONG ||
         error == ENXIO || error == ENODEV;
}

// A change time can tell every later change apart only once the clock that stamps changes has
// moved past it by more than the file system's timestamp grain, which is not known:
// `kSettleTime` covers stamps finer than that, whole-second stamps take
// `kSettleTimeWholeSeconds`. `now` is that clock read before the change time was.
bool settles(const timespec& ctime, const timespec& now) {
  auto ns = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
  const std::chrono::nanoseconds grain =
      ctime.tv_nsec == 0 ? Acquisition::kSettleTimeWholeSeconds : Acquisition::kSettleTime;
  return ns(now) - ns(ctime) > grain;
}

}  // namespace

EventReadCache::EventReadCache() = default;

EventReadCache::~EventReadCache() {
  if (watched_) ChangeWatch::instance().unsubscribe(subscription_);
  close_all();
}

void EventReadCache::let_go_of_removed(const std::string& path) {
  if (open_.empty()) return;
  if (!watched_) {
    keep_if_unchanged(path);
    return;
  }
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0 || path != watched_path_ || st.st_dev != dev_ ||
      st.st_ino != ino_ || !ChangeWatch::instance().collect(subscription_, changes_)) {
    stop_watching();  // the next call that reads looks again
    return;
  }
  apply(changes_);
}

// ---------------------------------------------------------------------------------------------
// Both ways

void EventReadCache::close_pair(std::uint64_t n) {
  Chunk& c = chunks_[n];
  if (c.bin_fd >= 0) {
    ::close(c.bin_fd);
    ::close(c.idx_fd);
    c.bin_fd = c.idx_fd = -1;
    std::erase(open_, n);
    g_kept_pairs.fetch_sub(1, std::memory_order_relaxed);
  }
}

void EventReadCache::close_open() {
  while (!open_.empty()) close_pair(open_.back());
}

void EventReadCache::close_all() {
  close_open();
  chunks_.clear();
}

void EventReadCache::trim() {
  // Many handles read at once (a program holding a list of acquisitions): beyond the process's
  // budget a handle keeps only what it knows and opens its chunk for each call.
  if (g_kept_pairs.load(std::memory_order_relaxed) > Acquisition::kKeptChunkPairsPerProcess) close_open();
}

int EventReadCache::open_pair(std::uint64_t n, bool no_follow, bool examined) {
  std::string file = dir_ + std::to_string(n) + ".bin";
  const int bin = open_read(file, no_follow);
  if (bin < 0) return errno;
  file.replace(file.size() - 3, 3, "idx");
  const int idx = open_read(file, no_follow);
  if (idx < 0) {
    const int error = errno;
    ::close(bin);
    return error;
  }
  if (open_.size() >= Acquisition::kOpenChunkPairs) evict();
  Chunk& c = chunks_[n];
  c.bin_fd = bin;
  c.idx_fd = idx;
  if (!examined) c.bin_size = 0;
  open_.push_back(n);
  g_kept_pairs.fetch_add(1, std::memory_order_relaxed);
  if (!examined) {
    c.other_names = false;
    for (auto [fd, regular] : {std::pair{bin, &c.bin_regular}, std::pair{idx, &c.idx_regular}}) {
      struct stat st {};
      const bool known = ::fstat(fd, &st) == 0;
      *regular = known && S_ISREG(st.st_mode);
      c.other_names |= !known || (*regular && st.st_nlink > 1);
    }
  }
  return 0;
}

void EventReadCache::evict() {
  const auto oldest = std::min_element(open_.begin(), open_.end(), [&](std::uint64_t a, std::uint64_t b) {
    return chunks_[a].last_use < chunks_[b].last_use;
  });
  if (oldest != open_.end()) close_pair(*oldest);
}

// Measures the chunk's event count again; false when its .idx size cannot be learnt. The size
// is where the file ends (seeking there costs about a third of an fstat; reads use pread,
// which ignores the offset).
bool EventReadCache::measure(Chunk& c) {
  if (!c.idx_regular) return false;  // a directory's end, say, is no size (on ext4 it is 2^63 - 1)
  const off_t end = ::lseek(c.idx_fd, 0, SEEK_END);
  if (end < 0) return false;
  c.count = static_cast<std::uint64_t>(end) / chunk::kIndexEntrySize;
  return true;
}

// Entry `i` of the chunk; none when the .idx ends before the entry does.
std::optional<EventReadCache::Entry> EventReadCache::entry(const Chunk& c, std::uint64_t i) {
  std::uint8_t raw[chunk::kIndexEntrySize];
  if (i >= std::numeric_limits<std::uint64_t>::max() / chunk::kIndexEntrySize ||
      !pread_exact(c.idx_fd, raw, sizeof raw, i * chunk::kIndexEntrySize))
    return std::nullopt;
  return Entry{get_u32(raw), get_u32(raw + 4)};
}

Result<BoundedEvent, AcquisitionError> EventReadCache::read(Chunk& c, const Entry& e, std::uint64_t max_length) {
  if (!c.bin_regular) return err(AcquisitionError(AcquisitionError::InvalidPath));
  // Before anything is allocated: a damaged entry may claim up to 4 GiB, and one of no bytes
  // past the end is no event either.
  if (e.offset + e.length > c.bin_size) {
    const off_t end = ::lseek(c.bin_fd, 0, SEEK_END);
    if (end < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
    c.bin_size = static_cast<std::uint64_t>(end);
    if (e.offset + e.length > c.bin_size) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  }
  if (e.length > max_length) return BoundedEvent{e.length, std::nullopt};
  std::vector<std::uint8_t> out(e.length);
  // A .bin that ends before the event (cut by another process) reads short.
  if (e.length != 0 && !pread_exact(c.bin_fd, out.data(), e.length, e.offset))
    return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  return BoundedEvent{e.length, std::move(out)};
}

Result<BoundedEvent, AcquisitionError> EventReadCache::get(const std::string& path, std::uint64_t index,
                                                           std::uint64_t max_length) {
  if (!watch(path)) return get_polled(path, index, max_length);
  switch (resolve_through(index)) {
    case Step::kResolved:
      break;
    case Step::kEnd:
      return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
    case Step::kFailed:
      return err(AcquisitionError(AcquisitionError::InvalidPath));
    case Step::kUnwatchable:
      return get_polled(path, index, max_length);
  }
  const auto after = std::upper_bound(first_.begin(), first_.begin() + static_cast<std::ptrdiff_t>(resolved_) + 1, index);
  const auto n = static_cast<std::size_t>(after - first_.begin()) - 1;
  Chunk& c = chunks_[n];
  // Its names have not changed since it was opened: opening them again finds the same files
  // (its .idx regular, as its count was measured).
  if (c.bin_fd < 0 && open_pair(n, true, true) != 0) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  c.last_use = ++clock_;
  auto e = cached_entry(n, c, index - first_[n]);
  if (!e) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));  // cut meanwhile
  return read(c, *e, max_length);
}

std::optional<Result<std::uint64_t, AcquisitionError>> EventReadCache::len(const std::string& path) {
  if (!watch(path)) {
    keep_if_unchanged(path);
    return std::nullopt;
  }
  switch (resolve_through(kEveryEvent)) {
    case Step::kEnd:
      return first_[resolved_];
    case Step::kFailed:
      return Result<std::uint64_t, AcquisitionError>(err(AcquisitionError(AcquisitionError::InvalidPath)));
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> EventReadCache::chunk_count(const std::string& path) {
  if (!watch(path)) {
    keep_if_unchanged(path);
    return std::nullopt;
  }
  // A count that cannot be learnt fails `len`, but the walk counts its chunk all the same.
  if (resolve_through(kEveryEvent) != Step::kEnd) return std::nullopt;
  return resolved_;
}

// ---------------------------------------------------------------------------------------------
// Polled

// Keeps the chunks when `path` leads to the directory they were opened in and none of its
// entries changed since, and drops them otherwise; false when the directory cannot be
// examined. The change time is what tells: creating, removing or renaming an entry sets it,
// and so do changes of the directory's permissions and times; nothing sets it to a chosen
// value (as one can the modification time).
bool EventReadCache::check_directory(const std::string& path) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);  // the clock that stamps changes, before the status
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) {
    close_all();
    settled_ = false;
    return false;
  }
  const bool same = settled_ && path == seen_path_ && st.st_dev == dir_status_.st_dev &&
                    st.st_ino == dir_status_.st_ino && st.st_ctim.tv_sec == dir_status_.st_ctim.tv_sec &&
                    st.st_ctim.tv_nsec == dir_status_.st_ctim.tv_nsec;
  if (!same) {
    close_all();
    seen_path_ = path;
    dir_ = path;
    if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
    dir_status_ = st;
  }
  settled_ = settles(st.st_ctim, now);
  return true;
}

// A call that walks the chunks by name: what was kept stays only while the directory is
// unchanged (a chunk removed changes it).
void EventReadCache::keep_if_unchanged(const std::string& path) {
  if (!chunks_.empty()) check_directory(path);
}

// Chunk `n` open for reading (opened when first met, reopened when evicted); null when it
// does not open.
EventReadCache::Chunk* EventReadCache::use(std::uint64_t n) {
  if (n == chunks_.size()) {
    chunks_.emplace_back();
    if (open_pair(n, false) != 0) {
      chunks_.pop_back();
      return nullptr;
    }
  } else if (chunks_[n].bin_fd < 0 && open_pair(n, false) != 0) {
    return nullptr;
  }
  chunks_[n].last_use = ++clock_;
  return &chunks_[n];
}

// Counts are never trusted: every call measures the count of each chunk before the event's
// again, and reading the entry in the event's chunk checks that the chunk still holds it.
Result<BoundedEvent, AcquisitionError> EventReadCache::get_polled(const std::string& path, std::uint64_t index,
                                                                  std::uint64_t max_length) {
  if (!check_directory(path)) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  std::uint64_t remaining = index;
  for (std::uint64_t n = 0;; ++n) {
    Chunk* c = use(n);
    if (c == nullptr) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
    // Where the last count puts the event, its entry being there proves the chunk holds it.
    if (remaining < c->count)
      if (auto e = entry(*c, remaining)) return read(*c, *e, max_length);
    if (!measure(*c)) return err(AcquisitionError(AcquisitionError::InvalidPath));
    if (remaining < c->count) {
      auto e = entry(*c, remaining);
      if (!e) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));  // cut meanwhile
      return read(*c, *e, max_length);
    }
    remaining -= c->count;
  }
}

// ---------------------------------------------------------------------------------------------
// Watched

// Brings what is kept up to date with the directory's changes; false when this call must go
// the polled way (the handle's first calls, no watch to be had, or no directory at `path`).
bool EventReadCache::watch(const std::string& path) {
  if (++calls_ < kWatchFromCall) return false;
  if (!watched_ && refused_ && calls_ - refused_at_ < kAskAgainAfterCalls) return false;
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) {
    stop_watching();  // nothing there for a new handle either; the polled way answers so
    return false;
  }
  const bool same = path == watched_path_ && st.st_dev == dev_ && st.st_ino == ino_;
  if (watched_) {
    if (same && ChangeWatch::instance().collect(subscription_, changes_)) {
      apply(changes_);
      return true;
    }
    stop_watching();  // `path` leads elsewhere now, or the watch ended: start again
  }
  watched_path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  refused_ = !ChangeWatch::instance().subscribe(subscription_, path, st);
  if (refused_) {
    refused_at_ = calls_;
    return false;
  }
  // Kept from the polled way: forgotten, since nothing watched them.
  close_all();
  settled_ = false;
  seen_path_.clear();
  dir_ = path;
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  forget();
  watched_ = true;
  return true;
}

void EventReadCache::stop_watching() {
  if (!watched_) return;
  ChangeWatch::instance().unsubscribe(subscription_);
  forget();
  watched_ = false;
}

// This directory's chunks cannot be watched: the polled way from now on (asked again later).
EventReadCache::Step EventReadCache::give_up_watching() {
  stop_watching();
  refused_ = true;
  refused_at_ = calls_;
  return Step::kUnwatchable;
}

void EventReadCache::forget() {
  close_all();
  resolved_ = 0;
  first_.assign(1, 0);
  end_known_ = false;
  entries_chunk_ = UINT64_MAX;
}

void EventReadCache::apply(const ChunkChanges& changes) {
  if (changes.everything) {
    forget();
    return;
  }
  for (std::uint64_t n : changes.renamed) {
    if (n < chunks_.size()) {
      // Opened again by name when next needed; let go of now, as the file may be gone.
      close_pair(n);
      chunks_[n].renamed = true;
      stale_from(n);
    } else if (n == chunks_.size()) {
      end_known_ = false;  // the chunk after the last may open now
    }
  }
  for (std::uint64_t n : changes.rewritten) {
    if (n < chunks_.size()) {
      chunks_[n].rewritten = true;
      stale_from(n);
    }
  }
}

// Chunk `n` changed: the positions of its events and of every later chunk's are looked at again
// (their files and counts stay where unchanged).
void EventReadCache::stale_from(std::uint64_t n) {
  resolved_ = std::min<std::size_t>(resolved_, n);
  if (entries_chunk_ == n) entries_chunk_ = UINT64_MAX;
}

void EventReadCache::drop_from(std::size_t n) {
  for (std::size_t k = open_.size(); k-- > 0;)
    if (open_[k] >= n) close_pair(open_[k]);
  chunks_.resize(n);
  if (entries_chunk_ != UINT64_MAX && entries_chunk_ >= n) entries_chunk_ = UINT64_MAX;
}

// Makes chunks known until event `index` lies among them (`kResolved`) or no further chunk can
// be (`kEveryEvent`: until the last).
EventReadCache::Step EventReadCache::resolve_through(std::uint64_t index) {
  Step step = Step::kResolved;
  while (step == Step::kResolved && index >= first_[resolved_]) step = resolve_next();
  return step;
}

// Makes chunk `resolved_` known as it is now: opened again where its names changed, counted
// again where its .idx changed, and placed after the chunks before it.
EventReadCache::Step EventReadCache::resolve_next() {
  const std::size_t n = resolved_;
  if (n == chunks_.size() || chunks_[n].renamed) {
    if (n == chunks_.size()) {
      if (end_known_) return Step::kEnd;
      chunks_.emplace_back();
    } else {
      close_pair(n);
    }
    const int error = open_pair(n, true);
    if (error == ELOOP) return give_up_watching();
    if (error != 0) {
      drop_from(n);
      end_known_ = lasting(error);
      return Step::kEnd;
    }
    // A watch sees changes made through the directory's own entries: a chunk file that is a
    // symbolic link (opened with O_NOFOLLOW, it does not open) or has other names (hard links,
    // in other directories) can change unseen.
    if (chunks_[n].other_names) return give_up_watching();
    chunks_[n].renamed = false;
    chunks_[n].rewritten = true;
  }
  Chunk& c = chunks_[n];
  if (c.rewritten) {
    if (c.bin_fd < 0 && open_pair(n, true) != 0) return Step::kEnd;  // for now (out of descriptors)
    if (!measure(c)) return Step::kFailed;
    c.rewritten = false;
    c.last_use = ++clock_;
  }
  if (first_.size() < n + 2) first_.resize(n + 2);
  first_[n + 1] = first_[n] + c.count;
  resolved_ = n + 1;
  return Step::kResolved;
}

// Entry `i` of chunk `n` (open as `c`), from the entries read with an earlier one when they
// cover it. A read just past the entries at hand (events in order, or every few) reads the
// entries after it too; any other reads its own entry alone, as cheap as that.
std::optional<EventReadCache::Entry> EventReadCache::cached_entry(std::uint64_t n, const Chunk& c,
                                                                 std::uint64_t i) {
  if (entries_chunk_ != n || i < entries_first_ || i - entries_first_ >= entries_count_) {
    const bool onwards = entries_chunk_ == n && i >= entries_first_ && i - entries_first_ < 2 * kCachedEntries;
    const std::size_t wanted = (onwards ? kCachedEntries : 1) * chunk::kIndexEntrySize;
    entries_chunk_ = UINT64_MAX;
    ssize_t got;
    do got = ::pread(c.idx_fd, entries_, wanted, static_cast<off_t>(i * chunk::kIndexEntrySize));
    while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(chunk::kIndexEntrySize)) return std::nullopt;
    entries_chunk_ = n;
    entries_first_ = i;
    entries_count_ = static_cast<std::size_t>(got) / chunk::kIndexEntrySize;
  }
  const std::uint8_t* raw = entries_ + (i - entries_first_) * chunk::kIndexEntrySize;
  return Entry{get_u32(raw), get_u32(raw + 4)};
}

}  // namespace quillstore::acquisition::detail
