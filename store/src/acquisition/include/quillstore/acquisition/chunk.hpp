// Chunk pairs: `<n>.bin` (header, metadata, events back to back) and `<n>.idx` (one 8-byte
// entry per event: little-endian u32 offset into the .bin, then u32 length).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <logging/log.hpp>

#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition::chunk {

inline constexpr std::string_view kLogTarget = "quillstore::acquisition::chunk";
// Every event must end strictly below this offset of its .bin.
inline constexpr std::uint64_t kChunkCapacity = 500'000'000;
// Small events are gathered in a write buffer in front of the .bin. Once more than
// `kWriteBufferSize` bytes wait, the buffer goes out up to the last multiple of
// `kWriteBufferSize` in the file, in one write(2) (whole, aligned MiBs suit the page cache
// best); the bytes past that offset stay buffered.
inline constexpr std::size_t kWriteBufferSize = 1 << 20;
// Events at least this long skip the buffer: they go to the file right behind the buffered
// bytes, in the same call and without a copy, and are indexed at once.
inline constexpr std::size_t kDirectWriteSize = 8192;
inline constexpr std::size_t kIndexEntrySize = 8;

std::filesystem::path bin_path(const std::filesystem::path& dir, std::uint64_t n);
std::filesystem::path idx_path(const std::filesystem::path& dir, std::uint64_t n);
// The chunk number of a file named the way `bin_path` and `idx_path` name them ("12.bin",
// "0.idx"); none for any other name ("012.bin", "+1.idx", "1.bin.old", a number past 64 bits).
std::optional<std::uint64_t> chunk_file_number(std::string_view file_name);

class WriteChunkFile;

// Events back to back in `bytes`: event i ends at `ends[i]` (offsets into `bytes`, rising, the
// last one `bytes.size()`). Refers to the caller's memory; it owns nothing.
struct EventRun {
  std::span<const std::uint8_t> bytes;
  std::span<const std::uint32_t> ends;
};

// How much of what `write_runs` appends goes to the file at once.
enum class WriteOut {
  kAll,            // everything: the buffered bytes and the runs
  kWholeBuffers,   // up to the last multiple of kWriteBufferSize in the file that the bytes reach
};

// Settings for opening chunks for writing; only read by `open`.
class WriteChunkFileBuilder {
 public:
  WriteChunkFileBuilder();  // no metadata, capacity 500,000,000

  // Copies the bytes in as the chunk metadata, replacing earlier metadata.
  WriteChunkFileBuilder& metadata(std::span<const std::uint8_t> bytes);
  WriteChunkFileBuilder& metadata(std::string_view text);
  // Overrides the capacity (tests and tools use small chunks).
  WriteChunkFileBuilder& capacity(std::uint64_t capacity);

  const std::optional<std::vector<std::uint8_t>>& metadata() const { return metadata_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t buffering() const { return buffering_; }

  // Opens chunk `n` of `dir` for writing and, when metadata is set, writes the header.
  // The chunk's lock (`ChunkLock`) is taken first, and held until the chunk closes: a .bin
  // another writer holds is refused with `AlreadyExists` and left as it is, also when this call
  // made it (the writer that took the lock first owns it).
  // A pair that already holds data, or half of one, is refused with `AlreadyExists` and left
  // untouched (no missing file is made for it), so stored events are never overwritten: a
  // writer that continues an acquisition takes the number `Acquisition::chunk_numbering()`
  // gives. Any other refusal (a header that cannot be written included) removes the files this
  // call made, so that a failed open never leaves a pair behind.
  Result<WriteChunkFile, AcquisitionError> open(const std::filesystem::path& dir, std::uint64_t n,
                                                const logging::Span& parent = {}) const;

 private:
  std::optional<std::vector<std::uint8_t>> metadata_;
  std::uint64_t capacity_;
  std::uint64_t buffering_;
};

// A writer's hold on one chunk: an exclusive `flock` on an open file description of its .bin,
// which the kernel drops when the last descriptor of that description closes, or when the
// process dies. No other open of the .bin can take it meanwhile, in this process either:
// `open` refuses the chunk and `trim_chunk` leaves it as it is. Readers take no lock.
// The lock is its process's alone: a forked child finds the descriptors of every lock (and of
// every chunk open for writing) pointed at /dev/null, opened for reading, so that it neither
// keeps a lock nor writes a chunk through its copy; an exec'd child has none (close-on-exec).
// One owner at a time; movable.
class ChunkLock {
 public:
  ChunkLock() = default;  // holds nothing
  ChunkLock(ChunkLock&& other) noexcept;
  ChunkLock& operator=(ChunkLock&& other) noexcept;
  ChunkLock(const ChunkLock&) = delete;
  ChunkLock& operator=(const ChunkLock&) = delete;
  ~ChunkLock();  // lets the lock go, unless a chunk still open holds it too

