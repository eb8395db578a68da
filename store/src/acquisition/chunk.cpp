#include "quillstore/acquisition/chunk.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "file_io.hpp"
#include "writer_locks.hpp"

namespace quillstore::acquisition::chunk {

namespace {

using logging::Level;

// Alignment of the write buffer's memory.
constexpr std::size_t kPageAlignment = 4096;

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

using acquisition::detail::close_writer_fd;
using acquisition::detail::try_lock;
using acquisition::detail::WriterDescriptors;

int ftruncate_retry(int fd, std::uint64_t length) {
  int rc;
  do rc = ::ftruncate(fd, static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Reserves the blocks of [0, length) for the file, which then reads as zeros up to `length`,
// without writing anything. Writes into reserved blocks cost the file system markedly less than
// writes that must reserve each block as they go. Only on a disk with room for the length twice
// over, so that a reservation never brings it near full (a refusal part way may hold blocks until
// the file is cut back); a file system in memory has no blocks to reserve. False when nothing
// was reserved.
bool reserve_blocks(int fd, std::uint64_t length) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) return false;
  const auto free_bytes = static_cast<unsigned __int128>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
  if (free_bytes < static_cast<unsigned __int128>(length) * 2) return false;
  int rc;
  do rc = ::fallocate(fd, 0, 0, static_cast<off_t>(length));
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Pieces per vectored write: the system's limit.
constexpr std::size_t kMaxPieces = IOV_MAX;

// Writes `head`, then `pieces`, back to back at `offset`, as far as the OS takes them, in as few
// calls as it takes (each with at most kMaxPieces pieces); returns the bytes written.
std::size_t pwrite_pieces(int fd, std::span<const std::uint8_t> head,
                          std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t offset) {
  const auto piece = [&](std::size_t i) { return i == 0 ? head : pieces[i - 1]; };
  const std::size_t all = pieces.size() + 1;
  std::size_t done = 0;
  std::size_t next = 0, into = 0;  // the first byte not written: byte `into` of piece `next`
  iovec iov[kMaxPieces];
  for (;;) {
    int count = 0;
    for (std::size_t i = next, skip = into; i < all && count < static_cast<int>(kMaxPieces); ++i, skip = 0) {
      const auto p = piece(i);
      if (p.size() > skip) iov[count++] = {const_cast<std::uint8_t*>(p.data()) + skip, p.size() - skip};
    }
    if (count == 0) return done;
    const ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done;
    done += static_cast<std::size_t>(n);
    for (std::size_t left = static_cast<std::size_t>(n); next < all;) {
      const std::size_t rest = piece(next).size() - into;
      if (left < rest) {
        into += left;
        break;
      }
      left -= rest;
      ++next;
      into = 0;
    }
  }
}

// Writes as much of [data, data+len) at `offset` as the OS takes; returns the bytes written.
std::size_t pwrite_some(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  return pwrite_pieces(fd, {data, len}, {}, offset);
}

// One past the last byte of an entry's event.
template <class Entry>
std::uint64_t entry_end(const Entry& e) {
  return std::uint64_t{get_u32(e.bytes)} + get_u32(e.bytes + 4);
}

template <class Entry>
inline void push_entry(std::vector<Entry>& entries, std::uint64_t offset, std::uint64_t length) {
  Entry& e = entries.emplace_back();
  put_u32(e.bytes, static_cast<std::uint32_t>(offset));
  put_u32(e.bytes + 4, static_cast<std::uint32_t>(length));
}

using file_io::pread_exact;

// False for a file that has no size of its own to count by (a directory, a FIFO, a device).
bool file_size(int fd, std::uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Opens `path` with `flags`, creating it when missing; `created` tells whether this call made it.
// A file that exists opens without waiting (a FIFO without a reader would hold the open up); one
// that is not regular is refused once open (`file_size`). O_NONBLOCK changes nothing for
// regular files.
int open_or_create(const std::filesystem::path& path, int flags, bool& created) {
  int fd = open_retry(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = open_retry(path.c_str(), flags | O_NONBLOCK | O_NOCTTY);
  return fd;
}

// Whether `path` still names the file open as `fd`: an opener that found a file its maker was
// making may lock it only after the maker, refused, removed it again.
bool still_named(int fd, const std::filesystem::path& path) {
  struct stat open_file {}, named {};
  return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0 && open_file.st_dev == named.st_dev &&
         open_file.st_ino == named.st_ino;
}

}  // namespace

std::filesystem::path bin_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / fmt::format("{}.bin", n);
}

std::filesystem::path idx_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / fmt::format("{}.idx", n);
}

std::optional<std::uint64_t> chunk_file_number(std::string_view file_name) {
  if (file_name.size() < 5) return std::nullopt;
  const std::string_view suffix = file_name.substr(file_name.size() - 4);
  if (suffix != ".bin" && suffix != ".idx") return std::nullopt;
  const std::string_view digits = file_name.substr(0, file_name.size() - 4);
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;  // "012.bin" is no chunk name
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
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
  auto idx = idx_path(dir, n);
  bool made_bin = false, made_idx = false;
  int bin_fd = WriterDescriptors::get().add([&] { return open_or_create(bin, O_RDWR, made_bin); });
  int idx_fd = -1;
  // A refused open leaves the directory as it found it: the file it made for a pair that holds
  // data would complete a half pair, making its entries (and the chunks after it) visible.
  // The files go while the lock is still held: no other opener takes them on meanwhile.
  const auto refuse = [&](AcquisitionError::Kind kind) {
    if (made_bin) ::unlink(bin.c_str());
    if (made_idx) ::unlink(idx.c_str());
    close_writer_fd(bin_fd);
    close_writer_fd(idx_fd);
    return err(AcquisitionError(kind));
  };
  if (bin_fd < 0) return refuse(AcquisitionError::InvalidPath);
  // The lock comes before anything is looked at or written. A .bin whose lock another writer
  // took is its own, even one this call made a moment before (the other opened it meanwhile).
  if (!try_lock(bin_fd)) {
    made_bin = false;
    return refuse(AcquisitionError::AlreadyExists);
  }
  if (!still_named(bin_fd, bin)) {
    made_bin = false;  // what the path names now is not what this call made
    return refuse(AcquisitionError::InvalidPath);
  }
  idx_fd = WriterDescriptors::get().add([&] { return open_or_create(idx, O_WRONLY, made_idx); });
  if (idx_fd < 0) return refuse(AcquisitionError::InvalidPath);
  // Never write over a pair that already holds data: its events would be corrupted.
  std::uint64_t bin_size = 0, idx_size = 0;
  if (!file_size(bin_fd, bin_size) || !file_size(idx_fd, idx_size)) return refuse(AcquisitionError::InvalidPath);
  if (bin_size != 0 || idx_size != 0) return refuse(AcquisitionError::AlreadyExists);
  int handle = WriterDescriptors::get().add([&] { return ::fcntl(bin_fd, F_DUPFD_CLOEXEC, 0); });
  if (handle < 0) return refuse(AcquisitionError::CreationError);
  WriteChunkFile file(bin_fd, handle, idx_fd, bin, capacity_, buffering_);
  if (metadata_) {
    if (auto written = file.write_metadata(*metadata_); !written) {
      // A header that does not go out (a full disk) leaves no pair behind either: an empty
      // pair would count as a chunk, and the next open would take the number after it.
      bin_fd = idx_fd = -1;  // closed with the chunk, after the files it made are gone
      auto refused = refuse(written.error().kind());
      { WriteChunkFile closed = std::move(file); }
      return refused;
    }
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
      buffering_(buffering),
      buffer_(new (std::align_val_t{kPageAlignment}) std::uint8_t[kBufferCapacity]) {
  entries_.reserve(kWriteBufferSize / 64);
}

WriteChunkFile::WriteChunkFile(WriteChunkFile&& o) noexcept
    : bin_fd_(std::exchange(o.bin_fd_, -1)),
      bin_handle_(std::exchange(o.bin_handle_, -1)),
      idx_fd_(std::exchange(o.idx_fd_, -1)),
      bin_path_(std::move(o.bin_path_)),
      capacity_(o.capacity_),
      buffering_(o.buffering_),
      last_event_offset_(o.last_event_offset_),
      metadata_written_(std::exchange(o.metadata_written_, false)),  // a moved-from chunk takes no events
      allocated_(o.allocated_),
      buffer_(std::move(o.buffer_)),
      buffered_(std::exchange(o.buffered_, 0)),
      flushed_offset_(o.flushed_offset_),
      entries_(std::move(o.entries_)),
      ready_(std::exchange(o.ready_, 0)),
      idx_size_(o.idx_size_),
      truncate_refused_(o.truncate_refused_) {
  o.entries_.clear();
}

WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& o) noexcept {
  if (this != &o) {
    this->~WriteChunkFile();
    new (this) WriteChunkFile(std::move(o));
  }
  return *this;
}

WriteChunkFile::~WriteChunkFile() { (void)close(); }

void WriteChunkFile::AlignedFree::operator()(std::uint8_t* p) const {
  ::operator delete[](p, std::align_val_t{kPageAlignment});
}

void WriteChunkFile::close_all() {
  close_writer_fd(bin_handle_);
  close_writer_fd(bin_fd_);
  close_writer_fd(idx_fd_);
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
                    .field("buffer", fmt::format("{}/{}", buffered_, kBufferCapacity))
                    .str();
  return logging::DebugRecord("WriteChunkFile")
      .field("allocated", allocated_ ? "true" : "false")
      .field("bin_file", writer)
      .field("buffering", std::to_string(buffering_))
      .field("capacity", std::to_string(capacity_))
      .field("last_event_offset", std::to_string(last_event_offset_))
      .field("unwritten_amount", std::to_string(buffered_))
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
  // Blocks reserved where the disk allows it; otherwise (or when a reservation fails part way:
  // what it took is given back first) the length alone is set.
  if (!reserve_blocks(bin_handle_, capacity_) &&
      (ftruncate_retry(bin_handle_, flushed_offset_) != 0 || ftruncate_retry(bin_handle_, capacity_) != 0)) {
    AcquisitionError error(AcquisitionError::WriteError);
    QLOG_ERROR(span, kLogTarget, "", {"error", error.to_string()});
    return err(std::move(error));
  }
  allocated_ = true;
  return {};
}

std::size_t WriteChunkFile::write_out(std::size_t count, std::span<const std::span<const std::uint8_t>> pieces) {
  const std::size_t done = pwrite_pieces(bin_fd_, {buffer_.get(), count}, pieces, flushed_offset_);
  const std::size_t from_buffer = std::min(done, count);
  if (from_buffer < buffered_)
    std::memmove(buffer_.get(), buffer_.get() + from_buffer, buffered_ - from_buffer);
  buffered_ -= from_buffer;
  flushed_offset_ += from_buffer;
  mark_ready();
  return done;
}

void WriteChunkFile::mark_ready() {
  // Entries are in file order, so the ready ones are a prefix; only the last few wait.
  std::size_t ready = entries_.size();
  for (; ready > ready_; --ready)
    if (entry_end(entries_[ready - 1]) <= flushed_offset_) break;
  ready_ = ready;
}

bool WriteChunkFile::write_index() {
  if (ready_ == 0) return true;
  const std::size_t done =
      pwrite_some(idx_fd_, entries_.front().bytes, ready_ * kIndexEntrySize, idx_size_) / kIndexEntrySize;
  // Only whole entries count; a partial tail is rewritten by the next attempt.
  idx_size_ += done * kIndexEntrySize;
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(done));
  ready_ -= done;
  return ready_ == 0;
}

Result<void, AcquisitionError> WriteChunkFile::write(std::vector<std::uint8_t> event, const logging::Span& parent) {
  return write(std::span<const std::uint8_t>(event), parent);
}

Result<void, AcquisitionError> WriteChunkFile::write(std::span<const std::uint8_t> event,
                                                     const logging::Span& parent) {
  const std::uint64_t len = event.size();
  if (!metadata_written_) return err(AcquisitionError(AcquisitionError::MetadataMissing));
  if (last_event_offset_ + len >= capacity_) return err(AcquisitionError(AcquisitionError::FullChunk));
  // Once allocated there is nothing to do and nothing to log: no span record per event.
  if (!allocated_)
    if (auto allocated = allocate(parent); !allocated) return allocated;
  // Entries the .idx refused go first; while it refuses them, no event is taken.
  if (ready_ != 0 && !write_index()) return err(AcquisitionError(AcquisitionError::WriteError));

  if (len < kDirectWriteSize) {
    // A full buffer goes out first, followed by the entries of its events. On failure this
    // event is refused and the chunk stays as it was; the next call retries the rest.
    if (len > kBufferCapacity - buffered_) {
      // More than kWriteBufferSize is buffered: write up to the last multiple of it.
      const std::size_t count = buffered_ - (flushed_offset_ + buffered_) % kWriteBufferSize;
      if (!(write_out(count) == count && write_index())) return err(AcquisitionError(AcquisitionError::WriteError));
    }
    if (len != 0) std::memcpy(buffer_.get() + buffered_, event.data(), len);
    buffered_ += len;
    push_entry(entries_, last_event_offset_, len);
    last_event_offset_ += len;
    return {};
  }

  // A large event goes out right behind the buffer in one call, then every ready entry, its
  // own last, in one write.
  const std::uint32_t end = static_cast<std::uint32_t>(len);
  const EventRun run{event, {&end, 1}};
  return write_runs({&run, 1}, WriteOut::kAll, parent);
}

Result<void, AcquisitionError> WriteChunkFile::write_run(std::span<const std::uint8_t> bytes,
                                                         std::span<const std::uint32_t> ends,
                                                         const logging::Span& parent) {
  const std::uint64_t len = bytes.size();
  if (!metadata_written_) return err(AcquisitionError(AcquisitionError::MetadataMissing));
  if (last_event_offset_ + len >= capacity_) return err(AcquisitionError(AcquisitionError::FullChunk));
  if (len < kDirectWriteSize) {
    std::uint32_t start = 0;
    for (std::uint32_t end : ends) {
      if (auto written = write(bytes.subspan(start, end - start), parent); !written) return written;
      start = end;
    }
    return {};
  }
  const EventRun run{bytes, ends};
  return write_runs({&run, 1}, WriteOut::kAll, parent);
}

Result<void, AcquisitionError> WriteChunkFile::write_runs(std::span<const EventRun> runs, WriteOut out,
                                                          const logging::Span& parent) {
  std::uint64_t len = 0;
  std::size_t events = 0;
  for (const EventRun& run : runs) {
    len += run.bytes.size();
    events += run.ends.size();
  }
  if (!metadata_written_) return err(AcquisitionError(AcquisitionError::MetadataMissing));
  if (last_event_offset_ + len >= capacity_) return err(AcquisitionError(AcquisitionError::FullChunk));
  if (events > 0 && !allocated_)
    if (auto allocated = allocate(parent); !allocated) return allocated;
  // Entries the .idx refused go first; while it refuses them, no event is taken (nothing is
  // written). A flush (no event) still hands the buffered bytes over.
  if (events > 0 && ready_ != 0 && !write_index()) return err(AcquisitionError(AcquisitionError::WriteError));

  const std::uint64_t start = last_event_offset_;  // = flushed_offset_ + buffered_
  const std::uint64_t end = start + len;
  // What goes out now ends here; the rest of the bytes waits in the buffer (less than
  // kWriteBufferSize of it, so it fits).
  const std::uint64_t out_to =
      out == WriteOut::kAll ? end : std::max(end - end % kWriteBufferSize, flushed_offset_);
  // The entries wait in memory until their bytes are out.
  pieces_.clear();
  std::uint64_t at = start;
  for (const EventRun& run : runs) {
    std::uint32_t from = 0;
    for (std::uint32_t run_end : run.ends) {
      push_entry(entries_, at + from, run_end - from);
      from = run_end;
    }
    if (at < out_to && !run.bytes.empty())
      pieces_.push_back(run.bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(run.bytes.size(), out_to - at))));
    at += run.bytes.size();
  }
  last_event_offset_ = end;
  // The buffered bytes before out_to (all of them when any run goes out).
  const std::size_t from_buffer =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffered_, out_to - flushed_offset_));
  const std::uint64_t target = out_to - flushed_offset_;
  const std::size_t done = write_out(from_buffer, pieces_);
  bool ok = done == target;
  if (ok) {
    flushed_offset_ = out_to;
    // The bytes past out_to wait in the buffer.
    std::uint64_t run_at = start;
    for (const EventRun& run : runs) {
      const std::uint64_t from = std::max(out_to, run_at);
      if (from < run_at + run.bytes.size()) {
        const std::size_t n = static_cast<std::size_t>(run_at + run.bytes.size() - from);
        std::memcpy(buffer_.get() + buffered_, run.bytes.data() + (from - run_at), n);
        buffered_ += n;
      }
      run_at += run.bytes.size();
    }
  } else {
    // Of the runs' events, those wholly out stay; the rest is forgotten, its bytes replaced by
    // the next ones.
    std::size_t keep = entries_.size() - events;  // the first entry of the runs
    if (done > from_buffer) {
      // The buffered bytes are out (flushed_offset_ is `start`), and part of the runs.
      const std::uint64_t out_end = start + (done - from_buffer);
      while (keep < entries_.size() && entry_end(entries_[keep]) <= out_end) ++keep;
      flushed_offset_ = keep < entries_.size() ? get_u32(entries_[keep].bytes) : out_end;
    }
    last_event_offset_ = flushed_offset_ + buffered_;
    events -= entries_.size() - keep;
    entries_.resize(keep);
  }
  mark_ready();
  if (!write_index()) {
    // The .idx refused: the runs' events not in it are forgotten, whether their bytes are out
    // or buffered (the next bytes take their place), so that only the entries of events taken
    // before wait. Their bytes lie before the runs' and stay.
    const std::size_t first = entries_.size() - std::min(entries_.size(), events);
    if (first < entries_.size()) {
      const std::uint64_t back = get_u32(entries_[first].bytes);
      entries_.resize(first);
      ready_ = std::min(ready_, first);
      if (back >= flushed_offset_) {
        buffered_ = static_cast<std::size_t>(back - flushed_offset_);
      } else {
        buffered_ = 0;
        flushed_offset_ = back;
      }
      last_event_offset_ = back;
    }
    ok = false;
  }
  if (ok) return {};
  return err(AcquisitionError(AcquisitionError::WriteError));
}

