// An acquisition directory: "metadata.yml", chunk pairs <n>.bin/<n>.idx and misc data files.
// `Acquisition` is the path; every operation goes to the file system again. `get` alone keeps
// a few chunk files open between its calls, checked against the directory on every call (see
// `get`). A copy is an independent handle of the same directory.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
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
struct EventReadCache;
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
  Result<std::string, AcquisitionError> metadata_str() const;
  Result<Metadata, MetadataError> metadata() const;
  Result<MiscData, AcquisitionError> misc_data(MiscDataKind kind) const;
  Result<void, AcquisitionError> set_misc_data(const MiscData& misc_data) const;

  // The event with this overall index: chunk 0's events, then chunk 1's, and so on.
  // Sees the directory as it is at the moment of the call: the chunk files that earlier calls
  // left open (at most `kOpenChunkPairs` pairs per handle, and no more than
  // `kKeptChunkPairsPerProcess` over all handles) are used only while the directory's status
  // (device, inode, change and modification times) and `path` are unchanged, and the event
  // count of the last chunk is read again whenever an index lies beyond it. Safe to call from
  // several threads (calls on one handle take turns).
  Result<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index) const;
  static constexpr std::size_t kOpenChunkPairs = 8;
  static constexpr std::size_t kKeptChunkPairsPerProcess = 64;
  // The number of events of all readable chunks.
  Result<std::uint64_t, AcquisitionError> len() const;
  // Consecutive chunk numbers from 0 whose pair opens for reading.
  std::uint64_t chunk_count() const;
  // `chunk_count()` and the first chunk file beyond it (reads the directory listing);
  // `InvalidPath` when the directory cannot be listed. A new chunk keeps every stored event
  // where it is only when it takes the number `count` and nothing is `unreachable`.
  Result<ChunkNumbering, AcquisitionError> chunk_numbering() const;
  // Bytes used by the directory tree (symbolic links count as themselves).
  Result<std::uint64_t, AcquisitionError> total_size() const;
  // Renames the directory to `dest` and then points there.
  Result<void, AcquisitionError> move_to(const std::filesystem::path& dest);

  bool operator==(const Acquisition& other) const { return path == other.path; }

 private:
  // Created by the first `get`.
  mutable std::atomic<detail::EventReadCache*> cache_{nullptr};
};

}  // namespace quillstore::acquisition
