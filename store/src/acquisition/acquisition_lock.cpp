#include "quillstore/acquisition/acquisition_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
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

// Wakes a waiter for an acquisition's lock as soon as a holder lets it go: the kernel reports
// the end of an open file description of the directory (its last close, which drops its lock)
// as IN_CLOSE_* on the directory itself, an event without a name (closes of the files in it come
// with theirs, and are passed over). Without inotify (its instances can run out), a short sleep
// stands in.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(const std::filesystem::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ReleaseWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Until the directory was let go since the last call, or for at most `most` (a few
  // milliseconds at a time, should a release go unreported).
  void wait(std::chrono::nanoseconds most) {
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

 private:
  int fd_;
};

}  // namespace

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

Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir) {
  return lock_acquisition(dir, std::chrono::milliseconds(0));
}

Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir,
                                                                         std::chrono::milliseconds patience) {
  int fd = WriterDescriptors::get().add([&] {
    int opened;
    do opened = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    return opened;
  });
  if (fd < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
  if (detail::try_lock(fd)) return std::optional<AcquisitionLock>(AcquisitionLock(fd));
  if (patience.count() > 0) {
    // Held: tried again each time a holder may have let it go, first right after the watch is
    // set (a release before that is not reported).
    const auto give_up = std::chrono::steady_clock::now() + patience;
    ReleaseWatch released(dir);
    for (auto now = std::chrono::steady_clock::now(); now < give_up; now = std::chrono::steady_clock::now()) {
      if (detail::try_lock(fd)) return std::optional<AcquisitionLock>(AcquisitionLock(fd));
      released.wait(give_up - now);
    }
    if (detail::try_lock(fd)) return std::optional<AcquisitionLock>(AcquisitionLock(fd));
  }
  close_writer_fd(fd);
  return std::optional<AcquisitionLock>();
}

}  // namespace quillstore::acquisition