  bool holds() const { return fd_ >= 0; }

 private:
  friend class WriteChunkFile;
  friend Result<std::optional<ChunkLock>, AcquisitionError> lock_chunk(const std::filesystem::path& dir,
                                                                       std::uint64_t n);
  friend Result<std::uint64_t, AcquisitionError> trim_chunk(const ChunkLock& lock);
  ChunkLock(int fd, std::filesystem::path bin) : fd_(fd), bin_(std::move(bin)) {}

  int fd_ = -1;  // open for reading and writing (only reading where writing is not allowed)
  std::filesystem::path bin_;
};

// Takes the lock of chunk `n` of `dir` without waiting: none when another writer holds it.
// `InvalidPath` when its .bin does not open (for reading, where writing is not allowed).
Result<std::optional<ChunkLock>, AcquisitionError> lock_chunk(const std::filesystem::path& dir, std::uint64_t n);

// What `lock_last_chunk` found.
struct LastChunkLock {
  std::vector<ChunkLock> locks;       // taken and kept: the last chunk's, then those after it
  std::optional<std::uint64_t> held;  // the first chunk another writer holds (then none is kept)
};

// Takes, without waiting, the lock that a writer of the chunks in `dir` holds from its start to
// its end: that of the last of `count` chunks numbered from 0 (`Acquisition::chunk_numbering`),
// then that of each chunk after it whose .bin exists, in turn. A writer takes its next chunk's
// lock before it lets the last one go, so one that goes on to its next chunk meanwhile is
// found too. While the caller keeps the locks, a writer that starts on the chunks finds its
// last one held and goes no further (it neither adds a chunk nor cuts one). A .bin that does not
// open ends the look; without chunks there is nothing to take. Locks are taken in one order:
// the acquisition's (`lock_acquisition`) first, then these, and only once it is taken: a server
// holds its output's acquisition lock throughout, and its write loop must find its own chunks
// free.
LastChunkLock lock_last_chunk(const std::filesystem::path& dir, std::uint64_t count);

// What `trim_chunk` did.
struct Trimmed {
  bool held = false;      // another writer holds the chunk: nothing was looked at or cut
  std::uint64_t cut = 0;  // the bytes cut away
};

// Cuts the .bin of chunk `n` of `dir` back to the end of its last indexed event (to its header
// when it has no entry): the tail that no entry covers, which a writer leaves when it is killed,
// or when the disk refused its last entries and then the cut too. Never cuts into an entry's
// event or the header, and never lengthens the file. Only a chunk whose lock it can take without
// waiting is looked at (the lock is let go afterwards): the tail of a chunk another writer holds
// open is its write buffer's room, and its bytes get their entries later. `InvalidPath` when the
// pair does not open, `WriteError` when the cut is refused.
Result<Trimmed, AcquisitionError> trim_chunk(const std::filesystem::path& dir, std::uint64_t n);
// The same for the chunk whose lock the caller holds (taken with `lock_chunk`, and kept): the
// bytes cut away.
Result<std::uint64_t, AcquisitionError> trim_chunk(const ChunkLock& lock);

// What `WriteChunkFile::close` gave up: events taken whose entries are not in the .idx.
struct Unstored {
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
};

// One chunk open for writing. One owner at a time. It holds the chunk's lock (`ChunkLock`)
// from `open` until it closes.
//
// Index entries are written only once their event's bytes have been handed to the operating
// system, so a reader (or a crash) never sees an entry pointing at bytes that are not there.
// Entries of events still in the write buffer wait and go out in one write right after the
// buffer does (once more than `kWriteBufferSize` bytes wait, with an event of at least
// `kDirectWriteSize` bytes or runs written past the buffer, and in `truncate`).
// A `write` that fails leaves the chunk as it was before the call: its event is not
// stored, the next event takes its place, and earlier buffered events stay queued.
// Entries of events already out that the .idx refused wait in memory and go out with the next
// write or `truncate` that it takes; until then every write of events is refused whole, with
// nothing written, so the entries waiting are never more than those of the events that were
// in the write buffer when the .idx first refused.
class WriteChunkFile {
 public:
  WriteChunkFile(WriteChunkFile&& other) noexcept;
  WriteChunkFile& operator=(WriteChunkFile&& other) noexcept;
  WriteChunkFile(const WriteChunkFile&) = delete;
  WriteChunkFile& operator=(const WriteChunkFile&) = delete;
  // `close`, its outcome ignored.
  ~WriteChunkFile();

