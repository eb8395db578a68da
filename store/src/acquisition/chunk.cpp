#include "quillstore/acquisition/chunk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace quillstore::acquisition::chunk {

namespace {

using logging::Level;

std::uint64_t allocation_granularity() {
  long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::uint64_t>(page > 0 ? page : 4096) * 256;
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
         static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes as much of [data, data+len) at `offset` as the OS takes; returns the bytes written.
std::size_t pwrite_some(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, data + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Reads exactly `len` bytes at `offset`; false on error or when the file ends first.
bool pread_exact(int fd, std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, data + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool file_size(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

std::filesystem::path bin_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / fmt::format("{}.bin", n);
}

std::filesystem::path idx_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / fmt::format("{}.idx", n);
}

// ---------------------------------------------------------------------------------------------
// WriteChunkFileBuilder

WriteChunkFileBuilder::WriteChunkFileBuilder()
    : capacity_(kChunkCapacity), buffering_(allocation_granularity()) {}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::span<const std::uint8_t> bytes) {
  metadata_.emplace(bytes.begin(), bytes.end());
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::string_view text) {
  metadata_.emplace(text.begin(), text.end());
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::capacity(std::uint64_t capacity) {
  capacity_ = capacity;
  return *this;
}

Result<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(const std::filesystem::path& dir,
                                                                     std::uint64_t n,
                                                                     const logging::Span& parent) const {
  auto bin = bin_path(dir, n);
  int bin_fd = open_retry(bin.c_str(), O_RDWR | O_CREAT, 0666);
  if (bin_fd < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
  int idx_fd = open_retry(idx_path(dir, n).c_str(), O_WRONLY | O_CREAT, 0666);
  if (idx_fd < 0) {
    close_fd(bin_fd);
    return err(AcquisitionError(AcquisitionError::InvalidPath));
  }
  // Never write over a pair that already holds data: its events would be corrupted.
  std::uint64_t bin_size = 0, idx_size = 0;
  if (!file_size(bin_fd, bin_size) || !file_size(idx_fd, idx_size)) {
    close_fd(bin_fd);
    close_fd(idx_fd);
    return err(AcquisitionError(AcquisitionError::InvalidPath));
  }
  if (bin_size != 0 || idx_size != 0) {
    close_fd(bin_fd);
    close_fd(idx_fd);
    return err(AcquisitionError(AcquisitionError::AlreadyExists));
  }
  int handle = ::fcntl(bin_fd, F_DUPFD_CLOEXEC, 0);
  if (handle < 0) {
    close_fd(bin_fd);
    close_fd(idx_fd);
    return err(AcquisitionError(AcquisitionError::CreationError));
  }
  WriteChunkFile file(bin_fd, handle, idx_fd, std::move(bin), capacity_, buffering_);
  if (metadata_) {
    auto written = file.write_metadata(*metadata_);
    if (!written) return err(std::move(written).error());
  }
  return file;
}

// ---------------------------------------------------------------------------------------------
// WriteChunkFile

WriteChunkFile::WriteChunkFile(int bin_fd, int bin_handle, int idx_fd, std::filesystem::path bin_path,
                               std::uint64_t capacity, std::uint64_t buffering)
    : bin_fd_(bin_fd),
      bin_handle_(bin_handle),
      idx_fd_(idx_fd),
      bin_path_(std::move(bin_path)),
      capacity_(capacity),
      buffering_(buffering) {
  buffer_.reserve(kWriteBufferSize);
}

WriteChunkFile::WriteChunkFile(WriteChunkFile&& o) noexcept
    : bin_fd_(std::exchange(o.bin_fd_, -1)),
      bin_handle_(std::exchange(o.bin_handle_, -1)),
      idx_fd_(std::exchange(o.idx_fd_, -1)),
      bin_path_(std::move(o.bin_path_)),
      capacity_(o.capacity_),
      buffering_(o.buffering_),
      last_event_offset_(o.last_event_offset_),
      metadata_written_(o.metadata_written_),
      allocated_(o.allocated_),
      buffer_(std::move(o.buffer_)),
      flushed_offset_(o.flushed_offset_),
      buffered_entries_(std::move(o.buffered_entries_)),
      index_queue_(std::move(o.index_queue_)),
      idx_size_(o.idx_size_) {
  o.buffer_.clear();
  o.buffered_entries_.clear();
  o.index_queue_.clear();
}

WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& o) noexcept {
  if (this != &o) {
    this->~WriteChunkFile();
    new (this) WriteChunkFile(std::move(o));
  }
  return *this;
}

WriteChunkFile::~WriteChunkFile() {
  if (bin_fd_ >= 0) (void)truncate();
  close_all();
}

void WriteChunkFile::close_all() {
  close_fd(bin_handle_);
  close_fd(bin_fd_);
  close_fd(idx_fd_);
}

std::string WriteChunkFile::debug_string() const {
  auto file = logging::DebugRecord("File")
                  .field("fd", std::to_string(bin_fd_))
                  .field("path", logging::debug_path(bin_path_))
                  .field("read", "true")
                  .field("write", "true")
                  .str();
  auto writer = logging::DebugRecord("BufWriter")
                    .field("writer", file)
                    .field("buffer", fmt::format("{}/{}", buffer_.size(), kWriteBufferSize))
                    .str();
  return logging::DebugRecord("WriteChunkFile")
      .field("allocated", allocated_ ? "true" : "false")
      .field("bin_file", writer)
      .field("buffering", std::to_string(buffering_))
      .field("capacity", std::to_string(capacity_))
      .field("last_event_offset", std::to_string(last_event_offset_))
      .field("unwritten_amount", std::to_string(buffer_.size()))
      .str();
}

Result<void, AcquisitionError> WriteChunkFile::write_metadata(std::span<const std::uint8_t> bytes) {
  if (metadata_written_) return err(AcquisitionError(AcquisitionError::MetadataAlreadyWritten));
  std::vector<std::uint8_t> header(8 + bytes.size());
  put_u32(header.data(), 1);
  put_u32(header.data() + 4, static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(header.data() + 8, bytes.data(), bytes.size());
  // Nothing is buffered before the header, so it goes straight to offset 0.
  if (pwrite_some(bin_fd_, header.data(), header.size(), 0) != header.size())
    return err(AcquisitionError(AcquisitionError::CreationError));
  last_event_offset_ = header.size();
  flushed_offset_ = header.size();
  metadata_written_ = true;
  return {};
}

Result<void, AcquisitionError> WriteChunkFile::allocate(const logging::Span& parent) {
  logging::Span span = parent;
  if (logging::enabled(Level::Info, kLogTarget))
    span = logging::Span::enter(parent, Level::Info, kLogTarget, "allocate", {{"self", debug_string()}});
  if (allocated_) return {};
  QLOG_DEBUG(span, kLogTarget, fmt::format("Allocating chunk with capacity {} MB", capacity_ / 1'000'000));
  int rc;
  do rc = ::ftruncate(bin_handle_, static_cast<off_t>(capacity_));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    AcquisitionError error(AcquisitionError::WriteError);
    QLOG_ERROR(span, kLogTarget, "", {"error", error.to_string()});
    return err(std::move(error));
  }
  allocated_ = true;
  return {};
}

bool WriteChunkFile::flush_buffer() {
  if (!buffer_.empty()) {
    std::size_t done = pwrite_some(bin_fd_, buffer_.data(), buffer_.size(), flushed_offset_);
    flushed_offset_ += done;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  }
  release_entries();
  return buffer_.empty();
}

void WriteChunkFile::release_entries() {
  std::size_t released = 0;
  for (const auto& e : buffered_entries_) {
    if (e.offset + e.length > flushed_offset_) break;
    std::uint8_t raw[kIndexEntrySize];
    put_u32(raw, static_cast<std::uint32_t>(e.offset));
    put_u32(raw + 4, static_cast<std::uint32_t>(e.length));
    index_queue_.insert(index_queue_.end(), raw, raw + kIndexEntrySize);
    ++released;
  }
  buffered_entries_.erase(buffered_entries_.begin(),
                          buffered_entries_.begin() + static_cast<std::ptrdiff_t>(released));
}

bool WriteChunkFile::write_index() {
  if (index_queue_.empty()) return true;
  std::size_t done = pwrite_some(idx_fd_, index_queue_.data(), index_queue_.size(), idx_size_);
  // Only whole entries count; a partial tail is rewritten by the next attempt.
  done -= done % kIndexEntrySize;
  idx_size_ += done;
  index_queue_.erase(index_queue_.begin(), index_queue_.begin() + static_cast<std::ptrdiff_t>(done));
  return index_queue_.empty();
}

Result<void, AcquisitionError> WriteChunkFile::write(std::vector<std::uint8_t> event, const logging::Span& parent) {
  return write(std::span<const std::uint8_t>(event), parent);
}

Result<void, AcquisitionError> WriteChunkFile::write(std::span<const std::uint8_t> event,
                                                     const logging::Span& parent) {
  const std::uint64_t len = event.size();
  if (!metadata_written_) return err(AcquisitionError(AcquisitionError::MetadataMissing));
  if (last_event_offset_ + len >= capacity_) return err(AcquisitionError(AcquisitionError::FullChunk));
  if (auto allocated = allocate(parent); !allocated) return allocated;

  const Entry entry{last_event_offset_, len};
  if (len <= kWriteBufferSize - buffer_.size()) {
    buffer_.insert(buffer_.end(), event.begin(), event.end());
    buffered_entries_.push_back(entry);
    last_event_offset_ += len;
    return {};
  }

  // The buffer must go out first, followed by the entries of its events. On failure this
  // event is refused and the chunk stays as it was; the next call retries the buffer.
  if (!flush_buffer() || !write_index()) return err(AcquisitionError(AcquisitionError::WriteError));

  if (len >= kWriteBufferSize) {
    // Straight to the file, then its entry.
    if (pwrite_some(bin_fd_, event.data(), event.size(), flushed_offset_) != event.size())
      return err(AcquisitionError(AcquisitionError::WriteError));
    std::uint8_t raw[kIndexEntrySize];
    put_u32(raw, static_cast<std::uint32_t>(entry.offset));
    put_u32(raw + 4, static_cast<std::uint32_t>(entry.length));
    index_queue_.assign(raw, raw + kIndexEntrySize);
    if (!write_index()) {
      // Not indexed: forget the event; its bytes are overwritten by the next one.
      index_queue_.clear();
      return err(AcquisitionError(AcquisitionError::WriteError));
    }
    flushed_offset_ += len;
    last_event_offset_ += len;
    return {};
  }

  buffer_.insert(buffer_.end(), event.begin(), event.end());
  buffered_entries_.push_back(entry);
  last_event_offset_ += len;
  return {};
}

Result<void, AcquisitionError> WriteChunkFile::truncate(const logging::Span& parent) {
  logging::Span span = parent;
  if (logging::enabled(Level::Info, kLogTarget))
    span = logging::Span::enter(parent, Level::Info, kLogTarget, "truncate", {{"self", debug_string()}});
  QLOG_DEBUG(span, kLogTarget, "Finalizing chunk");
  bool ok = flush_buffer() && write_index();
  if (ok) {
    int rc;
    do rc = ::ftruncate(bin_handle_, static_cast<off_t>(last_event_offset_));
    while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  if (!ok) {
    AcquisitionError error(AcquisitionError::WriteError);
    QLOG_ERROR(span, kLogTarget, "", {"error", error.to_string()});
    return err(std::move(error));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// ReadChunkFile

Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const std::filesystem::path& dir,
                                                                       std::uint64_t n) {
  int bin_fd = open_retry(bin_path(dir, n).c_str(), O_RDONLY);
  if (bin_fd < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
  int idx_fd = open_retry(idx_path(dir, n).c_str(), O_RDONLY);
  if (idx_fd < 0) {
    close_fd(bin_fd);
    return err(AcquisitionError(AcquisitionError::InvalidPath));
  }
  return ReadChunkFile(bin_fd, idx_fd);
}

ReadChunkFile::ReadChunkFile(ReadChunkFile&& o) noexcept
    : bin_fd_(std::exchange(o.bin_fd_, -1)), idx_fd_(std::exchange(o.idx_fd_, -1)) {}

ReadChunkFile& ReadChunkFile::operator=(ReadChunkFile&& o) noexcept {
  if (this != &o) {
    close_fd(bin_fd_);
    close_fd(idx_fd_);
    bin_fd_ = std::exchange(o.bin_fd_, -1);
    idx_fd_ = std::exchange(o.idx_fd_, -1);
  }
  return *this;
}

ReadChunkFile::~ReadChunkFile() {
  close_fd(bin_fd_);
  close_fd(idx_fd_);
}

Result<std::uint64_t, AcquisitionError> ReadChunkFile::len() const {
  std::uint64_t size = 0;
  if (!file_size(idx_fd_, size)) return err(AcquisitionError(AcquisitionError::InvalidPath));
  return size / kIndexEntrySize;
}

Result<std::vector<std::uint8_t>, AcquisitionError> ReadChunkFile::get(std::uint64_t i) const {
  std::uint64_t idx_size = 0;
  if (!file_size(idx_fd_, idx_size)) return err(AcquisitionError(AcquisitionError::InvalidPath));
  if (i >= idx_size / kIndexEntrySize) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  std::uint8_t raw[kIndexEntrySize];
  // The .idx may have been shortened since its size was read.
  if (!pread_exact(idx_fd_, raw, kIndexEntrySize, i * kIndexEntrySize))
    return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  const std::uint64_t offset = get_u32(raw);
  const std::uint64_t length = get_u32(raw + 4);

  std::uint64_t bin_size = 0;
  if (!file_size(bin_fd_, bin_size)) return err(AcquisitionError(AcquisitionError::InvalidPath));
  if (offset + length > bin_size) return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  std::vector<std::uint8_t> out(length);
  if (length != 0 && !pread_exact(bin_fd_, out.data(), length, offset))
    return err(AcquisitionError(AcquisitionError::IndexOutOfBounds));
  return out;
}

}  // namespace quillstore::acquisition::chunk
