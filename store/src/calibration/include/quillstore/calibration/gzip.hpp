// Decompression of the first member of a gzip stream (RFC 1952) through zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillstore/result.hpp"

namespace quillstore::calibration {

// The decompressed bytes of the first gzip member of `input`; bytes after that member are
// ignored. A corrupt or truncated member, a failed CRC-32 or length check, or more than
// `limit` decompressed bytes is an error (its text is for logs and tests only).
Result<std::vector<std::uint8_t>, std::string> gunzip_first_member(std::span<const std::uint8_t> input,
                                                                   std::size_t limit);

}  // namespace quillstore::calibration
