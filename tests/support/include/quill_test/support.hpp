// Helpers every C++ test may use: a temporary directory, whole-file reads, waiting for a
// condition, and running under another C library locale. Header-only; linked into every test
// by quill_add_gtest.
#pragma once

#include <clocale>
#include <stdlib.h>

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

}  // namespace quill_test
