#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "quill_test/support.hpp"
#include "quillstore/acquisition/metadata.hpp"
#include "runtime/runtime.hpp"
#include "test_util.hpp"

using namespace quillstore::acquisition;
using quillstore::MetadataError;

namespace {

Metadata parse(const std::string& text) {
  auto m = Metadata::try_from(text);
  EXPECT_TRUE(m.ok()) << text << "\n" << (m.ok() ? "" : m.error().yaml_error());
  return m.ok() ? std::move(m).value() : Metadata{};
}

std::string write(const Metadata& m) {
  auto text = m.to_yaml();
  EXPECT_TRUE(text.ok());
  return text.ok() ? text.value() : "";
}

// Written text reads back to the same value.
void expect_round_trip(const Metadata& m) {
  auto text = write(m);
  auto back = Metadata::try_from(text);
  ASSERT_TRUE(back.ok()) << text << "\n" << back.error().yaml_error();
  EXPECT_EQ(back.value(), m) << text;
  // And an independent YAML reader sees the same document shape.
  EXPECT_NO_THROW(YAML::Load(text)) << text;
}

std::vector<std::string> keys(const Params& p) {
  std::vector<std::string> out{"model", "channels", "windows", "samples"};
  for (const auto& [k, v] : p.extra) out.push_back(k);
  return out;
}

const std::string kBase = "params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\n";

// What Python's yaml.safe_load makes of each text, as given to the store and as the store wrote
// it where it took the text: "refused" (and the store wrote nothing), "dropped" (refused, but
// what the store wrote loads), "same", "changed" (both load, to other values), "loads" (the
// store wrote nothing) or "written-refused". One run of the interpreter for all texts.
std::vector<std::string> python_verdicts(const std::vector<std::string>& texts) {
  store_test::TempDir dir;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    store_test::write_text(dir.path() / fmt::format("{}.in.yml", n), texts[n]);
    auto m = Metadata::try_from(texts[n]);
    if (m.ok()) store_test::write_text(dir.path() / fmt::format("{}.out.yml", n), write(*m));
  }
  const std::string cmd = fmt::format("'{}' -B '{}' '{}'", QUILL_PYTHON, QUILL_SAFE_LOAD_VERDICTS, dir.path().string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> verdicts(texts.size());
  std::ifstream in(dir.path() / "verdicts.txt");
  std::size_t n = 0;
  std::string verdict;
  while (in >> n >> verdict)
    if (n < verdicts.size()) verdicts[n] = verdict;
  return verdicts;
}

}  // namespace

TEST(Metadata, ParamsKeysAreReorderedAndExtraKeepsTypes) {
  auto m = parse(
      "params:\n"
      "  stop_word: \"0xFFFF\"\n"
      "  samples: 64\n"
      "  model: sondrelv1_evalr2\n"
      "  n_channel_headers: 1\n"
      "  windows: 4\n"
      "  channels: 8\n"
      "registers:\n"
      "  0x10: 5\n");
  EXPECT_EQ(m.params.model, "sondrelv1_evalr2");
  EXPECT_EQ(m.params.channels, 8u);
  EXPECT_EQ(m.params.windows, 4u);
  EXPECT_EQ(m.params.samples, 64u);
  auto text = write(m);
  auto again = parse(text);
  EXPECT_EQ(keys(again.params),
            (std::vector<std::string>{"model", "channels", "windows", "samples", "stop_word", "n_channel_headers"}));
  ASSERT_NE(again.params.extra_value("stop_word"), nullptr);
  ASSERT_NE(again.params.extra_value("stop_word")->as_string(), nullptr);
  EXPECT_EQ(*again.params.extra_value("stop_word")->as_string(), "0xFFFF");
  EXPECT_EQ(again.params.extra_value("n_channel_headers")->as_u64(), 1u);
  EXPECT_EQ(again, m);
  EXPECT_EQ(text.find("params:\n  model: sondrelv1_evalr2\n  channels: 8\n  windows: 4\n  samples: 64\n"), 0u)
      << text;
  EXPECT_LT(text.find("params:"), text.find("registers:"));
}

TEST(Metadata, UnsignedFields) {
  struct Case {
    const char* channels;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"8", true, 8},          {"0x10", true, 16},     {"0o17", true, 15},        {"0b101", true, 5},
      {"+7", true, 7},         {"\"8\"", false, 0},    {"'8'", false, 0},         {"-1", false, 0},
      {"8.0", false, 0},       {"true", false, 0},     {"~", false, 0},           {"", false, 0},
      {"18446744073709551615", true, 18446744073709551615ull},                    {"18446744073709551616", false, 0},
      {"[8]", false, 0},       {"eight", false, 0},
  };
  for (const auto& c : cases) {
    std::string text = std::string("params:\n  model: m\n  channels: ") + c.channels +
                       "\n  windows: 1\n  samples: 1\nregisters: {}\n";
    auto m = Metadata::try_from(text);
    ASSERT_EQ(m.ok(), c.ok) << c.channels;
    if (c.ok) {
      EXPECT_EQ(m->params.channels, c.value) << c.channels;
      EXPECT_NE(write(*m).find("channels: " + std::to_string(c.value) + "\n"), std::string::npos);
    } else {
      EXPECT_EQ(m.error().kind(), MetadataError::Serialization) << c.channels;
      EXPECT_EQ(m.error().to_string(), "failed to serialized");
    }
  }
}

