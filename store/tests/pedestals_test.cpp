// The stored pedestals table (gzip and the plain-value pickle reader) and its subtraction.
#include <zlib.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillstore/calibration/corrections.hpp"
#include "quillstore/calibration/gzip.hpp"
#include "quillstore/calibration/pedestals.hpp"
#include "test_util.hpp"

namespace {

using quillstore::acquisition::Params;
using quillstore::calibration::CorrectionError;
using quillstore::calibration::Corrections;
using quillstore::calibration::Pedestals;
using Table = std::vector<std::vector<std::vector<float>>>;
using store_test::TempDir;

// Compresses raw into one gzip member: windowBits 16 + MAX_WBITS selects the gzip wrapper. The
// buffer is deflateBound plus a margin so that a single Z_FINISH call can end the stream, which
// the second EXPECT checks. The buffer is then cut to total_out.
std::vector<std::uint8_t> gzip(std::string_view raw) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&s, raw.size()) + 64);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Writes the IEEE bits of d most significant byte first, the layout that pickle's BINFLOAT opcode
// G reads.
std::string be_double(double d) {
  std::string out(8, '\0');
  const auto bits = std::bit_cast<std::uint64_t>(d);
  for (int k = 0; k < 8; ++k) out[k] = static_cast<char>(bits >> (56 - 8 * k));
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

// Rebuilds a channel, window and sample table from the manifest's 32-bit float bit patterns, so
// NaN payloads and negative zero survive the JSON round trip.
Table from_bits(const nlohmann::json& j) {
  Table t;
  for (const auto& channel : j) {
    auto& c = t.emplace_back();
    for (const auto& window : channel) {
      auto& w = c.emplace_back();
      for (const auto& bits : window) w.push_back(std::bit_cast<float>(bits.get<std::uint32_t>()));
    }
  }
  return t;
}

// Bitwise, so that -0, infinities and NaN compare as stored.
bool same_bits(const Table& a, const Table& b) {
  // Any difference in shape at any level also fails the comparison.
  if (a.size() != b.size()) return false;
  for (std::size_t c = 0; c < a.size(); ++c) {
    if (a[c].size() != b[c].size()) return false;
    for (std::size_t w = 0; w < a[c].size(); ++w) {
      if (a[c][w].size() != b[c][w].size()) return false;
      for (std::size_t s = 0; s < a[c][w].size(); ++s)
        if (std::bit_cast<std::uint32_t>(a[c][w][s]) != std::bit_cast<std::uint32_t>(b[c][w][s])) return false;
    }
  }
  return true;
}

// The cases are pickled by the interpreter itself, with every protocol from 0 to 5.
TEST(PedestalsFromBytes, TablePickledByPython) {
  TempDir dir;
  // The script writes pickle files and manifest.json into the temporary directory. Each manifest
  // entry names a file and an expected table, and a null expected table means reading must fail.
  // Requiring more than 100 entries catches a script that wrote few or none.
  const std::string cmd = fmt::format("'{}' '{}' '{}'", QUILL_PYTHON, QUILL_PICKLE_CASES, dir.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "manifest.json");
  const auto manifest = nlohmann::json::parse(in);
  ASSERT_GT(manifest.size(), 100u);
  for (const auto& c : manifest) {
    SCOPED_TRACE(fmt::format("{} protocol {}", c["name"].get<std::string>(), c["protocol"].get<int>()));
    const auto bytes = store_test::read_bytes(c["file"].get<std::string>());
    const auto got = Pedestals::from_bytes(bytes);
    if (c["expected"].is_null()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_TRUE(same_bits(got->data, from_bits(c["expected"])));
    }
  }
}

// Pickles written by hand: old-protocol forms Python 3 no longer writes, and hostile input.
TEST(PedestalsFromBytes, HandWrittenPickles) {
  // one has no STOP. The key cases place it as the value of a data key in a dict and end with
  // SETITEM and STOP.
  const std::string one = "(lp0\n(lp1\n(lp2\nF1.5\naaa";  // [[[1.5]]] in protocol 0
  const std::string big = "\x80\x04\x8d" + std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8);
  struct Case {
    const char* name;
    std::string pickle;
    bool reads;
  };
  // Cases that read cover each way of writing the data key and integers within the signed 64-bit
  // range. Cases that fail cover booleans, values past that range, length fields larger than the
  // remaining bytes, malformed stacks, protocol 6, and opcodes that import, call or refer to
  // outside objects.
  const std::vector<Case> cases = {
      {"old byte string key", "(dS'data'\n" + one + "s.", true},
      {"escaped old byte string key", "(dS'd\\x61ta'\n" + one + "s.", true},
      {"escaped text key", "(dV\\u0064ata\n" + one + "s.", true},
      {"short binary string key", "}U\x04" "data" + one + "s.", true},
      {"text integer", "(lp0\n(lp1\n(lp2\n(lp3\nI5\naaaa.", true},
      {"long text integer", "(lp0\n(lp1\n(lp2\n(lp3\nL-7L\naaaa.", true},
      {"old true", "(lp0\n(lp1\n(lp2\n(lp3\nI01\naaaa.", false},
      {"text integer out of range", "(lp0\n(lp1\n(lp2\n(lp3\nL9223372036854775808L\naaaa.", false},
      {"LONG1 in range", "]]]]\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f" "aaaa.", true},
      {"LONG1 out of range", "]]]]\x8a\x09\xff\xff\xff\xff\xff\xff\xff\xff\x00" "aaaa.", false},
      {"text length past the end", big + "aaa.", false},
      {"bytes length past the end", "\x80\x04\x8e" + std::string(8, '\xff') + ".", false},
      {"LONG4 length past the end", "\x8b\xff\xff\xff\x7f.", false},
      {"negative BINSTRING length", "T\xff\xff\xff\xff.", false},
      {"frame past the end", "\x80\x04\x95" + std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8) + "N.", false},
      {"string shorter than its length", "X\xe8\x03\x00\x00" "abc.", false},
      {"unknown opcode", "\xff.", false},
      {"stop with an empty stack", ".", false},
      {"no stop", "]", false},
      {"memo key never stored", "h\x05.", false},
      {"append to a dict", "}Na.", false},
      {"dict with an odd item count", "(Nd.", false},
      {"protocol 6", "\x80\x06].", false},
      {"global", "cbuiltins\nlist\n)R.", false},
      {"persistent id", "P1\n.", false},
      {"extension code", "\x82\x01.", false},
      {"out-of-band buffer", "\x97.", false},
      {"list in a set", "\x8f(]\x90.", false},
      {"text that is not UTF-8", "]X\x01\x00\x00\x00\xff" "a.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Pedestals::from_bytes(gzip(c.pickle));
    EXPECT_EQ(got.ok(), c.reads) << (got.ok() ? "" : got.error());
    // The table is checked only for cases whose name contains key, since those all wrap the same
    // [[[1.5]]] list.
    if (got.ok() && std::string_view(c.name).find("key") != std::string_view::npos) {
      EXPECT_EQ(got->data, (Table{{{1.5f}}}));
    }
  }
}

