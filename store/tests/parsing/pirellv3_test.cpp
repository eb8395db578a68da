/*
 * Drives the pirellv3 parser with events built by the fixtures, where each row is a header word
 * followed by its samples and a few further words sit outside the rows. The channels named by the
 * leading rows, without repeats and in ascending order, form a list, and rows are dealt out to
 * that list in turn. Channel, label and sample values come through bit masks, and the labels
 * become a time axis. The last tests check that brevanv2 matches pirellv3 in both results and
 * error kinds, and that each bad length or parameter set gets its error kind.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"
#include "quillstore/parsing/pirellv3.hpp"

namespace {

using namespace parsing_fixtures;
using namespace parsing_fixtures::pirellv3;
using quillstore::ParsingError;
namespace parsing = quillstore::parsing;

// A row of n samples that all equal v, so each output value shows which row it came from.
WordList constant(std::uint16_t v, std::size_t n) { return WordList(n, v); }

TEST(Pirellv3Parser, RowsCycleThroughTheChannelsOfTheFirstRows) {
  // 8 rows of 65 words; the first four name channels 2, 0, 3, 1, so channel 0 (the smallest)
  // receives rows 0 and 4, whatever channel the later rows name.
  const auto p = params("pirellv3", 4, 256, 64);
  std::vector<Block> rows;
  // Rows 0 to 3 name every channel once, out of order. Rows 4 to 7 all name channel 3, so the
  // output would differ if the named channel alone decided where a row goes.
  const std::uint16_t first_channels[] = {2, 0, 3, 1};
  for (std::uint16_t r = 0; r < 8; ++r)
    rows.push_back(row(r < 4 ? first_channels[r] : 3, static_cast<std::uint16_t>(10 + r), constant(r, 64)));
  const WordList w = words(rows);
  // 1048 bytes are 524 words: 8 rows of 65 words plus 4 words outside the rows.
  ASSERT_EQ(w.size() * 2, 1048u);
  auto event = parsing::pirellv3::parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  ASSERT_EQ(event->channel_count(), 4u);
  for (std::uint16_t j = 0; j < 4; ++j) {
    SCOPED_TRACE(j);
    // Channel j holds rows j and j + 4, whose samples equal their row index.
    std::vector<float> data(64, static_cast<float>(j));
    data.insert(data.end(), 64, static_cast<float>(j + 4));
    EXPECT_EQ(event->data[j], data);
    EXPECT_EQ(event->window_labels[j], (std::vector<std::uint16_t>{static_cast<std::uint16_t>(10 + j),
                                                                   static_cast<std::uint16_t>(14 + j)}));
    std::vector<std::uint16_t> time;
    for (std::uint16_t t = 0; t < 64; ++t) time.push_back(t);
    // Labels 10 + j and 14 + j lie 4 windows apart, so the second row's times start at 4 × 64 =
    // 256 rather than at 64.
    for (std::uint16_t t = 0; t < 64; ++t) time.push_back(static_cast<std::uint16_t>(4 * 64 + t));
    EXPECT_EQ(event->time[j], time);
  }
}

// The first four rows name 0, 0, 1, 1, which reduces to the list 0, 1. The six rows therefore
// alternate between those two channels, and the rows naming channel 3 land in channels 0 and 1.
// With one sample per row, labels 1, 3, 5 give times 0, 2, 4.
TEST(Pirellv3Parser, ChannelListDropsRepeatsAndLeavesOtherChannelsEmpty) {
  const auto p = params("pirellv3", 4, 256, 1);
  const WordList w = words({row(0, 1, {100}), row(0, 2, {101}), row(1, 3, {102}), row(1, 4, {103}),
                            row(3, 5, {104}), row(3, 6, {105})});
  auto event = parsing::pirellv3::parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{100, 102, 104}, {101, 103, 105}, {}, {}}));
  EXPECT_EQ(event->window_labels, u16s({{1, 3, 5}, {2, 4, 6}, {}, {}}));
  EXPECT_EQ(event->time, u16s({{0, 2, 4}, {0, 2, 4}, {}, {}}));
}

TEST(Pirellv3Parser, ReadsFieldsThroughTheDefaultMasks) {
  // Header 0x07FF: channel 3 (bits 9-10), label 255 (bits 1-8). Samples keep bits 1-12.
  const auto p = params("pirellv3", 4, 256, 3);
  const WordList w = words({Block{0x07FF, {0x1FFF, 0x2001, 0xFFFE}}});
  auto event = parsing::pirellv3::parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{}, {}, {}, {4095, 0, 4095}}));
  EXPECT_EQ(event->window_labels, u16s({{}, {}, {}, {255}}));
}

TEST(Pirellv3Parser, EventWithoutRowsHasOnlyEmptyEntries) {
  // words({}) still carries the words outside the rows, so this is a valid event with no rows.
  // Empty byte input, by contrast, fails with MissingData.
  auto event = parsing::pirellv3::parse_into(bytes(words({})), params("pirellv3", 3, 256, 64));
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{}, {}, {}}));
  EXPECT_EQ(event->window_labels, u16s({{}, {}, {}}));
  EXPECT_EQ(event->time, u16s({{}, {}, {}}));
}

TEST(Pirellv3Parser, Brevanv2GivesThePirellv3ListsAndFailures) {
  // The inputs are a normal event, a channel out of range, a length that holds no whole row, and
  // empty input. Results are compared only through the ChannelLists base that both records share.
  const std::vector<Bytes> events = {
      bytes(words({row(1, 5, {1, 2}), row(0, 6, {3, 4}), row(1, 7, {5, 6})})),
      bytes(words({row(3, 5, {1, 2})})),  // channel 3 of 2
      bytes(WordList(6, 0)),              // no whole row
      {},
  };
  const auto p = params("brevanv2", 2, 256, 2);
  for (const auto& raw : events) {
    SCOPED_TRACE(raw.size());
    auto pirell = parsing::pirellv3::parse_into(raw, p);
    auto brevan = parsing::brevanv2::parse_into(raw, p);
    ASSERT_EQ(pirell.ok(), brevan.ok());
    if (pirell.ok()) {
      EXPECT_EQ(static_cast<const parsing::ChannelLists&>(*brevan), static_cast<const parsing::ChannelLists&>(*pirell));
    } else {
      EXPECT_EQ(brevan.error().kind(), pirell.error().kind());
    }
  }
}

TEST(Pirellv3Parser, Failures) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  Bytes odd = bytes(words({row(0, 1, {1, 2})}));
  odd.pop_back();
  WordList short_row = words({row(0, 1, {1, 2})});
  // The zero goes in before the last word, so the event still ends with the same word.
  short_row.insert(short_row.end() - 1, 0);  // 4 + 3 + 1 words: not a whole number of rows
  // Emptiness gives MissingData, every length mismatch gives UnexpectedLength, and parameters the
  // parser cannot compute with give InvalidParameters. Header 0x0600 has channel field 3 (bits
  // 9-10), which is out of range for 2 channels.
  const std::vector<FailureCase> rows = {
      {"empty", {}, params("pirellv3", 4, 256, 2), ParsingError::MissingData},
      {"odd byte count", odd, params("pirellv3", 4, 256, 2), ParsingError::UnexpectedLength},
      {"not a whole number of rows", bytes(short_row), params("pirellv3", 4, 256, 2), ParsingError::UnexpectedLength},
      {"shorter than 4 words", bytes(WordList(3, 0)), params("pirellv3", 4, 256, 0), ParsingError::UnexpectedLength},
      {"channel field beyond channels", bytes(words({Block{0x0600, {0, 0}}})), params("pirellv3", 2, 256, 2),
       ParsingError::InvalidChannel},
      {"rows of the second length rule do not fit", bytes(words({row(0, 1, {1, 2})})),
       params("pirellv3", 4, 256, 2, {{"n_window_headers", 2}}), ParsingError::UnexpectedLength},
      // Parameter sets that would read past the event or divide by zero.
      {"no footer word", bytes(words({row(0, 1, {1, 2})})), params("pirellv3", 4, 256, 2, {{"n_footers", 0}}),
       ParsingError::UnexpectedLength},
      {"footer longer than the event", bytes(words({row(0, 1, {1, 2})})),
       params("pirellv3", 4, 256, 2, {{"n_footers", 50}}), ParsingError::UnexpectedLength},
      {"row length 0", bytes(WordList(4, 0)), params("pirellv3", 4, 256, 0, {{"n_window_headers", 0}}),
       ParsingError::InvalidParameters},
      {"samples + 1 wraps", bytes(WordList(4, 0)), params("pirellv3", 4, 256, huge), ParsingError::InvalidParameters},
      {"row length overflows", bytes(WordList(4, 0)), params("pirellv3", 4, 256, 1, {{"n_window_headers", huge}}),
       ParsingError::InvalidParameters},
      {"channels beyond any channel number", bytes(WordList(4, 0)), params("pirellv3", huge, 256, 2),
       ParsingError::InvalidParameters},
  };
  expect_failures(rows, parsing::pirellv3::parse_into);
}

TEST(Pirellv3Parser, OneFooterWordEndsTheMatrixAtTheLastWord) {
  // With "n_footers" 1 the matrix runs to the event's end, so its last word is read; with
  // "n_window_headers" 2 both length rules hold for 7 words and a row is 4 words.
  const auto p = params("pirellv3", 1, 256, 2, {{"n_footers", 1}, {"n_window_headers", 2}});
  // 0x1111, 0x2222 and 0x3333 are the leading words. The row's three data words carry 7, 9 and 11
  // shifted left by one, because the default sample mask reads bits 1 to 12.
  const WordList w = {0x1111, 0x2222, 0x3333, row(0, 3, {}).header, 7 << 1, 9 << 1, 11 << 1};
  auto event = parsing::pirellv3::parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{7, 9, 11}}));
}

}  // namespace
