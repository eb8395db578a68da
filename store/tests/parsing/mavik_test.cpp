#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"
#include "quillstore/parsing/mavikv1.hpp"

namespace {

using namespace parsing_fixtures;
using namespace parsing_fixtures::mavikv1;
using quillstore::ParsingError;
using quillstore::parsing::mavikv1::parse_into;

// Two packets of the default layout with `samples` 2: 25 words each.
std::vector<Packet> two_packets() {
  return {Packet{0, {{3, 0, {1, 2}}, {3, 1, {3, 4}}, {3, 2, {5, 6}}, {3, 3, {7, 8}}}},
          Packet{1, {{4, 3, {9, 10}}, {0x0010, 2, {0x00FF, 0x0001}}, {4, 1, {11, 12}}, {4, 0, {0xFFFF, 0}}}}};
}

TEST(MavikParser, PacketsFillFourChannelsEach) {
  const auto p = params("mavik", 8, 64, 2);
  WordList w = words(two_packets());
  ASSERT_EQ(w.size() * 2, 100u);
  // Packet 1's block 0x0010, 0x0002, 0x00FF, 0x0001 gives channel 4 + 2, label 16, samples
  // 255 and 1; samples keep all 16 bits.
  auto event = parse_into(bytes(w), p);
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->data, floats({{1, 2}, {3, 4}, {5, 6}, {7, 8}, {0xFFFF, 0}, {11, 12}, {255, 1}, {9, 10}}));
  EXPECT_EQ(event->window_labels, u16s({{3}, {3}, {3}, {3}, {4}, {4}, {16}, {4}}));
  EXPECT_EQ(event->time, u16s({{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}));

  // The words after each block area and the event's last two words are never read.
  for (std::size_t i : {23u, 24u, 48u, 49u}) w[i] = 0xDEAD;
  auto same = parse_into(bytes(w), p);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->data, event->data);
}

TEST(MavikParser, ShortLastPacketIsReadWhenItsBlocksAreWhole) {
  // 51 words: without the last two, a 25-word packet and a 24-word one, both read.
  WordList w = words(two_packets());
  w.push_back(0);
  auto event = parse_into(bytes(w), params("mavik", 8, 64, 2));
  ASSERT_TRUE(event.ok()) << event.error();
  EXPECT_EQ(event->window_labels[7], std::vector<std::uint16_t>{4});
}

TEST(MavikParser, Failures) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  const auto p = params("mavik", 8, 64, 2);
  std::vector<Packet> third = two_packets();
  third[1].number = 2;  // its first block, channel 0 within the packet, is channel 8 of 8
  third[1].blocks[0].channel = 0;
  WordList partial = words(two_packets());
  partial.resize(50 + 20);  // a third packet that stops inside its block area
  partial.insert(partial.end(), {0, 0});
  const std::vector<FailureCase> rows = {
      {"empty", {}, p, ParsingError::UnexpectedLength},
      {"under one packet", bytes(WordList(24, 0)), p, ParsingError::UnexpectedLength},
      {"odd byte count", Bytes(101, 0), p, ParsingError::UnexpectedLength},
      {"packet 2 of 8 channels", bytes(words(third)), p, ParsingError::InvalidChannel},
      {"channels below 4 per packet", bytes(words(two_packets())), params("mavik", 6, 64, 2),
       ParsingError::InvalidChannel},
      {"last packet shorter than its blocks", bytes(partial), p, ParsingError::UnexpectedLength},
      {"window headers below 2", bytes(words(two_packets())), params("mavik", 8, 64, 2, {{"n_window_headers", 1}}),
       ParsingError::UnexpectedLength},
      // A block area of 3 words of 4 + ... blocks: 16 words cut into blocks of 3 leaves 1.
      {"block area not whole blocks", bytes(WordList(100, 0)),
       params("mavik", 8, 64, 1, {{"n_footer_words", 5}}), ParsingError::UnexpectedLength},
      // Parameter sets that would divide by zero or overflow.
      {"block length 0", bytes(WordList(100, 0)), params("mavik", 8, 64, 0, {{"n_window_headers", 0}}),
       ParsingError::InvalidParameters},
      {"packet length overflows", bytes(WordList(100, 0)), params("mavik", 8, 64, huge / 4),
       ParsingError::InvalidParameters},
      {"header count overflows", bytes(WordList(100, 0)), params("mavik", 8, 64, 2, {{"n_event_headers", huge}}),
       ParsingError::InvalidParameters},
      {"channels beyond any channel number", bytes(words(two_packets())), params("mavik", huge, 64, 2),
       ParsingError::InvalidParameters},
  };
  expect_failures(rows, parse_into);
}

}  // namespace