// Deep nesting and sharing that would multiply the table end in an error, not a crash.
TEST(PedestalsFromBytes, HostileStructures) {
  const std::size_t depth = 1'000'000;
  // A million lists, each appended into the one before it.
  const auto deep = Pedestals::from_bytes(gzip("\x80\x04" + repeat("]", depth) + repeat("a", depth - 1) + "."));
  EXPECT_FALSE(deep.ok());

  // One row referenced 100000 times per channel, one channel 10000 times: 10^9 windows.
  const std::string row = "]\x94(G" + be_double(1.0) + "e";
  const std::string pickle = "\x80\x04]\x94]\x94]\x94" + row + "a(" + repeat("h\x03", 99'999) + "ea(" +
                             repeat("h\x02", 9'999) + "ea.";
  const auto shared = Pedestals::from_bytes(gzip(pickle));
  EXPECT_FALSE(shared.ok());

  // The same sharing at a modest scale is read as copies.
  const std::string small = "\x80\x04]\x94]\x94]\x94" + row + "a(" + repeat("h\x03", 3) + "ea(" +
                            repeat("h\x02", 1) + "ea.";
  const auto copies = Pedestals::from_bytes(gzip(small));
  ASSERT_TRUE(copies.ok()) << copies.error();
  EXPECT_EQ(copies->data, Table(2, std::vector<std::vector<float>>(4, {1.0f})));
}

TEST(GunzipFirstMember, SizeLimit) {
  const std::string raw(1000, 'x');
  // A limit equal to the decompressed size of 1000 bytes is accepted, one byte less is refused,
  // and a larger limit returns exactly the 1000 bytes.
  EXPECT_TRUE(quillstore::calibration::gunzip_first_member(gzip(raw), 1000).ok());
  EXPECT_FALSE(quillstore::calibration::gunzip_first_member(gzip(raw), 999).ok());
  const auto got = quillstore::calibration::gunzip_first_member(gzip(raw), 4096);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1000u);
}

// An event record as the parsers make it, without timing values.
struct Event {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> window_labels;
  std::vector<std::vector<std::uint16_t>> time;
};

// All cases use 8 windows; only channels and samples vary.
Params params(std::uint64_t channels, std::uint64_t samples) {
  Params p;
  p.model = "lumetv3";
  p.channels = channels;
  p.windows = 8;
  p.samples = samples;
  return p;
}

// A table whose entry [c][label][s] is 100 c + 10 label + s.
Pedestals counting_table(std::size_t channels, std::size_t labels, std::size_t samples) {
  // For instance, entry [1][5][3] is 100 + 50 + 3 = 153.
  Pedestals p;
  for (std::size_t c = 0; c < channels; ++c) {
    auto& ch = p.data.emplace_back();
    for (std::size_t l = 0; l < labels; ++l) {
      auto& row = ch.emplace_back();
      for (std::size_t s = 0; s < samples; ++s) row.push_back(static_cast<float>(100 * c + 10 * l + s));
    }
  }
  return p;
}

// correct works in place. For each channel below the channel count, it subtracts from each
// window's samples the table row picked by that window's label. On failure, whatever was already
// subtracted stays. For labels 5 and 2, it subtracts 50 to 53 from the first four values of 1000
// and 20 to 23 from the next four.
TEST(PedestalsCorrect, Table) {
  const Pedestals table = counting_table(2, 6, 4);
  struct Case {
    const char* name;
    Params params;
    Event event;
    bool ok;
    std::vector<std::vector<float>> data;  // the data afterwards
  };
  const std::vector<float> eight(8, 1000.0f);
  // In the channel-past-the-table case, channel 1 subtracts 100, giving −99, and then channel 2
  // has no table entry. The label count bounds the windows, so a fifth sample with one label is an
  // error, as is a nonempty channel when samples is 0.
  const std::vector<Case> cases = {
      {"labels pick the rows", params(1, 4), {{eight}, {{5, 2}}, {{}}}, true,
       {{950, 949, 948, 947, 980, 979, 978, 977}}},
      {"channels 0 leaves the event", params(0, 4), {{eight}, {}, {}}, true, {eight}},
      {"empty labels leave the data", params(1, 4), {{eight}, {{}}, {{}}}, true, {eight}},
      {"channels past the count stay", params(1, 4), {{{1000}, {1000}}, {{1}, {1}}, {}}, true, {{990}, {1000}}},
      {"fewer label channels than channels", params(2, 4), {{{1000}, {1000}}, {{1}}, {}}, false, {{990}, {1000}}},
      {"label past the table", params(1, 4), {{{1000}}, {{6}}, {}}, false, {{1000}}},
      {"data past the last window", params(1, 4), {{std::vector<float>(5, 1000)}, {{0}}, {}}, false,
       {{1000, 999, 998, 997, 1000}}},
      {"channel past the table", params(3, 1), {{{1}, {1}, {1}}, {{0}, {0}, {0}}, {}}, false, {{1}, {-99}, {1}}},
      {"row shorter than the samples", params(1, 5), {{std::vector<float>(5, 1000)}, {{1}}, {}}, false,
       {{990, 989, 988, 987, 1000}}},
      {"samples 0 with data", params(1, 0), {{{1000}}, {{0}}, {}}, false, {{1000}}},
      {"samples 0 without data", params(1, 0), {{{}}, {{0}}, {}}, true, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = c.event;
    const auto r = table.correct(e, c.params);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(e.data, c.data);
  }
}

TEST(Corrections, CopiesOwnTheirTable) {
  // Writing 5 into b's table leaves a's entry at its counting value 0.
  // with_pedestals(std::nullopt) on the moved b clears the table only in its result.
  Corrections a = Corrections(params(1, 4)).with_pedestals(counting_table(1, 1, 1));
  Corrections b = a;
  ASSERT_TRUE(b.pedestals.has_value());
  b.pedestals->data[0][0][0] = 5.0f;
  EXPECT_EQ(a.pedestals->data[0][0][0], 0.0f);
  const Corrections none = std::move(b).with_pedestals(std::nullopt);
  EXPECT_FALSE(none.pedestals.has_value());
  EXPECT_TRUE(a.pedestals.has_value());
}

}  // namespace
