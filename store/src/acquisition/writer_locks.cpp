#include "writer_locks.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillstore::acquisition::detail {

WriterDescriptors& WriterDescriptors::get() {
  static WriterDescriptors* const instance = [] {
    auto* d = new WriterDescriptors;  // never destroyed: a fork may come at any time
    ::pthread_atfork(&prepare, &parent, &child);
    return d;
  }();
  return *instance;
}

namespace {
// Made as the program or module loads, before its threads could race a fork: were it made first
// on one thread while another forks, the making would wait for the fork (`pthread_atfork` waits
// for it) and the child would find it half made, and wait for it forever at its first chunk.
[[maybe_unused]] const WriterDescriptors& kMadeAtLoad = WriterDescriptors::get();
}  // namespace

void WriterDescriptors::record(int fd) {
  const int saved = errno;
  fds_.push_back(fd);
  errno = saved;
}

void WriterDescriptors::close(int& fd) {
  if (fd < 0) return;
  std::lock_guard lock(mutex_);
  // Not found in a forked child, which forgot the parent's (now /dev/null) on the way.
  if (auto at = std::find(fds_.begin(), fds_.end(), fd); at != fds_.end()) fds_.erase(at);
  ::close(fd);
  fd = -1;
}

void WriterDescriptors::prepare() { get().mutex_.lock(); }
void WriterDescriptors::parent() { get().mutex_.unlock(); }
void WriterDescriptors::child() {
  WriterDescriptors& d = get();
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (int fd : d.fds_) {
    if (null_fd < 0 || ::dup3(null_fd, fd, O_CLOEXEC) < 0) ::close(fd);
  }
  if (null_fd >= 0) ::close(null_fd);
  d.fds_.clear();
  d.mutex_.unlock();
}

bool try_lock(int fd) {
  int rc;
  do rc = ::flock(fd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  return rc == 0 || errno != EWOULDBLOCK;
}

}  // namespace quillstore::acquisition::detail