Result<void, AcquisitionError> WriteChunkFile::truncate(const logging::Span& parent) {
  logging::Span span = parent;
  if (logging::enabled(Level::Info, kLogTarget))
    span = logging::Span::enter(parent, Level::Info, kLogTarget, "truncate", {{"self", debug_string()}});
  QLOG_DEBUG(span, kLogTarget, "Finalizing chunk");
  const std::size_t buffered = buffered_;
  const bool out = write_out(buffered) == buffered;
  // Every entry, waiting or not, points below last_event_offset_: the cut never takes bytes an
  // entry still needs, and gives the pre-allocation back even while the .idx refuses.
  const bool cut = out && ftruncate_retry(bin_handle_, last_event_offset_) == 0;
  const bool indexed = write_index();
  if (!(out && cut && indexed)) {
    // Tried again at the caller's pace while the disk refuses: logged once, not per try.
    AcquisitionError error(AcquisitionError::WriteError);
    if (!truncate_refused_) QLOG_ERROR(span, kLogTarget, "", {"error", error.to_string()});
    truncate_refused_ = true;
    return err(std::move(error));
  }
  truncate_refused_ = false;
  return {};
}

ChunkLock WriteChunkFile::share_lock() const {
  if (bin_fd_ < 0) return {};
  const int fd = WriterDescriptors::get().add([&] { return ::fcntl(bin_fd_, F_DUPFD_CLOEXEC, 0); });
  if (fd < 0) return {};
  return ChunkLock(fd, bin_path_);
}