  // Writes the header (u32 1, u32 length) and the metadata, and hands them to the OS.
  Result<void, AcquisitionError> write_metadata(std::span<const std::uint8_t> bytes);
  // Appends one event.
  Result<void, AcquisitionError> write(std::vector<std::uint8_t> event, const logging::Span& parent = {});
  Result<void, AcquisitionError> write(std::span<const std::uint8_t> event, const logging::Span& parent = {});
  // Appends events that lie back to back in `bytes`: event i ends at `ends[i]` (offsets into
  // `bytes`, rising, the last one `bytes.size()`). A run of at least `kDirectWriteSize` bytes
  // goes to the file right behind the buffered bytes in one call, without a copy, and its
  // entries follow; a shorter one goes through the buffer event by event. `FullChunk` when the
  // whole run does not fit, with nothing written. On another failure the events of the run
  // before the failing point stay (buffered, or out with their entries); the rest is not stored
  // and the next bytes take its place.
  Result<void, AcquisitionError> write_run(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> ends,
                                           const logging::Span& parent = {});
  // Appends several runs, in order: the buffered bytes and the runs go to the file back to back
  // in one vectored write (split only where the system's limit of pieces per call asks for it),
  // then the entries of the events now wholly there in one write. With `kAll` everything goes
  // out (no runs: a flush that keeps the file's length). With `kWholeBuffers` the write ends at
  // the last multiple of kWriteBufferSize that the bytes reach (page-aligned writes of whole
  // pages are what the page cache takes fastest), and only the bytes past it are copied into
  // the buffer, their entries waiting with them. `FullChunk` when the runs together do not fit,
  // with nothing written. On another failure the events of the runs that are wholly in the file
  // with their entries stay; the rest of the runs is not stored and the next bytes take its place.
  Result<void, AcquisitionError> write_runs(std::span<const EventRun> runs, WriteOut out = WriteOut::kAll,
                                            const logging::Span& parent = {});
  // Hands buffered bytes (and their entries) to the OS and cuts the .bin to its data. The cut
  // comes once the bytes are out, before the entries, and also when the .idx refuses them: it
  // keeps every byte a waiting entry points at, and on a full disk the blocks it gives back are
  // what makes room for the entries. `WriteError` while anything is left undone (logged as an
  // ERROR event once, until a `truncate` succeeds again). The chunk stays open either way.
  Result<void, AcquisitionError> truncate(const logging::Span& parent = {});
  // Finalizes the chunk and closes its files: `truncate`, and when that leaves events whose
  // entries are not in the .idx (the disk still refuses their bytes or their entries), they are
  // given up and the .bin is cut back to the end of the last indexed event, so that no reserved
  // tail stays behind (should that cut be refused too, `trim_chunk` can make it later). Returns
  // what was given up. The chunk takes no events afterwards.
  Unstored close(const logging::Span& parent = {});
  // A second hold on this chunk's lock, kept after the chunk closes (none when the descriptor
  // cannot be duplicated): a writer goes from one chunk to the next without letting go of the
  // acquisition's last chunk in between.
  ChunkLock share_lock() const;

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t buffering() const { return buffering_; }
  // One past the last byte of the last accepted event.
  std::uint64_t last_event_offset() const { return last_event_offset_; }
  bool metadata_written() const { return metadata_written_; }
  bool allocated() const { return allocated_; }
  // Bytes held in the write buffer.
  std::uint64_t unwritten_amount() const { return buffered_; }
  // Events taken whose entries are not in the .idx yet: in the write buffer, or out while the
  // .idx refused their entries.
  std::uint64_t unindexed() const { return entries_.size(); }
  // True when `event` would be refused with `FullChunk`.
  bool would_overflow(std::uint64_t event_len) const { return last_event_offset_ + event_len >= capacity_; }

