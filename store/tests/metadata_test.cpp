#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>

#include "quill_test/support.hpp"
#include "quillstore/acquisition/metadata.hpp"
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
                 "  nested: {k: v}\n  tagged: !custom 3\n"
                 "registers:\n  1: 2\n  \"1\": 3\n  true: x\n  [1, 2]: seq key\n");
  auto& p = m.params;
  EXPECT_EQ(p.extra_value("flag")->as_bool(), true);
  EXPECT_EQ(p.extra_value("neg")->as_i64(), -5);
  EXPECT_EQ(p.extra_value("ratio")->as_f64(), 2.5);
  EXPECT_TRUE(p.extra_value("none")->is_null());
  EXPECT_EQ(*p.extra_value("quoted")->as_string(), "12");
  EXPECT_EQ(p.extra_value("list")->as_sequence()->size(), 3u);
  EXPECT_EQ(*p.extra_value("nested")->find("k")->as_string(), "v");
  ASSERT_NE(p.extra_value("tagged")->as_tagged(), nullptr);
  EXPECT_EQ(p.extra_value("tagged")->as_tagged()->tag, "!custom");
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
  m.registers.emplace_back(YamlValue(YamlValue::Sequence{1, "a"}), YamlValue(YamlValue::Mapping{{"x", 1}}));
  m.registers.emplace_back(YamlValue(), YamlValue(-3));
  m.registers.emplace_back(YamlValue(1.0), YamlValue(1e300));
  m.registers.emplace_back(YamlValue("nested"),
                           YamlValue(YamlValue::Sequence{YamlValue(YamlValue::Mapping{{"a", "x\ny"}, {"b", YamlValue::Sequence{}}}),
                                                         YamlValue(YamlValue::Sequence{1, 2}), YamlValue(YamlValue::Mapping{})}));
  m.registers.emplace_back(YamlValue("tagged"), YamlValue::tagged("!thing", YamlValue(YamlValue::Mapping{{"a", 1}})));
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
    m.registers.emplace_back(YamlValue("flow"), YamlValue::tagged("!thing", YamlValue(YamlValue::Mapping{{key, 3}})));
    m.registers.emplace_back(YamlValue(YamlValue::Sequence{YamlValue(YamlValue::Mapping{{key, 4}})}), YamlValue(5));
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

// An anchored node of `size` nodes (a list of size - 1 scalars `item`) and `uses` aliases of it.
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

