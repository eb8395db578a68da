#include "change_watch.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "quillstore/acquisition/chunk.hpp"

namespace quillstore::acquisition::detail {

namespace {

// Everything that changes what a new handle would read: entries created, removed, renamed or
// given other permissions, .idx files written to or cut, and the directory itself going away.
constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose files other hosts (or a user-space server) change without the local
// kernel seeing it, so that a watch would miss changes.
bool changed_elsewhere(long type) {
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE (sshfs, virtiofs, ...)
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x19830326:  // BeeGFS
    case 0x564C:      // NCP
      return true;
    default:
      return false;
  }
}

void list(std::vector<std::uint64_t>& chunks, std::uint64_t n, ChunkChanges& changes) {
  if (changes.everything || std::find(chunks.begin(), chunks.end(), n) != chunks.end()) return;
  if (chunks.size() >= ChangeWatch::kMaxListed) {
    changes.clear();
    changes.everything = true;
    return;
  }
  chunks.push_back(n);
}

void everything(ChunkChanges& changes) {
  changes.clear();
  changes.everything = true;
}

}  // namespace

ChangeWatch& ChangeWatch::instance() {
  // Never destroyed: handles may outlive static destruction (an interpreter shutting down).
  static ChangeWatch* const watch = [] {
    auto* w = new ChangeWatch();
    ::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] {
                       ChangeWatch& self = instance();
                       self.after_fork_in_child();
                       self.mutex_.unlock();
                     });
    return w;
  }();
  return *watch;
}

namespace {
// Made as the program or module loads, before its threads could race a fork: were it made first on
// one thread while another forks, the making would wait for the fork (`pthread_atfork` waits for
// it) and the child would find it half made, and wait for its lock forever at its first call.
[[maybe_unused]] const ChangeWatch& kMadeAtLoad = ChangeWatch::instance();
}  // namespace

void ChangeWatch::after_fork_in_child() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ++generation_;
  watched_.clear();
}

void ChangeWatch::open_instance() {
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void ChangeWatch::refuse_for_tests(bool refuse) {
  std::lock_guard lock(mutex_);
  refused_ = refuse;
}

bool ChangeWatch::subscribe(Subscription& sub, const std::string& path, const struct stat& identity) {
  unsubscribe(sub);
  std::lock_guard lock(mutex_);
  const char* dir = path.empty() ? "." : path.c_str();
  struct statfs fs {};
  if (refused_ || ::statfs(dir, &fs) != 0 || changed_elsewhere(fs.f_type)) return false;
  open_instance();
  if (fd_ < 0) return false;
  const int wd = ::inotify_add_watch(fd_, dir, kMask);
  if (wd < 0) return false;
  auto& subscribers = watched_[wd];
  // The watch is on whatever `path` led to meanwhile: it must still be the directory the
  // caller looked at, so that every change after its look is reported.
  struct stat now {};
  if (::stat(dir, &now) != 0 || now.st_dev != identity.st_dev || now.st_ino != identity.st_ino) {
    if (subscribers.empty()) remove_watch(wd);
    return false;
  }
  subscribers.push_back(&sub);
  sub.wd = wd;
  sub.generation = generation_;
  sub.pending.clear();
  return true;
}

void ChangeWatch::unsubscribe(Subscription& sub) {
  std::lock_guard lock(mutex_);
  if (sub.wd >= 0 && sub.generation == generation_) {
    if (auto it = watched_.find(sub.wd); it != watched_.end()) {
      std::erase(it->second, &sub);
      if (it->second.empty()) remove_watch(sub.wd);
    }
  }
  sub.wd = -1;
  sub.pending.clear();
}

// Removing a watch costs about a microsecond, and queues one last event for it (IN_IGNORED):
// the queue is taken at once, so that handles dropped while no other handle collects do not
// fill it up (an overflow would make every watched handle forget what it kept).
void ChangeWatch::remove_watch(int wd) {
  ::inotify_rm_watch(fd_, wd);
  watched_.erase(wd);
  drain();
}

bool ChangeWatch::collect(Subscription& sub, ChunkChanges& out) {
  std::lock_guard lock(mutex_);
  if (sub.wd >= 0 && sub.generation == generation_) drain();
  if (sub.wd < 0 || sub.generation != generation_) {
    sub.wd = -1;
    everything(out);
    return false;
  }
  std::swap(out, sub.pending);
  sub.pending.clear();
  return true;
}

void ChangeWatch::drain() {
  constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;
  alignas(inotify_event) char buffer[16 * 1024];
  const auto to_all = [&] {
    for (auto& [wd, subscribers] : watched_)
      for (Subscription* s : subscribers) everything(s->pending);
  };
  // Asking how much is queued costs less than a read that finds nothing.
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0) return;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {  // cannot happen with a working instance: trust nothing
      to_all();
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        to_all();
        continue;
      }
      const auto it = watched_.find(event->wd);
      if (it == watched_.end()) continue;  // a watch given up since
      if (event->mask & IN_IGNORED) {      // the directory is gone (or its file system)
        for (Subscription* s : it->second) {
          everything(s->pending);
          s->wd = -1;
        }
        watched_.erase(it);
        continue;
      }
      if (event->len == 0 || (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
        for (Subscription* s : it->second) everything(s->pending);  // the directory itself changed
        continue;
      }
      const std::string_view name(event->name);
      const auto number = chunk::chunk_file_number(name);
      if (!number) continue;  // metadata, misc data and other files: no chunk reads them
      const bool renamed = event->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB);
      const bool rewritten = !renamed && name.ends_with(".idx");  // a written .bin moves no entry
      if (!renamed && !rewritten) continue;
      for (Subscription* s : it->second) list(renamed ? s->pending.renamed : s->pending.rewritten, *number, s->pending);
    }
    // A read that left room for the largest event took everything queued.
    if (static_cast<std::size_t>(n) <= sizeof buffer - kLargestEvent) return;
  }
}

}  // namespace quillstore::acquisition::detail
