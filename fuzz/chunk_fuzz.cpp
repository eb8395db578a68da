// The chunk reader over an .idx and a .bin given as bytes (the first two input bytes say
// how many of the rest are the .idx). Property: every event it returns is exactly the bytes
// its entry points at; an entry pointing past the .bin is an error, never other bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "quillstore/acquisition/chunk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillstore::acquisition;

// Under TMPDIR when it is set: scripts/fuzz gives each run a scratch directory there (in
// memory where the machine has /dev/shm) and removes it however the run ends, a crash or a
// time limit included. Otherwise in memory where the machine has it: every input writes two
// files. A run that ends normally removes the directory itself; one that ends mid-input leaves
// at most the directory and that input's two files.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    const char* tmpdir = std::getenv("TMPDIR");
    fs::path base = tmpdir != nullptr && *tmpdir != '\0'                                  ? fs::path(tmpdir)
                    : fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                          : fs::temp_directory_path();
    std::string pattern = (base / "chunk-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    std::atexit([] { std::error_code ec; fs::remove_all(work_dir(), ec); });
    return fs::path(pattern);
  }();
  return dir;
}

// Removes this input's files when the input is done, however it returns.
struct RemovedAfter {
  ~RemovedAfter() {
    std::error_code ec;
    fs::remove(chunk::idx_path(work_dir(), 0), ec);
    fs::remove(chunk::bin_path(work_dir(), 0), ec);
  }
};

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t rest = size - 2;
  const std::size_t idx_size = rest == 0 ? 0 : (std::size_t(data[0]) | std::size_t(data[1]) << 8) % (rest + 1);
  const std::uint8_t* idx = data + 2;
  const std::uint8_t* bin = idx + idx_size;
  const std::size_t bin_size = rest - idx_size;
  const fs::path& dir = work_dir();
  RemovedAfter removed;
  write_file(chunk::idx_path(dir, 0), idx, idx_size);
  write_file(chunk::bin_path(dir, 0), bin, bin_size);

  auto file = chunk::ReadChunkFile::open_with_index(dir, 0);
  if (!file) return 0;
  auto len = file->len();
  FUZZ_CHECK(static_cast<bool>(len), "len failed");
  FUZZ_CHECK(*len == idx_size / chunk::kIndexEntrySize, "len %llu for %zu index bytes",
             static_cast<unsigned long long>(*len), idx_size);
  for (std::uint64_t i = 0; i <= *len; ++i) {
    auto event = file->get(i);
    if (i == *len) {
      FUZZ_CHECK(!event, "an event past the last whole entry");
      break;
    }
    const std::uint64_t offset = u32(idx + i * 8);
    const std::uint64_t length = u32(idx + i * 8 + 4);
    if (offset + length > bin_size) {
      FUZZ_CHECK(!event, "event %llu reaches past the .bin", static_cast<unsigned long long>(i));
      continue;
    }
    FUZZ_CHECK(static_cast<bool>(event), "event %llu inside the .bin refused", static_cast<unsigned long long>(i));
    FUZZ_CHECK(event->size() == length && std::equal(event->begin(), event->end(), bin + offset),
               "event %llu has other bytes", static_cast<unsigned long long>(i));
  }
  return 0;
}