// What aliases may add to a document is bounded, outright and in proportion to the document's own
// nodes and text, and a document past a bound is refused in one pass over its text: neither its
// value nor its written text is ever built. Within the bounds an alias reads as a copy of its node.
TEST(Metadata, AliasesExpandOnlyWithinABound) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"nine nested anchors of ten aliases (10^10 scalars)", nested_aliases(9, 10), true},
      {"twenty nested anchors of two aliases", nested_aliases(20, 2), true},
      {"a few nested anchors", nested_aliases(2, 10), false},
      // 12,330 nodes from 31: past the floor.
      {"three nested anchors of ten aliases", nested_aliases(3, 10), true},
      // A document of 10,000 nodes (16 times that is past the outright bound).
      {"aliases adding nodes up to the outright bound", aliased_list(10'001, 9), false},
      {"one alias more", aliased_list(10'001, 10), true},
      // A document of 1.25 MiB of text (16 times that is past the outright bound).
      // (Not read back once written: 16 MiB of text take the YAML library seconds.)
      {"aliases adding text below the outright bound", aliased_text(5 * kMiB / 4, {12}), false},
      {"aliases adding text past the outright bound", aliased_text(5 * kMiB / 4, {13}), true},
      // A document of some 1,000 nodes and a few kilobytes: the floors count.
      {"aliases adding a little under the floor of nodes", aliased_list(101, 99), false},
      {"aliases adding past the floor of nodes", aliased_list(101, 100), true},
      {"aliases adding a little under the floor of text", aliased_text(10'000, {100}), false},
      {"aliases adding past the floor of text", aliased_text(10'000, {110}), true},
      // A document of 1,017 nodes, and one of 200 KB of text: 16 times their own size counts.
      {"aliases adding 15 times the document's nodes", aliased_list(1001, 15), false},
      {"aliases adding 17 times the document's nodes", aliased_list(1001, 17), true},
      {"aliases adding 15 times a document of empty values", aliased_list(2001, 15, "~"), false},
      {"aliases adding 15 times the document's text", aliased_text(200'000, {15}), false},
      {"aliases adding 17 times the document's text", aliased_text(200'000, {17}), true},
      // 4.3 KB of text standing for 16.4 MB in 4,563 nodes, below both outright bounds.
      {"a text aliased 3,410 times through nested lists", aliased_text(4'000, {10, 10, 10, 3}), true},
      {"a text aliased 310 times through nested lists (930 KB)", aliased_text(3'000, {10, 10, 2}), false},
      {"an alias inside its own node", kBase + "registers: &r {a: [1, *r]}\n", true},
      {"params holding themselves",
       "params: &p {model: m, channels: 1, windows: 1, samples: 1, self: *p}\nregisters: {}\n", true},
      {"a key that is its own mapping", kBase + "registers: &r {? *r : 1}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillstore::Result<Metadata, MetadataError> m = quillstore::err(MetadataError(MetadataError::Unreadable));
    const auto grown = store_test::peak_memory_growth([&] { m = Metadata::try_from(c.text); });
    if (c.refused) {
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
    if (anchor->as_string() == nullptr) expect_round_trip(*m);
  }
}

// A tag handle of a %TAG directive reads as its whole prefix at every use: bounded like aliases,
// by the size of the text (a few kilobytes of text must not read as megabytes of tags).
TEST(Metadata, TagHandlesReadInFullWithinTheBound) {
  const auto tagged = [](const std::string& prefix, int uses) {
    std::string text = "%TAG !e! " + prefix + "\n---\n" + kBase + "registers:\n  t: [";
    for (int k = 0; k < uses; ++k) text += k ? ", !e!a 1" : "!e!a 1";
    return text + "]\n";
  };
  auto m = Metadata::try_from(tagged("tag:example.org:", 3));
  ASSERT_TRUE(m.ok()) << m.error().yaml_error();
  const auto& uses = *m->registers.at(0).second.as_sequence();
  ASSERT_EQ(uses.size(), 3u);
  ASSERT_NE(uses[0].as_tagged(), nullptr);
  EXPECT_EQ(uses[0].as_tagged()->tag, "tag:example.org:a");
  expect_round_trip(*m);

  // 12 KB of text standing for 4 MB of tags.
  m = Metadata::try_from(tagged("tag:example.org:" + std::string(4'000, 'p'), 1'000));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
}

// A tag is written in a form the reader scans back as the same tag, or not at all: a %TAG
// prefix or a verbatim tag can give it bytes no shorthand or verbatim tag may hold.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive + c.tag);
    auto m = Metadata::try_from(c.directive + "---\n" + kBase + "registers:\n  t: " + c.tag + " 1\n");
    ASSERT_TRUE(m.ok()) << m.error().yaml_error();
    const auto* tagged = m->registers.at(0).second.as_tagged();
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->tag, c.read_as);
    if (c.writes)
      expect_round_trip(*m);
    else
      EXPECT_FALSE(m->to_yaml().ok());
  }
}

// A value nested deeper than the deepest block level is written on one line, so that the text
// grows with the value and not with its depth times its size.
TEST(Metadata, DeeplyNestedValuesWriteInProportion) {
  for (std::size_t depth : {std::size_t{3}, Metadata::kDeepestBlockLevel, Metadata::kDeepestBlockLevel + 1,
                            std::size_t{300}}) {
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
      {kBase + "registers: {[1, 2]: a, [2, 1]: b, {a: 1}: c, {a: 2}: d, 1: e, \"1\": f, 1.0: g}\n", true},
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
// hold one are never duplicates. Every pair of the table is tried, each key with itself too.
TEST(Metadata, DuplicateKeysAreKeysOfEqualValue) {
  const std::string keys[] = {
      "1", "0x1", "+1", "'1'", "\"1\"", "1.0", "-1", "-0", "0", "0.0", "-0.0", "1e400", ".inf", ".nan",
      "[.nan]", "{a: .nan}", "~", "null", "''", "true", "True", "false", "a", "'a'", "!!str a", "!!int 1",
      "!!str 1", "!x 1", "!x '1'", "!y 1", "!x [1]", "[]", "{}", "[1, 2]", "[2, 1]", "[1, [2]]", "[[1], 2]",
      "[1, 2, 3]", "{a: 1, b: 2}", "{b: 2, a: 1}", "{a: 1, b: 2.0}", "{a: [1, {b: !x c}]}", "{a: [1, {b: !y c}]}",
      "{[1]: 2}", "{[1, 2]: ~}", "\"\\0\"", "\"\\0\\0\"", "\"ab\"", "a b",
  };
  // Each key as a value, read on its own.
  std::vector<YamlValue> values;
  for (const auto& key : keys) values.push_back(parse(kBase + "registers: {v: " + key + "}\n").registers.at(0).second);
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    for (std::size_t j = i; j < std::size(keys); ++j) {
      const std::string text = kBase + "registers: {" + keys[i] + ": 1, " + keys[j] + ": 2}\n";
      SCOPED_TRACE(text);
      auto m = Metadata::try_from(text);
      EXPECT_EQ(m.ok(), !(values[i] == values[j]));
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

// Tens of thousands of keys chosen to share one value of a fixed hash are read whole, and a key
// repeated among them is found (how long either takes is measured by bench/store/metadata_keys).
TEST(Metadata, KeysChosenToShareAHashAreRead) {
  constexpr std::uint64_t kKeys = 40'000;
  std::string text = kBase + "registers:\n";
  for (std::uint64_t k = 0; k < kKeys; ++k) text += "  [" + std::to_string(k) + ", " + std::to_string(hash_partner(k, 0x5EED)) + "]: 1\n";
  auto m = Metadata::try_from(text);
  ASSERT_TRUE(m.ok()) << m.error().yaml_error();
  ASSERT_EQ(m->registers.size(), kKeys);
  EXPECT_EQ(m->registers.back().first, YamlValue(YamlValue::Sequence{kKeys - 1, hash_partner(kKeys - 1, 0x5EED)}));

  text += "  [" + std::to_string(kKeys / 2) + ", " + std::to_string(hash_partner(kKeys / 2, 0x5EED)) + "]: again\n";
  m = Metadata::try_from(text);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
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
