// Reading, parsing and correcting events of an acquisition, and the CSV export files.
#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "quillstore/calibration/corrected.hpp"
#include "quillstore/export/driver.hpp"
#include "test_util.hpp"

namespace test_events {
// One channel: the first byte is the window label, each further byte a sample; no bytes is
// a parse failure.
struct ByteEvent : quillstore::parsing::ChannelLists {};
}  // namespace test_events

// Teaches the parser to build a `ByteEvent` from raw bytes. Byte 0 becomes the single window
// label, the remaining bytes become float samples, and every time is 0. For example, {0, 10, 20}
// gives label 0, data {10, 20} and time {0, 0}. An empty event fails with `MissingData`.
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

namespace csv = quillstore::export_::csv;
namespace fs = std::filesystem;
using quillstore::ExportError;
using quillstore::acquisition::Acquisition;
using quillstore::acquisition::Metadata;
using quillstore::acquisition::Params;
using quillstore::calibration::Corrected;
using quillstore::calibration::Corrections;
using quillstore::calibration::Pedestals;
using store_test::TempDir;
using test_events::ByteEvent;
using Bytes = std::vector<std::uint8_t>;

// Creates the acquisition with metadata holding `params`, then writes each event to chunk 0.
// `EXPECT` is used instead of `ASSERT` because the helper returns a value.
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

// One channel and four windows, with `samples` per window; the tests vary only `samples` and the
// model.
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
  // The indices are parsed with `params`, while corrections use the parameters they were built
  // with; the last test case below relies on the difference.
  Corrected<std::vector<std::uint64_t>::const_iterator, ByteEvent> it(std::move(corrections), indices.begin(),
                                                                      indices.end(), acq, params);
  std::vector<std::string> out;
  // `next()` returns an empty optional at the end; otherwise it holds a result whose error marks a
  // failed correction.
  while (auto item = it.next()) {
    if (!*item) {
      out.push_back("error");
      continue;
    }
    std::string s;
    for (float v : (*item)->data[0]) s += std::to_string(static_cast<int>(v)) + " ";
    out.push_back(s);
  }
  // Once exhausted, the iterator keeps returning nothing.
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
  // Index 9 lies past the end and index 1 does not parse: both are skipped without an item. Index
  // 3 has label 7, and the table only has rows 0 and 1, so it yields "error". Index 0 appears
  // twice and is corrected both times.
  const std::vector<std::uint64_t> indices = {0, 9, 1, 2, 3, 0};

  // Row 0 is subtracted from event 0 ({10, 20} - {1, 2} = 9 18), and row 1 from event 2 ({30, 40}
  // - {3, 4} = 27 36).
  EXPECT_EQ(run(Corrections(params).with_pedestals(table), indices, acq, params),
            (std::vector<std::string>{"9 18 ", "27 36 ", "error", "9 18 "}));
  // Without a table, events pass through unchanged, including label 7 as "1 1".
  EXPECT_EQ(run(Corrections(params), indices, acq, params),
            (std::vector<std::string>{"10 20 ", "30 40 ", "1 1 ", "10 20 "}));
  // Correction reads the parameters of the corrections: channels 0 corrects nothing.
  EXPECT_EQ(run(Corrections(byte_params(2)).with_pedestals(table), {3}, acq, params),
            (std::vector<std::string>{"error"}));
  // With zero channels in the corrections' parameters, nothing is corrected, so the missing row
  // for label 7 no longer fails.
  Params none = params;
  none.channels = 0;
  EXPECT_EQ(run(Corrections(none).with_pedestals(table), {3}, acq, params), (std::vector<std::string>{"1 1 "}));
}

// Sorted so that comparisons do not depend on directory order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string text_of(const fs::path& p) {
  const auto bytes = store_test::read_bytes(p);
  return {bytes.begin(), bytes.end()};
}

Params model_params(std::string model) {
  Params p = byte_params(2);
  p.model = std::move(model);
  return p;
}

// Outcomes that do not depend on what the events hold: every event here fails to parse.
TEST(ExportCsvFromAcq, FilesAndFailures) {
  TempDir dir;
  const Params params = model_params("lumetv3");
  const Acquisition acq = make_acquisition(dir, "run7", params, {{1, 2, 3}});
  const Acquisition odd = make_acquisition(dir, "odd", model_params("LUMETV3"), {{1, 2, 3}});
  const fs::path out = dir / "out";
  fs::create_directory(out);
  std::vector<std::uint64_t> indices(2500);
  for (std::uint64_t k = 0; k < indices.size(); ++k) indices[k] = k;

  // 2500 indices in chunks of 1000 give three files (1000, 1000 and 500 indices), numbered from 0.
  // Only event 0 exists, and its bytes are not a lumetv3 event, so nothing in them is written.
  auto r = csv::export_csv_from_acq(acq, indices, Corrections(params), out, 1000);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(files_in(out), (std::vector<std::string>{"run7 (chunk 0).csv", "run7 (chunk 1).csv", "run7 (chunk 2).csv"}));
  // With no parsed event, the header has only the two index columns and no channel columns.
  EXPECT_EQ(text_of(out / "run7 (chunk 2).csv"), "acq_num,evt_num\n");

  struct Case {
    const char* name;
    Acquisition acq;
    std::vector<std::uint64_t> indices;
    fs::path out_dir;
    bool ok;
    ExportError::Kind kind;
  };
  // Makes run7/sub exist so that the path run7/sub/.. is valid. Its last component is "..", which
  // gives no acquisition name.
  fs::create_directories(dir / "run7" / "sub");
  // "no indices" succeeds even with a missing output directory, and its kind is ignored. "LUMETV3"
  // differs from the known model only in case and still fails with `Parse`. The out directory has
  // no metadata, so reading it fails with `AcquisitionAccess`.
  const std::vector<Case> cases = {
      {"no indices", odd, {}, dir / "missing", true, ExportError::Unknown},
      {"unsupported model", odd, {0}, out, false, ExportError::Parse},
      {"missing output directory", acq, {0, 1}, dir / "missing", false, ExportError::InvalidPath},
      {"no metadata", Acquisition{dir / "out"}, {}, out, false, ExportError::AcquisitionAccess},
      {"no name", Acquisition{dir / "run7" / "sub" / ".."}, {0}, out, false, ExportError::InvalidPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = files_in(dir.path());
    const auto before_out = files_in(out);
    const auto got = csv::export_csv_from_acq(c.acq, c.indices, Corrections(params), c.out_dir, 1000);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_EQ(got.error().kind(), c.kind);
    }
    // Success or failure, no case may leave a file behind in either directory.
    EXPECT_EQ(files_in(dir.path()), before);
    EXPECT_EQ(files_in(out), before_out);
  }
  // A chunk size of 0 throws instead of returning an error.
  EXPECT_THROW((void)csv::export_csv_from_acq(acq, indices, Corrections(params), out, 0), std::invalid_argument);
}