TEST(Metadata, DocumentShapeFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty text: params missing"},
      {"registers: {}\n", "params missing"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n", "registers missing"},
      {"params:\nregisters: {}\n", "params with no value: model missing"},
      {"params: ~\nregisters: {}\n", "params null"},
      {"params: [1]\nregisters: {}\n", "params sequence"},
      {"params: abc\nregisters: {}\n", "params scalar"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\nregisters: {}\n", "samples missing"},
      {"params:\n  model: m\n  model: n\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n", "model twice"},
      {"params:\n  model: m\n  channels: 1\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n",
       "channels twice"},
      {"params:\n  model: m\n  x: 1\n  x: 2\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n",
       "extra key twice"},
      {"params:\n  model: {a: 1}\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n", "model mapping"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: ~\n", "registers ~"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: null\n", "registers null"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: [1]\n", "registers sequence"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: 5\n", "registers scalar"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters:\n  a: 1\n  a: 2\n",
       "registers key twice"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters:\n  a:\n    b: 1\n    b: 2\n",
       "nested key twice"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\nparams:\n  model: m\n",
       "params twice"},
      {"params:\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\nregisters: {}\n",
       "registers twice"},
      {"- 1\n- 2\n", "root sequence"},
      {"just text", "root scalar"},
      {"params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n---\nother: 1\n", "two documents"},
      {"params: [unclosed\n", "not YAML"},
      // A stray flow entry: the YAML library's own loader of every document never ends on these.
      {",", "stray comma"},
      {",params:\n  model: m\n", "stray comma before params"},
      {"[a]: 1\nparams: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n", "root key not scalar"},
  };
  for (const auto& [text, why] : cases) {
    auto m = Metadata::try_from(text);
    ASSERT_FALSE(m.ok()) << why;
    EXPECT_EQ(m.error().kind(), MetadataError::Serialization) << why;
  }
}

TEST(Metadata, AcceptedShapes) {
  // registers with nothing after the colon is an empty mapping, written back as one.
  auto empty = parse(kBase + "registers:\n");
  EXPECT_TRUE(empty.registers.empty());
  auto text = write(empty);
  EXPECT_NE(text.find("registers: {}"), std::string::npos) << text;
  EXPECT_TRUE(parse(text).registers.empty());
  // Other top-level keys are skipped, even twice, and not written.
  auto other = parse("extra: [1, 2]\n" + kBase + "registers: {}\nextra: {x: 1}\nextra:\n");
  EXPECT_EQ(write(other).find("extra"), std::string::npos);
  // The model is any scalar taken as written.
  struct Case {
    const char* model;
    const char* text;
  };
  for (auto [model, expected] : {Case{"12", "12"}, Case{"", ""}, Case{"true", "true"}, Case{"'x y'", "x y"},
                                 Case{"~", "~"}, Case{"0x1F", "0x1F"}, Case{"1.50", "1.50"}}) {
    auto m = parse(std::string("params:\n  model: ") + model + "\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n");
    EXPECT_EQ(m.params.model, expected) << model;
    expect_round_trip(m);
  }
}

TEST(Metadata, ValuesReadWithTheirTypes) {
  auto m = parse(kBase +
                 "  flag: true\n  neg: -5\n  ratio: 2.5\n  none: ~\n  quoted: \"12\"\n  list: [1, a, \"b\"]\n"
                 "  nested: {k: v}\n  tagged: !!binary 0x10\n"
                 "registers:\n  1: 2\n  \"1\": 3\n  true: x\n  2.5: float key\n");
  auto& p = m.params;
  EXPECT_EQ(p.extra_value("flag")->as_bool(), true);
  EXPECT_EQ(p.extra_value("neg")->as_i64(), -5);
  EXPECT_EQ(p.extra_value("ratio")->as_f64(), 2.5);
  EXPECT_TRUE(p.extra_value("none")->is_null());
  EXPECT_EQ(*p.extra_value("quoted")->as_string(), "12");
  EXPECT_EQ(p.extra_value("list")->as_sequence()->size(), 3u);
  EXPECT_EQ(*p.extra_value("nested")->find("k")->as_string(), "v");
  ASSERT_NE(p.extra_value("tagged")->as_tagged(), nullptr);
  EXPECT_EQ(p.extra_value("tagged")->as_tagged()->tag, "tag:yaml.org,2002:binary");
  // A tagged scalar is the text as written: four characters of base64 here, not the number 16.
  EXPECT_EQ(p.extra_value("tagged")->as_tagged()->value.at(0), YamlValue("0x10"));
  ASSERT_EQ(m.registers.size(), 4u);  // 1 and "1" are different keys
  EXPECT_EQ(m.registers[0].first, YamlValue(1));
  EXPECT_EQ(m.registers[1].first, YamlValue("1"));
  expect_round_trip(m);
}

// Float values read and written the same in every process locale: under a decimal comma
// "2.5" once read as 2, and a plain word of accented letters once passed as plain text.
TEST(Metadata, FloatsAreTheSameUnderACommaLocale) {
  struct Case {
    const char* text;
    double value;
    const char* written;
  };
  const Case cases[] = {
      {"2.5", 2.5, "2.5"},
      {"-0.125", -0.125, "-0.125"},
      {"+1.5e3", 1500.0, "1500.0"},
      {"6.02E23", 6.02e23, "6.02e+23"},
      {"1e400", std::numeric_limits<double>::infinity(), ".inf"},
      {"-1e400", -std::numeric_limits<double>::infinity(), "-.inf"},
      {"1e-400", 0.0, "0.0"},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0, "0.0"},
  };
  quill_test::ScopedLocale locale(quill_test::kCommaLocale);
  if (!locale.active()) GTEST_SKIP() << quill_test::kCommaLocale << " is not installed (scripts/test generates it)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse(kBase + "  ratio: " + c.text + "\nregisters: {}\n");
    const YamlValue* ratio = m.params.extra_value("ratio");
    ASSERT_NE(ratio, nullptr);
    ASSERT_TRUE(ratio->as_f64().has_value());
    EXPECT_EQ(*ratio->as_f64(), c.value);
    EXPECT_NE(write(m).find(std::string("  ratio: ") + c.written + "\n"), std::string::npos) << write(m);
    expect_round_trip(m);
  }
}

TEST(Metadata, StringsThatLookLikeOtherTypesRoundTrip) {
  Metadata m;
  m.params.model = "sondrelv1_evalr2";
  m.params.channels = 16;
  const char* tricky[] = {"12", "true", "yes", "No", "on", "OFF", "y", "null", "~", "", " lead", "trail ",
                          "1.5", "1e3", ".inf", "-.inf", ".nan", "0x10", "0o7", "0b1", "+1", "-1", "a: b",
                          "#hash", "- dash", "[x]", "{y}", "'single'", "\"double\"", "back\\slash", "tab\there",
                          "ctl\x01", "ümlaut", "@at", "`tick", "%pct", "&anchor", "*alias", "!tag", "|pipe",
                          ">fold", "?q", ":colon", "x #y", "1:20", "2001-12-14", "=", "<<"};
  for (const char* s : tricky) m.params.extra.emplace_back(std::string("k_") + std::to_string(m.params.extra.size()), s);
  // Strings holding line breaks.
  const char* multi[] = {"line1\nline2", "line1\nline2\n", "a\n\nb\n\n\n", "\n\nlead", "  indented\nx",
                         "x\n  deeper\n", "\n", "\n\n", "cr\r\nlf", "tab\n\tx"};
  for (const char* s : multi) m.params.extra.emplace_back(std::string("m_") + std::to_string(m.params.extra.size()), s);
  m.registers.emplace_back(YamlValue("12"), YamlValue("true"));
  m.registers.emplace_back(YamlValue(12), YamlValue(true));
  m.registers.emplace_back(YamlValue("multi\nline key"), YamlValue("v"));
  m.registers.emplace_back(YamlValue::tagged("tag:yaml.org,2002:binary", "aGk="), YamlValue(YamlValue::Mapping{{"x", 1}}));
  m.registers.emplace_back(YamlValue(), YamlValue(-3));
  m.registers.emplace_back(YamlValue(1.0), YamlValue(1e300));
  m.registers.emplace_back(YamlValue("nested"),
                           YamlValue(YamlValue::Sequence{YamlValue(YamlValue::Mapping{{"a", "x\ny"}, {"b", YamlValue::Sequence{}}}),
                                                         YamlValue(YamlValue::Sequence{1, 2}), YamlValue(YamlValue::Mapping{})}));
  m.registers.emplace_back(YamlValue("tagged"), YamlValue::tagged("tag:yaml.org,2002:set", YamlValue(YamlValue::Mapping{{"a", 1}})));
  expect_round_trip(m);
  auto text = write(m);
  // Line breaks are written as literal blocks.
  EXPECT_NE(text.find(": |-\n    line1\n    line2\n"), std::string::npos) << text;
}

