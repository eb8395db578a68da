// File reads shared by the chunk reader and the acquisition's event lookup.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace quillstore::acquisition::file_io {

// Reads exactly `len` bytes at `offset`; false on error or when the file ends first.
inline bool pread_exact(int fd, std::uint8_t* data, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, data + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quillstore::acquisition::file_io
