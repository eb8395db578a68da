// The two line formats and the pieces they share.
//
// Console (compact):
//   2024-03-05T14:00:00.000001Z  INFO ThreadId(03) outer:inner: src/a.cpp:12: Message x=1 a=2
// File (full):
//   2024-03-05T14:00:00.000001Z  INFO outer{a=2}:inner: quillon_backend::x: Message x=1
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "logging/capture.hpp"
#include "logging/log.hpp"

namespace logging {

using TimePoint = std::chrono::system_clock::time_point;

// A span as the formatters see it.
struct SpanView {
  std::string_view name;
  const Fields* fields;
};

// One event as the formatters see it; spans outermost first.
struct EventView {
  Level level;
  std::string_view target;
  std::span<const SpanView> spans;
  std::string_view message;
  const Fields* fields;
  std::string_view file;
  int line;
};

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC.
std::string format_time(TimePoint time);
// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);
// The source file as shown on the console: relative to the source tree when inside it.
std::string_view display_file(std::string_view file);

// A small number for the calling thread, given out in order of first use (1, 2, ...).
std::uint64_t current_thread_number();

void append_console_line(std::string& out, const EventView& event, TimePoint time,
                         std::uint64_t thread_number, bool verbose);
void append_file_line(std::string& out, const EventView& event, TimePoint time);

// The same formats for a captured event (tests and tools).
std::string console_line(const CapturedEvent& event, TimePoint time, std::uint64_t thread_number,
                          bool verbose = true);
std::string file_line(const CapturedEvent& event, TimePoint time);

}  // namespace logging
