// The pedestals table: one offset per channel, window label and sample position, stored beside
// an acquisition as the misc data "pedestals_calibration" (a gzip-compressed Python pickle), and
// its subtraction from parsed events. A plain value: no state, no sharing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/result.hpp"

namespace quillstore::calibration {

// The one failure of `Pedestals::correct`: the event's window labels or the table do not cover
// a sample the correction reaches (or `samples` is 0 while a channel has data).
struct CorrectionError {
  bool operator==(const CorrectionError&) const = default;
};

namespace pedestals {

// Decompressed pickles larger than this are refused.
inline constexpr std::size_t kMaxPickleBytes = std::size_t{256} << 20;
// The largest stored table read: a gzip member of the largest pickle taken, stored uncompressed
// (deflate adds 5 bytes per 64 KiB block), with room for gzip's header fields. A larger file is
// unreadable, refused before it is read.
inline constexpr std::uint64_t kMaxStoredBytes = kMaxPickleBytes + kMaxPickleBytes / 1024;
// Tables that would take more memory than this (shared rows count once per use) are refused
// before any of it is allocated.
inline constexpr std::uint64_t kMaxTableBytes = std::uint64_t{1} << 30;

class Pedestals {
 public:
  // data[channel][window label][sample]. Rows may have any lengths.
  std::vector<std::vector<std::vector<float>>> data;

  // Decodes the stored form: the first gzip member (CRC checked; later bytes ignored) holding
  // exactly one pickle of protocol 0 to 5 whose top value is a dict with one "data" key (text
  // or bytes; other keys text or bytes), or a non-empty list, tuple, set or frozenset whose first
  // element is the table. The table and its rows are lists, tuples, sets or frozensets; the
  // numbers floats or integers in the signed 64-bit range, rounded to 32-bit floats. Shared
  // rows are copied; a structure that contains itself is refused. The error text is for logs.
  static Result<Pedestals, std::string> from_bytes(std::span<const std::uint8_t> bytes);

  // Subtracts data[c][label][s] from every sample of the channels 0 to channels - 1 of `event`
  // in place, the label being that of the sample's window (sample j is in window j / samples).
  // Stops at the first sample the table or the event's labels do not cover; samples corrected
  // before it stay changed, so the caller drops the event.
  template <class Event>
  Result<void, CorrectionError> correct(Event& event, const acquisition::Params& params) const;

  bool operator==(const Pedestals&) const = default;
};

template <class Event>
Result<void, CorrectionError> Pedestals::correct(Event& event, const acquisition::Params& params) const {
  const std::uint64_t channels = params.channels;
  const std::uint64_t samples = params.samples;
  for (std::uint64_t c = 0; c < channels; ++c) {
    if (c >= event.window_labels.size()) return err(CorrectionError{});
    const auto& labels = event.window_labels[c];
    if (labels.empty()) continue;
    if (c >= event.data.size()) return err(CorrectionError{});
    auto& values = event.data[c];
    if (values.empty()) continue;
    if (c >= data.size()) return err(CorrectionError{});
    // Without samples per window no sample has a window.
    if (samples == 0) return err(CorrectionError{});
    const auto& table = data[c];
    const std::size_t n = values.size();
    for (std::size_t start = 0, w = 0; start < n; start += samples, ++w) {
      if (w >= labels.size()) return err(CorrectionError{});
      const std::size_t label = labels[w];
      if (label >= table.size()) return err(CorrectionError{});
      const auto& row = table[label];
      const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(samples, n - start));
      if (row.size() < count) {
        // Correct what the row covers, then fail at the first sample it does not.
        for (std::size_t s = 0; s < row.size(); ++s) values[start + s] -= row[s];
        return err(CorrectionError{});
      }
      for (std::size_t s = 0; s < count; ++s) values[start + s] -= row[s];
    }
  }
  return {};
}

}  // namespace pedestals

using pedestals::Pedestals;

}  // namespace quillstore::calibration
