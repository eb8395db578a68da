// What the readers report in their once-a-second loss warning ("Board data lost: ..."): the
// board data that the data path dropped at its bounds (counted by the `BufferPool`), beside the
// system's own drops on a UDP link (udp_reader.cpp).
#pragma once

#include <chrono>
#include <string>

#include "logging/log.hpp"
#include "workers/connection_reader.hpp"
#include "workers/event_batch.hpp"

namespace quillon_backend::workers::connection {

// The data path's drops as one reader reports them. Not thread-safe: owned by the reader's loop.
class PathLosses {
 public:
  // `since`: what the totals count from ("the reader started").
  explicit PathLosses(BufferPool& pool, std::string since = "the reader started")
      : pool_(pool), since_(std::move(since)) {}
  BufferPool& pool() const { return pool_; }

  // Takes the drops that the pool counted and no reader has reported yet; true when there are.
  bool take();
  // The drops of the last `take` and since the reader started: "N events (B bytes) dropped at
  // the in-flight cap (T since the reader started), M raw blocks (B bytes) dropped while the
  // packager was behind (T since the reader started)", and once a packager has dropped events
  // because bytes were lost before them (here or, on a UDP link, by the system) or because of a
  // seam in the stream: ", K events cut short by these losses or at seams (a link's start or end,
  // a restart of the packager), whose other B bytes were dropped too (T since the reader started)".
  std::string text() const;
  // "X MiB of Y MiB in flight", now.
  std::string in_flight() const;

 private:
  BufferPool& pool_;
  std::string since_;
  DropCounts last_, total_;
};

// The loss warning of a serial, D2XX or D3XX reader, whose link has no drop count of its own:
// "Board data lost: " and the data path's drops, at most once a second and when the reader ends.
class DeviceLossReport {
 public:
  explicit DeviceLossReport(BufferPool& pool) : losses_(pool) {}
  DeviceLossReport(const DeviceLossReport&) = delete;
  DeviceLossReport& operator=(const DeviceLossReport&) = delete;
  ~DeviceLossReport() { report(); }

  void maybe_report(std::chrono::steady_clock::time_point now);
  // Reports what has not been reported yet.
  void report();

 private:
  PathLosses losses_;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace quillon_backend::workers::connection
