// A writer's hold on a whole acquisition, from the moment it chooses the acquisition as its
// output until it lets it go, whether or not a chunk exists yet.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <variant>

#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace quillstore::acquisition {

// Who keeps the lock of an acquisition that a look could not take.
enum class Keeper {
  kHolder,  // a hold that lasts (`AcquisitionLock::hold`): another server's output, a removal
  kLook,    // another look, for the milliseconds it looks (or a hold that carries no mark)
};

// An exclusive `flock` on an open file description of the acquisition's directory (no file is
// made for it), which the kernel drops when the last descriptor of that description closes, or
// when the process dies. No other open of the directory can take it meanwhile, in this process
// either: another writer's choice of the acquisition, and a removal or rename of it, are
// refused while it is held. Readers take no lock. Like a chunk lock, it is its process's alone:
// a forked child finds its descriptor pointed at /dev/null; an exec'd child has none.
// A hold that lasts (a server's output, a removal under way) is marked as a holder's (`hold`),
// so that a look that finds it held tells it at once from another look holding it for a moment.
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
  // duplicated), with its mark if it has one.
  AcquisitionLock share() const;
  // Marks the hold as a holder's until the lock goes: a look that finds the acquisition held
  // then learns at once that it is kept (`Keeper::kHolder`). The mark is a shared OFD record
  // lock on the directory's first byte, on the lock's own open file description, so it goes
  // with the lock (first: the description's last close drops its record locks before its
  // `flock`) and with the process, and a forked child keeps neither. A server that does not
  // know the mark neither takes it nor is hindered by it. False when this holds nothing or the
  // file system keeps no record locks: looks then take the hold for a passing one, and wait
  // `kPassingLook` before they are refused.
  bool hold();
  // Whether this holds the lock of the directory `dir` is now (links followed): false when it
  // holds nothing, or the lock of a directory that has been renamed or replaced since.
  bool guards(const std::filesystem::path& dir) const;

 private:
  friend Result<std::variant<AcquisitionLock, Keeper>, AcquisitionError> try_lock_acquisition(
      const std::filesystem::path& dir);
  friend Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(
      const std::filesystem::path& dir, std::chrono::milliseconds patience);
  explicit AcquisitionLock(int fd) : fd_(fd) {}

  int fd_ = -1;  // the directory, opened for reading
};

// Takes the lock of the acquisition directory `dir` (links followed) without waiting, or tells
// who keeps it. `InvalidPath` when `dir` does not open as a directory.
Result<std::variant<AcquisitionLock, Keeper>, AcquisitionError> try_lock_acquisition(const std::filesystem::path& dir);

// How long a look at an acquisition whose lock another look keeps waits for it before it takes
// that look for a holder. Another server's look (a choice, delete or move that is refused, or a
// move on its way) holds the lock for the few milliseconds it looks; a holder's lock, which is
// marked (`AcquisitionLock::hold`), is refused at once.
inline constexpr std::chrono::milliseconds kPassingLook{200};

// Takes the lock of the acquisition directory `dir` (links followed) without waiting: none when
// another keeps it, whoever that is. `InvalidPath` when `dir` does not open as a directory.
Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir);
// The same, trying again for up to `patience` while another look keeps the lock: each time it
// may have let it go (`ReleaseWatch`; a `flock` that waits cannot be bounded without a signal,
// and a request must not hang on it). A holder's lock is refused at once, also when it is
// marked while the look waits. Other waiters try at those moments too: looks that follow each
// other without a pause could hold it all along.
// Blocking for up to `patience`: not on a thread that serves requests.
Result<std::optional<AcquisitionLock>, AcquisitionError> lock_acquisition(const std::filesystem::path& dir,
                                                                         std::chrono::milliseconds patience);

// Wakes a waiter for an acquisition's lock as soon as a hold of it may have ended: the kernel
// reports the end of an open file description of the directory (its last close, which drops its
// locks) as a close of the directory itself. A release after the watch is made is not missed,
// also between two waits. Without inotify (its instances can run out), a short sleep stands in.
// Costs one inotify instance while it lives. One thread at a time.
class ReleaseWatch {
 public:
  explicit ReleaseWatch(const std::filesystem::path& dir);
  ~ReleaseWatch();
  ReleaseWatch(const ReleaseWatch&) = delete;
  ReleaseWatch& operator=(const ReleaseWatch&) = delete;

  // Blocks until the directory was let go since the watch was made or the last call, or for at
  // most `most` (and no more than a few milliseconds, should a release go unreported).
  void wait(std::chrono::nanoseconds most);

 private:
  int fd_;
};

}  // namespace quillstore::acquisition
