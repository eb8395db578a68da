// Helpers shared by the store tests.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quill_test/support.hpp"

namespace store_test {

namespace fs = std::filesystem;

using quill_test::TempDir;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A deterministic event: its length and content follow from its number.
inline std::vector<std::uint8_t> numbered_event(std::uint64_t i, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM), 0 when it cannot be read.
inline std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  return 0;
}

// How far the process's peak resident memory rose above what it held before `f` ran, in
// bytes: the peak is reset to the present first (/proc/self/clear_refs). Under AddressSanitizer,
// whose quarantine keeps freed blocks resident and whose redzones grow every allocation, and
// under ThreadSanitizer, whose shadow memory and allocator hold more than the program's own, the
// figure tells nothing of the code (it has reached twice a bound the plain build keeps with room
// to spare): 0, and the bound is checked by the plain build.
inline std::uint64_t peak_memory_growth(const std::function<void()>& f) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  f();
  return 0;
#else
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::uint64_t before = status_bytes("VmRSS");
  f();
  const std::uint64_t peak = status_bytes("VmHWM");
  return peak > before ? peak - before : 0;
#endif
}

}  // namespace store_test
