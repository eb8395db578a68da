// CSV documents of parsed events: cell text, window merging, the byte form, failing sinks.
#include <sys/stat.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillstore/export/csv.hpp"
#include "quillstore/export/file_sink.hpp"
#include "test_util.hpp"

namespace {

namespace csv = quillstore::export_::csv;
using quillstore::ExportError;
using quillstore::Result;
using quillstore::acquisition::Params;
using store_test::TempDir;

// One parsed event, with each outer vector indexed by channel. Per channel, data holds the samples
// and time holds one entry per sample. window_labels names the windows that the samples fill, in
// order and samples per window at a time.
struct Event {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> window_labels;
  std::vector<std::vector<std::uint16_t>> time;
};
// Same as Event, plus one timing value per window label of each channel; the exporter then adds a
// timing_chN column.
struct TimingEvent {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> window_labels;
  std::vector<std::vector<std::uint16_t>> time;
  std::vector<std::vector<std::uint32_t>> timing;
};

// Collects the document; can fail after a number of bytes or at close.
struct StringSink {
  // Not owned; the caller's string must outlive the sink.
  std::string* out;
  // A write fails when the total would pass this many bytes, so 0 fails the first non-empty write
  // and the default never fails.
  std::size_t fail_after = std::numeric_limits<std::size_t>::max();
  bool fail_close = false;
  Result<void, std::string> write(std::string_view bytes) {
    // A failing write appends nothing, so out is always a whole-write prefix of the document,
    // which FailingSink relies on.
    if (out->size() + bytes.size() > fail_after) return quillstore::err(std::string("disk full"));
    out->append(bytes);
    return {};
  }
  Result<void, std::string> close() {
    if (fail_close) return quillstore::err(std::string("close failed"));
    return {};
  }
};

// Acquisition settings shared by every test; samples is the number of rows each window label
// spans.
Params with_samples(std::uint64_t samples) {
  Params p;
  p.model = "lumetv3";
  p.channels = 2;
  // 512 windows, so labels such as 510 and 511 sit just before the wrap back to 0 used in the
  // merge cases.
  p.windows = 512;
  p.samples = samples;
  return p;
}

// Exports to a string and returns whatever was written, reporting a failed export through EXPECT
// rather than stopping the test.
template <class E>
std::string document(const std::vector<E>& events, std::uint64_t samples) {
  std::string out;
  const auto r = csv::export_csv(events, StringSink{&out}, with_samples(samples));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return out;
}

// The text is the shortest digits that read back as the same float, spelled out with no exponent.
// NaN gives an empty cell and negative zero keeps its sign. 16777217 has no float form and rounds
// to 16777216 (2^24) before printing.
TEST(CellText, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "1"},
      {40.0f, "40"},
      {0.5f, "0.5"},
      {4.25f, "4.25"},
      {0.1f, "0.1"},
      {0.3f, "0.3"},
      {-1.5f, "-1.5"},
      {123456.79f, "123456.79"},
      {1e20f, "100000000000000000000"},
      {1e10f, "10000000000"},
      {33554432.0f, "33554432"},
      {1e-6f, "0.000001"},
      {2.5e-5f, "0.000025"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, ""},
      {16777217.0f, "16777216"},
      {65535.0f, "65535"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {-std::numeric_limits<float>::denorm_min(), "-0.000000000000000000000000000000000000000000001"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(csv::cell_text(value), text);
  }
}

// Across the whole range: positional text that reads back as the same float.
TEST(CellText, RoundTripsWithoutExponent) {
  // A 64-bit counter lets the loop pass 0xFFFFFFFF and stop without wrapping. The step of 65521
  // samples about 65,500 bit patterns spread over signs, exponents and subnormals.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521) {
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    // NaN and infinities print as "", "inf" or "-inf", which is not meant to parse back, so only
    // finite values are checked.
    if (std::isnan(v) || std::isinf(v)) continue;
    const std::string text = csv::cell_text(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_LE(text.size(), csv::kMaxCellText);
    float back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(ec, std::errc()) << text;
    // Bits are compared rather than values so that -0 must come back as -0, not 0.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << text;
  }
}

// The tables fix the row order of a whole event: labels from all channels without repeats,
// ascending, except that a channel whose labels wrap past 511 to 0 keeps its pre-wrap labels
// first.
TEST(MergeWindowLabels, Table) {
  using Labels = std::vector<std::vector<std::uint16_t>>;
  const std::vector<std::tuple<const char*, Labels, std::vector<std::uint16_t>>> cases = {
      {"nothing", {}, {}},
      {"only empty lists", {{}, {}}, {}},
      {"wrapping beside ascending", {{510, 511, 0, 1}, {0, 1, 2, 3}}, {510, 511, 0, 1, 2, 3}},
      {"wrapping label held by the ascending list", {{3, 0}, {0, 1, 2, 3}}, {0, 1, 2, 3, 0}},
      {"equal lists", {{5, 6, 7}, {5, 6, 7}}, {5, 6, 7}},
      {"equal wrapping lists", {{6, 7, 0}, {6, 7, 0}}, {6, 7, 0}},
      {"a skipped label", {{0, 2}, {1}}, {0, 1, 2}},
      {"a repeated label", {{0, 0}}, {0}},
      {"empty channel between", {{4}, {}, {2, 3}}, {2, 3, 4}},
      {"single labels", {{9}, {4}}, {4, 9}},
  };
  for (const auto& [name, labels, merged] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(csv::merge_window_labels(labels), merged);
  }
}

// The merged labels are {5, 6}, and with 2 samples each they give 4 rows. Channel 0 fills all four
// rows. Channel 1 starts at label 6, so its cells stay empty on the two rows of window 5.
TEST(CsvDocument, WorkedExample) {
  const Event e{{{1.5f, 2.0f, 3.0f, 4.25f}, {7.0f, 8.0f}}, {{5, 6}, {6}}, {{0, 1, 2, 3}, {0, 1}}};
  EXPECT_EQ(document(std::vector<Event>{e}, 2),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
            "0,0,5,1.5,0,,,\n"
            "0,0,5,2,1,,,\n"
            "0,0,6,3,2,6,7,0\n"
            "0,0,6,4.25,3,6,8,1\n");
}

// Columns come only from channels with data, but every channel's labels add rows. evt_num counts
// events from 0 and acq_num stays 0 here.
TEST(CsvDocument, Layouts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::uint64_t samples;
    std::string expected;
  };
  // With no events there is no channel to name, so the header holds only the two counter columns.
  const std::vector<Case> cases = {
      {"no events", {}, 2, "acq_num,evt_num\n"},
      {"second event and a channel without data in it",
       {{{{1}, {2}}, {{0}, {0}}, {{0}, {0}}}, {{{3}, {}}, {{0}, {}}, {{0}, {}}}},
       1,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
       "0,0,0,1,0,0,2,0\n"
       "0,1,0,3,0,,,\n"},
      {"labels without data add rows but no columns",
       {{{{1}, {}}, {{0}, {0, 1}}, {{0}, {}}}},
       1,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
       "0,0,0,1,0\n"
       "0,0,,,\n"},
      {"wrapping labels",
       {{{{1, 2, 3, 4}, {5, 6, 7, 8}}, {{510, 511, 0, 1}, {0, 1, 2, 3}}, {{0, 1, 2, 3}, {0, 1, 2, 3}}}},
       1,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
       "0,0,510,1,0,,,\n"
       "0,0,511,2,1,,,\n"
       "0,0,0,3,2,0,5,0\n"
       "0,0,1,4,3,1,6,1\n"
       "0,0,,,,2,7,2\n"
       "0,0,,,,3,8,3\n"},
      {"a skipped label",
       {{{{1, 2}, {3}}, {{0, 2}, {1}}, {{0, 1}, {0}}}},
       1,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
       "0,0,0,1,0,,,\n"
       "0,0,2,2,1,1,3,0\n"
       "0,0,,,,,,\n"},
      {"NaN and negative zero",
       {{{{nan, -0.0f}}, {{3}}, {{0, 1}}}},
       2,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
       "0,0,3,,0\n"
       "0,0,3,-0,1\n"},
      {"only channel 3 has data",
       {{{{}, {}, {}, {0.25f}}, {{}, {}, {}, {7}}, {{}, {}, {}, {0}}}},
       1,
       "acq_num,evt_num,windnum_ch3,data_ch3,time_ch3\n"
       "0,0,7,0.25,0\n"},
      // Merged [0, 1] gives 2 rows per sample, but channel 0 needs 3 from row 1: it gets them.
      {"a repeated label runs past the merged windows",
       {{{{1, 2, 3}, {4, 5}}, {{1, 1, 1}, {0, 1}}, {{0, 1, 2}, {0, 1}}}},
       1,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch1,data_ch1,time_ch1\n"
       "0,0,,,,0,4,0\n"
       "0,0,1,1,0,1,5,1\n"
       "0,0,1,2,1,,,\n"
       "0,0,1,3,2,,,\n"},
      {"a label repeated on one channel",
       {{{{1, 2, 3, 4}}, {{0, 0}}, {{0, 1, 2, 3}}}},
       2,
       "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
       "0,0,0,1,0\n"
       "0,0,0,2,1\n"
       "0,0,0,3,2\n"
       "0,0,0,4,3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(document(c.events, c.samples), c.expected);
  }
}

// Each timing value belongs to one window label and repeats on each of that window's sample rows.
// The uint32 16777217 prints as 16777216, so it passes through float text.
TEST(CsvDocument, TimingColumns) {
  const TimingEvent e{{{1, 2, 3, 4}}, {{3, 4}}, {{0, 1, 2, 3}}, {{16777217, 9}}};
  EXPECT_EQ(document(std::vector<TimingEvent>{e}, 2),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0\n"
            "0,0,3,1,0,16777216\n"
            "0,0,3,2,1,16777216\n"
            "0,0,4,3,2,9\n"
            "0,0,4,4,3,9\n");
  EXPECT_EQ(document(std::vector<TimingEvent>{}, 2), "acq_num,evt_num\n");
}

// write_event is called directly, so no header is written. The writer sits in its own scope so
// that finish has flushed its buffer before out is read.
TEST(CsvDocument, CounterAboveFloatPrecision) {
  std::string out;
  {
    csv::CsvWriter<StringSink> writer(StringSink{&out});
    const Event e{{{1}}, {{0}}, {{0}}};
    // The event counter 16777217 is above 2^24 and prints as 16777216, like the timing values.
    ASSERT_TRUE(csv::write_event(writer, with_samples(1), e, {0}, 16777217).ok());
    ASSERT_TRUE(writer.finish().ok());
  }
  EXPECT_EQ(out, "0,16777216,0,1,0\n");
}

// Events that break the parsers' layout end the document with an error instead of reading
// past their lists.
TEST(CsvDocument, BrokenEvents) {
  // Each event lacks labels, times, or enough labels for its data at 2 samples per label. For
  // example, "too few labels" has 3 samples but one label covers only 2.
  const std::vector<std::pair<const char*, Event>> cases = {
      {"labels missing", {{{1}}, {}, {{0}}}},
      {"labels empty", {{{1}}, {{}}, {{0}}}},
      {"times missing", {{{1}}, {{0}}, {}}},
      {"too few times", {{{1, 2}}, {{0}}, {{0}}}},
      {"too few labels", {{{1, 2, 3}}, {{0}}, {{0, 1, 2}}}},
  };
  for (const auto& [name, event] : cases) {
    SCOPED_TRACE(name);
    std::string out;
    const auto r = csv::export_csv(std::vector<Event>{event}, StringSink{&out}, with_samples(2));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ExportError::InvalidFormat);
    // The header is written before the event is checked, so a failure leaves exactly the header
    // behind.
    EXPECT_EQ(out, "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n");
  }
  std::string out;
  // Zero samples per window is rejected as well, even for an event that is otherwise well formed.
  const auto zero = csv::export_csv(std::vector<Event>{{{{1}}, {{0}}, {{0}}}}, StringSink{&out}, with_samples(0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().kind(), ExportError::InvalidFormat);
}

TEST(CsvDocument, FailingSink) {
  // 300 events of 64 rows: far more than the writer's buffer.
  std::vector<Event> events(300, Event{{std::vector<float>(64, 1.25f)}, {{0, 1, 2, 3}}, {std::vector<std::uint16_t>(64, 7)}});
  std::string full;
  // The complete document from a sink that never fails is the reference that each failing run must
  // be a prefix of.
  ASSERT_TRUE(csv::export_csv(events, StringSink{&full}, with_samples(16)).ok());
  struct Case {
    const char* name;
    std::size_t fail_after;
    bool fail_close;
  };
  // full.size() - 1 lets every write succeed except the last. full.size() lets all writes through,
  // so only close fails.
  const std::vector<Case> cases = {
      {"first write", 0, false},
      {"middle of the document", 100'000, false},
      {"last buffered bytes", full.size() - 1, false},
      {"close", full.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    const auto r = csv::export_csv(events, StringSink{&out, c.fail_after, c.fail_close}, with_samples(16));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ExportError::CsvWrite);
    // The sink's own message ("disk full" or "close failed") is not in the export error's text.
    EXPECT_EQ(r.error().to_string(), "error occurred while exporting as csv");
    EXPECT_EQ(full.compare(0, out.size(), out), 0) << "what was written is a prefix of the document";
  }
}

TEST(BufferedFile, ReplacesAnOlderFileWhole) {
  TempDir dir;
  // Spaces and parentheses in the name check that the path is used as given.
  const auto path = dir / "run (chunk 0).csv";
  // The old file of 20000 bytes is far longer than the new document, so leftover 'x' bytes would
  // show if the file were not truncated.
  store_test::write_text(path, std::string(20000, 'x'));
  // umask sets the mask and returns the previous one, so these two calls read the current mask
  // without changing it.
  const mode_t old_mask = ::umask(022);
  ::umask(old_mask);
  std::string expected;
  {
    std::vector<Event> events(10, Event{{{1, 2}}, {{0}}, {{0, 1}}});
    auto file = csv::BufferedFile::create(path);
    ASSERT_TRUE(file.ok());
    // The file is moved into export_csv, which closes it, so its bytes can be read back right
    // after.
    ASSERT_TRUE(csv::export_csv(events, std::move(*file), with_samples(2)).ok());
    ASSERT_TRUE(csv::export_csv(events, StringSink{&expected}, with_samples(2)).ok());
  }
  const auto bytes = store_test::read_bytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);

  const auto fresh = dir / "fresh.csv";
  ASSERT_TRUE(csv::BufferedFile::create(fresh).ok());
  struct stat st{};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A new file gets 0666 less the process umask, e.g. 0644 under a mask of 022.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~old_mask);
}

// A device that is always full: the document fits the buffers, so only the final flush fails.
TEST(BufferedFile, FailedFinalFlushIsAnError) {
  // Opening /dev/full succeeds; only writing to it fails.
  auto file = csv::BufferedFile::create("/dev/full");
  ASSERT_TRUE(file.ok());
  const auto r = csv::export_csv(std::vector<Event>{{{{1}}, {{0}}, {{0}}}}, std::move(*file), with_samples(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ExportError::CsvWrite);
}

TEST(BufferedFile, MissingDirectory) {
  TempDir dir;
  const auto r = csv::BufferedFile::create(dir / "missing" / "x.csv");
  ASSERT_FALSE(r.ok());
  // create does not make missing parent directories.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