  std::string debug_string() const;

 private:
  friend class WriteChunkFileBuilder;
  WriteChunkFile(int bin_fd, int bin_handle, int idx_fd, std::filesystem::path bin_path,
                 std::uint64_t capacity, std::uint64_t buffering);

  Result<void, AcquisitionError> allocate(const logging::Span& parent);
  // Hands the first `count` buffered bytes, then `pieces` (bytes that skip the buffer; only
  // with the whole buffer), to the OS at `flushed_offset_` in as few calls as it takes. The
  // buffered bytes that went out leave the buffer (what stays moves to its front), advance
  // `flushed_offset_` and make the entries of events now wholly in the OS ready. Returns every
  // byte written, the buffer's included; the caller accounts for the pieces.
  std::size_t write_out(std::size_t count, std::span<const std::span<const std::uint8_t>> pieces = {});
  // Marks ready the entries whose events lie wholly below `flushed_offset_`.
  void mark_ready();
  // Writes the ready entries to the .idx in one write; true when none is left.
  bool write_index();
  // An encoded .idx entry.
  struct RawEntry {
    std::uint8_t bytes[kIndexEntrySize];
  };
  static_assert(sizeof(RawEntry) == kIndexEntrySize);
  void close_all();

  int bin_fd_ = -1;
  int bin_handle_ = -1;
  int idx_fd_ = -1;
  std::filesystem::path bin_path_;
  std::uint64_t capacity_;
  std::uint64_t buffering_;
  std::uint64_t last_event_offset_ = 0;
  bool metadata_written_ = false;
  bool allocated_ = false;

  static constexpr std::size_t kBufferCapacity = kWriteBufferSize + kDirectWriteSize;
  struct AlignedFree {
    void operator()(std::uint8_t* p) const;
  };
  // kBufferCapacity bytes, page-aligned: .bin from flushed_offset_ on
  std::unique_ptr<std::uint8_t[], AlignedFree> buffer_;
  std::size_t buffered_ = 0;                // bytes held in buffer_
  std::uint64_t flushed_offset_ = 0;        // .bin bytes handed to the OS
  std::vector<RawEntry> entries_;           // entries not yet in the .idx, in order
  std::size_t ready_ = 0;                   // leading entries_ whose events are in the OS
  std::uint64_t idx_size_ = 0;              // whole entries written to the .idx, in bytes
  bool truncate_refused_ = false;           // the last `truncate` failed (and was logged)
  std::vector<std::span<const std::uint8_t>> pieces_;  // of the runs being written, reused
};

// One chunk open for reading. Reads with pread and checked lengths, so a chunk shortened
// meanwhile by another process gives an error rather than a crash. A chunk file that opens but
// is not a regular file (a directory, a FIFO, a device, or a link to one) has no size or events:
// `InvalidPath` where it is sized or read.
class ReadChunkFile {
 public:
  static Result<ReadChunkFile, AcquisitionError> open_with_index(const std::filesystem::path& dir,
                                                                 std::uint64_t n);
  ReadChunkFile(ReadChunkFile&& other) noexcept;
  ReadChunkFile& operator=(ReadChunkFile&& other) noexcept;
  ReadChunkFile(const ReadChunkFile&) = delete;
  ReadChunkFile& operator=(const ReadChunkFile&) = delete;
  ~ReadChunkFile();

  // The number of events: the .idx length / 8 (an empty .idx holds none).
  Result<std::uint64_t, AcquisitionError> len() const;
  // The bytes of event `i` of this chunk.
  Result<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t i) const;

 private:
  ReadChunkFile(int bin_fd, int idx_fd) : bin_fd_(bin_fd), idx_fd_(idx_fd) {}
  int bin_fd_ = -1;
  int idx_fd_ = -1;
};

}  // namespace quillstore::acquisition::chunk