// A YAML reader takes a key without "? " only up to 1024 characters as written, escapes and
// quotes included: keys around that length, short as text but long once escaped, read back
// where they stand in a block mapping (params, registers) and in a flow mapping.
TEST(Metadata, KeysLongOnceWrittenRoundTrip) {
  const std::string keys[] = {
      std::string(1000, 'k'),
      std::string(1001, 'k'),
      std::string(300, '\x06'),  // 4 characters each once escaped
      std::string(600, '"'),     // 2 characters each
      "x" + std::string(520, '\\'),
      "2k=, " + std::string(330, '\x06') + "ry",  // the shape a fuzzer found
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key.size());
    Metadata m;
    m.params.model = "mavik";
    m.params.extra.emplace_back(key, 1);
    m.registers.emplace_back(YamlValue(key), YamlValue(2));
    m.registers.emplace_back(YamlValue("flow"), YamlValue::tagged("tag:yaml.org,2002:set", YamlValue(YamlValue::Mapping{{key, 3}})));
    m.registers.emplace_back(YamlValue("flow list"), YamlValue::tagged("tag:yaml.org,2002:omap", YamlValue(YamlValue::Sequence{
                                                                   YamlValue(YamlValue::Mapping{{key, 4}})})));
    expect_round_trip(m);
  }
}

TEST(Metadata, NonUtf8TextCannotBeWritten) {
  Metadata m;
  m.params.model = "bad\xff";
  EXPECT_FALSE(m.to_yaml().ok());
}