// A lumetv3 event of one window with label `label` on 2 channels of 2 samples each.
Bytes lumetv3_event(std::uint16_t label, std::array<std::uint16_t, 4> samples) {
  // Each word is big-endian: three zero words, then for each channel a header word (c << 10 |
  // label << 1) and its two samples shifted left by one. For channel 1 with label 3, the header
  // word is 1030. The expected rows below show the samples unshifted.
  std::vector<std::uint16_t> words = {0, 0, 0};
  for (std::uint16_t c = 0; c < 2; ++c) {
    words.push_back(static_cast<std::uint16_t>(c << 10 | label << 1));
    words.push_back(static_cast<std::uint16_t>(samples[2 * c] << 1));
    words.push_back(static_cast<std::uint16_t>(samples[2 * c + 1] << 1));
  }
  words.push_back(0);  // the window's own word
  words.push_back(0);  // trailing word
  Bytes out;
  for (std::uint16_t w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

TEST(ExportCsvFromAcq, ChunkContents) {
  TempDir dir;
  Params params = model_params("lumetv3");
  params.channels = 2;
  params.windows = 8;
  const Acquisition acq = make_acquisition(
      dir, "run7", params, {lumetv3_event(3, {1, 2, 10, 20}), Bytes{1, 2, 3}, lumetv3_event(5, {4, 5, 40, 50})});
  const fs::path out = dir / "out";
  fs::create_directory(out);
  const std::string header = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n";

  // Chunks of 3: event 0, an unparsable event and one past the end, then event 2 twice.
  ASSERT_TRUE(csv::export_csv_from_acq(acq, {{0, 1, 9, 2, 2}}, Corrections(params), out, 3).ok());
  // Columns are acq_num, evt_num, then window number, data and time for each channel, with one row
  // per sample. Chunk 0 holds indices {0, 1, 9}: the unparsable event and the index past the end
  // leave only event 0.
  EXPECT_EQ(text_of(out / "run7 (chunk 0).csv"), header + "0,0,3,1,0,3,10,0\n0,0,3,2,1,3,20,1\n");
  // `evt_num` counts exported events within the chunk, so event 2 exported twice is numbered 0 and
  // 1.
  EXPECT_EQ(text_of(out / "run7 (chunk 1).csv"),
            header + "0,0,5,4,0,5,40,0\n0,0,5,5,1,5,50,1\n0,1,5,4,0,5,40,0\n0,1,5,5,1,5,50,1\n");

  // With a table: rows 3 and 5 of both channels are subtracted.
  Pedestals table;
  // Two channels with rows 0 to 5, each {0.5, 1.0}, and row 5 of channel 1 replaced. Event 2 has
  // label 5, so on channel 1 it gives {40, 50} - {-1, 100} = {41, -50}. Event 0 on channel 0 gives
  // {1, 2} - {0.5, 1} = {0.5, 1}.
  table.data = std::vector<std::vector<std::vector<float>>>(2, std::vector<std::vector<float>>(6, {0.5f, 1.0f}));
  table.data[1][5] = {-1.0f, 100.0f};
  // With chunk size 1000 this rewrites chunk 0 with both events.
  ASSERT_TRUE(csv::export_csv_from_acq(acq, {{0, 2}}, Corrections(params).with_pedestals(table), out, 1000).ok());
  EXPECT_EQ(text_of(out / "run7 (chunk 0).csv"),
            header + "0,0,3,0.5,0,3,9.5,0\n0,0,3,1,1,3,19,1\n0,1,5,3.5,0,5,41,0\n0,1,5,4,1,5,-50,1\n");

  // A table that does not cover the events: they are left out, without an error.
  Pedestals short_table;
  // This table covers one channel only, so correcting the two-channel events fails and they are
  // dropped. Chunk 0 is left with the bare two-column header.
  short_table.data = {std::vector<std::vector<float>>(6, {0.0f, 0.0f})};
  ASSERT_TRUE(csv::export_csv_from_acq(acq, {{0, 2}}, Corrections(params).with_pedestals(short_table), out, 1000).ok());
  EXPECT_EQ(text_of(out / "run7 (chunk 0).csv"), "acq_num,evt_num\n");
}

}  // namespace
