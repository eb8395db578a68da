// A writer's hold on a whole acquisition, from the moment it chooses the acquisition as its
// output until it lets it go, whether or not a chunk exists yet.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition {

// An exclusive `flock` on an open file description of the acquisition's directory (no file is
// made for it), which the kernel drops when the last descriptor of that description closes, or
// when the process dies. No other open of the directory can take it meanwhile, in this process
// either: another writer's choice of the acquisition, and a removal or rename of it, are
// refused while it is held. Readers take no lock. Like a chunk lock, it is its process's alone:
// a forked child finds its descriptor pointed at /dev/null; an exec'd child has none.
// One owner at a time; movable. `share` gives a second hold on the same lock (the lock goes with
// the last of them).
class AcquisitionLock {
 public:
  AcquisitionLock() = default;  // holds nothing
  AcquisitionLock(AcquisitionLock&& other) noexcept;
  AcquisitionLock& operator=(AcquisitionLock&& other) noexcept;
  AcquisitionLock(const AcquisitionLock&) = delete;
  AcquisitionLock& operator=(const AcquisitionLock&) = delete;
  ~AcquisitionLock();

  bool holds() const { return fd_ >= 0; }
  // Another hold on this lock (none when this holds nothing or the descriptor cannot be
  // duplicated).
  AcquisitionLock share() const;

 private:
  friend Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(
      const std::filesystem::path& dir, std::chrono::milliseconds patience);
  explicit AcquisitionLock(int fd) : fd_(fd) {}

  int fd_ = -1;  // the directory, opened for reading
};

// How long a look at an acquisition held by another process waits for it before it takes the
// holder for a writer. Another server's look (a choice, delete or move that is refused, or a
// delete or move on its way) holds the lock for the few milliseconds it looks; a writer holds it
// from its choice until it lets the acquisition go.
inline constexpr std::chrono::milliseconds kPassingLook{200};

// Takes the lock of the acquisition directory `dir` (links followed) without waiting: none when
// another holder keeps it. `InvalidPath` when `dir` does not open as a directory.
Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir);
// The same, trying again for up to `patience` while the lock is held: each time a holder may
// have let it go (inotify reports the last close of a description of the directory; a `flock`
// that waits cannot be bounded without a signal, and a request must not hang on it). Other
// waiters try at those moments too: looks that follow each other without a pause could hold it
// all along.
// Blocking for that long: not on a thread that serves requests.
Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir,
                                                                         std::chrono::milliseconds patience);

}  // namespace quillstore::acquisition
