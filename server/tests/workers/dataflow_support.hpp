// Helpers of the data-path tests: a runtime, polling for "eventually" conditions, captured
// events of one target, the losses the loss warnings report, and CPU time.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "logging/capture.hpp"
#include "quill_test/support.hpp"
#include "workers/event_batch.hpp"

namespace dataflow_test {

using namespace std::chrono_literals;

using quill_test::eventually;

// Messages of the captured events of `target`, in order.
inline std::vector<std::string> messages(const logging::CaptureGuard& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == target) out.push_back(e.message);
  return out;
}

inline bool has_prefix(const logging::CaptureGuard& capture, std::string_view prefix) {
  for (const auto& e : capture.events())
    if (e.message.rfind(prefix, 0) == 0) return true;
  return false;
}

inline bool has_text(const logging::CaptureGuard& capture, std::string_view text) {
  for (const auto& e : capture.events())
    if (e.message.find(text) != std::string::npos) return true;
  return false;
}

// Calls `parse` with each captured loss warning ("Board data lost: ...") that has `clause`, from
// the number before the clause on.
inline void each_loss_clause(const logging::CaptureGuard& capture, std::string_view clause,
                             const std::function<void(const char*)>& parse) {
  for (const auto& e : capture.events()) {
    const auto at = e.message.find(clause);
    if (e.message.rfind("Board data lost: ", 0) != 0 || at == std::string::npos) continue;
    parse(e.message.c_str() + e.message.find_last_not_of("0123456789", at - 1) + 1);
  }
}

// The data path's drops that a loss warning ("Board data lost: ...") reports, summed over the
// captured warnings so far.
struct ReportedLosses {
  std::uint64_t events = 0;                     // dropped at the in-flight cap
  std::uint64_t raw_blocks = 0, raw_bytes = 0;  // dropped while the packager was behind
};
inline ReportedLosses reported_losses(const logging::CaptureGuard& capture) {
  ReportedLosses sum;
  each_loss_clause(capture, " events (", [&](const char* text) {
    unsigned long long events = 0, blocks = 0, bytes = 0;
    if (std::sscanf(text,
                    "%llu events (%*[0-9] bytes) dropped at the in-flight cap (%*[0-9] since the reader "
                    "started), %llu raw blocks (%llu bytes) dropped while the packager was behind",
                    &events, &blocks, &bytes) != 3)
      return;
    sum.events += events;
    sum.raw_blocks += blocks;
    sum.raw_bytes += bytes;
  });
  return sum;
}

// Waits until a reader that shares `pool` has found its link empty in a read that began more than
// 50 ms after `since` (a time after the link opened, or after the last data the board sent): the
// board has been quiet since then, so the data it sends next starts whole. False if that never
// happened within the time.
inline bool link_found_quiet(quillon_backend::workers::BufferPool& pool, std::chrono::steady_clock::time_point since) {
  return eventually([&] {
    const auto empty = pool.reads().last_empty();
    return empty && *empty > since + 50ms;
  });
}

// CPU time (user + system) used by the whole process so far.
inline std::chrono::microseconds process_cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(us(u.ru_utime) + us(u.ru_stime));
}

inline boost::asio::ip::udp::endpoint loopback(std::uint16_t port, bool v6 = false) {
  return {boost::asio::ip::make_address(v6 ? "::1" : "127.0.0.1"), port};
}

}  // namespace dataflow_test
