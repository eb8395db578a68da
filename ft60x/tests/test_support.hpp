// Helpers of the ft60x tests: the fake's control block, fresh temporary directories and
// checks for scenarios that run in a child process.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fake_ftd3xx.h"

// In a scenario's child process: print the failed condition and exit with status 1.
#define SCENARIO_REQUIRE(cond)                                                           \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: requirement failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fflush(stderr);                                                               \
      _exit(1);                                                                          \
    }                                                                                    \
  } while (0)

// The control block of the fake already loaded from `path` (null when it is not loaded).
inline FakeD3xxState* loaded_fake_state(const char* path) {
  void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<FakeD3xxStateFn>(dlsym(handle, "fake_d3xx_state"));
  return fn != nullptr ? fn() : nullptr;
}

// A new empty directory used as TMPDIR for the rest of the process.
inline const std::filesystem::path kOriginalTmp = std::filesystem::temp_directory_path();

inline std::filesystem::path use_fresh_tmpdir() {
  std::string pattern = (kOriginalTmp / "ft60x-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  setenv("TMPDIR", made, 1);
  return made;
}

inline bool dir_is_empty(const std::filesystem::path& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

// Ends a passing scenario, removing its temporary directory.
inline void scenario_passed(const std::filesystem::path& tmp = {}) {
  std::error_code ec;
  if (!tmp.empty()) std::filesystem::remove_all(tmp, ec);
  _exit(0);
}
