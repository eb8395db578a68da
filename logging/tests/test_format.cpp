/*
 * Pins the text layout of log lines built from a CapturedEvent: timestamps, level labels, console
 * lines, file lines, shortened source paths and per-thread numbers. An event carries a level, a
 * target, its chain of enclosing spans with their fields, a message, its own fields and a source
 * location. The console and file formatters arrange these pieces differently, and the expected
 * strings fix both layouts exactly.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "logging/format.hpp"

namespace {

using namespace std::chrono;
using logging::CapturedEvent;
using logging::Level;

// 2024-03-05T14:07:09.000123Z
const logging::TimePoint kTime = sys_days{year{2024} / 3 / 5} + 14h + 7min + 9s + 123us;

// The event sits three spans deep, listed outermost first; the last span has no fields. Field
// values are stored already formatted, so quoted strings carry their own quotes.
CapturedEvent known_event() {
  return CapturedEvent{
      Level::Debug,
      "quillon_backend::web_api",
      {{"serve", "quillon_backend", {{"addr", "127.0.0.1:8080"}}},
       {"set_output", "quillon_backend::web_api", {{"name", "\"run 1\""}, {"kind", "Output"}}},
       {"inner", "quillon_backend::web_api", {}}},
      "Output set",
      {{"count", "3"}, {"error", "\"no space\""}},
      "server/src/web_api/acquisition.cpp",
      42};
}

TEST(LineFormat, TimeIsUtcWithMicroseconds) {
  EXPECT_EQ(logging::format_time(kTime), "2024-03-05T14:07:09.000123Z");
  // The last microsecond of a day and a leap-day midnight check calendar handling and padding of
  // the fraction to six digits.
  EXPECT_EQ(logging::format_time(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s + 999999us),
            "1999-12-31T23:59:59.999999Z");
  EXPECT_EQ(logging::format_time(sys_days{year{2024} / 2 / 29}), "2024-02-29T00:00:00.000000Z");
  // Sub-microsecond parts are cut, not rounded.
  EXPECT_EQ(logging::format_time(sys_days{year{2024} / 2 / 29} + 1999ns), "2024-02-29T00:00:00.000001Z");
}

// Info and Warn are left-padded to five characters so that whatever follows the level lines up.
TEST(LineFormat, LevelsAreFiveCharactersWide) {
  EXPECT_EQ(logging::level_text(Level::Trace), "TRACE");
  EXPECT_EQ(logging::level_text(Level::Debug), "DEBUG");
  EXPECT_EQ(logging::level_text(Level::Info), " INFO");
  EXPECT_EQ(logging::level_text(Level::Warn), " WARN");
  EXPECT_EQ(logging::level_text(Level::Error), "ERROR");
}

TEST(LineFormat, ConsoleLineIsCompactWithThreadAndSource) {
  // The console form joins span names with colons, then gives file:line, the message, the event's
  // fields and then every span's fields from outer to inner. The thread number is zero-padded to
  // two digits.
  EXPECT_EQ(logging::console_line(known_event(), kTime, 3),
            "2024-03-05T14:07:09.000123Z DEBUG ThreadId(03) serve:set_output:inner: "
            "server/src/web_api/acquisition.cpp:42: Output set count=3 error=\"no space\" "
            "addr=127.0.0.1:8080 name=\"run 1\" kind=Output\n");
}

TEST(LineFormat, ConsoleLineVariants) {
  CapturedEvent plain{Level::Info, "quillon_backend", {}, "Creating server", {}, "server/src/x.cpp", 7};
  EXPECT_EQ(logging::console_line(plain, kTime, 1),
            "2024-03-05T14:07:09.000123Z  INFO ThreadId(01) server/src/x.cpp:7: Creating server\n");
  // Thread numbers wider than two digits are printed in full, not cut.
  EXPECT_EQ(logging::console_line(plain, kTime, 123),
            "2024-03-05T14:07:09.000123Z  INFO ThreadId(123) server/src/x.cpp:7: Creating server\n");
  // Without verbose, the thread and source location are dropped, but span names and span fields
  // stay.
  EXPECT_EQ(logging::console_line(plain, kTime, 1, /*verbose=*/false),
            "2024-03-05T14:07:09.000123Z  INFO Creating server\n");
  EXPECT_EQ(logging::console_line(known_event(), kTime, 3, /*verbose=*/false),
            "2024-03-05T14:07:09.000123Z DEBUG serve:set_output:inner: Output set count=3 "
            "error=\"no space\" addr=127.0.0.1:8080 name=\"run 1\" kind=Output\n");
  plain.level = Level::Warn;
  plain.message = "";
  plain.fields = {{"a", "1"}, {"b", "2"}};
  // An empty message adds no extra space, so the fields follow the location directly.
  EXPECT_EQ(logging::console_line(plain, kTime, 1),
            "2024-03-05T14:07:09.000123Z  WARN ThreadId(01) server/src/x.cpp:7: a=1 b=2\n");
}

TEST(LineFormat, FileLineIsFullWithTargetAndSpanFields) {
  // The file form puts each span's fields in braces after its name and then the target. It leaves
  // out the thread and the source location, and after the message it lists only the event's own
  // fields.
  EXPECT_EQ(logging::file_line(known_event(), kTime),
            "2024-03-05T14:07:09.000123Z DEBUG serve{addr=127.0.0.1:8080}:"
            "set_output{name=\"run 1\" kind=Output}:inner: quillon_backend::web_api: "
            "Output set count=3 error=\"no space\"\n");
  const CapturedEvent plain{Level::Error, "quillon_backend", {}, "Failed", {}, "x.cpp", 1};
  // With no spans, the line goes straight from the level to the target.
  EXPECT_EQ(logging::file_line(plain, kTime),
            "2024-03-05T14:07:09.000123Z ERROR quillon_backend: Failed\n");
}

TEST(LineFormat, SourceFilesInsideTheTreeAreShownRelative) {
  // The root is joined with no separator, so it must end in a slash. Paths outside the tree stay
  // as given, while a leading ../ is removed.
  const std::string inside = std::string(QUILL_TEST_SOURCE_ROOT) + "server/src/a.cpp";
  EXPECT_EQ(logging::display_file(inside), "server/src/a.cpp");
  EXPECT_EQ(logging::display_file("/elsewhere/b.cpp"), "/elsewhere/b.cpp");
  EXPECT_EQ(logging::display_file("../server/src/a.cpp"), "server/src/a.cpp");
  // An event logged from here names this file relative to the tree.
  EXPECT_EQ(logging::display_file(__FILE__), "logging/tests/test_format.cpp");
}

TEST(LineFormat, ThreadNumbersAreSmallAndStablePerThread) {
  // A repeated call on one thread gives the same number, each new thread must get a number not
  // seen before, and all numbers stay below 100.
  const std::uint64_t mine = logging::current_thread_number();
  EXPECT_EQ(logging::current_thread_number(), mine);
  std::set<std::uint64_t> numbers{mine};
  for (int i = 0; i < 4; ++i) {
    std::uint64_t other = 0;
    // The thread is joined before other is read, so the reference capture is never read while the
    // thread writes it.
    std::thread([&] { other = logging::current_thread_number(); }).join();
    EXPECT_TRUE(numbers.insert(other).second) << other;
  }
  EXPECT_LT(*numbers.rbegin(), 100u);
}

}  // namespace