// Anchors nested `levels` deep under registers, each a list of `width` aliases of the one
// before: the last stands for width^levels scalars, in a text of a few hundred bytes.
std::string nested_aliases(int levels, int width) {
  std::string text = kBase + "registers:\n  a0: &a0 [";
  for (int k = 0; k < width; ++k) text += k ? ", lol" : "lol";
  text += "]\n";
  for (int level = 1; level <= levels; ++level) {
    text += "  a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int k = 0; k < width; ++k) text += (k ? ", *a" : "*a") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

// An anchored node of `size` nodes (a list of size - 1 scalars `item`) and `uses` aliases of it:
// a document of size + 16 nodes of its own, to which the aliases add uses x size.
std::string aliased_list(std::uint64_t size, std::uint64_t uses, const std::string& item = "1") {
  std::string text = kBase + "registers:\n  anchor: &x [";
  for (std::uint64_t k = 0; k + 1 < size; ++k) text += (k ? ", " : "") + item;
  text += "]\n  uses: [";
  for (std::uint64_t k = 0; k < uses; ++k) text += k ? ", *x" : "*x";
  return text + "]\n";
}

// A scalar of `bytes` bytes (written in double quotes) and lists of aliases in levels: the first
// holds widths[0] aliases of the scalar, each next one widths[k] aliases of the one before. A
// few kilobytes of text stand for the scalar's size times the product of the widths.
std::string aliased_text(std::uint64_t bytes, std::vector<std::uint64_t> widths) {
  std::string text = kBase + "registers:\n  anchor: &x0 \"" + std::string(bytes, 'x') + "\"\n";
  for (std::size_t level = 0; level < widths.size(); ++level) {
    text += (level == 0 ? "  uses: &x1 [" : "  level" + std::to_string(level + 1) + ": &x" + std::to_string(level + 1) + " [");
    for (std::uint64_t k = 0; k < widths[level]; ++k) text += (k ? ", *x" : "*x") + std::to_string(level);
    text += "]\n";
  }
  return text;
}

// What a document reads as is bounded, outright and in proportion to the document's own nodes and
// text, and a document past a bound is refused in one pass over its text: neither its value nor
// its written text is ever built. Within the bounds an alias reads as a copy of its node.
TEST(Metadata, AliasesExpandOnlyWithinABound) {
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kFloor = Metadata::kAddedNodesFloor;
  // A document of 1,017 nodes: the floor counts.
  constexpr std::uint64_t kSmall = 1001;
  static_assert(Metadata::kAddedMultiple * (kSmall + 16) < kFloor);
  // A document of some 1.6 times the floor: 16 times its own nodes count.
  constexpr std::uint64_t kLarge = kFloor / 10 + 1;
  static_assert(18 * kLarge + 16 < Metadata::kMaxNodes);
  // The most nodes a document of 15 aliases of its list can read as: 16 lists and 16 nodes more.
  constexpr std::uint64_t kLongest = (Metadata::kMaxNodes - 16) / 16;
  static_assert(16 * kLongest + 16 == Metadata::kMaxNodes);
  enum Outcome { kRead, kTooLarge, kCycle };
  struct Case {
    std::string name;
    std::string text;
    Outcome outcome;
    bool round_trip = true;  // written and read back (megabytes of text take the YAML library seconds)
  };
  const Case cases[] = {
      {"nine nested anchors of ten aliases (10^10 scalars)", nested_aliases(9, 10), kTooLarge},
      {"twenty nested anchors of two aliases", nested_aliases(20, 2), kTooLarge},
      {"a few nested anchors", nested_aliases(2, 10), kRead},
      {"three nested anchors of ten aliases (12,330 nodes)", nested_aliases(3, 10), kRead},
      {"four nested anchors of ten aliases (123,330 nodes)", nested_aliases(4, 10),
       kFloor < 123'330 ? kTooLarge : kRead},
      // The outright bound on nodes, own and added.
      {"aliases bringing the document to the outright bound", aliased_list(kLongest, 15), kRead, false},
      {"one node past the outright bound", aliased_list(kLongest + 1, 15), kTooLarge},
      {"a list of one node past the outright bound", aliased_list(Metadata::kMaxNodes - 15, 0), kTooLarge},
      // A document of 1.25 MiB of text (16 times that is past the outright bound).
      {"aliases adding text below the outright bound", aliased_text(5 * kMiB / 4, {12}), kRead, false},
      {"aliases adding text past the outright bound", aliased_text(5 * kMiB / 4, {13}), kTooLarge},
      // Small documents: the floors count.
      {"aliases adding a little under the floor of nodes", aliased_list(kSmall, kFloor / kSmall), kRead},
      {"aliases adding past the floor of nodes", aliased_list(kSmall, kFloor / kSmall + 1), kTooLarge},
      {"aliases adding a little under the floor of text", aliased_text(10'000, {100}), kRead},
      {"aliases adding past the floor of text", aliased_text(10'000, {110}), kTooLarge},
      {"1.4 KB: 32 x 32 aliases of 1,000 bytes (1 MB)", aliased_text(1'000, {32, 32}), kTooLarge},
      // Documents past the floors: 16 times their own size counts.
      {"aliases adding 15 times the document's nodes", aliased_list(kLarge, 15), kRead, false},
      {"aliases adding 17 times the document's nodes", aliased_list(kLarge, 17), kTooLarge},
      {"aliases adding 15 times a document of empty values", aliased_list(2 * kLarge, 15, "~"), kRead, false},
      {"aliases adding 15 times the document's text", aliased_text(200'000, {15}), kRead},
      {"aliases adding 17 times the document's text", aliased_text(200'000, {17}), kTooLarge},
      // 4.3 KB of text standing for 13.6 MB in 4,563 nodes, below both outright bounds.
      {"a text aliased 3,410 times through nested lists", aliased_text(4'000, {10, 10, 10, 3}), kTooLarge},
      {"a text aliased 310 times through nested lists (930 KB)", aliased_text(3'000, {10, 10, 2}), kRead},
      {"an alias inside its own node", kBase + "registers: &r {a: [1, *r]}\n", kCycle},
      {"params holding themselves",
       "params: &p {model: m, channels: 1, windows: 1, samples: 1, self: *p}\nregisters: {}\n", kCycle},
      {"a key that is its own mapping", kBase + "registers: &r {? *r : 1}\n", kCycle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillstore::Result<Metadata, MetadataError> m = quillstore::err(MetadataError(MetadataError::Unreadable));
    const auto grown = store_test::peak_memory_growth([&] { m = Metadata::try_from(c.text); });
    // The size check alone, which builds nothing, says the same.
    EXPECT_EQ(Metadata::check_size(c.text).ok(), c.outcome != kTooLarge);
    if (c.outcome != kRead) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
      EXPECT_LT(grown, std::uint64_t{64} << 20);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().yaml_error();
    // Every use is a copy of the anchored node, and writes out as one.
    const YamlValue* anchor = nullptr;
    const YamlValue* uses = nullptr;
    for (const auto& [k, v] : m->registers) {
      if (k == YamlValue("anchor") || k == YamlValue("a0")) anchor = &v;
      if (k == YamlValue("uses") || k == YamlValue("a1")) uses = &v;
    }
    ASSERT_NE(anchor, nullptr);
    ASSERT_NE(uses, nullptr);
    for (const auto& use : *uses->as_sequence()) ASSERT_EQ(use, *anchor);
    if (c.round_trip) expect_round_trip(*m);
  }
}

// Metadata as users write it with PyYAML, whose yaml.safe_dump writes a dict shared by many
// channels once under an anchor and as aliases after it, is read whole; texts of a kilobyte or
// two whose aliases stand for megabytes are not. The texts are PyYAML's own, made by the
// interpreter for this test.
TEST(Metadata, WhatPyYamlWritesForManyChannelsIsRead) {
  store_test::TempDir dir;
  const std::string cmd = fmt::format("'{}' -B '{}' '{}'", QUILL_PYTHON, QUILL_PYYAML_METADATA, dir.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream list(dir.path() / "cases.txt");
  std::string verdict, file;
  int cases = 0;
  while (list >> verdict >> file) {
    SCOPED_TRACE(file);
    ++cases;
    const auto bytes = store_test::read_bytes(dir.path() / file);
    const std::string text(bytes.begin(), bytes.end());
    auto m = Metadata::try_from(text);
    if (verdict == "refused") {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().yaml_error();
    EXPECT_EQ(m->params.model, "sondrelv1_evalr2");
    ASSERT_EQ(m->registers.size(), m->params.channels + (text.find("block:") != std::string::npos));
    // Each channel holds its own copy of the shared block.
    const auto& first = m->registers.front().second;
    ASSERT_NE(first.as_mapping(), nullptr);
    EXPECT_GE(first.as_mapping()->size(), 40u);
    if (text.find("*id001") != std::string::npos) {
      for (const auto& [channel, block] : m->registers) ASSERT_EQ(block, first);
    }
    expect_round_trip(*m);
  }
  EXPECT_EQ(cases, 7);
}

// A tag handle of a %TAG directive reads as its whole prefix at every use: bounded like aliases,
// by the size of the text (a few kilobytes of text must not read as megabytes of tags).
TEST(Metadata, TagHandlesReadInFullWithinTheBound) {
  const auto tagged = [](const std::string& prefix, const std::string& use, int uses) {
    std::string text = "%TAG !e! " + prefix + "\n---\n" + kBase + "registers:\n  t: [";
    for (int k = 0; k < uses; ++k) text += (k ? ", !e!" : "!e!") + use;
    return text + "]\n";
  };
  auto m = Metadata::try_from(tagged("tag:yaml.org,2002:", "binary aGk=", 3));
  ASSERT_TRUE(m.ok()) << m.error().yaml_error();
  const auto& uses = *m->registers.at(0).second.as_sequence();
  ASSERT_EQ(uses.size(), 3u);
  ASSERT_NE(uses[0].as_tagged(), nullptr);
  EXPECT_EQ(uses[0].as_tagged()->tag, "tag:yaml.org,2002:binary");
  expect_round_trip(*m);

  // 12 KB of text standing for 4 MB of tags: past the bound, which the size check alone finds.
  const std::string large = tagged("tag:example.org:" + std::string(4'000, 'p'), "a 1", 1'000);
  m = Metadata::try_from(large);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
  EXPECT_FALSE(Metadata::check_size(large).ok());
  EXPECT_TRUE(Metadata::check_size(tagged("tag:example.org:" + std::string(4'000, 'p'), "a 1", 10)).ok());
}

// A tag is written in a form the reader scans back as the same tag, or not at all: a %TAG
// prefix or a verbatim tag can give it bytes no shorthand or verbatim tag may hold. Metadata
// read from text holds no such tag (Python constructs none of them), metadata built in code may.
TEST(Metadata, TagsWriteOnlyAsWhatReadsBack) {
  struct Case {
    std::string directive, tag;
    std::string read_as;  // the tag read from the text
    bool writes;
  };
  const Case cases[] = {
      {"", "!thing", "!thing", true},
      {"", "!<!a!b>", "!a!b", true},
      {"", "!<tag:yaml.org,2002:a~b>", "tag:yaml.org,2002:a~b", true},
      {"%TAG !e! tag:example.org:\n", "!e!x%41", "tag:example.org:x%41", true},
      {"%TAG !e! !local-\n", "!e!x", "!local-x", true},
      {"%TAG ! \x7f\n", "!n", "\x7fn", false},                 // the shape a fuzzer found
      {"%TAG !e! tag:\xc3\xa9:\n", "!e!x", "tag:\xc3\xa9:x", false},  // not ASCII
      {"%TAG !e! !x%zz\n", "!e!a", "!x%zza", false},           // '%' without two hex digits
      {"%TAG !e! tag:yaml.org,2002:\n", "!e!binary", "tag:yaml.org,2002:binary", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive + c.tag);
    const std::string text = c.directive + "---\n" + kBase + "registers:\n  t: " + c.tag + " aGk=\n";
    EXPECT_EQ(YAML::Load(text)["registers"]["t"].Tag(), c.read_as);
    auto m = Metadata::try_from(text);
    ASSERT_EQ(m.ok(), c.read_as == "tag:yaml.org,2002:binary");
    // The same tag in metadata built in code.
    Metadata built;
    built.params.model = "mavik";
    built.registers.emplace_back(YamlValue("t"), YamlValue::tagged(c.read_as, "aGk="));
    auto written = built.to_yaml();
    ASSERT_EQ(written.ok(), c.writes);
    if (!c.writes) continue;
    EXPECT_EQ(YAML::Load(*written)["registers"]["t"].Tag(), c.read_as) << *written;
    if (m.ok()) expect_round_trip(*m);
  }
}

// A value nested deeper than the deepest block level is written on one line, so that the text
// grows with the value and not with its depth times its size.
TEST(Metadata, DeeplyNestedValuesWriteInProportion) {
  // The root and registers are two levels, the value holds depth + 1.
  for (std::size_t depth : {std::size_t{3}, Metadata::kDeepestBlockLevel, Metadata::kDeepestBlockLevel + 1,
                            Metadata::kDeepestLevel - 3}) {
    SCOPED_TRACE(depth);
    YamlValue value(YamlValue::Sequence{1, "two", YamlValue(YamlValue::Mapping{{"k", "v"}})});
    for (std::size_t level = 1; level < depth; ++level)
      value = level % 2 ? YamlValue(YamlValue::Sequence{value, level}) : YamlValue(YamlValue::Mapping{{"k", value}});
    Metadata m;
    m.params.model = "mavik";
    m.registers.emplace_back(YamlValue("deep"), value);
    expect_round_trip(m);
    const std::string text = write(m);
    // The first levels are blocks: one line per element.
    EXPECT_NE(text.find("registers:\n  deep:\n    "), std::string::npos) << text;
    EXPECT_LT(text.size(), 400 + 20 * depth + Metadata::kDeepestBlockLevel * Metadata::kDeepestBlockLevel * 4)
        << text;
  }
}

// Python's yaml.safe_load reads each level of collections two calls deeper on a stack of 1,000
// calls: metadata nested as deep as the deepest level written is read by the interpreter, and one
// level deeper, in `registers` or in `params`, is read but not written.
TEST(Metadata, NestedDeeperThanPythonReadsIsNotWritten) {
  const auto lists = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The root and params or registers are the first two levels.
  const std::size_t most = Metadata::kDeepestLevel - 2;
  const std::string deepest[] = {kBase + "registers: {a: " + lists(most) + "}\n",
                                 kBase + "  x: " + lists(most) + "\nregisters: {}\n"};
  for (const auto& text : deepest) {
    auto m = Metadata::try_from(text);
    ASSERT_TRUE(m.ok()) << m.error().yaml_error();
    expect_round_trip(*m);
  }
  EXPECT_EQ(python_verdicts({deepest[0], deepest[1]}), (std::vector<std::string>{"same", "same"}));
  for (const auto& text : {kBase + "registers: {a: " + lists(most + 1) + "}\n",
                           kBase + "  x: " + lists(most + 1) + "\nregisters: {}\n",
                           kBase + "registers: {a: !!set {b: " + lists(most) + "}}\n"}) {
    auto m = Metadata::try_from(text);
    ASSERT_TRUE(m.ok()) << m.error().yaml_error();
    EXPECT_FALSE(m->to_yaml().ok());
  }
}

// Collections nest at most `kDeepestReadLevel` levels in what is read, aliases expanded: the YAML
// library refuses a deeper text, and an alias of a deep node inside another deep node is refused
// as it is read (once, 24 KB of anchors, each around an alias of the one before, read as 15,000
// levels and ended the server's thread on its stack). The deepest that reads is read on the
// threads the server reads metadata on, the runtime's workers (POST /acq) and its blocking pool
// (the listings): their stacks hold it.
TEST(Metadata, NestingIsBoundedAsReadAliasesIncludedAndTheDeepestFitsTheRuntimesThreads) {
  const auto lists = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // `levels` mappings around `inner`, in flow style.
  const auto mappings = [](std::size_t levels, const std::string& inner) {
    std::string text;
    for (std::size_t k = 0; k < levels; ++k) text += "{a: ";
    return text + inner + std::string(levels, '}');
  };
  // Anchors of mappings, each around an alias of the one before: the root, registers and the
  // value of the last key hold 2 + the sum of `levels`.
  const auto chained = [&](const std::vector<std::size_t>& levels) {
    std::string text = kBase + "registers:\n";
    for (std::size_t k = 0; k < levels.size(); ++k)
      text += fmt::format("  a{}: &a{} {}\n", k, k, mappings(levels[k], k ? fmt::format("*a{}", k - 1) : "1"));
    return text;
  };
  std::string endless = kBase + "registers:\n";  // 31 anchors of 495 lists
  for (int k = 0; k < 31; ++k)
    endless += fmt::format("  a{}: &a{} {}{}{}\n", k, k, std::string(495, '['), k ? fmt::format("*a{}", k - 1) : "",
                           std::string(495, ']'));
  const std::size_t most = Metadata::kDeepestReadLevel;
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"lists as deep as the library reads", kBase + "registers:\n  a: " + lists(most - 2) + "\n", true},
      {"lists one level deeper", kBase + "registers:\n  a: " + lists(most - 1) + "\n", false},
      {"mappings as deep through aliases", chained({166, 166, most - 2 - 332}), true},
      {"mappings one level deeper through aliases", chained({166, 166, most - 1 - 332}), false},
      {"31 anchors of 495 lists, each around an alias of the one before", endless, false},
  };
  runtime::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [&] {
      auto m = Metadata::try_from(c.text);
      // Read, but too deep to be written.
      return m.ok() ? !m->to_yaml().ok() : m.error().kind() == MetadataError::Serialization && !c.read;
    };
    EXPECT_EQ(Metadata::try_from(c.text).ok(), c.read);
    EXPECT_TRUE(rt.block_on([&]() -> boost::asio::awaitable<bool> { co_return read(); }));
    EXPECT_TRUE(rt.spawn_blocking(read).join_blocking());
    // Not a bound on size: the check of the size alone lets it through.
    EXPECT_TRUE(Metadata::check_size(c.text).ok());
  }
}

// A duplicate among many keys is found, and keys equal as values (0.0 and -0.0, equal lists) are
// duplicates.
TEST(Metadata, DuplicateKeysAmongMany) {
  std::string many;
  for (int k = 0; k < 10'000; ++k) many += "  r" + std::to_string(k) + ": " + std::to_string(k) + "\n";
  std::string extra;
  for (int k = 0; k < 10'000; ++k) extra += "  e" + std::to_string(k) + ": 1\n";
  const std::pair<std::string, bool> cases[] = {
      {kBase + "registers:\n" + many, true},
      {kBase + "registers:\n" + many + "  r0: again\n", false},
      {kBase + "registers:\n" + many + "  r9999: again\n", false},
      {kBase + extra + "registers: {}\n", true},
      {kBase + extra + "  e0: 2\nregisters: {}\n", false},
      {kBase + "registers: {0.0: a, -0.0: b}\n", false},
      {kBase + "registers: {[1, 2]: a, [1, 2]: b}\n", false},
      {kBase + "registers: {1: e, \"1\": f, 1.0: g, ~: h, '': i, true: j, !!binary aGk=: k, !!binary aGl=: l}\n", true},
      {kBase + "registers: {{a: [1, {b: 2}]}: a, {a: [1, {b: 2}]}: b}\n", false},
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text.substr(text.size() > 200 ? text.size() - 200 : 0));
    auto m = Metadata::try_from(text);
    ASSERT_EQ(m.ok(), accepted);
    if (!accepted) {
      EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
    }
  }
  EXPECT_EQ(parse(kBase + "registers:\n" + many).registers.back().first, YamlValue("r9999"));
}

// Two keys of one mapping are duplicates exactly when they read as equal values: whatever the
// spelling (1 and 0x1, a plain and a quoted text, ~ and null), and never across types (1 and "1",
// 1 and 1.0, "" and ~), list orders, mapping orders or tags. A NaN equals nothing, so keys that
// hold one are never duplicates. Every pair of the table is tried, each key with itself too; a
// list, a mapping or a local tag is refused as a key whatever the other key.
TEST(Metadata, DuplicateKeysAreKeysOfEqualValue) {
  const std::string keys[] = {
      "1", "0x1", "+1", "'1'", "\"1\"", "1.0", "-1", "-0", "0", "0.0", "-0.0", "1e400", ".inf", ".nan",
      "[.nan]", "{a: .nan}", "~", "null", "''", "true", "True", "false", "a", "'a'", "!!str a", "!!int 1",
      "!!str 1", "!x 1", "!x '1'", "!y 1", "!x [1]", "[]", "{}", "[1, 2]", "[2, 1]", "[1, [2]]", "[[1], 2]",
      "[1, 2, 3]", "{a: 1, b: 2}", "{b: 2, a: 1}", "{a: 1, b: 2.0}", "{a: [1, {b: !x c}]}", "{a: [1, {b: !y c}]}",
      "{[1]: 2}", "{[1, 2]: ~}", "\"\\0\"", "\"\\0\\0\"", "\"ab\"", "a b", "!!binary aGk=", "!!binary 'aGk='",
      "!!binary aGl=", "!!timestamp 2001-12-14",
  };
  // Each key as a value, read on its own.
  std::vector<YamlValue> values;
  // Lists and mappings are refused as keys, local tags anywhere: a key that holds one is refused
  // as a value.
  std::vector<bool> loads_as_key;
  for (const auto& key : keys) {
    auto m = Metadata::try_from(kBase + "registers: {v: " + key + "}\n");
    values.push_back(m.ok() ? m->registers.at(0).second : YamlValue());
    const auto* t = values.back().as_tagged();
    loads_as_key.push_back(m.ok() && values.back().as_sequence() == nullptr && values.back().as_mapping() == nullptr &&
                           (t == nullptr || t->tag.starts_with("tag:yaml.org,2002:")));  // !!binary, !!timestamp
  }
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    for (std::size_t j = i; j < std::size(keys); ++j) {
      const std::string text = kBase + "registers: {" + keys[i] + ": 1, " + keys[j] + ": 2}\n";
      SCOPED_TRACE(text);
      auto m = Metadata::try_from(text);
      EXPECT_EQ(m.ok(), loads_as_key[i] && loads_as_key[j] && !(values[i] == values[j]));
    }
  }
}

// The integer y for which the list [x, y] of two non-negative integers has the value `target`
// under the hash h(v) = mix(type number, hashes of the parts in turn), with mix(seed, h) =
// seed ^ (h + 0x9E3779B97F4A7C15 + (seed << 6) + (seed >> 2)) and an integer's own hash itself:
// each step can be undone, so a sender can give any number of keys one hash.
std::uint64_t hash_partner(std::uint64_t x, std::uint64_t target) {
  constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ull, integer = 2, list = 6;
  const auto mix = [](std::uint64_t seed, std::uint64_t h) { return seed ^ (h + golden + (seed << 6) + (seed >> 2)); };
  const std::uint64_t h1 = mix(list, mix(integer, x));
  const std::uint64_t hy = (target ^ h1) - golden - (h1 << 6) - (h1 >> 2);
  return (hy ^ integer) - golden - (integer << 6) - (integer >> 2);
}

// Tens of thousands of list keys chosen to share one value of a fixed hash are refused as keys
// (Python cannot load a list as a key) once read; the same keys as texts are read whole, and a
// key repeated among them is found (how long either takes is measured by
// bench/store/metadata_keys).
TEST(Metadata, KeysChosenToShareAHashAreReadOrRefused) {
  constexpr std::uint64_t kKeys = 40'000;
  std::string lists = kBase + "registers:\n";
  std::string texts = kBase + "registers:\n";
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    const std::string key = "[" + std::to_string(k) + ", " + std::to_string(hash_partner(k, 0x5EED)) + "]";
    lists += "  " + key + ": 1\n";
    texts += "  '" + key + "': 1\n";
  }
  auto m = Metadata::try_from(lists);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), MetadataError::Serialization);

  m = Metadata::try_from(texts);
  ASSERT_TRUE(m.ok()) << m.error().yaml_error();
  ASSERT_EQ(m->registers.size(), kKeys);
  texts += "  '[" + std::to_string(kKeys / 2) + ", " + std::to_string(hash_partner(kKeys / 2, 0x5EED)) + "]': again\n";
  m = Metadata::try_from(texts);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
}

// Python's yaml.safe_load, which opens every metadata.yml in the analysis library, constructs
// every key and value by its tag and makes a dict key of every key. What it cannot construct (a
// tag it has no constructor for, a !!binary or !!timestamp that does not decode, a !!set,
// !!omap or !!pairs of the wrong shape, a !!merge of no mapping) and a key it cannot hash (a
// list, a mapping, a set) are refused, at any depth of what is written and through aliases;
// everything it loads is taken, and written as text it loads to the same value. Each case is
// given to the interpreter too.
TEST(Metadata, WhatPythonCannotLoadIsRefused) {
  struct Case {
    const char* name;
    std::string text;    // the document after params' four fields, or a whole one after a directive
    std::string python;  // its verdict: "refused", or what the written text loads as
  };
  const auto registers = [](const std::string& body) { return "registers:\n" + body; };
  // A top-level key other than params and registers is not stored: what it holds is "dropped".
  const std::string refused = "refused", same = "same", changed = "changed", dropped = "dropped";
  const Case cases[] = {
      // Keys.
      {"a list key", registers("  [1, 2]: 3\n"), refused},
      {"a mapping key", registers("  ? {a: 1}\n  : 1\n"), refused},
      {"an empty list key", registers("  []: 1\n"), refused},
      {"an empty mapping key", registers("  {}: 1\n"), refused},
      {"a set key", registers("  ? !!set {a, b}\n  : 1\n"), refused},
      {"an ordered map key", registers("  ? !!omap [{a: 1}]\n  : 1\n"), refused},
      {"a pairs key", registers("  ? !!pairs [{a: 1}]\n  : 1\n"), refused},
      {"a local tag key", registers("  ? !local a\n  : 1\n"), refused},
      {"a key tagged with no safe constructor", registers("  ? !!python/tuple [1, 2]\n  : 1\n"), refused},
      {"a binary key that is not base64", registers("  ? !!binary \"not base64!\"\n  : 1\n"), refused},
      {"a binary key that is not ASCII", registers("  ? !!binary \"aGk\xc3\xa9=\"\n  : 1\n"), refused},
      {"a binary key cut short", registers("  ? !!binary aGVsbG8\n  : 1\n"), refused},
      {"a timestamp key of month 13", registers("  ? !!timestamp 2001-13-01\n  : 1\n"), refused},
      {"a timestamp key of February 29 in 2001", registers("  ? !!timestamp 2001-02-29\n  : 1\n"), refused},
      {"a timestamp key in a zone a day off", registers("  ? !!timestamp 2001-12-14 21:59:43 +24\n  : 1\n"), refused},
      {"a timestamp key with blanks after it", registers("  ? !!timestamp \"2001-12-14 21:59:43 \"\n  : 1\n"), refused},
      {"a timestamp key that is a word", registers("  ? !!timestamp yesterday\n  : 1\n"), refused},
      {"a merge of a number", registers("  ? !!merge x\n  : 1\n"), refused},
      {"a merge of a list holding a number", registers("  ? !!merge x\n  : [{a: 1}, 2]\n"), refused},
      {"a merge of a mapping with a list key", registers("  ? !!merge x\n  : {[1]: 2}\n"), refused},
      {"a value key of a list", registers("  ? !!value [1]\n  : 1\n"), refused},
      {"a list key deep in registers", registers("  a: {b: [1, {c: {[1]: 2}}]}\n"), refused},
      {"a list key in a params value", "  x: [{y: {[1]: 2}}]\n" + registers("  a: 1\n"), refused},
      {"a list key through an alias", registers("  base: &b [1, 2]\n  map:\n    ? *b\n    : 1\n"), refused},
      {"a list key from a skipped key, through an alias", "other: &o {[1]: 2}\n" + registers("  x: *o\n"), refused},
      {"a list key in a set", registers("  s: !!set {[1]: null}\n"), refused},
      {"scalar keys", registers("  m: {1: a, -1: b, 1.5: c, ~: d, true: e, x: f, '': g, \"<<\": h, =: i}\n"), same},
      {"binary keys", registers("  ? !!binary aGVsbG8=\n  : 1\n  ? !!binary \"aG Vs\\nbG8=\"\n  : 2\n"
                                "  ? !!binary aGk=ignored\n  : 3\n  ? !!binary 0x10\n  : 4\n"),
       same},
      {"timestamp keys", registers("  ? !!timestamp 2001-12-14\n  : 1\n  ? !!timestamp 2001-12-14t21:59:43.10-05:00\n  : 2\n"
                                   "  ? !!timestamp 2000-2-29 1:02:03Z\n  : 3\n  ? !!timestamp 2001-12-14 21:59:43 +23:59\n  : 4\n"),
       same},
      {"a merge of a mapping", registers("  m:\n    ? !!merge x\n    : {a: 1}\n    b: 2\n"), same},
      {"a merge of a list of mappings", registers("  m:\n    ? !!merge x\n    : [{a: 1}, {b: 2}]\n"), same},
      {"a merge of tagged mappings, whose tags are not read",
       registers("  m:\n    ? !!merge x\n    : [!thing {a: 1}, !!set {b}]\n  n:\n    ? !!merge x\n    : !thing {c: 1}\n"), same},
      {"a value key", registers("  ? !!value x\n  : 1\n"), same},
      {"a plain merge key, written as the text <<", registers("  base: &b {a: 1}\n  m: {<<: *b, c: 2}\n"), changed},
      {"a list key in a skipped top-level key", "other: {[1]: 2}\n" + registers("  a: 1\n"), dropped},
      // Values.
      {"a local tag", registers("  a: !thing 1\n"), refused},
      {"a local tag of a text", registers("  a: !thing 'x'\n"), refused},
      {"a local tag of nothing", registers("  a: !thing\n  b: 1\n"), refused},
      {"a local tag of a mapping", registers("  a: !thing {b: 1}\n"), refused},
      {"a local tag of an empty list", registers("  a: !thing []\n"), refused},
      {"a verbatim tag", registers("  a: !<tag:example.com,2000:x> 1\n"), refused},
      {"a tag of a %TAG handle", "%TAG !e! tag:example.com,2000:\n---\n" + kBase + registers("  a: !e!x 1\n"), refused},
      {"a python tag", registers("  a: !!python/tuple [1, 2]\n"), refused},
      {"a python name", registers("  a: !!python/name:os.system ''\n"), refused},
      {"a core tag with no constructor", registers("  a: !!thing 1\n"), refused},
      {"a merge as a value", registers("  a: !!merge x\n"), refused},
      {"a value tag as a value", registers("  a: !!value x\n"), refused},
      {"binary that is not base64", registers("  a: !!binary \"not base64!\"\n"), refused},
      {"binary that is not ASCII", registers("  a: !!binary \"aGk\xc3\xa9=\"\n"), refused},
      {"binary cut short", registers("  a: !!binary aGVsbG8\n"), refused},
      {"binary of a list", registers("  a: !!binary [aGk=]\n"), refused},
      {"a timestamp that is a word", registers("  a: !!timestamp yesterday\n"), refused},
      {"a timestamp of month 13", registers("  a: !!timestamp 2001-13-01\n"), refused},
      {"an empty timestamp", registers("  a: !!timestamp ''\n"), refused},
      {"a set of a list", registers("  a: !!set [b, c]\n"), refused},
      {"a set of a text", registers("  a: !!set b\n"), refused},
      {"an ordered map of a mapping", registers("  a: !!omap {b: 1}\n"), refused},
      {"an ordered map of an item of two keys", registers("  a: !!omap [{b: 1, c: 2}]\n"), refused},
      {"an ordered map of a text", registers("  a: !!omap [b]\n"), refused},
      {"pairs of an empty mapping", registers("  a: !!pairs [{}]\n"), refused},
      {"a merge key in an ordered map", registers("  a: !!omap [{!!merge x: {b: 1}}]\n"), refused},
      {"a local tag in a set", registers("  a: !!set {b: !x 1}\n"), refused},
      {"a local tag in pairs", registers("  a: !!pairs [{b: !x 1}]\n"), refused},
      {"a local tag in a merged mapping", registers("  m:\n    ? !!merge x\n    : {a: !x 1}\n"), refused},
      {"a local tag deep in params", "  x: [{y: [1, {z: !x 2}]}]\n" + registers("  a: 1\n"), refused},
      {"a local tag through an alias", registers("  base: &b [!x 1]\n  uses: [*b]\n"), refused},
      {"a local tag from a skipped key, through an alias", "other: &o [!x 1]\n" + registers("  x: *o\n"), refused},
      {"a local tag in a key's list", registers("  ? [!x 1]\n  : 2\n"), refused},
      {"a text tag of a list", registers("  a: !!str [1]\n"), refused},
      {"an integer tag of a mapping", registers("  a: !!int {}\n"), refused},
      {"a list tag of a mapping", registers("  a: !!seq {b: 1}\n"), refused},
      {"a mapping tag of a list", registers("  a: !!map [1]\n"), refused},
      {"collections of their own tags", registers("  a: !!seq [1]\n  b: !!map {c: !!str 1}\n  c: ! [1]\n"), same},
      {"binary values", registers("  a: !!binary aGVsbG8=\n  b: !!binary 0x10\n  c: !!binary ''\n  d: !!binary |\n    aGVs\n    bG8=\n"),
       same},
      {"timestamp values", registers("  a: !!timestamp 2001-12-14\n  b: !!timestamp 2001-12-14t21:59:43.10-05:00\n"), same},
      {"sets, ordered maps and pairs", registers("  s: !!set {a, b}\n  o: !!omap [{a: 1}, {b: 2}]\n  p: !!pairs [{a: 1}, {a: 2}]\n"
                                                "  e: [!!set {}, !!omap [], !!pairs []]\n"),
       same},
      {"a merge in a set", registers("  s: !!set {? !!merge x : {a: 1}, b: null}\n"), same},
      {"an ordered map of tagged items and list keys", registers("  o: !!omap [!thing {a: 1}, {[1]: 2}, {{b: 3}: [4]}]\n"), same},
      {"tagged values in params, deep and through aliases",
       "  raw: &r !!binary aGk=\n  when: [{at: !!timestamp 2001-12-14}]\n" + registers("  a: *r\n  b: [*r]\n"), same},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.text.starts_with("%") ? c.text : kBase + c.text);
  const auto verdicts = python_verdicts(texts);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    auto m = Metadata::try_from(texts[n]);
    ASSERT_EQ(m.ok(), c.python != refused) << (m.ok() ? "" : m.error().yaml_error());
    EXPECT_EQ(verdicts[n], c.python);
    if (!m.ok()) {
      EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
      continue;
    }
    expect_round_trip(*m);
  }
}

// Metadata of the Python values that yaml.safe_dump writes with a tag or in a form of its own
// (bytes as !!binary, sets as !!set, dates as plain scalars, texts of line separators and
// control characters as escapes, in block or flow style) is accepted, and written as text that
// yaml.safe_load loads to the same values. A date, which the store reads as text, loads as
// text. The texts are PyYAML's own, made by the interpreter for this test.
TEST(Metadata, WhatPyYamlWritesOfPythonValuesIsWrittenAsItLoads) {
  store_test::TempDir dir;
  const std::string cmd = fmt::format("'{}' -B '{}' '{}'", QUILL_PYTHON, QUILL_PYYAML_METADATA, dir.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream list(dir.path() / "values.txt");
  std::vector<std::string> files, expected, texts;
  for (std::string verdict, file; list >> verdict >> file;) {
    files.push_back(file);
    expected.push_back(verdict);
    const auto bytes = store_test::read_bytes(dir.path() / file);
    texts.emplace_back(bytes.begin(), bytes.end());
  }
  ASSERT_EQ(texts.size(), 4u);
  const auto verdicts = python_verdicts(texts);
  for (std::size_t n = 0; n < texts.size(); ++n) {
    SCOPED_TRACE(files[n]);
    auto m = Metadata::try_from(texts[n]);
    ASSERT_TRUE(m.ok()) << m.error().yaml_error();
    EXPECT_EQ(verdicts[n], expected[n]);
    expect_round_trip(*m);
  }
}

TEST(MiscDataKinds, NamesAndParsing) {
  const std::pair<MiscDataKind, const char*> kinds[] = {
      {MiscDataKind::ReadoutMetadata, "readout_metadata"},
      {MiscDataKind::PedestalsCalibration, "pedestals_calibration"},
      {MiscDataKind::TimingCalibration, "timing_calibration"},
      {MiscDataKind::Adc2mvCalibration, "adc2mv_calibration"},
  };
  int number = 0;
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(static_cast<int>(kind), number++);
    EXPECT_EQ(to_string(kind), text);
    EXPECT_EQ(misc_data_kind_from_str(text).value(), kind);
  }
  for (const char* bad : {"Pedestals_calibration", "pedestals_calibration ", "", "unknown"}) {
    auto k = misc_data_kind_from_str(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error().kind(), MetadataError::Unreadable);
  }
}
