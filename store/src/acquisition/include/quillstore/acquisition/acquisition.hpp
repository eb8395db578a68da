// An acquisition directory: "metadata.yml", chunk pairs <n>.bin/<n>.idx and misc data files.
// `Acquisition` is the path; every operation answers as the file system is at the moment of
// the call. `get`, `len` and `chunk_count` keep what they learn of the chunk files between
// their calls (see `get`). A copy is an independent handle of the same directory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <logging/log.hpp>

#include "quillstore/acquisition/chunk.hpp"
#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition {

inline constexpr std::string_view kLogTarget = "quillstore::acquisition";
inline constexpr std::string_view kMetadataFile = "metadata.yml";

namespace detail {
class EventReadCache;
}

// The chunk files of an acquisition as a writer must see them before it adds a chunk.
struct ChunkNumbering {
  // Consecutive chunk numbers from 0 whose pair opens for reading (`chunk_count()`).
  std::uint64_t count = 0;
  // The lowest-numbered chunk file (`<n>.bin` or `<n>.idx`, .bin first) numbered `count` or
  // more, if any: half of a pair, or a chunk after a gap. Readers never reach its events, and
  // they would come after the events of a new chunk `count` once the gap were closed.
  std::optional<std::string> unreachable;
};

// An event read only when it is short enough (`Acquisition::get_at_most`).
struct BoundedEvent {
  std::uint64_t length = 0;
  std::optional<std::vector<std::uint8_t>> bytes;  // none when the event is longer than asked
};

class Acquisition {
 public:
  // The directory as given to `open` or `create` (neither made absolute nor resolved).
  std::filesystem::path path;

  Acquisition() = default;
  explicit Acquisition(std::filesystem::path p) : path(std::move(p)) {}
  // Copies the path only.
  Acquisition(const Acquisition& other) : path(other.path) {}
  Acquisition& operator=(const Acquisition& other);
  Acquisition(Acquisition&& other) noexcept;
  Acquisition& operator=(Acquisition&& other) noexcept;
  ~Acquisition();

  // An existing directory holding "metadata.yml"; otherwise `InvalidPath`.
  static Result<Acquisition, AcquisitionError> open(std::filesystem::path path);
  // Creates the directory `root` (its parent must exist) with "metadata.yml" and opens it.
  static Result<Acquisition, AcquisitionError> create(const std::filesystem::path& root, const Metadata& metadata,
                                                      const logging::Span& parent = {});

  // The last normal component of the path ("run1/" and "run1/." name "run1"). A path ending
  // in "..", without components, or whose name is not UTF-8 has no name.
  Result<std::string, AcquisitionNameError> name() const;
  // "metadata.yml" and the misc data files are read only as regular files (links followed), and
  // no further than the size they have when opened: a FIFO, a socket or a device in their place
  // is refused at once, unopened, as unreadable (`metadata_str`: "failed to read metadata";
  // `misc_data`: "Not a regular file"), and a directory as before ("Is a directory ...").
  // A file larger than its bound is unreadable too, refused from its size before anything is
  // allocated for it (`misc_data`: "File too large (os error 27)"): memory goes in proportion to
  // what a file holds, and a sparse file's size says nothing of that.
  Result<std::string, AcquisitionError> metadata_str() const;
  Result<Metadata, MetadataError> metadata() const;
  // `max_bytes`: a reader's own, lower bound (that of a decoder that takes no larger file).
  Result<MiscData, AcquisitionError> misc_data(MiscDataKind kind, std::uint64_t max_bytes = kMaxMiscDataBytes) const;
  // The same record's bytes in a string, the form an answer's body takes: read once, never copied.
  Result<std::string, AcquisitionError> misc_data_bytes(MiscDataKind kind,
                                                        std::uint64_t max_bytes = kMaxMiscDataBytes) const;
  // `WriteError` for data over `kMaxMiscDataBytes`, which no reader would take back.
  Result<void, AcquisitionError> set_misc_data(const MiscData& misc_data) const;
  // The same, written from the caller's bytes as they are (a request's body): never copied.
  Result<void, AcquisitionError> set_misc_data(MiscDataKind kind, std::span<const std::uint8_t> bytes) const;
  // The bound of "metadata.yml", far above any real metadata (kilobytes); `create` refuses to
  // write a larger one (`InvalidMetadata`).
  static constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{64} << 20;
  // The bound of a misc data file; `set_misc_data` writes none larger, so that whatever the
  // store wrote reads back.
  static constexpr std::uint64_t kMaxMiscDataBytes = std::uint64_t{1} << 30;

