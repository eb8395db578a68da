// Helpers every C++ test may use: a temporary directory, whole-file reads, waiting for a
// condition, running under another C library locale, a lowered file size limit, and a file
// whose writer is refused.
// Header-only; linked into every test by quill_add_gtest.
#pragma once

#include <clocale>
#include <csignal>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace quill_test {

// A fresh directory under the system's temporary directory, removed with everything in it at
// the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quill-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes in a string; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at `condition` every millisecond until it holds; false if it still does not after
// `limit`, a bound for a test that would otherwise hang (not a measure of speed).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Switches the C library's locale (what strtod, printf and isalpha follow) for its lifetime.
// `active()` is false when the locale is not installed on this machine (scripts/test generates
// it). Not for tests whose other threads read the locale meanwhile.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    const char* before = std::setlocale(LC_ALL, nullptr);
    before_ = before != nullptr ? before : "C";
    active_ = std::setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { std::setlocale(LC_ALL, before_.c_str()); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;
  bool active() const { return active_; }

 private:
  std::string before_;
  bool active_ = false;
};

// The locale with a decimal comma the locale tests use.
inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Lowers the process's file size limit (RLIMIT_FSIZE) to `bytes` until `lift` or the end of
// its life: a write or length change past it fails with EFBIG (SIGXFSZ is ignored meanwhile,
// so it does not end the process). The limit holds for every thread of the process; ctest runs
// each case in a process of its own.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    active_ = ::getrlimit(RLIMIT_FSIZE, &before_) == 0;
    if (!active_) return;
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = before_;
    lowered.rlim_cur = bytes;
    active_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    if (!active_) std::signal(SIGXFSZ, handler_);
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // False when the limit could not be set.
  bool active() const { return active_; }
  void lift() {
    if (!active_) return;
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, handler_);
    active_ = false;
  }

 private:
  rlimit before_{};
  void (*handler_)(int) = SIG_DFL;
  bool active_ = false;
};

// Descriptors this process holds open on `path` (links followed).
inline std::size_t descriptors_on(const std::filesystem::path& path) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
    n += std::filesystem::read_symlink(fd.path(), ec) == target ? 1 : 0;
  return n;
}

// The descriptor this process holds open for writing on `path`, or -1.
inline int writable_descriptor_of(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    if (std::filesystem::read_symlink(entry.path(), ec) != target) continue;
    const std::string fd = entry.path().filename().string();
    std::ifstream info("/proc/self/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) != 0) continue;
      const long flags = std::stol(line.substr(6), nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) return std::stoi(fd);
    }
  }
  return -1;
}

// Makes the writer of `path` in this process refuse, as an immutable file or a disk that
// refuses that file would, until `allow`: its descriptor is swapped for a read-only one of the
// same file, so that its writes fail (EBADF) while its other files take data. Only while no
// other thread uses that descriptor (from a test hook on the writer's thread, or while the
// writer is held). `active()` is false when no writer was found. Without `allow` the writer
// stays refused until it closes the file.
class RefusedWrites {
 public:
  explicit RefusedWrites(const std::filesystem::path& path) : fd_(writable_descriptor_of(path)) {
    if (fd_ < 0) return;
    saved_ = ::dup(fd_);
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || read_only < 0 || ::dup2(read_only, fd_) < 0) {
      if (saved_ >= 0) ::close(saved_);
      saved_ = fd_ = -1;
    }
    if (read_only >= 0) ::close(read_only);
  }
  ~RefusedWrites() {
    if (saved_ >= 0) ::close(saved_);
  }
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;
  bool active() const { return saved_ >= 0; }
  // The writer's descriptor writes again.
  void allow() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace quill_test
