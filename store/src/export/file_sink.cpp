/*
 * Wraps a POSIX file descriptor that collects small writes in `buf_` until they would exceed
 * `kFileBufferSize`, then hands them to write(2). Failures are strings carrying the `strerror`
 * text. A move passes the descriptor on and leaves the source at -1, so only one object ever
 * closes it. `close` flushes first; the destructor and move assignment call it and drop its
 * result, so callers who need write errors must call `close` themselves.
 */
#include "quillstore/export/file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillstore::export_::csv {

namespace {

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<BufferedFile, std::string> BufferedFile::create(const std::filesystem::path& path) {
  int fd;
  do {
    // Retries an open interrupted by a signal; an existing file is truncated.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(system_error("open"));
  return BufferedFile(fd);
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept : fd_(other.fd_), buf_(std::move(other.buf_)) {
  other.fd_ = -1;
  other.buf_.clear();
}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)close();
    fd_ = other.fd_;
    buf_ = std::move(other.buf_);
    other.fd_ = -1;
    other.buf_.clear();
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) (void)close();
}

Result<void, std::string> BufferedFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_error("write"));
    }
    // write(2) may take fewer bytes than asked, so the loop resends the remainder until the view
    // is empty.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, std::string> BufferedFile::flush_buffer() {
  if (buf_.empty()) return {};
  const std::string_view pending(buf_.data(), buf_.size());
  buf_.clear();
  return write_all(pending);
}

Result<void, std::string> BufferedFile::write(std::string_view bytes) {
  if (fd_ < 0) return err(std::string("write to a closed file"));
  // Pending bytes go out first to keep file order; a write that fits is then appended to the
  // buffer, otherwise it goes straight to the file.
  if (buf_.size() + bytes.size() > kFileBufferSize) {
    if (auto r = flush_buffer(); !r) return r;
  }
  // Writes at least as large as the buffer go straight to the file.
  if (bytes.size() >= kFileBufferSize) return write_all(bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void, std::string> BufferedFile::close() {
  if (fd_ < 0) return {};
  auto flushed = flush_buffer();
  const int fd = fd_;
  fd_ = -1;
  // close(2) is not retried: the descriptor is gone whatever it reports.
  if (::close(fd) != 0 && flushed) return err(system_error("close"));
  return flushed;
}

}  // namespace quillstore::export_::csv