  // The event with this overall index: chunk 0's events, then chunk 1's, and so on.
  // Answers as a new handle would at the moment of the call, as do `len` and `chunk_count`.
  // A handle keeps chunk files open between its calls (at most `kOpenChunkPairs` pairs per
  // handle, and no more than `kKeptChunkPairsPerProcess` over all handles), and from its third
  // call on, where a watch can be had, their event counts too: one inotify watch per directory,
  // shared by the process's handles, reports every change of a chunk file, and a call looks
  // again only at the chunks that changed; `path` is looked up on every call. The watch goes
  // with the directory's last watched handle; the process's inotify instance, once opened,
  // stays (one descriptor), so that dropping a handle costs no more than making it. Without a watch
  // (the per-user limit reached, a network or FUSE file system, a chunk file that is a link
  // or has another name) kept files are used only while `path` leads to the same directory
  // (device and inode) and none of its entries changed: its change time is the one seen
  // before, and was seen more than `kSettleTime` after it (`kSettleTimeWholeSeconds` for a file
  // system that stamps whole seconds); each call then measures the .idx of every chunk before
  // the event's again, and `len` and `chunk_count` walk the chunks. A watch misses what no
  // entry of the directory sees: writes through a name that a chunk file was given elsewhere
  // after the handle opened it, and writes through a shared memory map. Safe to call from
  // several threads (calls on one handle take turns). Nothing runs between calls: the watch
  // starts no thread, and what it reports is read (one non-blocking read) at a handle's calls.
  // Kept files are let go of at the handle's next call of any kind once they, or the directory,
  // are gone (`let_go_of_removed_files`), so that their space is freed then.
  Result<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index) const;
  // `get`, but an event longer than `max_length` bytes is not read (nothing is allocated for
  // it): only its length is answered. A caller that must make room for an event learns its
  // size this way before it holds it.
  Result<BoundedEvent, AcquisitionError> get_at_most(std::uint64_t index, std::uint64_t max_length) const;
  static constexpr std::size_t kOpenChunkPairs = 8;
  static constexpr std::size_t kKeptChunkPairsPerProcess = 64;
  static constexpr std::chrono::milliseconds kSettleTime{10};
  static constexpr std::chrono::seconds kSettleTimeWholeSeconds{2};
  // The number of events of all readable chunks.
  Result<std::uint64_t, AcquisitionError> len() const;
  // Consecutive chunk numbers from 0 whose pair opens for reading.
  std::uint64_t chunk_count() const;
  // `chunk_count()` and the first chunk file beyond it, found afresh (walks the chunks, reads
  // the directory listing); `InvalidPath` when the directory cannot be listed. A new chunk keeps every stored event
  // where it is only when it takes the number `count` and nothing is `unreachable`.
  Result<ChunkNumbering, AcquisitionError> chunk_numbering() const;
  // Lets go of the chunk files this handle keeps when one of them or the directory is gone
  // (without a watch: when the directory changed at all). Every other call of the handle that
  // touches the file system does this too (`metadata_str`, `misc_data`, `total_size`, `len`,
  // `move_to`, ...); `name` and `path` do not.
  void let_go_of_removed_files() const;
  // Bytes used by the directory tree (symbolic links count as themselves).
  Result<std::uint64_t, AcquisitionError> total_size() const;
  // Renames the directory to `dest` and then points there.
  Result<void, AcquisitionError> move_to(const std::filesystem::path& dest);

  bool operator==(const Acquisition& other) const { return path == other.path; }

 private:
  // Created by the first `get`, `len` or `chunk_count`.
  detail::EventReadCache& cache() const;
  mutable std::atomic<detail::EventReadCache*> cache_{nullptr};
};

}  // namespace quillstore::acquisition
