// Helpers of the data-path tests: a runtime, polling for "eventually" conditions, captured
// events of one target, and CPU time.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "logging/capture.hpp"
#include "quill_test/support.hpp"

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