Unstored WriteChunkFile::close(const logging::Span& parent) {
  Unstored lost;
  if (bin_fd_ < 0) return lost;
  if (!truncate(parent).ok() && !entries_.empty()) {
    // Events lie back to back: the first one not indexed begins where the last indexed one ends.
    const std::uint64_t indexed_end = get_u32(entries_.front().bytes);
    lost.events = entries_.size();
    lost.bytes = last_event_offset_ - indexed_end;
    (void)ftruncate_retry(bin_handle_, indexed_end);
  }
  close_all();
  metadata_written_ = false;  // takes no events
  entries_.clear();
  ready_ = 0;
  buffered_ = 0;
  return lost;
}

// ---------------------------------------------------------------------------------------------
// ChunkLock and trim_chunk

ChunkLock::ChunkLock(ChunkLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), bin_(std::move(o.bin_)) {}

ChunkLock& ChunkLock::operator=(ChunkLock&& o) noexcept {
  if (this != &o) {
    close_writer_fd(fd_);
    fd_ = std::exchange(o.fd_, -1);
    bin_ = std::move(o.bin_);
  }
  return *this;
}

ChunkLock::~ChunkLock() { close_writer_fd(fd_); }

Result<std::optional<ChunkLock>, AcquisitionError> lock_chunk(const std::filesystem::path& dir, std::uint64_t n) {
  auto bin = bin_path(dir, n);
  constexpr int kFlags = O_NONBLOCK | O_NOCTTY;
  int fd = WriterDescriptors::get().add([&] {
    int opened = open_retry(bin.c_str(), O_RDWR | kFlags);
    // A .bin this process may not write can still be held by another writer (it will not cut it).
    if (opened < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
      opened = open_retry(bin.c_str(), O_RDONLY | kFlags);
    return opened;
  });
  if (fd < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
  if (!try_lock(fd)) {
    close_writer_fd(fd);
    return std::optional<ChunkLock>();
  }
  return std::optional<ChunkLock>(ChunkLock(fd, std::move(bin)));
}

LastChunkLock lock_last_chunk(const std::filesystem::path& dir, std::uint64_t count) {
  LastChunkLock last;
  for (std::uint64_t n = count == 0 ? 0 : count - 1;; ++n) {
    auto lock = lock_chunk(dir, n);
    if (!lock.ok()) break;  // no such chunk: the look ends
    if (!lock->has_value()) {
      last.locks.clear();
      last.held = n;
      break;
    }
    last.locks.push_back(std::move(**lock));
  }
  return last;
}

Result<Trimmed, AcquisitionError> trim_chunk(const std::filesystem::path& dir, std::uint64_t n) {
  auto lock = lock_chunk(dir, n);
  if (!lock.ok()) return err(std::move(lock).error());
  if (!lock->has_value()) return Trimmed{.held = true};
  auto cut = trim_chunk(**lock);
  if (!cut.ok()) return err(std::move(cut).error());
  return Trimmed{.cut = *cut};
}

Result<std::uint64_t, AcquisitionError> trim_chunk(const ChunkLock& lock) {
  if (!lock.holds()) return err(AcquisitionError(AcquisitionError::InvalidPath));
  const int bin_fd = lock.fd_;
  auto idx = lock.bin_;
  idx.replace_extension(".idx");
  int idx_fd = open_retry(idx.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  const auto done = [&](Result<std::uint64_t, AcquisitionError> result) {
    close_fd(idx_fd);
    return result;
  };
  if (idx_fd < 0) return done(err(AcquisitionError(AcquisitionError::InvalidPath)));
  std::uint64_t bin_size = 0, idx_size = 0;
  if (!file_size(bin_fd, bin_size) || !file_size(idx_fd, idx_size))
    return done(err(AcquisitionError(AcquisitionError::InvalidPath)));
  // The header: u32 1, u32 metadata length. Without a whole one there is nothing to go by.
  std::uint8_t header[8];
  if (bin_size < sizeof header || !pread_exact(bin_fd, header, sizeof header, 0)) return done(0);
  std::uint64_t end = sizeof header + get_u32(header + 4);
  // Entries are in file order: the last whole one ends the data.
  if (idx_size >= kIndexEntrySize) {
    std::uint8_t last[kIndexEntrySize];
    if (!pread_exact(idx_fd, last, kIndexEntrySize, (idx_size / kIndexEntrySize - 1) * kIndexEntrySize))
      return done(err(AcquisitionError(AcquisitionError::InvalidPath)));
    end = std::max(end, std::uint64_t{get_u32(last)} + get_u32(last + 4));
  }
  if (end >= bin_size) return done(0);
  if (ftruncate_retry(bin_fd, end) != 0) return done(err(AcquisitionError(AcquisitionError::WriteError)));
  return done(bin_size - end);
}

// ---------------------------------------------------------------------------------------------
// ReadChunkFile

Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const std::filesystem::path& dir,
                                                                       std::uint64_t n) {
  // Plain strings: readers open chunks for every `get`, and building paths costs more.
  std::string path = dir.native();
  if (!path.empty() && path.back() != '/') path += '/';
  path += std::to_string(n);
  path += ".bin";
  // A FIFO must not hold the open up until a writer comes (nor a device until it is ready): it
  // opens, and then has no size (`len`, `get`). O_NONBLOCK changes nothing for regular files.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  int bin_fd = open_retry(path.c_str(), kFlags);
  if (bin_fd < 0) return err(AcquisitionError(AcquisitionError::InvalidPath));
  path.replace(path.size() - 3, 3, "idx");
  int idx_fd = open_retry(path.c_str(), kFlags);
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
  // An entry past the end of the .idx (or only partly there) reads short.
  std::uint8_t raw[kIndexEntrySize];
  if (i >= std::numeric_limits<std::uint64_t>::max() / kIndexEntrySize ||
      !pread_exact(idx_fd_, raw, kIndexEntrySize, i * kIndexEntrySize))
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
