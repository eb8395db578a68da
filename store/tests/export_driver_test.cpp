// Reading, parsing and correcting events of an acquisition, and the CSV export files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "quillstore/calibration/corrected.hpp"
#include "test_util.hpp"

namespace test_events {
// One channel: the first byte is the window label, each further byte a sample; no bytes is
// a parse failure.
struct ByteEvent : quillstore::parsing::ChannelLists {};
}  // namespace test_events

template <>
struct quillstore::parsing::ParseInto<test_events::ByteEvent> {
  static Result<test_events::ByteEvent, ParsingError> parse_into(Bytes raw, const Params&) {
    if (raw.empty()) return err(ParsingError(ParsingError::MissingData));
    test_events::ByteEvent e;
    e.window_labels = {{raw[0]}};
    e.data = {std::vector<float>(raw.begin() + 1, raw.end())};
    e.time = {std::vector<std::uint16_t>(raw.size() - 1, 0)};
    return e;
  }
};

namespace {

using quillstore::acquisition::Acquisition;
using quillstore::acquisition::Metadata;
using quillstore::acquisition::Params;
using quillstore::calibration::Corrected;
using quillstore::calibration::Corrections;
using quillstore::calibration::Pedestals;
using store_test::TempDir;
using test_events::ByteEvent;
using Bytes = std::vector<std::uint8_t>;

Acquisition make_acquisition(const TempDir& dir, const std::string& name, const Params& params,
                             const std::vector<Bytes>& events) {
  Metadata m;
  m.params = params;
  auto a = Acquisition::create(dir / name, m);
  EXPECT_TRUE(a.ok());
  auto chunk = quillstore::acquisition::chunk::WriteChunkFileBuilder().metadata("m").open(a->path, 0);
  EXPECT_TRUE(chunk.ok());
  for (const Bytes& e : events) EXPECT_TRUE(chunk->write(e).ok());
  EXPECT_TRUE(chunk->truncate().ok());
  return std::move(a).value();
}

Params byte_params(std::uint64_t samples) {
  Params p;
  p.model = "test";
  p.channels = 1;
  p.windows = 4;
  p.samples = samples;
  return p;
}

// What the iterator yields: the data of each event, or "error" for a correction failure.
std::vector<std::string> run(Corrections corrections, const std::vector<std::uint64_t>& indices,
                             const Acquisition& acq, const Params& params) {
  Corrected<std::vector<std::uint64_t>::const_iterator, ByteEvent> it(std::move(corrections), indices.begin(),
                                                                      indices.end(), acq, params);
  std::vector<std::string> out;
  while (auto item = it.next()) {
    if (!*item) {
      out.push_back("error");
      continue;
    }
    std::string s;
    for (float v : (*item)->data[0]) s += std::to_string(static_cast<int>(v)) + " ";
    out.push_back(s);
  }
  EXPECT_FALSE(it.next().has_value()) << "the end stays the end";
  return out;
}

TEST(Corrected, ReadsParsesAndCorrectsInOrder) {
  TempDir dir;
  const Params params = byte_params(2);
  // Event 1 does not parse; event 3 carries a label the table has no row for.
  const Acquisition acq = make_acquisition(dir, "acq", params, {{0, 10, 20}, {}, {1, 30, 40}, {7, 1, 1}});
  Pedestals table;
  table.data = {{{1, 2}, {3, 4}}};
  const std::vector<std::uint64_t> indices = {0, 9, 1, 2, 3, 0};

  EXPECT_EQ(run(Corrections(params).with_pedestals(table), indices, acq, params),
            (std::vector<std::string>{"9 18 ", "27 36 ", "error", "9 18 "}));
  EXPECT_EQ(run(Corrections(params), indices, acq, params),
            (std::vector<std::string>{"10 20 ", "30 40 ", "1 1 ", "10 20 "}));
  // Correction reads the parameters of the corrections: channels 0 corrects nothing.
  EXPECT_EQ(run(Corrections(byte_params(2)).with_pedestals(table), {3}, acq, params),
            (std::vector<std::string>{"error"}));
  Params none = params;
  none.channels = 0;
  EXPECT_EQ(run(Corrections(none).with_pedestals(table), {3}, acq, params), (std::vector<std::string>{"1 1 "}));
}

}  // namespace
