#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"
#include "quillstore/parsing/halvern.hpp"

namespace {

using namespace parsing_fixtures;
using namespace parsing_fixtures::halvern;
using quillstore::ParsingError;
using quillstore::parsing::halvern::parse_into;

TEST(HalvernParser, OneChipOneWindow) {
  // 0x1000 0 0 | 0x0105 s s s s | 0xFFFF: chip 1, channel field 1, label 5 -> channel 5. The
  // samples keep their low 12 bits; the last word is never read, stop word or not.
  const auto p = params("halvern_brevan", 8, 256, 4);
  const Chip chip{1, {window(1, 5, {0x1001, 0x0FFF, 0xF123, 0x0000})}};
  for (std::uint16_t last : {std::uint16_t{0xFFFF}, std::uint16_t{0x1234}}) {
    SCOPED_TRACE(last);
    const WordList w = words({chip}, last);
    ASSERT_EQ(w.size(), 9u);
    auto event = parse_into(bytes(w), p);
    ASSERT_TRUE(event.ok()) << event.error();
    EXPECT_EQ(event->data, floats({{}, {}, {}, {}, {}, {1, 4095, 0x123, 0}, {}, {}}));
    EXPECT_EQ(event->window_labels, u16s({{}, {}, {}, {}, {}, {5}, {}, {}}));
    EXPECT_EQ(event->time, u16s({{}, {}, {}, {}, {}, {0, 1, 2, 3}, {}, {}}));
  }
}

TEST(HalvernParser, ChipsShareTheChannelsAndLabelsWrap) {
  // chans_per_chip = 8 / 2: chip 0 fills channels 0-3, chip 1 channels 4-7. A header-only chip
  // part is skipped. Labels are not shifted: 0x03FF is field 3, label 255.
  const auto p = params("halvern_pirell", 8, 256, 2);
  const WordList w = words({Chip{0, {window(0, 254, {1, 2}), window(3, 9, {3, 4}), Block{0x03FF, {5, 6}},
                                     window(0, 0, {7, 8})}},
                            Chip{1, {}},
                            Chip{1, {window(2, 7, {9, 10})}}});
  auto event = parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{1, 2, 7, 8}, {}, {}, {3, 4, 5, 6}, {}, {}, {9, 10}, {}}));
  EXPECT_EQ(event->window_labels, u16s({{254, 0}, {}, {}, {9, 255}, {}, {}, {7}, {}}));
  // Label 0 after 254 is two windows on in a 256-window buffer.
  EXPECT_EQ(event->time, u16s({{0, 1, 4, 5}, {}, {}, {0, 1, 492, 493}, {}, {}, {0, 1}, {}}));
}

TEST(HalvernParser, ChannelsPerChipDropTheRemainder) {
  // `channels` 5 and 2 chips: 2 channels per chip, so chip 1 field 1 is channel 3.
  auto event = parse_into(bytes(words({Chip{1, {window(1, 4, {6})}}})), params("halvern_brevan", 5, 256, 1));
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{}, {}, {}, {6}, {}}));
}

TEST(HalvernParser, Failures) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const Chip good{0, {window(0, 1, {1, 2, 3, 4})}};
  WordList split = words({good});
  split[5] = kStop;  // a stop word among the samples cuts the window
  WordList adjacent = words({good, good});
  adjacent.insert(adjacent.begin() + 8, kStop);
  WordList stop_first = words({good});
  stop_first.insert(stop_first.begin(), kStop);
  WordList stop_last = words({good});
  stop_last.insert(stop_last.end() - 1, kStop);  // the region's last word
  Bytes odd = bytes(words({good}));
  odd.push_back(0);
  const auto p = params("halvern_brevan", 8, 256, 4);
  const std::vector<FailureCase> rows = {
      {"empty", {}, p, ParsingError::MissingData},
      {"odd byte count", odd, p, ParsingError::UnexpectedLength},
      {"one word: an empty region", bytes({0x1000}), p, ParsingError::UnexpectedLength},
      {"stop word inside a window", bytes(split), p, ParsingError::UnexpectedLength},
      {"two adjacent stop words", bytes(adjacent), p, ParsingError::UnexpectedLength},
      {"stop word first", bytes(stop_first), p, ParsingError::UnexpectedLength},
      {"stop word as the region's last word", bytes(stop_last), p, ParsingError::UnexpectedLength},
      {"fewer words than the chip headers", bytes({0x1000, 0, kStop}), p, ParsingError::UnexpectedLength},
      {"chip 2 field 0 is channel 8 of 8", bytes(words({Chip{2, {window(0, 1, {1, 2, 3, 4})}}})), p,
       ParsingError::InvalidChannel},
      // Parameter sets that would divide by zero or overflow.
      {"no chips", bytes(words({good})), params("halvern_brevan", 8, 256, 4, {{"num_chips", 0}}),
       ParsingError::InvalidParameters},
      {"window length 0", bytes(words({good})), params("halvern_brevan", 8, 256, 0, {{"n_window_headers", 0}}),
       ParsingError::InvalidParameters},
      {"window length overflows", bytes(words({good})), params("halvern_brevan", 8, 256, huge),
       ParsingError::InvalidParameters},
      {"channels beyond any channel number", bytes(words({good})), params("halvern_brevan", huge, 256, 4),
       ParsingError::InvalidParameters},
  };
  expect_failures(rows, parse_into);
}

}  // namespace
