// The byte sink of an export file: a file created (or cut to nothing when it exists) with
// permission bits 0666 less the process's mask, behind a 5000-byte buffer. Move-only; one
// owner, one thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillstore/result.hpp"

namespace quillstore::export_::csv {

inline constexpr std::size_t kFileBufferSize = 5000;

class BufferedFile {
 public:
  // Opens the file for writing; an existing file is replaced whole (truncated), so no tail of
  // an older, longer file can remain. The error carries the system's text.
  static Result<BufferedFile, std::string> create(const std::filesystem::path& path);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  // Closes the file if `close` was not called, dropping any failure.
  ~BufferedFile();

  Result<void, std::string> write(std::string_view bytes);
  // Writes the buffered bytes and closes the file; a failure of either is reported.
  Result<void, std::string> close();

 private:
  explicit BufferedFile(int fd) : fd_(fd) { buf_.reserve(kFileBufferSize); }
  Result<void, std::string> write_all(std::string_view bytes);
  Result<void, std::string> flush_buffer();

  int fd_ = -1;
  std::vector<char> buf_;
};

}  // namespace quillstore::export_::csv
