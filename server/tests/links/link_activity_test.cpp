// What a link records of the commands written to it, for the reader's marks: which answers the
// first data after them may be, and which data is the first after them.
#include "connection/link_activity.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillon_backend::connection {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes read(std::uint16_t id) { return {kRegisterRead, 0x01, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)}; }
Bytes answer(std::uint16_t id) {
  return {kRegisterRead, 0x01, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0xEB, 0x0B};
}

// A read is answered only by an answer that carries its id; any other command by any answer
// package, which the rule cannot tell from an event's bytes. The ids of the first eight reads are
// kept (the board answers in order).
TEST(CommandsWritten, AReadIsAnsweredByItsIdAnyOtherCommandByAnyAnswer) {
  CommandsWritten reads;
  for (std::uint16_t id = 1; id <= 9; ++id) reads.add(read(id));
  struct Case {
    const char* name;
    Bytes package;
    bool reads, plain;
  } const cases[] = {
      {"the first read's answer", answer(1), true, true},
      {"the eighth read's answer", answer(8), true, true},
      {"the ninth read's answer", answer(9), false, true},
      {"another id", answer(0x1234), false, true},
      {"an answer without an id", {0x00, 0x0A, 0xEB, 0x0B}, false, true},
      {"five bytes of a read's answer", {kRegisterRead, 0x01, 0, 0, 0}, false, true},
      {"nothing", {}, false, false},
  };
  CommandsWritten plain;
  plain.add(Bytes{0x0A, 0x0B});
  plain.add(read(0x1234));
  EXPECT_TRUE(CommandsWritten().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reads.answered_by(c.package), c.reads);
    EXPECT_EQ(plain.answered_by(c.package), c.plain);
    EXPECT_FALSE(CommandsWritten().answered_by(c.package));
  }
}

// A UDP link's commands: the data that arrived after them takes them, once; data that arrived
// before a command does not.
TEST(CommandLog, TheFirstDataAfterCommandsTakesThemOnce) {
  CommandLog log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(log.take_before(t0).empty());
  log.wrote(t0, read(1));
  log.wrote(t0 + 2ms, read(2));
  EXPECT_TRUE(log.take_before(t0).empty());  // arrived as the first went out: not after it
  const CommandsWritten first = log.take_before(t0 + 1ms);
  EXPECT_TRUE(first.answered_by(answer(1)));
  EXPECT_FALSE(first.answered_by(answer(2)));
  const CommandsWritten second = log.take_before(t0 + 3ms);
  EXPECT_TRUE(second.answered_by(answer(2)));
  EXPECT_FALSE(second.answered_by(answer(1)));
  EXPECT_TRUE(log.take_before(t0 + 4ms).empty());
  // Past its bound the oldest give way.
  for (std::size_t i = 0; i <= CommandLog::kMaxWaiting; ++i) log.wrote(t0 + 5ms, read(static_cast<std::uint16_t>(100 + i)));
  const CommandsWritten many = log.take_before(t0 + 6ms);
  EXPECT_FALSE(many.answered_by(answer(100)));
  EXPECT_TRUE(many.answered_by(answer(101)));
}

// A serial or D2XX link: the first read that brings data after commands is marked with them,
// unless the device held bytes unread when one went out (they come first) or a purge threw bytes
// away after them (they may have been the answer's start).
TEST(DeviceActivity, TheFirstReadAfterCommandsIsMarkedUnlessBytesCameBeforeIt) {
  const auto t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::optional<std::size_t> unread;
    std::uint64_t purged;  // after the command
    bool marked;
  } const cases[] = {
      {"nothing unread", 0, 0, true},
      {"the device does not tell", std::nullopt, 0, true},
      {"bytes unread", 3, 0, false},
      {"a purge that threw bytes away", 0, 5, false},
      {"a purge that threw nothing away", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceActivity activity;
    ReadMarks marks;
    activity.writing(c.unread, read(7));
    activity.purged(c.purged, t0);
    activity.read(0, t0, &marks);
    EXPECT_TRUE(marks.after_commands.empty());  // no data: the mark waits
    activity.read(4, t0, &marks);
    EXPECT_EQ(marks.after_commands.answered_by(answer(7)), c.marked);
    activity.read(4, t0, &marks);
    EXPECT_TRUE(marks.after_commands.empty());
  }
  // A second command while the first's answer waits unread: the next read begins with that
  // answer, the first data after the first command alone.
  DeviceActivity activity;
  ReadMarks marks;
  activity.writing(0, read(1));
  activity.writing(8, read(2));
  activity.read(16, t0, &marks);
  EXPECT_TRUE(marks.after_commands.answered_by(answer(1)));
  EXPECT_FALSE(marks.after_commands.answered_by(answer(2)));
}

}  // namespace
}  // namespace quillon_backend::connection
