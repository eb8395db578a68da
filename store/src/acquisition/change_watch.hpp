// The process's one inotify instance, shared by the `Acquisition` handles that are read again
// and again: one watch per directory, however many handles read it. The kernel queues a
// directory's changes as they are made (within the system call that makes them), so a handle
// learns what changed since its last call from one non-blocking read, and trusts what it kept
// for everything else.
//
// A removal must not wait for a handle's next call: a handle that keeps a removed chunk file
// open keeps its space taken. A thread of the watch's own waits for the kernel's changes and
// tells each handle whose chunk file or directory went (`Listener`) at once, so that it lets go
// of the files; the thread is started with the first watch and stays for the process.
//
// The instance, once opened, stays for the process: closing one costs the kernel milliseconds
// (it waits until no reader can still see its watches), which a handle dropped after a few
// reads would pay. A watch goes with its last subscriber (removing one costs about a
// microsecond), so the process holds watches only for directories that handles watch now.
//
// Thread-safe: every call takes the watch's lock. After a fork the child gets an instance of
// its own (the inherited one is shared with the parent, whose changes it would consume), and a
// thread of its own with its first watch.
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
  // Told when a chunk file of its directory was removed or renamed, or the directory itself
  // went (or anything may have changed).
  class Listener {
   public:
    // Called with the watch's lock held, by whichever thread took the change from the kernel
    // (the watch's thread, or a call of another handle; never one collecting for this
    // subscription): the listener may take `pending` and let go of what it kept. It must not
    // block, nor call the watch.
    virtual void removed(ChunkChanges& pending) noexcept = 0;

   protected:
    ~Listener() = default;
  };

  // One handle's interest in one directory. Owned by the handle; the watch keeps a pointer to
  // it while it is subscribed, and fills `pending` under its lock. A subscriber that goes away
  // unsubscribes first: until then the watch may tell its listener.
  struct Subscription {
    int wd = -1;                  // the directory's watch; -1 while not subscribed
    std::uint64_t generation = 0;  // the instance it was made with
    ChunkChanges pending;
    Listener* listener = nullptr;  // set by the owner, told of removals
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
  // Takes what the kernel queued, hands each change to the subscriptions of its directory (and
  // tells the others' listeners of removals), and moves `sub`'s changes into `out`. False when `sub` is no longer subscribed (its watch went
  // with its directory, or the process forked): `out.everything` is then set, and the caller
  // subscribes again.
  bool collect(Subscription& sub, ChunkChanges& out);

  // Tests: behave as when every watch is refused (the per-user limit reached).
  void refuse_for_tests(bool refuse);

 private:
  ChangeWatch() = default;
  // Takes what the kernel queued; `collecting` (being collected by the caller) is not told.
  void drain(const Subscription* collecting = nullptr);
  void open_instance();
  void start_thread();
  void wait_for_changes(int fd, std::uint64_t generation);
  void remove_watch(int wd);
  void after_fork_in_child();

  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t generation_ = 1;
  bool refused_ = false;
  bool thread_started_ = false;  // for this generation
  std::unordered_map<int, std::vector<Subscription*>> watched_;  // by watch descriptor
  std::vector<Subscription*> to_tell_;  // of one drain, reused
};

}  // namespace quillstore::acquisition::detail
