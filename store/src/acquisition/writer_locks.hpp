// The descriptors through which this process writes chunks or holds a writer's lock (of a chunk
// or of a whole acquisition), and the lock itself. Shared by the chunk writer and the
// acquisition lock; not part of the store's interface.
#pragma once

#include <mutex>
#include <vector>

namespace quillstore::acquisition::detail {

// The descriptors of chunks open for writing (a writer's .bin, its duplicates, its .idx) and of
// writer locks (a chunk's, an acquisition's). A lock belongs to the open file description, which
// a forked child shares: were the child to keep it, the chunk or acquisition would stay held
// until the child ends, for the writer's own process too. So in the child every one of them is
// pointed at /dev/null, opened for reading: the locks are the parent's alone, nothing the child
// does through its copy of a chunk (a close that flushes a stale buffer) reaches the files, and
// the numbers stay taken (the copies close them later without closing another file). An exec'd
// child keeps none of them either: they are all opened close-on-exec.
// A descriptor is recorded as it opens, with no fork in between (the fork waits for the mutex).
// The one instance is made while the program or module loads. Thread-safe.
class WriterDescriptors {
 public:
  static WriterDescriptors& get();

  // Runs `open` (a descriptor, or -1 with errno set) and records what it opened.
  template <class Open>
  int add(Open&& open) {
    std::lock_guard lock(mutex_);
    const int fd = open();
    if (fd >= 0) record(fd);
    return fd;
  }
  // Closes a recorded descriptor and sets it to -1; nothing for -1.
  void close(int& fd);

 private:
  static void prepare();
  static void parent();
  static void child();
  void record(int fd);  // keeps errno

  std::mutex mutex_;
  std::vector<int> fds_;
};

// Closes a descriptor recorded by `WriterDescriptors::add`.
inline void close_writer_fd(int& fd) {
  if (fd >= 0) WriterDescriptors::get().close(fd);
}

// Takes a writer's lock (an exclusive `flock`) on `fd`'s open file description without waiting.
// False only when another description holds it; a file system that keeps no locks is written
// without one.
bool try_lock(int fd);

}  // namespace quillstore::acquisition::detail
