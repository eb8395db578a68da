// The process's one inotify instance, shared by the `Acquisition` handles that are read again
// and again: one watch per directory, however many handles read it. The kernel queues a
// directory's changes as they are made (within the system call that makes them), so a handle
// learns what changed since its last call from one non-blocking read at its next call, and
// trusts what it kept for everything else. No thread waits for the changes: whichever call
// reads the queue files each change with the subscriptions of its directory, and each handle
// takes its own at its next call (a removed chunk file is let go of then).
//
// The instance, once opened, stays for the process: closing one costs the kernel milliseconds
// (it waits until no reader can still see its watches), which a handle dropped after a few
// reads would pay. A watch goes with its last subscriber (removing one costs about a
// microsecond), so the process holds watches only for directories that handles watch now.
//
// Thread-safe: every call takes the watch's lock. After a fork the child gets an instance of
// its own (the inherited one is shared with the parent, whose changes it would consume).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillstore::acquisition::detail {

// What changed among a directory's chunk files since they were last collected.
struct ChunkChanges {
  // Anything may have changed (the kernel's queue overflowed, the directory itself moved,
  // too many changes to list): nothing kept can be trusted.
  bool everything = false;
  // Chunks a file of which was created, removed, renamed or had its attributes changed: the
  // pair must be opened again by name (it may no longer open, or be another file).
  std::vector<std::uint64_t> renamed;
  // Chunks whose .idx was written to or cut: their event counts and entries changed.
  std::vector<std::uint64_t> rewritten;

  void clear() {
    everything = false;
    renamed.clear();
    rewritten.clear();
  }
};

class ChangeWatch {
 public:
  // One handle's interest in one directory. Owned by the handle; the watch keeps a pointer to
  // it while it is subscribed, and fills `pending` under its lock. A subscriber that goes away
  // unsubscribes first.
  struct Subscription {
    int wd = -1;                  // the directory's watch; -1 while not subscribed
    std::uint64_t generation = 0;  // the instance it was made with
    ChunkChanges pending;
  };

  // At most this many chunks are listed per kind before `everything` stands for them.
  static constexpr std::size_t kMaxListed = 64;

  static ChangeWatch& instance();

  // Starts reporting the changes of the directory at `path`, which `identity` (a stat of
  // `path` taken just before) describes. False when no watch can be had: no instance (the
  // per-user limit of instances reached), no watch (the per-user limit of watches reached), a
  // file system whose changes made elsewhere the kernel does not see (NFS, CIFS, FUSE and their
  // kin), or `path` no longer leading to that directory once the watch is set.
  bool subscribe(Subscription& sub, const std::string& path, const struct stat& identity);
  // Stops reporting to `sub` (a no-op when it is not subscribed). The directory's watch is
  // removed with its last subscriber; the instance stays.
  void unsubscribe(Subscription& sub);
  // Takes what the kernel queued (one non-blocking read when anything is), files each change
  // with the subscriptions of its directory, and moves `sub`'s changes into `out`. False when
  // `sub` is no longer subscribed (its watch went with its directory, or the process forked):
  // `out.everything` is then set, and the caller subscribes again.
  bool collect(Subscription& sub, ChunkChanges& out);

  // Tests: behave as when every watch is refused (the per-user limit reached).
  void refuse_for_tests(bool refuse);

 private:
  ChangeWatch() = default;
  // Takes what the kernel queued.
  void drain();
  void open_instance();
  void remove_watch(int wd);
  void after_fork_in_child();

  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t generation_ = 1;
  bool refused_ = false;
  std::unordered_map<int, std::vector<Subscription*>> watched_;  // by watch descriptor
};

}  // namespace quillstore::acquisition::detail
