// The rules every parser shares: optional keys, words, the time axis, event records and the
// choice of parser by model id.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/parsing/events.hpp"
#include "quillstore/parsing/parse.hpp"
#include "quillstore/parsing/util.hpp"

using namespace quillstore::parsing;
using quillstore::ParsingError;
using quillstore::acquisition::Metadata;
using quillstore::acquisition::Params;

namespace {

// The params of a metadata document whose params section ends with `extra_lines`.
Params params_with(const std::string& extra_lines, std::uint64_t channels = 1, std::uint64_t windows = 8,
                   std::uint64_t samples = 2) {
  // extra_lines must bring its own two-space indent to sit under params. The registers section
  // closes the document after params.
  const std::string text = "params:\n  model: lumetv3\n  channels: " + std::to_string(channels) +
                           "\n  windows: " + std::to_string(windows) + "\n  samples: " +
                           std::to_string(samples) + "\n" + extra_lines + "registers: {}\n";
  // If a document fails to parse, the test is marked failed and default Params are returned, so
  // the remaining cases still run.
  auto m = Metadata::try_from(text);
  EXPECT_TRUE(m.ok()) << text;
  return m.ok() ? m.value().params : Params{};
}

// One params line, with what count_key and word_key must return for it.
struct KeyCase {
  const char* yaml;  // the line under params
  std::uint64_t count;
  std::uint16_t word;
};

// Defaults used by every row: count 11, word 0x0FFF.
constexpr std::uint64_t kCountDefault = 11;
constexpr std::uint16_t kWordDefault = 0x0FFF;

// Only non-negative YAML integers that fit in 64 bits are read. word_key then keeps their low 16
// bits: 70000 − 65536 = 4464, and 2^64 − 1 gives 0xFFFF. Quoted or !!str values, floats even when
// whole, bools, nulls, sequences, maps, bytes, negatives and integers past 2^64 − 1 all give the
// default. 1:20 is 1 × 60 + 20 = 80, and 08, not valid octal, stays text.
TEST(ParamsKeys, ReadsNonNegativeIntegersAndFallsBackOnEverythingElse) {
  const KeyCase cases[] = {
      {"", kCountDefault, kWordDefault},                          // absent
      {"  key: 7\n", 7, 7},
      {"  key: 0\n", 0, 0},
      {"  key: -0\n", 0, 0},
      {"  key: 0x3F00\n", 0x3F00, 0x3F00},                        // hexadecimal integer
      {"  key: 70000\n", 70000, 4464},                            // masks keep the low 16 bits
      {"  key: 65536\n", 65536, 0},
      {"  key: 18446744073709551615\n", std::numeric_limits<std::uint64_t>::max(), 0xFFFF},
      {"  key: 18446744073709551616\n", kCountDefault, kWordDefault},  // an integer past 64 bits
      {"  key: -1\n", kCountDefault, kWordDefault},
      {"  key: -70000\n", kCountDefault, kWordDefault},
      {"  key: 1.5\n", kCountDefault, kWordDefault},
      {"  key: 2.0\n", kCountDefault, kWordDefault},
      {"  key: .inf\n", kCountDefault, kWordDefault},
      {"  key: \"12\"\n", kCountDefault, kWordDefault},           // quoted numbers are text
      {"  key: '12'\n", kCountDefault, kWordDefault},
      {"  key: !!str 12\n", kCountDefault, kWordDefault},
      {"  key: twelve\n", kCountDefault, kWordDefault},
      {"  key:\n", kCountDefault, kWordDefault},                  // null
      {"  key: ~\n", kCountDefault, kWordDefault},
      {"  key: true\n", kCountDefault, kWordDefault},
      {"  key: [12]\n", kCountDefault, kWordDefault},
      {"  key: {a: 12}\n", kCountDefault, kWordDefault},
      {"  key: !!int 12\n", 12, 12},
      {"  key: !!binary 1234\n", kCountDefault, kWordDefault},   // bytes
      {"  key: 017\n", 15, 15},                                   // octal, as Python reads it
      {"  key: 1_000\n", 1000, 1000},
      {"  key: 1:20\n", 80, 80},                                  // base 60
      {"  key: yes\n", kCountDefault, kWordDefault},              // a bool
      {"  key: 08\n", kCountDefault, kWordDefault},               // a text
      {"  Key: 12\n", kCountDefault, kWordDefault},               // names are case-sensitive
      {"  key_: 12\n", kCountDefault, kWordDefault},
      {"  other: 3\n  key: 5\n", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Params params = params_with(c.yaml);
    EXPECT_EQ(util::count_key(params, "key", kCountDefault), c.count);
    EXPECT_EQ(util::word_key(params, "key", kWordDefault), c.word);
  }
}

// Each pair is read high byte first. A trailing odd byte is dropped, so three bytes give one word.
TEST(BytesToWords, BigEndianPairs) {
  const std::vector<std::uint8_t> bytes{0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(util::bytes_to_words(bytes), (std::vector<std::uint16_t>{0x1234, 0xABCD, 0x00FF, 0xFF00}));
  EXPECT_TRUE(util::bytes_to_words({}).empty());
  const std::vector<std::uint8_t> odd{0x01, 0x02, 0x03};
  EXPECT_EQ(util::bytes_to_words(odd), (std::vector<std::uint16_t>{0x0102}));
}

// from + i is cut to 16 bits, so a run past 65535 starts again at 0, as the time values do.
std::vector<std::uint16_t> counting(std::uint64_t from, std::uint64_t n) {
  std::vector<std::uint16_t> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(from + i));
  return out;
}

std::vector<std::uint16_t> concat(std::vector<std::uint16_t> a, const std::vector<std::uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct TimeCase {
  const char* what;
  std::vector<std::uint16_t> labels;
  std::uint64_t windows;
  std::uint64_t samples;
  std::vector<std::uint16_t> time;
};

// A label's block starts at rel × samples, where rel is the label minus the first label, plus
// windows when the label is below the first, all in 16-bit arithmetic. For 5, 6, 0 with 8 windows
// and 2 samples, rel is 0, 1 and 0 − 5 + 8 = 3. A repeated label adds no turn, unlike in
// sondrelv1. With 65546 windows, 1 − 2 + 65546 keeps 9, and 65535 × 3 = 196605 keeps 65533.
TEST(TimeAxis, FillsOneChannelFromItsLabels) {
  const TimeCase cases[] = {
      {"in order", {3}, 8, 4, {0, 1, 2, 3}},
      {"a label below the first is the next turn", {5, 6, 0}, 8, 2, {0, 1, 2, 3, 6, 7}},
      {"consecutive from the first", {2, 3, 4}, 8, 1, {0, 1, 2}},
      {"only the first label is the reference", {5, 0, 1, 6}, 8, 1, {0, 3, 4, 1}},
      {"labels may repeat", {4, 4}, 8, 2, {0, 1, 0, 1}},
      {"no samples", {1, 2}, 8, 0, {}},
      {"values wrap at 65536", {0, 1}, 8, 40000, concat(counting(0, 40000), counting(40000, 40000))},
      {"windows count with their low 16 bits", {2, 1}, 65536 + 10, 1, {0, 9}},
      {"relative label wraps", {65535, 0}, 8, 1, {0, 9}},
      {"large rel times samples wraps", {0, 65535}, 8, 3, {0, 1, 2, 65533, 65534, 65535}},
      {"top label below first", {65535, 65534}, 4, 2, {0, 1, 6, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Params params;
    params.channels = 1;
    params.windows = c.windows;
    params.samples = c.samples;
    PerChannel<std::uint16_t> time(1);
    ASSERT_TRUE(util::set_time_axis(time, {c.labels}, params).ok());
    EXPECT_EQ(time[0], c.time);
  }
}

TEST(TimeAxis, VisitsEveryChannelAndLeavesChannelsWithoutLabels) {
  Params params;
  params.channels = 3;
  params.windows = 4;
  params.samples = 2;
  // Channel 1 has no labels, so its time entry keeps the 77 placed there. Channel 2's labels 3, 0
  // with 4 windows give rel 0 − 3 + 4 = 1, so its times are 2 and 3.
  PerChannel<std::uint16_t> labels{{1, 2}, {}, {3, 0}};
  PerChannel<std::uint16_t> time{{}, {77}, {}};
  ASSERT_TRUE(util::set_time_axis(time, labels, params).ok());
  EXPECT_EQ(time, (PerChannel<std::uint16_t>{{0, 1, 2, 3}, {77}, {0, 1, 2, 3}}));
}

TEST(TimeAxis, RefusesMissingEntriesAndImpossibleSizes) {
  struct Case {
    const char* what;
    std::uint64_t channels;
    std::uint64_t samples;
    PerChannel<std::uint16_t> labels;
    std::size_t time_entries;
    ParsingError::Kind kind;
    PerChannel<std::uint16_t> time_after;  // channels filled before the failure stay filled
  };
  // Channels are filled in order and the call stops at the first channel it cannot fill, so
  // earlier channels keep their times. In the two size cases, nothing is written.
  const Case cases[] = {
      {"fewer label entries than channels", 3, 1, {{0}, {1}}, 3, ParsingError::MissingData, {{0}, {0}, {}}},
      {"no label entries at all", 1, 1, {}, 1, ParsingError::MissingData, {{}}},
      {"a channel with labels has no time entry", 2, 1, {{0}, {4}}, 1, ParsingError::MissingData, {{0}}},
      {"more values than memory holds", 1, std::uint64_t{1} << 62, {{0, 1, 2, 3}}, 1,
       ParsingError::InvalidParameters, {{}}},
      {"a value count beyond 64 bits", 1, std::numeric_limits<std::uint64_t>::max(), {{0, 1}}, 1,
       ParsingError::InvalidParameters, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Params params;
    params.channels = c.channels;
    params.windows = 8;
    params.samples = c.samples;
    PerChannel<std::uint16_t> time(c.time_entries);
    auto result = util::set_time_axis(time, c.labels, params);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.kind);
    EXPECT_EQ(time, c.time_after);
  }
  // A huge channel count stops at the end of the labels instead of running on.
  Params params;
  params.channels = std::numeric_limits<std::uint64_t>::max();
  params.samples = 1;
  PerChannel<std::uint16_t> time(2);
  auto result = util::set_time_axis(time, {{0}, {0}}, params);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ParsingError::MissingData);
}

TEST(EventRecords, MakeEmptyEntriesUpToTheChannelLimit) {
  // make(n) gives n empty per-channel entries for every list the record holds. Counts above
  // kMaxChannels, up to the 64-bit maximum, return InvalidParameters.
  auto event = Pirellv3Event::make(3);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->data, PerChannel<float>(3));
  EXPECT_EQ(event->window_labels, PerChannel<std::uint16_t>(3));
  EXPECT_EQ(event->time, PerChannel<std::uint16_t>(3));

  auto sondrel = Sondrelv1Event::make(2);
  ASSERT_TRUE(sondrel.ok());
  EXPECT_EQ(sondrel->timing, PerChannel<std::uint32_t>(2));
  EXPECT_EQ(sondrel->data.size(), 2u);

  EXPECT_TRUE(HalvernEvent::make(0).ok());
  EXPECT_EQ(Mavikv1Event::make(kMaxChannels)->channel_count(), kMaxChannels);
  for (std::uint64_t count : {kMaxChannels + 1, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(count);
    auto huge = Lumetv3Event::make(count);
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), ParsingError::InvalidParameters);
    auto huge_sondrel = Sondrelv1Event::make(count);
    ASSERT_FALSE(huge_sondrel.ok());
    EXPECT_EQ(huge_sondrel.error(), ParsingError::InvalidParameters);
  }

  Pirellv3Event parsed;
  parsed.data = {{1.5f}};
  parsed.window_labels = {{4}};
  parsed.time = {{0}};
  // A Brevanv2Event can be built from a moved Pirellv3Event and keeps its data and labels.
  const Brevanv2Event brevan(std::move(parsed));
  EXPECT_EQ(brevan.data, PerChannel<float>{{1.5f}});
  EXPECT_EQ(brevan.window_labels, PerChannel<std::uint16_t>{{4}});
}

TEST(ModelDispatch, ExactIdsOnly) {
  // Both halvern ids map to one record. Ids that differ by letter case, surrounding spaces, a
  // prefix or a suffix select no record.
  const std::pair<const char*, std::optional<EventRecord>> cases[] = {
      {"lumetv3", EventRecord::Lumetv3},
      {"pirellv3", EventRecord::Pirellv3},
      {"brevanv2", EventRecord::Brevanv2},
      {"halvern_brevan", EventRecord::Halvern},
      {"halvern_pirell", EventRecord::Halvern},
      {"mavik", EventRecord::Mavikv1},
      {"sondrelv1_evalr2", EventRecord::Sondrelv1},
      {"LUMETV3", std::nullopt},
      {"lumetv3 ", std::nullopt},
      {" mavik", std::nullopt},
      {"halvern", std::nullopt},
      {"sondrelv1", std::nullopt},
      {"mavikv1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, record] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(event_record_of(id), record);
  }
}

TEST(ModelDispatch, UnknownModelIsRefusedWithoutLookingAtTheBytes) {
  Params params;
  // This id differs from mavik only in case. parse_model must return UnsupportedModel without
  // calling the parser callback, which the flag checks.
  params.model = "Mavik";
  params.channels = 1;
  bool called = false;
  auto result = parse_model<int>({1, 2, 3}, params, [&](auto&&) {
    called = true;
    return 1;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ParsingError::UnsupportedModel);
  EXPECT_FALSE(called);
}

}  // namespace
