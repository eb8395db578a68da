/*
 * Tests the sondrelv1 parser, which cuts the word stream at each stop word into pieces and keeps
 * only pieces of the package length. It skips packages whose first two sample words are both 0.
 * From each kept package it reads a channel, a 24-bit timing value made of two 12-bit fields, a
 * window label and the samples. Time axes span all channels against one reference label, and any
 * label not above the previous one adds a full turn of windows. The stop word comes from a
 * hexadecimal text parameter, read through ParamsCache::from.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"
#include "quillstore/parsing/sondrelv1.hpp"

namespace {

using namespace parsing_fixtures;
using namespace parsing_fixtures::sondrelv1;
using quillstore::ParsingError;
using quillstore::acquisition::YamlValue;
namespace s1 = quillstore::parsing::sondrelv1;

TEST(Sondrelv1Parser, PackagesGiveSamplesLabelsAndTiming) {
  const auto p = params("sondrelv1_evalr2", 4, 64, 3);
  // Channel field is bits 0-5 (0x0042 is channel 2), labels bits 0-5, timing 12 bits of each
  // word with the first word's field above the second's.
  const WordList w = words({{0x0042, 0x0001, 0x0002, 0x0047, {10, 11, 12}},
                            {0x0000, 0xF001, 0x0002, 0x0003, {0xFFFF, 0x8000, 0}},
                            {0x0002, 0x0FFF, 0xFFFF, 0x0008, {13, 14, 15}}});
  // Package 2 (channel 0, label 3) comes after package 1 (channel 2, label 7), yet within each
  // channel the data follows package order: channel 2 gets 10-12, then 13-15.
  auto event = s1::parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{65535, 32768, 0}, {}, {10, 11, 12, 13, 14, 15}, {}}));
  EXPECT_EQ(event->window_labels, u16s({{3}, {}, {7, 8}, {}}));
  // 0xF001 keeps 0x001, so the timing is (1 << 12) | 2 = 4098. The fields 0x0FFF and 0xFFFF give
  // 0xFFFFFF.
  EXPECT_EQ(event->timing, (std::vector<std::vector<std::uint32_t>>{{4098}, {}, {4098, 0xFFFFFF}, {}}));
  // Reference label 3 for every channel.
  EXPECT_EQ(event->time, u16s({{0, 1, 2}, {}, {12, 13, 14, 15, 16, 17}, {}}));
}

TEST(Sondrelv1Parser, PiecesOfTheWrongLengthAndEmptyPackagesAddNothing) {
  const auto p = params("sondrelv1_evalr2", 2, 64, 2);
  WordList w = words({{1, 0, 0, 5, {7, 8}}});
  WordList cut = package_words({0, 0, 0, 6, {9, 9}});
  cut[10] = kStop;  // a stop word inside a package: two pieces of the wrong length
  append(w, cut);
  append(w, package_words({0, 0, 0, 9, {0, 0}}));  // words 4 and 5 both 0: skipped
  append(w, package_words({0, 0, 0, 7, {1, 2}}));
  append(w, {0x1234, 0x5678});  // after the last stop word
  auto event = s1::parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  // Only package 1 (channel 1, label 5) and the last package (channel 0, label 7) are kept.
  // Against reference 5, label 7 lies 2 windows later, so channel 0's times are 2 × 2 = 4 and 5.
  EXPECT_EQ(event->data, floats({{1, 2}, {7, 8}}));
  EXPECT_EQ(event->window_labels, u16s({{7}, {5}}));
  EXPECT_EQ(event->timing, (std::vector<std::vector<std::uint32_t>>{{0}, {0}}));
  EXPECT_EQ(event->time, u16s({{4, 5}, {0, 1}}));
}

TEST(Sondrelv1Parser, LastSampleMayBeTheStopWord) {
  // `samples` 33 with 37-word packages: sample 33 is word 36, the stop word.
  WordList samples(32, 5);
  auto event = s1::parse_into(bytes(words({{0, 0, 0, 1, samples}})), params("sondrelv1_evalr2", 1, 64, 33));
  ASSERT_TRUE(event.ok()) << event.error();
  ASSERT_EQ(event->data[0].size(), 33u);
  EXPECT_EQ(event->data[0].back(), static_cast<float>(kStop));
  // 34 samples starting at word 4 need 38 words, one more than the 37-word package holds.
  auto longer = s1::parse_into(bytes(words({{0, 0, 0, 1, samples}})), params("sondrelv1_evalr2", 1, 64, 34));
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().kind(), ParsingError::UnexpectedLength);
}

TEST(Sondrelv1Parser, StopWordIsReadAsHexadecimalText) {
  struct Row {
    YamlValue value;
    std::uint16_t stop;
  };
  // Text may carry a leading plus, a 0x prefix and either letter case. A value wider than 16 bits
  // keeps its low 16 bits, so 1fa5a gives 0xFA5A. Empty text, a lone sign, a leading space, a
  // minus, more than 64 bits and non-text values all fall back to 0xFA5A.
  const std::vector<Row> rows = {
      {"fa5a", 0xFA5A}, {"FA5A", 0xFA5A},   {"+fa5a", 0xFA5A}, {"0xfa5a", 0xFA5A}, {"1fa5a", 0xFA5A},
      {"00ff", 0x00FF}, {"+", 0xFA5A},       {"", 0xFA5A},      {" ff", 0xFA5A},   {"-ff", 0xFA5A},
      {"fffffffffffffffff", 0xFA5A},  // beyond 64 bits
      {"ffffffffffff00ff", 0x00FF},
      {YamlValue(64090), 0xFA5A},  // an integer is not a text
      {YamlValue::bytes("fa5a"), 0xFA5A},  // nor are bytes
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.value.as_string() ? std::string(*row.value.as_string()) : "(not a text)"));
    EXPECT_EQ(s1::ParamsCache::from(params("sondrelv1_evalr2", 1, 8, 1, {{"stop_word", row.value}})).stop_word,
              row.stop);
  }
  // The stop word cuts the packages.
  WordList w = package_words({0, 0, 0, 1, {3, 4}}, 37, 0x00FF);
  auto event = s1::parse_into(bytes(w), params("sondrelv1_evalr2", 1, 8, 2, {{"stop_word", "00ff"}}));
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{3, 4}}));
}

TEST(Sondrelv1Parser, TimeAxisUnwrapsEveryChannelAgainstOneReference) {
  struct Row {
    const char* name;
    std::uint64_t windows, samples;
    std::vector<std::vector<std::uint16_t>> labels;
    std::vector<std::vector<int>> time;
  };
  // Time is turn-adjusted window offset × samples + sample index. In the first row, channel 1's
  // label 2 is the reference: channel 0's 3 and 4 give 1 and 2, and 0 is not above 4, so it adds a
  // turn: 0 − 2 + 8 = 6. A repeated label also adds a turn (5, 5 gives 8 × 2 = 16). Turns
  // accumulate: 1, 0, 0 with 4 windows gives 0, 3, 7. In the last row, 0 − 1 + 0x20000 keeps
  // 0xFFFF.
  const std::vector<Row> rows = {
      {"wrap on one channel", 8, 1, {{3, 4, 0, 1}, {2, 3}}, {{1, 2, 6, 7}, {0, 1}}},
      {"repeated label", 8, 2, {{5, 5}}, {{0, 1, 16, 17}}},
      {"turns add up", 4, 1, {{1, 0, 0}}, {{0, 3, 7}}},
      {"empty channel between", 8, 1, {{}, {6, 7}}, {{}, {0, 1}}},
      {"wraps modulo 65536", 0x20000, 1, {{1, 0}}, {{0, 0xFFFF}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The event is built directly with only its labels set, so set_time_axis is exercised apart
    // from parsing.
    s1::Sondrelv1Event event = *s1::Sondrelv1Event::make(row.labels.size());
    event.window_labels = row.labels;
    ASSERT_TRUE(s1::set_time_axis(event, params("sondrelv1_evalr2", row.labels.size(), row.windows, row.samples)).ok());
    EXPECT_EQ(event.time, u16s(row.time));
  }
  // Time values no vector can hold are refused, not thrown.
  s1::Sondrelv1Event event = *s1::Sondrelv1Event::make(1);
  event.window_labels = {{1, 2}};
  // Two labels at 2^62 samples each ask for far more time values than a vector can hold.
  auto filled = s1::set_time_axis(event, params("sondrelv1_evalr2", 1, 8, std::uint64_t{1} << 62));
  ASSERT_FALSE(filled.ok());
  EXPECT_EQ(filled.error().kind(), ParsingError::InvalidParameters);
}

TEST(Sondrelv1Parser, Failures) {
  Bytes odd = bytes(words({{0, 0, 0, 1, {1, 2}}}));
  odd.pop_back();
  // Four words and a stop word make a 5-word piece. It matches package_len 5 but cannot hold 4
  // header words plus 2 samples.
  WordList short_package(4, 1);
  short_package.push_back(kStop);
  const auto p = params("sondrelv1_evalr2", 2, 64, 2);
  // A sample count of the maximum minus one is reported as UnexpectedLength, the same kind as a
  // package too short for its samples. A zero package length or an unbounded channel count is
  // InvalidParameters instead.
  const std::vector<FailureCase> rows = {
      {"empty", {}, p, ParsingError::MissingData},
      {"odd byte count", odd, p, ParsingError::UnexpectedLength},
      {"no package", bytes({1, 2, 3, kStop}), p, ParsingError::MissingData},
      {"only skipped packages", bytes(words({{0, 0, 0, 1, {0, 0}}})), p, ParsingError::MissingData},
      {"channel 2 of 2", bytes(words({{2, 0, 0, 1, {1, 2}}})), p, ParsingError::InvalidChannel},
      {"package shorter than 6 words", bytes(short_package), params("sondrelv1_evalr2", 2, 64, 2, {{"package_len", 5}}),
       ParsingError::UnexpectedLength},
      {"package shorter than its samples", bytes(words({{0, 0, 0, 1, {1, 2}}}, 8)),
       params("sondrelv1_evalr2", 2, 64, 5, {{"package_len", 8}}), ParsingError::UnexpectedLength},
      {"package length 0", bytes(words({{0, 0, 0, 1, {1, 2}}})), params("sondrelv1_evalr2", 2, 64, 2, {{"package_len", 0}}),
       ParsingError::InvalidParameters},
      {"samples + 4 overflows", bytes(words({{0, 0, 0, 1, {1, 2}}})),
       params("sondrelv1_evalr2", 2, 64, std::numeric_limits<std::uint64_t>::max() - 1),
       ParsingError::UnexpectedLength},
      {"channels beyond any channel number", bytes(words({{0, 0, 0, 1, {1, 2}}})),
       params("sondrelv1_evalr2", std::numeric_limits<std::uint64_t>::max(), 64, 2), ParsingError::InvalidParameters},
  };
  expect_failures(rows, s1::parse_into);
}

}  // namespace
