// Console and file line formats.
#include <fmt/format.h>

#include <atomic>
#include <ctime>

#include "logging/format.hpp"

#ifndef QUILL_SOURCE_ROOT
#define QUILL_SOURCE_ROOT ""
#endif

namespace logging {

// Formats UTC as YYYY-MM-DDTHH:MM:SS.ffffffZ with microseconds; for example, 1.5 s after the epoch
// gives 1970-01-01T00:00:01.500000Z.
std::string format_time(TimePoint time) {
  std::string out;
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = micros / 1'000'000;
  std::int64_t fraction = micros % 1'000'000;
  // Integer division truncates toward zero, so a time before the epoch has a negative remainder.
  // Borrowing a second keeps the fraction in 0..999999: -1 µs becomes second -1 with fraction
  // 999999.
  if (fraction < 0) fraction += 1'000'000, seconds -= 1;

  // The date and time of day change once a second: keep the last one per thread.
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local char cached[32];
  if (seconds != cached_second) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Leaves a byte free because format_to_n writes no terminator; 19 is the length of the
    // date-and-time part.
    fmt::format_to_n(cached, sizeof cached - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached[19] = '\0';
    cached_second = seconds;
  }
  out.append(cached, 19);
  fmt::format_to(std::back_inserter(out), ".{:06}Z", fraction);
  return out;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    // Info and Warn are padded to five characters so the columns line up.
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the named levels.
  return "?????";
}

// Shortens a source path for display: it strips the configured source root, else the from-build
// prefix, else any leading "../" parts. The from-build macro has no fallback here, so the build
// must define it.
std::string_view display_file(std::string_view file) {
  constexpr std::string_view root = QUILL_SOURCE_ROOT;
  constexpr std::string_view from_build = QUILL_SOURCE_FROM_BUILD;
  if (!root.empty() && file.starts_with(root)) {
    file.remove_prefix(root.size());
    return file;
  }
  // A prefix of just "/" would strip the slash from every absolute path, so it is not used.
  if (from_build != "/" && file.starts_with(from_build)) {
    file.remove_prefix(from_build.size());
    return file;
  }
  // A compiler cache may hand the compiler paths relative to the build directory, which sits
  // in the source tree: "../logging/x.cpp" is "logging/x.cpp".
  while (file.starts_with("../")) file.remove_prefix(3);
  return file;
}

// Gives each thread a number, starting at 1, fixed on its first call. Relaxed ordering is enough
// because the counter is used only to keep numbers unique.
std::uint64_t current_thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

namespace {

// Writes name=value pairs. leading_blank decides only whether a space goes before the first pair;
// every later pair gets one.
void append_fields(std::string& out, const Fields& fields, bool leading_blank) {
  for (const Field& f : fields) {
    if (leading_blank) out += ' ';
    leading_blank = true;
    out += f.name;
    out += '=';
    out += f.value;
  }
}

void append_message(std::string& out, const EventView& event) {
  out += event.message;
  // A space separates message and fields only when there is a message: "started port=80" versus
  // "port=80".
  append_fields(out, *event.fields, !event.message.empty());
}

}  // namespace

// Console layout is time, level, an optional ThreadId, each span name followed by ':', an optional
// file:line, message and event fields, then every span's fields, outermost first. For example:
// "... INFO conn:req: got n=1 id=7".
void append_console_line(std::string& out, const EventView& event, TimePoint time,
                         std::uint64_t thread_number, bool verbose) {
  out += format_time(time);
  out += ' ';
  out += level_text(event.level);
  out += ' ';
  // Pads the thread number to two digits, as in ThreadId(03).
  if (verbose) fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", thread_number);
  for (const SpanView& span : event.spans) {
    out += span.name;
    out += ':';
  }
  if (!event.spans.empty()) out += ' ';
  if (verbose && !event.file.empty())
    fmt::format_to(std::back_inserter(out), "{}:{}: ", display_file(event.file), event.line);
  append_message(out, event);
  // Span fields follow the event's own fields instead of sitting beside the span names.
  for (const SpanView& span : event.spans) append_fields(out, *span.fields, true);
  out += '\n';
}

// The file layout puts each span's fields in braces beside its name and adds the target, as in
// "... INFO conn{id=7}: app::net: got n=1".
void append_file_line(std::string& out, const EventView& event, TimePoint time) {
  out += format_time(time);
  out += ' ';
  out += level_text(event.level);
  out += ' ';
  for (const SpanView& span : event.spans) {
    out += span.name;
    if (!span.fields->empty()) {
      out += '{';
      append_fields(out, *span.fields, false);
      out += '}';
    }
    out += ':';
  }
  if (!event.spans.empty()) out += ' ';
  out += event.target;
  out += ": ";
  append_message(out, event);
  out += '\n';
}

namespace {

// The view's spans and field pointers point into event, so the line is rendered inside this call
// while event is alive.
template <typename F>
std::string with_view(const CapturedEvent& event, F&& append) {
  std::vector<SpanView> spans;
  spans.reserve(event.spans.size());
  for (const CapturedSpan& s : event.spans) spans.push_back(SpanView{s.name, &s.fields});
  const EventView view{event.level, event.target, spans, event.message, &event.fields,
                       event.file, event.line};
  std::string out;
  append(out, view);
  return out;
}

}  // namespace

// Renders a captured event through the same code path that live console output uses.
std::string console_line(const CapturedEvent& event, TimePoint time, std::uint64_t thread_number,
                         bool verbose) {
  return with_view(event, [&](std::string& out, const EventView& view) {
    append_console_line(out, view, time, thread_number, verbose);
  });
}

std::string file_line(const CapturedEvent& event, TimePoint time) {
  return with_view(event, [&](std::string& out, const EventView& view) {
    append_file_line(out, view, time);
  });
}

}  // namespace logging
