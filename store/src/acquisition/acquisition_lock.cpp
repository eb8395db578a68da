#include "quillstore/acquisition/acquisition_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "writer_locks.hpp"

namespace quillstore::acquisition {

using detail::close_writer_fd;
using detail::WriterDescriptors;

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
  const auto give_up = std::chrono::steady_clock::now() + patience;
  while (!detail::try_lock(fd)) {
    if (std::chrono::steady_clock::now() >= give_up) {
      close_writer_fd(fd);
      return std::optional<AcquisitionLock>();
    }
    // Often enough to find the moments between one passing look and the next.
    std::this_thread::sleep_for(std::chrono::microseconds(250));
  }
  return std::optional<AcquisitionLock>(AcquisitionLock(fd));
}

}  // namespace quillstore::acquisition
