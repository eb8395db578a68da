/*
 * Tests the lumetv3 parser on events built by the fixture builders. It checks where samples,
 * labels and times land per channel, and checks get_chan_winds, which turns an event's byte length
 * into a (channels, windows) pair. A table of every pair's byte length, with the tie-break from
 * the shared-length cases, is the reference the lookup must match for every length below 3000.
 * Failure rows go through expect_failures, and the last test checks that extreme parameter values
 * neither wrap nor hang.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>

#include "fixtures.hpp"
#include "quillstore/parsing/lumetv3.hpp"

namespace {

using namespace parsing_fixtures;
using namespace parsing_fixtures::lumetv3;
using quillstore::ParsingError;
using quillstore::parsing::lumetv3::get_chan_winds;
using quillstore::parsing::lumetv3::parse_into;
using quillstore::parsing::lumetv3::ParamsCache;

// Gives n consecutive values from `from`, each kept to 12 bits so it fits the sample field that
// block shifts into bits 1-12; e.g. ramp(4094, 3) gives 4094, 4095, 0.
WordList ramp(std::uint16_t from, std::size_t n) {
  WordList out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>((from + i) & 0x0FFF));
  return out;
}

TEST(Lumetv3Parser, OneWindowOfFourChannelsInAnyBlockOrder) {
  const auto p = params("lumetv3", 4, 512, 64);
  // The blocks arrive in channel order 2, 0, 3, 1. The parser places each by the channel in its
  // header, so the checks below index by channel, not by position.
  const WordList w = words({{block(2, 7, ramp(200, 64)), block(0, 7, ramp(0, 64)), block(3, 7, ramp(300, 64)),
                             block(1, 7, ramp(100, 64))}});
  // Each block is 1 header and 64 samples, so 4*65 + 3 leading + 1 window word + 1 trailing = 265
  // words, or 530 bytes. That matches (4*65 + 1)*2*1 + 8 from the length table.
  ASSERT_EQ(w.size() * 2, 530u);
  ASSERT_EQ(get_chan_winds(530, ParamsCache::from(p)), std::make_pair(std::uint64_t{4}, std::uint64_t{1}));
  auto event = parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  ASSERT_EQ(event->channel_count(), 4u);
  std::vector<std::uint16_t> time(64);
  // The only window has label 7, yet its time starts at 0: a channel's first window begins at time
  // 0 whatever its label.
  for (std::uint16_t i = 0; i < 64; ++i) time[i] = i;
  for (std::uint16_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    const WordList expected = ramp(static_cast<std::uint16_t>(100 * c), 64);
    EXPECT_EQ(event->data[c], std::vector<float>(expected.begin(), expected.end()));
    EXPECT_EQ(event->window_labels[c], std::vector<std::uint16_t>{7});
    EXPECT_EQ(event->time[c], time);
  }
}

TEST(Lumetv3Parser, ReadsFieldsThroughTheDefaultMasks) {
  // Header 0x0C05: channel 3, label 2 (bit 0 is dropped). Samples keep bits 1-12 only.
  const auto p = params("lumetv3", 4, 512, 2);
  const WordList w = words({{block(0, 9, {1, 2}), block(1, 9, {3, 4}), block(2, 9, {5, 6}),
                             Block{0x0C05, {0x1FFF, 0x2001}}}});
  auto event = parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  // 0x1FFF >> 1 keeps 0xFFF = 4095. 0x2001 >> 1 is 0x1000, whose set bit lies outside the 12-bit
  // mask, leaving 0.
  EXPECT_EQ(event->data, floats({{1, 2}, {3, 4}, {5, 6}, {4095, 0}}));
  EXPECT_EQ(event->window_labels, u16s({{9}, {9}, {9}, {2}}));
}

TEST(Lumetv3Parser, WindowsAppendInReadOrderAndWrappedLabelsCountOneTurnOn) {
  const auto p = params("lumetv3", 2, 512, 2);
  // The second and third windows list channel 1 before channel 0. Each channel still collects its
  // samples in the order its windows are read.
  const WordList w = words({{block(0, 510, {1, 2}), block(1, 3, {10, 11})},
                            {block(1, 4, {12, 13}), block(0, 511, {3, 4})},
                            {block(0, 0, {5, 6}), block(1, 5, {14, 15})}});
  auto event = parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{1, 2, 3, 4, 5, 6}, {10, 11, 12, 13, 14, 15}}));
  EXPECT_EQ(event->window_labels, u16s({{510, 511, 0}, {3, 4, 5}}));
  // Label 0 after 510 is 2 windows on: (0 - 510 + 512) * 2.
  EXPECT_EQ(event->time, u16s({{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5}}));
}

// The candidates of a length as the full table of every (channels, windows) pair lists them,
// then the choice among them: the reference the direct computation must agree with.
using Table = std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>;
// Byte length of ch channels over w windows: each window holds ch blocks of block_len words plus
// one window word, and the 3 leading and 1 trailing words add 8 bytes. The window counts run from
// 1 to windows - 1; the windows >= 2 guard keeps windows - 1 from wrapping when windows is 0.
Table full_table(const ParamsCache& c) {
  Table table;
  const std::uint64_t bl = *c.block_len;
  for (std::uint64_t w = 1; c.windows >= 2 && w <= c.windows - 1; ++w)
    for (std::uint64_t ch = 1; ch <= c.channels; ++ch) table[(ch * bl + 1) * 2 * w + 8].emplace_back(ch, w);
  return table;
}
std::optional<std::pair<std::uint64_t, std::uint64_t>> by_table(std::uint64_t len, const Table& table,
                                                                 const ParamsCache& c) {
  const std::uint64_t bl = *c.block_len;
  auto it = table.find(len);
  if (it == table.end()) return std::nullopt;
  auto list = it->second;
  // The stable sort by channel count puts fewer channels first, so the loop below picks the fewest
  // channels whose first window fits after the event headers.
  std::stable_sort(list.begin(), list.end(), [](auto a, auto b) { return a.first < b.first; });
  // A sole candidate is returned without the header checks below.
  if (list.size() == 1) return list[0];
  // A shared length shorter than the event headers has no answer.
  if (len < 2 * c.n_event_headers) return std::nullopt;
  for (auto cand : list)
    if (2 * c.n_event_headers + 2 * (cand.first * bl + c.n_window_headers) <= len) return cand;
  return std::nullopt;
}

TEST(Lumetv3Parser, DirectLengthLookupMatchesTheFullTable) {
  struct Case {
    std::uint64_t channels, windows, samples;
    Extra extra;
  };
  const std::vector<Case> cases = {
      {4, 512, 64, {}},
      {8, 40, 3, {}},
      {3, 2, 1, {}},
      {5, 1, 4, {}},  // no window count below 1: an empty table
      {6, 30, 0, {{"n_channel_headers", 2}}},
      // Header counts that make the longer candidates of a length not fit.
      {8, 50, 1, {{"n_event_headers", 20}, {"n_window_headers", 9}}},
      {8, 50, 2, {{"n_event_headers", 400}}},
  };
  for (const auto& c : cases) {
    // One cache serves both the table and the lookup, so both read the same block_len and header
    // counts.
    const ParamsCache cache = ParamsCache::from(params("lumetv3", c.channels, c.windows, c.samples, c.extra));
    const Table table = full_table(cache);
    // Every byte length below 3000, odd or even, must give the same pair, or nullopt, from both.
    for (std::uint64_t len = 0; len < 3000; ++len) {
      SCOPED_TRACE(testing::Message() << c.channels << "x" << c.windows << "x" << c.samples << " length " << len);
      ASSERT_EQ(get_chan_winds(len, cache), by_table(len, table, cache));
    }
  }
}

TEST(Lumetv3Parser, LengthTableBoundaries) {
  const ParamsCache cache = ParamsCache::from(params("lumetv3", 4, 512, 64));
  using Pair = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(get_chan_winds(530, cache), Pair(4, 1));
  // 532 bytes: (2*65 + 1) = 131 words per window, twice, is 262 words, plus 8 bytes.
  EXPECT_EQ(get_chan_winds(532, cache), Pair(2, 2));
  // 534 bytes needs (ch*65 + 1)*w = 263, which is prime. No ch from 1 to 4 makes ch*65 + 1 equal
  // 263, and no ch makes it 1.
  EXPECT_EQ(get_chan_winds(534, cache), std::nullopt);
  // Shared length: (1, 131) and (2, 66) both give 17300 bytes; the fewer channels win.
  EXPECT_EQ(get_chan_winds(17300, cache), Pair(1, 131));
  // The window counts stop at `windows` - 1.
  const ParamsCache two = ParamsCache::from(params("lumetv3", 4, 2, 64));
  EXPECT_EQ(get_chan_winds((4 * 65 + 1) * 2 * 1 + 8, two), Pair(4, 1));
  EXPECT_EQ(get_chan_winds((4 * 65 + 1) * 2 * 2 + 8, two), std::nullopt);
}

TEST(Lumetv3Parser, Failures) {
  const WordList one_window = words({{block(0, 1, ramp(0, 64)), block(1, 1, ramp(0, 64)),
                                      block(2, 1, ramp(0, 64)), block(3, 1, ramp(0, 64))}});
  const WordList two_channels = words({{block(0, 1, {1, 2}), block(1, 1, {3, 4})}});
  WordList channel_3_of_2 = two_channels;
  // Index 6 is the second block's header: 3 leading words come first, then block 0's header and
  // its 2 samples. It becomes channel 3 with no samples.
  channel_3_of_2[3 + 3] = block(3, 1, {}).header;  // second block of the only window
  Bytes odd_bytes = bytes(one_window);
  odd_bytes.pop_back();
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // two_channels is 11 words, 22 bytes: (2*3 + 1)*2 + 8, one window of two 3-word blocks. Even
  // with 4 acquisition channels that length resolves to 2 channels, so channels 2 and 3 stay
  // empty. The 267 zero words make 534 bytes, which no pair reaches.
  const std::vector<FailureCase> rows = {
      {"empty", {}, params("lumetv3", 4, 512, 64), ParsingError::MissingData},
      {"odd byte count", odd_bytes, params("lumetv3", 4, 512, 64), ParsingError::UnexpectedLength},
      {"length not in the table", bytes(WordList(267, 0)), params("lumetv3", 4, 512, 64),
       ParsingError::UnexpectedLength},
      {"a single window count", bytes(one_window), params("lumetv3", 4, 1, 64), ParsingError::UnexpectedLength},
      {"fewer channels than the acquisition", bytes(two_channels), params("lumetv3", 4, 512, 2),
       ParsingError::MissingData},
      {"channel beyond the inferred count", bytes(channel_3_of_2), params("lumetv3", 2, 512, 2),
       ParsingError::InvalidChannel},
      // 17300 bytes are (1 channel, 131 windows) or (2, 66): the fewer channels win, so an
      // acquisition of 2 channels misses channel 1.
      {"shared length resolves to fewer channels", bytes(WordList(8650, 0)), params("lumetv3", 2, 512, 64),
       ParsingError::MissingData},
      // Parameter sets that would read outside the event or split by zero.
      {"no footer word", bytes(two_channels), params("lumetv3", 2, 512, 2, {{"n_footer_words", 0}}),
       ParsingError::UnexpectedLength},
      {"footer longer than the event", bytes(two_channels), params("lumetv3", 2, 512, 2, {{"n_footer_words", 100}}),
       ParsingError::UnexpectedLength},
      {"headers longer than the event", bytes(two_channels),
       params("lumetv3", 2, 512, 2, {{"n_event_headers", 1000}}), ParsingError::UnexpectedLength},
      {"body shorter than the first window", bytes(two_channels),
       params("lumetv3", 2, 512, 2, {{"n_event_headers", 11}, {"n_footer_words", 1}}), ParsingError::UnexpectedLength},
      {"block length 0", bytes(two_channels), params("lumetv3", 2, 512, 0, {{"n_channel_headers", 0}}),
       ParsingError::InvalidParameters},
      {"block length overflows", bytes(two_channels), params("lumetv3", 2, 512, huge), ParsingError::InvalidParameters},
      {"window length overflows", bytes(two_channels),
       params("lumetv3", 2, 512, 2, {{"n_window_headers", huge}}), ParsingError::InvalidParameters},
  };
  expect_failures(rows, parse_into);
}

TEST(Lumetv3Parser, HugeSizesNeitherWrapNorHang) {
  // The length of a huge window count would wrap a 64-bit key; the direct lookup never wraps,
  // so an ordinary event parses as with an ordinary `windows`.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const WordList w = words({{block(0, 1, {1, 2}), block(1, 1, {3, 4})}});
  auto ordinary = parse_into(bytes(w), params("lumetv3", 2, 512, 2));
  // This is the same 22-byte event as above, 2 channels in 1 window, now with windows at the
  // 64-bit maximum.
  auto wide = parse_into(bytes(w), params("lumetv3", 2, huge, 2));
  ASSERT_TRUE(ordinary.ok());
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(wide->data, ordinary->data);
  // A huge channel count finds the event's own count and then misses the others.
  auto many = parse_into(bytes(w), params("lumetv3", huge, 512, 2));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().kind(), ParsingError::MissingData);
}

}  // namespace
