#include "quillstore/acquisition/acquisition_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "writer_locks.hpp"

namespace quillstore::acquisition {

using detail::close_writer_fd;
using detail::WriterDescriptors;

namespace {

// The byte of the directory whose shared record lock marks a holder's hold (`hold`).
struct flock mark_range(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return range;
}

int record_lock(int fd, int command, struct flock& range) {
  int rc;
  do rc = ::fcntl(fd, command, &range);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// The directory `dir`, opened to take its lock (a writer's descriptor); -1 when it does not open.
int open_for_lock(const std::filesystem::path& dir) {
  return WriterDescriptors::get().add([&] {
    int opened;
    do opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    return opened;
  });
}

// Takes the lock on `fd`, the directory opened for it: none when taken, else who keeps it. The
// mark is looked for only after the lock was found kept, as a holder marks its hold only once
// it has the lock (and drops the mark first): a hold seen between the two counts as a look's.
std::optional<Keeper> take(int fd) {
  if (detail::try_lock(fd)) return std::nullopt;
  struct flock range = mark_range(F_WRLCK);
  // Another description's mark conflicts with a write lock, and is the only shared one taken
  // there (a file system that keeps `flock` as a record lock reports that one as a write lock);
  // a file system that cannot tell leaves the hold a look's.
  const bool marked = record_lock(fd, F_OFD_GETLK, range) == 0 && range.l_type == F_RDLCK;
  return marked ? Keeper::kHolder : Keeper::kLook;
}

}  // namespace

ReleaseWatch::ReleaseWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  // The end of an open file description of the directory comes as IN_CLOSE_* on the directory
  // itself, an event without a name; closes of the files in it come with theirs.
  if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ReleaseWatch::~ReleaseWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void ReleaseWatch::wait(std::chrono::nanoseconds most) {
  if (fd_ < 0) {
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(most, std::chrono::microseconds(250)));
    return;
  }
  const auto until = std::chrono::steady_clock::now() + std::min<std::chrono::nanoseconds>(most, std::chrono::milliseconds(5));
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    const timespec limit{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd ready{fd_, POLLIN, 0};
    if (::ppoll(&ready, 1, &limit, nullptr) <= 0) continue;
    alignas(inotify_event) char seen[4096];
    bool released = false;
    for (ssize_t n; (n = ::read(fd_, seen, sizeof seen)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(seen + at);
        released |= event->len == 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (released) return;
  }
}

AcquisitionLock::AcquisitionLock(AcquisitionLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AcquisitionLock& AcquisitionLock::operator=(AcquisitionLock&& other) noexcept {
  if (this != &other) {
    close_writer_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AcquisitionLock::~AcquisitionLock() { close_writer_fd(fd_); }

AcquisitionLock AcquisitionLock::share() const {
  if (fd_ < 0) return {};
  const int fd = WriterDescriptors::get().add([&] { return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); });
  return fd < 0 ? AcquisitionLock() : AcquisitionLock(fd);
}

bool AcquisitionLock::hold() {
  if (fd_ < 0) return false;
  struct flock range = mark_range(F_RDLCK);
  return record_lock(fd_, F_OFD_SETLK, range) == 0;
}

bool AcquisitionLock::guards(const std::filesystem::path& dir) const {
  struct stat held {}, named {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::stat(dir.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

Result<std::variant<AcquisitionLock, Keeper>, AcquisitionError> try_lock_acquisition(const std::filesystem::path& dir) {
  int fd = open_for_lock(dir);
  if (fd < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
  if (const auto keeper = take(fd)) {
    close_writer_fd(fd);
    return std::variant<AcquisitionLock, Keeper>(*keeper);
  }
  return std::variant<AcquisitionLock, Keeper>(AcquisitionLock(fd));
}

Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir) {
  return lock_acquisition(dir, std::chrono::milliseconds(0));
}

Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir,
                                                                         std::chrono::milliseconds patience) {
  int fd = open_for_lock(dir);
  if (fd < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
  std::optional<Keeper> keeper = take(fd);
  if (keeper == Keeper::kLook && patience.count() > 0) {
    // Tried again on the same description (whose own close would wake the watch) each time a
    // hold may have ended, first right after the watch is set (a release before that is not
    // reported), and once more at the end.
    const auto give_up = std::chrono::steady_clock::now() + patience;
    ReleaseWatch released(dir);
    for (auto now = std::chrono::steady_clock::now();; now = std::chrono::steady_clock::now()) {
      keeper = take(fd);
      if (keeper != Keeper::kLook || now >= give_up) break;
      released.wait(give_up - now);
    }
  }
  if (!keeper) return std::optional<AcquisitionLock>(AcquisitionLock(fd));
  close_writer_fd(fd);
  return std::optional<AcquisitionLock>();
}

}  // namespace quillstore::acquisition
