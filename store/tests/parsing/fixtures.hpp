// Event builders for the parser tests: each writes a board event, word by word, from tables of
// channels, window labels and samples, in the layout of the model with its default keys.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "quillstore/acquisition/metadata.hpp"
#include "quillstore/error.hpp"
#include "quillstore/result.hpp"

namespace parsing_fixtures {

using Bytes = std::vector<std::uint8_t>;
using WordList = std::vector<std::uint16_t>;

// Big-endian bytes of the words, as the board sends them.
inline Bytes bytes(const WordList& words) {
  Bytes out;
  out.reserve(words.size() * 2);
  for (std::uint16_t w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return out;
}

inline void append(WordList& to, const WordList& words) { to.insert(to.end(), words.begin(), words.end()); }

using Extra = std::vector<std::pair<std::string, quillstore::acquisition::YamlValue>>;

inline quillstore::acquisition::Params params(std::string model, std::uint64_t channels, std::uint64_t windows,
                                              std::uint64_t samples, Extra extra = {}) {
  quillstore::acquisition::Params p;
  p.model = std::move(model);
  p.channels = channels;
  p.windows = windows;
  p.samples = samples;
  p.extra = std::move(extra);
  return p;
}

// A header word (raw) followed by sample words (raw): the unit of every layout below.
struct Block {
  std::uint16_t header;
  WordList words;
};

// lumetv3: 3 leading words, then per window its blocks and one window word, then 1 trailing word.
// A block header has the channel in bits 10-11 and the label in bits 1-9; a sample sits in bits
// 1-12 of its word.
namespace lumetv3 {
inline Block block(std::uint16_t channel, std::uint16_t label, const WordList& samples) {
  Block b{static_cast<std::uint16_t>((channel << 10) | (label << 1)), {}};
  for (std::uint16_t s : samples) b.words.push_back(static_cast<std::uint16_t>(s << 1));
  return b;
}
using Window = std::vector<Block>;
inline WordList words(const std::vector<Window>& windows) {
  WordList out{0xE000, 0x0001, 0x0002};
  for (const auto& window : windows) {
    for (const auto& b : window) {
      out.push_back(b.header);
      append(out, b.words);
    }
    out.push_back(0x0ABC);  // the window word, never read
  }
  out.push_back(0xFFFF);
  return out;
}
}  // namespace lumetv3

// pirellv3 and brevanv2: 3 header words, rows (header word with the channel in bits 9-10 and the
// label in bits 1-8, then samples in bits 1-12), 1 trailing word.
namespace pirellv3 {
inline Block row(std::uint16_t channel, std::uint16_t label, const WordList& samples) {
  Block b{static_cast<std::uint16_t>((channel << 9) | (label << 1)), {}};
  for (std::uint16_t s : samples) b.words.push_back(static_cast<std::uint16_t>(s << 1));
  return b;
}
inline WordList words(const std::vector<Block>& rows) {
  WordList out{0x1111, 0x2222, 0x3333};
  for (const auto& r : rows) {
    out.push_back(r.header);
    append(out, r.words);
  }
  out.push_back(0x4444);
  return out;
}
}  // namespace pirellv3

// halvern: per chip 3 header words (the first with the chip number in bits 12-15) and its
// windows (header word with the channel within the chip in bits 8-9 and the label in bits 0-7,
// then samples); chips are separated by the stop word 0xFFFF, and the event ends with one more
// word that is never read.
namespace halvern {
inline constexpr std::uint16_t kStop = 0xFFFF;
inline Block window(std::uint16_t field, std::uint16_t label, const WordList& samples) {
  return Block{static_cast<std::uint16_t>((field << 8) | label), samples};
}
struct Chip {
  std::uint16_t number;
  std::vector<Block> windows;
};
inline WordList chip_words(const Chip& chip) {
  WordList out{static_cast<std::uint16_t>(chip.number << 12), 0x0000, 0x0000};
  for (const auto& w : chip.windows) {
    out.push_back(w.header);
    append(out, w.words);
  }
  return out;
}
inline WordList words(const std::vector<Chip>& chips, std::uint16_t last = kStop) {
  WordList out;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    if (i > 0) out.push_back(kStop);
    append(out, chip_words(chips[i]));
  }
  out.push_back(last);
  return out;
}
}  // namespace halvern

// mavik: packets of 7 header words (the first numbers the packet), 4 blocks (window label,
// channel within the packet, samples) and 2 trailing words.
namespace mavikv1 {
struct MavikBlock {
  std::uint16_t label;
  std::uint16_t channel;
  WordList samples;
};
struct Packet {
  std::uint16_t number;
  std::vector<MavikBlock> blocks;
};
inline WordList packet_words(const Packet& p) {
  WordList out{p.number, 0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606};
  for (const auto& b : p.blocks) {
    out.push_back(b.label);
    out.push_back(b.channel);
    append(out, b.samples);
  }
  out.push_back(0x0A0A);
  out.push_back(0x0B0B);
  return out;
}
inline WordList words(const std::vector<Packet>& packets) {
  WordList out;
  for (const auto& p : packets) append(out, packet_words(p));
  return out;
}
}  // namespace mavikv1

// sondrelv1_evalr2: packages of `len` words: channel, high and low timing fields, window label,
// samples, zero padding, and the stop word 0xFA5A last.
namespace sondrelv1 {
inline constexpr std::uint16_t kStop = 0xFA5A;
struct Package {
  std::uint16_t channel;
  std::uint16_t timing_high;
  std::uint16_t timing_low;
  std::uint16_t label;
  WordList samples;
};
inline WordList package_words(const Package& p, std::size_t len = 37, std::uint16_t stop = kStop) {
  WordList out{p.channel, p.timing_high, p.timing_low, p.label};
  append(out, p.samples);
  if (out.size() + 1 < len) out.resize(len - 1, 0);
  out.push_back(stop);
  return out;
}
inline WordList words(const std::vector<Package>& packages, std::size_t len = 37) {
  WordList out;
  for (const auto& p : packages) append(out, package_words(p, len));
  return out;
}
}  // namespace sondrelv1

// Compact expectations.
template <class T>
using PerChannel = std::vector<std::vector<T>>;

inline PerChannel<float> floats(const PerChannel<int>& in) {
  PerChannel<float> out;
  for (const auto& c : in) out.emplace_back(c.begin(), c.end());
  return out;
}
inline PerChannel<std::uint16_t> u16s(const PerChannel<int>& in) {
  PerChannel<std::uint16_t> out;
  for (const auto& c : in) {
    out.emplace_back();
    for (int v : c) out.back().push_back(static_cast<std::uint16_t>(v));
  }
  return out;
}

// An event the parser must refuse, and the kind of error it gives.
struct FailureCase {
  const char* name;
  Bytes raw;
  quillstore::acquisition::Params params;
  quillstore::ParsingError::Kind kind;
};

// Every case, parsed by `parse`, fails with its kind.
template <class Parse>
void expect_failures(const std::vector<FailureCase>& cases, Parse parse) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = parse(c.raw, c.params);
    ASSERT_FALSE(event.ok());
    EXPECT_EQ(event.error().kind(), c.kind);
  }
}

}  // namespace parsing_fixtures
