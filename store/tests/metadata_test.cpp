// Metadata means what Python's yaml.safe_load, the only other reader of metadata.yml, reads: the
// tests that matter give the same texts to the store and to the interpreter
// (tests/support/python/metadata_meaning.py) and compare what each makes of them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>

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
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error());
  return text.ok() ? text.value() : "";
}

// Written text reads back to the same value, and is written again as the same text.
void expect_round_trip(const Metadata& m) {
  const auto text = write(m);
  auto back = Metadata::try_from(text);
  ASSERT_TRUE(back.ok()) << text << "\n" << back.error().yaml_error();
  EXPECT_EQ(back.value(), m) << text;
  EXPECT_EQ(write(back.value()), text);
}

std::vector<std::string> keys(const Params& p) {
  std::vector<std::string> out{"model", "channels", "windows", "samples"};
  for (const auto& [k, v] : p.extra) out.push_back(k);
  return out;
}

const std::string kBase = "params:\n  model: mavik\n  channels: 8\n  windows: 4\n  samples: 64\n";

std::string python(const std::string& script, const std::string& argument) {
  return fmt::format("'{}' -B '{}' '{}'", QUILL_PYTHON, script, argument);
}

// What the store did with each text against what yaml.safe_load makes of it, as
// metadata_meaning.py says: "same" (both read it, as the same value), "refused" (both refuse
// it), or "differs", "store-refused", "store-accepted", "stored-unloadable". Each text is given
// to the store, and what it writes to the interpreter, in one run of it for all.
std::vector<std::string> python_verdicts(const std::vector<std::string>& texts) {
  store_test::TempDir dir;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    store_test::write_text(dir.path() / fmt::format("{}.in.yml", n), texts[n]);
    auto m = Metadata::try_from(texts[n]);
    if (!m) continue;
    auto written = m->to_yaml();
    if (written) store_test::write_text(dir.path() / fmt::format("{}.out.yml", n), *written);
  }
  const std::string cmd = python(QUILL_METADATA_MEANING, dir.path().string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> verdicts(texts.size());
  std::ifstream in(dir.path() / "verdicts.txt");
  std::size_t n = 0;
  std::string verdict;
  while (in >> n >> verdict)
    if (n < verdicts.size()) verdicts[n] = verdict;
  return verdicts;
}

std::string registers_with(const std::string& value) { return kBase + "registers:\n  k: " + value + "\n"; }

std::string repeated(const std::string& s, std::size_t times) {
  std::string out;
  for (std::size_t k = 0; k < times; ++k) out += s;
  return out;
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
  EXPECT_EQ(again.params.extra_value("stop_word")->as_string(), "0xFFFF");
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
      {"[8]", false, 0},       {"eight", false, 0},    {"!!int 8", false, 0},     {"1_000", false, 0},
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
      {",", "stray comma"},
      {",params:\n  model: m\n", "stray comma before params"},
      {"[a]: 1\nparams: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n", "root key not scalar"},
      {"params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {a: 1}\n\xff", "not UTF-8"},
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
  EXPECT_EQ(empty.registers.size(), 0u);
  auto text = write(empty);
  EXPECT_NE(text.find("registers: {}"), std::string::npos) << text;
  EXPECT_EQ(parse(text).registers.size(), 0u);
  // Other top-level keys are skipped, even twice, unchecked, and not written.
  auto other = parse("extra: [1, 2]\n" + kBase + "registers: {}\nextra: {x: 1}\nextra: !thing {[1]: 2}\n");
  EXPECT_EQ(write(other).find("extra"), std::string::npos);
  // The model is any scalar taken as written.
  struct Case {
    const char* model;
    const char* text;
  };
  for (auto [model, expected] : {Case{"12", "12"}, Case{"", ""}, Case{"true", "true"}, Case{"'x y'", "x y"},
                                 Case{"~", "~"}, Case{"0x1F", "0x1F"}, Case{"1.50", "1.50"}, Case{"|\n    a\n", "a\n"}}) {
    auto m = parse(std::string("params:\n  model: ") + model + "\n  channels: 1\n  windows: 1\n  samples: 1\nregisters: {}\n");
    EXPECT_EQ(m.params.model, expected) << model;
    expect_round_trip(m);
  }
}

// Plain scalars are read as PyYAML reads YAML 1.1, and tagged ones as its safe constructor
// builds them: each value here is also given to the interpreter, which reads it the same.
TEST(Metadata, ValuesReadAsPythonReadsThem) {
  struct Case {
    const char* text;
    YamlValue value;
  };
  const std::vector<Case> cases = {
      {"yes", true}, {"Off", false}, {"y", "y"}, {"True", true}, {"~", nullptr}, {"Null", nullptr}, {"", nullptr},
      {"017", 15}, {"08", "08"}, {"0o17", "0o17"}, {"0x1F", 31}, {"0b101", 5}, {"1_000", 1000}, {"+12", 12},
      {"-0", 0}, {"1:20", 80}, {"-1:20:30", -4830}, {"60:00", 3600}, {"0:20", "0:20"},
      {"18446744073709551617", YamlValue::integer_text("18446744073709551617")},
      {"-9223372036854775809", YamlValue::integer_text("-9223372036854775809")},
      {".5", 0.5}, {"1.", 1.0}, {"1e-07", "1e-07"}, {"1.0e-07", 1e-07}, {"1.0e+17", 1e17}, {"1:30.5", 90.5},
      {"-.Inf", -std::numeric_limits<double>::infinity()}, {".nan", std::numeric_limits<double>::quiet_NaN()},
      {"+.nan", "+.nan"}, {"2024-05-01", YamlValue::date({2024, 5, 1})}, {"2024-5-1", "2024-5-1"},
      {"2024-05-01 12:30:00.5+02:00", YamlValue::datetime({{2024, 5, 1}, 12, 30, 0, 500000, 120})},
      {"2024-05-01t12:30:00", YamlValue::datetime({{2024, 5, 1}, 12, 30, 0, 0, std::nullopt})},
      {"!!int '0o17'", 15}, {"!!int ' 12 '", 12}, {"!!str 12", "12"}, {"!!float 1", 1.0}, {"!!float '1:30'", 90.0},
      {"!!bool Yes", true}, {"!!null x", nullptr}, {"! 12", 12}, {"! '12'", 12}, {"'12'", "12"},
      {"!!binary aGk=", YamlValue::bytes("hi")}, {"!!binary 'aG\n    k='", YamlValue::bytes("hi")},
      {"!!timestamp 2001-1-1", YamlValue::date({2001, 1, 1})},
      {"\"\\ud83d\\ude00\"", "\xED\xA0\xBD\xED\xB8\x80"},  // two surrogates, as Python reads them
      {"\"\\x85\\u2028\\N\\_\"", "\xC2\x85\xE2\x80\xA8\xC2\x85\xC2\xA0"},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    texts.push_back(registers_with(c.text));
    const auto m = parse(texts.back());
    ASSERT_EQ(m.registers.size(), 1u);
    EXPECT_EQ(m.registers.entries()[0].second, c.value);
    expect_round_trip(m);
  }
  const auto verdicts = python_verdicts(texts);
  for (std::size_t n = 0; n < cases.size(); ++n) EXPECT_EQ(verdicts[n], "same") << cases[n].text;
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
      {"+1.5e+3", 1500.0, "1500.0"},
      {"6.02E+23", 6.02e23, "6.02e+23"},
      {"1.0e+400", std::numeric_limits<double>::infinity(), ".inf"},
      {"-1.0e+400", -std::numeric_limits<double>::infinity(), "-.inf"},
      {"1.0e-400", 0.0, "0.0"},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0, "0.0"},
      {"1.0e+16", 1e16, "1.0e+16"},
  };
  quill_test::ScopedLocale locale(quill_test::kCommaLocale);
  if (!locale.active()) GTEST_SKIP() << quill_test::kCommaLocale << " is not installed (scripts/test generates it)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse(kBase + "  ratio: " + c.text + "\nregisters: {}\n");
    const YamlValue* ratio = m.params.extra_value("ratio");
    ASSERT_NE(ratio, nullptr);
    ASSERT_EQ(ratio->kind(), YamlKind::Float);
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
                          ">fold", "?q", ":colon", "x #y", "1:20", "2001-12-14", "=", "<<", "1_000", "017", "08",
                          "2001-12-14 21:59:43", "\xEF\xBB\xBF", "nel\xC2\x85", "ls\xE2\x80\xA8"};
  for (const char* s : tricky) m.params.extra.emplace_back(std::string("k_") + std::to_string(m.params.extra.size()), s);
  // Strings holding line breaks.
  const char* multi[] = {"line1\nline2", "line1\nline2\n", "a\n\nb\n\n\n", "\n\nlead", "  indented\nx",
                         "x\n  deeper\n", "\n", "\n\n", "cr\r\nlf", "tab\n\tx", "a\n\n"};
  for (const char* s : multi) m.params.extra.emplace_back(std::string("m_") + std::to_string(m.params.extra.size()), s);
  m.registers = YamlValue::dict({
      {"12", "true"},
      {12, true},
      {"multi\nline key", "v"},
      {YamlValue::bytes("hi"), YamlValue::dict({{"x", 1}})},
      {nullptr, -3},
      {1.5, 1e300},
      {"nested", YamlValue::list({YamlValue::dict({{"a", "x\ny"}, {"b", YamlValue::list({})}}), YamlValue::list({1, 2}),
                                  YamlValue::dict({})})},
      {"set", YamlValue::set({"a", 1})},
      {"pairs", YamlValue::pairs({{"a", 1}, {"a", 2}})},
      {"ordered", YamlValue::omap({{YamlValue::list({1}), 1}})},
  });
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
    m.registers = YamlValue::dict({{key, 2}, {"flow", YamlValue::set({key})}, {"in a list", YamlValue::list({YamlValue::dict({{key, 3}})})}});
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

// An alias is the node it names, held once and written once with an anchor: a few hundred bytes
// of nested anchors (10^10 scalars were each alias written out) are read in little memory and
// written as a text of their own size, which reads back to the same shared values, in Python too.
TEST(Metadata, AliasesAreKeptShared) {
  const std::string text = nested_aliases(9, 10);
  quillstore::Result<Metadata, MetadataError> m = quillstore::err(MetadataError(MetadataError::Unreadable));
  std::string written;
  const auto grown = store_test::peak_memory_growth([&] {
    m = Metadata::try_from(text);
    if (m) written = write(*m);
  });
  ASSERT_TRUE(m.ok()) << m.error().yaml_error();
  EXPECT_LT(grown, std::uint64_t{8} << 20);
  EXPECT_LT(written.size(), 2 * text.size()) << written;
  EXPECT_NE(written.find("&id001"), std::string::npos) << written;
  const auto entries = m->registers.entries();
  ASSERT_EQ(entries.size(), 10u);
  for (std::size_t level = 1; level < entries.size(); ++level)
    for (const auto& item : entries[level].second.items())
      EXPECT_EQ(item.node(), entries[level - 1].second.node());  // the same node, not a copy
  expect_round_trip(*m);
  EXPECT_TRUE(Metadata::check_size(text).ok());
  EXPECT_EQ(python_verdicts({text, nested_aliases(3, 10)}), (std::vector<std::string>{"same", "same"}));
}

// An anchor moves to where the written text first reaches its node: defined under a top-level
// key that is not written, or on a field of params written as the store writes it.
TEST(Metadata, AnchorsMoveToTheFirstWrittenUse) {
  const std::vector<std::string> texts = {
      "other: &o {a: [1, 2]}\n" + kBase + "registers: {x: *o, y: *o}\n",
      "params:\n  samples: &s 64\n  model: &m a model of a long name\n  channels: 1\n  windows: 1\n  s: *s\n"
      "  m: *m\nregisters: {m: *m, s: *s}\n",
      kBase + "  shared: &s {b: &t \"a long text, worth an anchor\"}\nregisters: {s: *s, t: *t, u: [*t, *t]}\n",
      "params: &p {model: m, channels: 1, windows: 1, samples: 1, list: [1]}\nregisters: {p: *p}\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    expect_round_trip(parse(text));
  }
  EXPECT_NE(write(parse(texts[0])).find("x: &id001"), std::string::npos) << write(parse(texts[0]));
  EXPECT_NE(write(parse(texts[1])).find("  m: &id001 \"a model of a long name\""), std::string::npos) << write(parse(texts[1]));
  EXPECT_EQ(python_verdicts(texts), std::vector<std::string>(texts.size(), "same"));
}

// What a document may make the store and Python's reader spend is bounded: the nodes written in
// its text, the entries merge keys copy. Past a bound it is refused from one pass over the text,
// which the size check alone also makes, building no value.
TEST(Metadata, NodesAndMergesAreBounded) {
  const auto flow_list = [](std::uint64_t items) {
    std::string text = kBase + "registers: {numbers: [";
    for (std::uint64_t k = 0; k < items; ++k) text += k ? ",1" : "1";
    return text + "]}\n";
  };
  // A mapping of `size` entries merged by `uses` mappings of one entry each.
  const auto merged = [](std::uint64_t size, std::uint64_t uses) {
    std::string text = kBase + "registers:\n  base: &b {";
    for (std::uint64_t k = 0; k < size; ++k) text += fmt::format("{}r{}: {}", k ? ", " : "", k, k);
    text += "}\n";
    for (std::uint64_t k = 0; k < uses; ++k) text += fmt::format("  c{}: {{<<: *b, own: {}}}\n", k, k);
    return text;
  };
  // The root, params with its four fields, registers, the key and the list: 15 nodes.
  const std::uint64_t most_items = Metadata::kMaxNodes - 15;
  struct Case {
    std::string name;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"a list at the node bound", flow_list(most_items), true},
      {"a list one node past it", flow_list(most_items + 1), false},
      {"merges copying a million entries", merged(1'000, 1'000), true},
      {"merges copying one more", merged(1'001, 999) + "  last: {<<: *b}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillstore::Result<Metadata, MetadataError> m = quillstore::err(MetadataError(MetadataError::Unreadable));
    const auto grown = store_test::peak_memory_growth([&] { m = Metadata::try_from(c.text); });
    EXPECT_EQ(Metadata::check_size(c.text).ok(), c.read);
    ASSERT_EQ(m.ok(), c.read) << (m.ok() ? "" : m.error().yaml_error());
    // About 20 bytes a node, and the text.
    EXPECT_LT(grown, 32 * c.text.size() + (std::uint64_t{8} << 20));
  }
}

// Base 60 is read to 1,000 parts, each part costing work in proportion to the value so far.
TEST(Metadata, IntegersOfBase60AreBounded) {
  const auto parts = [](std::size_t n) {
    std::string text = "1";
    for (std::size_t k = 1; k < n; ++k) text += ":59";
    return text;
  };
  EXPECT_TRUE(Metadata::try_from(registers_with(parts(1'000))).ok());
  for (const auto& text : {registers_with(parts(1'001)), registers_with("!!int '" + parts(100'000) + "'")}) {
    EXPECT_FALSE(Metadata::try_from(text).ok());
    EXPECT_FALSE(Metadata::check_size(text).ok());  // found as the text is read
  }
  EXPECT_EQ(python_verdicts({registers_with(parts(1'000))}), std::vector<std::string>{"same"});
}

// The flow list of the bounds, 900,000 numbers in 1.8 MB, is read and written in memory in
// proportion to its text: within 64 MiB for both.
TEST(Metadata, MemoryStaysInProportionToTheText) {
  std::string text = kBase + "registers: {numbers: [";
  for (int k = 0; k < 900'000; ++k) text += k ? ",1" : "1";
  text += "]}\n";
  std::uint64_t written = 0;
  const auto grown = store_test::peak_memory_growth([&] {
    auto m = Metadata::try_from(text);
    ASSERT_TRUE(m.ok());
    auto yaml = m->to_yaml();
    ASSERT_TRUE(yaml.ok());
    written = yaml->size();
  });
  EXPECT_LT(grown, std::uint64_t{64} << 20);
  EXPECT_LT(written, 2 * text.size());
}

// Metadata as users write it with PyYAML, whose yaml.safe_dump writes a dict shared by many
// channels once under an anchor and as aliases after it, is read with the dict shared and
// stored in at most twice its text and 4 KiB; so are texts of a kilobyte or two whose aliases
// stand for megabytes. The texts are PyYAML's own, made by the interpreter for this test.
TEST(Metadata, WhatPyYamlWritesForManyChannelsIsKeptShared) {
  store_test::TempDir dir;
  const std::string cmd = python(QUILL_PYYAML_METADATA, dir.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream list(dir.path() / "cases.txt");
  std::vector<std::string> texts;
  for (std::string file; list >> file;) {
    SCOPED_TRACE(file);
    const auto bytes = store_test::read_bytes(dir.path() / file);
    texts.emplace_back(bytes.begin(), bytes.end());
    const auto m = parse(texts.back());
    const std::string written = write(m);
    EXPECT_LE(written.size(), 2 * texts.back().size() + 4096);
    expect_round_trip(m);
    if (texts.back().find("*id001") == std::string::npos) continue;
    // Every channel of a shared block holds the one node.
    std::map<std::uint32_t, int> uses;
    for (const auto& [channel, block] : m.registers.entries()) ++uses[block.node()];
    EXPECT_LT(uses.size(), m.registers.size());
  }
  ASSERT_EQ(texts.size(), 9u);
  EXPECT_EQ(python_verdicts(texts), std::vector<std::string>(texts.size(), "same"));
}

// Metadata of the Python values that yaml.safe_dump writes with a tag or in a form of its own
// (bytes as !!binary, sets as !!set, dates as plain scalars, texts of line separators and
// control characters as escapes, in block, flow or allow_unicode style) is read as they load,
// and written as text that yaml.safe_load loads to the same values.
TEST(Metadata, WhatPyYamlWritesOfPythonValuesIsWrittenAsItLoads) {
  store_test::TempDir dir;
  const std::string cmd = python(QUILL_PYYAML_METADATA, dir.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream list(dir.path() / "values.txt");
  std::vector<std::string> texts;
  for (std::string file; list >> file;) {
    const auto bytes = store_test::read_bytes(dir.path() / file);
    texts.emplace_back(bytes.begin(), bytes.end());
    expect_round_trip(parse(texts.back()));
  }
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(python_verdicts(texts), std::vector<std::string>(texts.size(), "same"));
}

// Tags are read as Python reads them, by their full names however written: a %TAG handle of
// yaml.org's prefix names its tags, one of another prefix tags Python has no constructor for.
TEST(Metadata, TagHandlesNameTheirTags) {
  const std::string texts[] = {
      "%TAG !e! tag:yaml.org,2002:\n---\n" + kBase + "registers: {t: [!e!binary aGk=, !e!int '12']}\n",
      "%TAG !e! tag:example.org:\n---\n" + kBase + "registers: {t: !e!binary aGk=}\n",
      kBase + "registers: {t: !<tag:yaml.org,2002:str> 12}\n",
  };
  EXPECT_EQ(python_verdicts({std::begin(texts), std::end(texts)}),
            (std::vector<std::string>{"same", "refused", "same"}));
}

// A value nested deeper than the deepest block level is written on one line, so that the text
// grows with the value and not with its depth times its size.
TEST(Metadata, DeeplyNestedValuesWriteInProportion) {
  // The root and registers are two levels, the value holds depth + 1.
  for (std::size_t depth : {std::size_t{3}, Metadata::kDeepestBlockLevel, Metadata::kDeepestBlockLevel + 1,
                            Metadata::kDeepestLevel - 3}) {
    SCOPED_TRACE(depth);
    YamlValue value = YamlValue::list({1, "two", YamlValue::dict({{"k", "v"}})});
    for (std::size_t level = 1; level < depth; ++level)
      value = level % 2 ? YamlValue::list({value, level}) : YamlValue::dict({{"k", value}});
    Metadata m;
    m.params.model = "mavik";
    m.registers = YamlValue::dict({{"deep", value}});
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
// level deeper, in `registers` or in `params`, or once an anchor moves into a deeper place, is
// read but not written.
TEST(Metadata, NestedDeeperThanPythonReadsIsNotWritten) {
  const auto lists = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The root and params or registers are the first two levels.
  const std::size_t most = Metadata::kDeepestLevel - 2;
  const std::string deepest[] = {kBase + "registers: {a: " + lists(most) + "}\n",
                                 kBase + "  x: " + lists(most) + "\nregisters: {}\n"};
  for (const auto& text : deepest) expect_round_trip(parse(text));
  EXPECT_EQ(python_verdicts({deepest[0], deepest[1]}), (std::vector<std::string>{"same", "same"}));
  // An anchor of 60 levels under a key that is not written, first written 139 levels deep.
  const std::string outer = lists(most - 59);
  const std::string moved = "other: &o " + lists(60) + "\n" + kBase + "registers: {a: " +
                            outer.substr(0, most - 59) + "*o" + outer.substr(most - 59) + "}\n";
  for (const auto& text : {kBase + "registers: {a: " + lists(most + 1) + "}\n",
                           kBase + "  x: " + lists(most + 1) + "\nregisters: {}\n",
                           kBase + "registers: {a: !!set {b: " + lists(most) + "}}\n", moved}) {
    auto m = Metadata::try_from(text);
    ASSERT_TRUE(m.ok()) << m.error().yaml_error();
    EXPECT_FALSE(m->to_yaml().ok());
  }
}

// Nesting costs no stack in proportion to it, read or written, and reading a text stays within a
// small multiple of the time a flat one of its size takes: collections nested up to
// `kDeepestReadLevel` levels in the text are read (not written: Python reads fewer), also through
// anchors each around an alias of the one before (24 KB that, with aliases expanded, nest 15,000
// levels), and deeper ones are refused as they open, by the check of the size too. Each is read on
// the threads the server reads metadata on, the runtime's workers (POST /acq) and its blocking
// pool (the listings), whose stacks are small.
TEST(Metadata, DeepNestingIsBoundedAndReadWithinTheRuntimesStacks) {
  const auto lists = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  std::string chained = kBase + "registers:\n";
  for (int k = 0; k < 31; ++k)
    chained += fmt::format("  a{}: &a{} {}{}{}\n", k, k, std::string(495, '['), k ? fmt::format("*a{}", k - 1) : "",
                           std::string(495, ']'));
  // The root and registers are the first two levels.
  const std::size_t most = Metadata::kDeepestReadLevel - 2;
  struct Case {
    const char* name;
    std::string text;
    bool read;
  } const cases[] = {
      {"as deep as is read", kBase + "registers:\n  a: " + lists(most) + "\n", true},
      {"one level deeper", kBase + "registers:\n  a: " + lists(most + 1) + "\n", false},
      {"20,000 levels", kBase + "registers:\n  a: " + lists(20'000) + "\n", false},
      {"31 anchors of 495 levels, each around an alias of the one before", chained, true},
  };
  runtime::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto as_expected = [&] {
      auto m = Metadata::try_from(c.text);
      return m.ok() == c.read && (!m.ok() || !m->to_yaml().ok());
    };
    EXPECT_TRUE(as_expected());
    EXPECT_TRUE(rt.block_on([&]() -> boost::asio::awaitable<bool> { co_return as_expected(); }));
    EXPECT_TRUE(rt.spawn_blocking(as_expected).join_blocking());
    EXPECT_EQ(Metadata::check_size(c.text).ok(), c.read);
  }
}

// A duplicate among many keys is found.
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
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text.substr(text.size() > 200 ? text.size() - 200 : 0));
    auto m = Metadata::try_from(text);
    ASSERT_EQ(m.ok(), accepted);
    if (!accepted) {
      EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
    }
  }
  EXPECT_EQ(parse(kBase + "registers:\n" + many).registers.entries().back().first, YamlValue("r9999"));
}

// Two keys of one mapping are one key when Python's dict takes them as one: equal values whatever
// the spelling and the type (1, 0x1, 1.0 and true; 0 and -0.0; an aware time and the same time in
// another zone), or one object (an alias of a key, PyYAML's one NaN of .nan); never a naive and
// an aware time, a date and a time, a text and bytes. Every pair of the table is given to the
// store and to the interpreter, each key with itself too, and both take or refuse it alike.
TEST(Metadata, DuplicateKeysAreKeysPythonTakesAsOne) {
  const std::string keys[] = {
      "1", "0x1", "+1", "'1'", "1.0", "true", "-1", "-0", "0", "0.0", "-0.0", "false", "1.0e+400", ".inf", ".nan",
      "!!float nan", "~", "null", "''", "a", "'a'", "!!str a", "!!binary YQ==", "!!binary 'YQ='", "!!binary YWI=",
      "2001-12-14", "2001-12-14 00:00:00", "2001-12-14 00:00:00Z", "2001-12-14 01:00:00+01:00",
      "2001-12-14 01:00:00", "18446744073709551616", "0x10000000000000000", "1.8446744073709552e+19", "1:00",
      "60", "=", "!!value x", "'x'", "[1]", "{a: 1}", "!x a",
  };
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < std::size(keys); ++i)
    for (std::size_t j = i; j < std::size(keys); ++j)
      texts.push_back(kBase + "registers:\n  ? " + keys[i] + "\n  : 1\n  ? " + keys[j] + "\n  : 2\n");
  texts.push_back(kBase + "registers: {&k a: 1, *k : 2}\n");
  texts.push_back(kBase + "registers: {&n .nan : 1, *n : 2}\n");
  texts.push_back(kBase + "registers: {&n !!float nan : 1, *n : 2}\n");
  const auto verdicts = python_verdicts(texts);
  std::map<std::string, int> counts;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    ++counts[verdicts[n]];
    EXPECT_TRUE(verdicts[n] == "same" || verdicts[n] == "refused") << verdicts[n] << "\n" << texts[n];
  }
  // Both kinds are there: pairs read and pairs refused.
  EXPECT_GT(counts["same"], 100);
  EXPECT_GT(counts["refused"], 100);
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

// What yaml.safe_load refuses is refused (a tag it has no constructor for, a scalar its
// constructor refuses, a collection of the wrong shape for its tag, a key it cannot hash, an
// alias before its anchor, an anchor given twice), at any depth of what is written and through
// aliases; so is what the store's rules refuse (an alias inside the node it names). Where
// libyaml's parser is laxer than PyYAML's (tabs between tokens, a comment straight after a
// block scalar's indicator, a byte order mark starting a line, a '?' in a plain scalar of a
// flow collection, a tag followed by a comma), the text is refused as Python refuses it. Everything else yaml.safe_load
// reads is read as it reads it. Each case is given to the interpreter too.
TEST(Metadata, WhatPythonRefusesIsRefused) {
  struct Case {
    const char* name;
    std::string text;  // the document after params' four fields, or a whole one after a directive
    bool read;
  };
  const auto registers = [](const std::string& body) { return "registers:\n" + body; };
  const Case cases[] = {
      // Keys.
      {"a list key", registers("  [1, 2]: 3\n"), false},
      {"a mapping key", registers("  ? {a: 1}\n  : 1\n"), false},
      {"an empty list key", registers("  []: 1\n"), false},
      {"a set key", registers("  ? !!set {a, b}\n  : 1\n"), false},
      {"an ordered map key", registers("  ? !!omap [{a: 1}]\n  : 1\n"), false},
      {"a local tag key", registers("  ? !local a\n  : 1\n"), false},
      {"a binary key that is not base64", registers("  ? !!binary \"not base64!\"\n  : 1\n"), false},
      {"a binary key cut short", registers("  ? !!binary aGVsbG8\n  : 1\n"), false},
      {"a timestamp key of February 29 in 2001", registers("  ? !!timestamp 2001-02-29\n  : 1\n"), false},
      {"a timestamp key in a zone a day off", registers("  ? !!timestamp 2001-12-14 21:59:43 +24\n  : 1\n"), false},
      {"a merge of a number", registers("  ? !!merge x\n  : 1\n"), false},
      {"a merge of a list holding a number", registers("  m: {<<: [{a: 1}, 2]}\n"), false},
      {"a merge of a mapping with a list key", registers("  m: {<<: {[1]: 2}}\n"), false},
      {"a value key of a list", registers("  ? !!value [1]\n  : 1\n"), false},
      {"a list key deep in registers", registers("  a: {b: [1, {c: {[1]: 2}}]}\n"), false},
      {"a list key in a params value", "  x: [{y: {[1]: 2}}]\n" + registers("  a: 1\n"), false},
      {"a list key through an alias", registers("  base: &b [1, 2]\n  map:\n    ? *b\n    : 1\n"), false},
      {"a list key from a skipped key, through an alias", "other: &o {[1]: 2}\n" + registers("  x: *o\n"), false},
      {"a list key in a set", registers("  s: !!set {[1]: null}\n"), false},
      {"scalar keys", registers("  m: {1: a, -1: b, 1.5: c, ~: d, false: e, x: f, '': g, \"<<\": h, =: i}\n"), true},
      {"binary and timestamp keys", registers("  ? !!binary aGVsbG8=\n  : 1\n  ? !!binary \"aG k=\"\n  : 2\n"
                                              "  ? !!timestamp 2001-12-14\n  : 3\n  ? 2001-12-14t21:59:43.10-05:00\n  : 4\n"),
       true},
      {"merges of a mapping and of a list", registers("  a: &a {x: 1}\n  b: &b {x: 2, y: 2}\n  m: {<<: *a, c: 2}\n"
                                                      "  n: {<<: [*a, *b], x: 3}\n  ? !!merge x\n  : {z: 1}\n"),
       true},
      {"merges of tagged mappings, whose tags are not read", registers("  m:\n    <<: [!thing {a: 1}, !!set {b}]\n"), true},
      {"merges in params", "  <<: {extra: 1}\n  more: 2\n" + registers("  a: 1\n"), true},
      {"a value key", registers("  ? !!value x\n  : 1\n"), true},
      {"a list key in a skipped top-level key", "other: {[1]: 2}\n" + registers("  a: 1\n"), true},
      // Values.
      {"a local tag", registers("  a: !thing 1\n"), false},
      {"a local tag of nothing", registers("  a: !thing\n  b: 1\n"), false},
      {"a verbatim tag", registers("  a: !<tag:example.com,2000:x> 1\n"), false},
      {"a python tag", registers("  a: !!python/tuple [1, 2]\n"), false},
      {"a merge as a value", registers("  a: <<\n"), false},
      {"a value tag as a value", registers("  a: =\n"), false},
      {"what the resolver calls !!yaml", registers("  a: ! '*'\n"), false},
      {"an integer its constructor refuses", registers("  a: 0x_\n"), false},
      {"an integer of 4,301 decimal digits", registers("  a: 1" + std::string(4300, '0') + "\n"), false},
      {"a bool its constructor refuses", registers("  a: !!bool y\n"), false},
      {"a bool of a text ending in a line break", registers("  a: ! \"yes\\n\"\n"), false},
      {"a float its constructor refuses", registers("  a: !!float 1e\n"), false},
      {"a float past the largest one in base 60", registers("  a: !!float '1" + repeated(":0", 200) + "'\n"), false},
      {"binary of a list", registers("  a: !!binary [aGk=]\n"), false},
      {"binary with a character past ASCII after its end", registers("  a: !!binary \"aGk=\xC3\xA9\"\n"), false},
      {"binary with characters outside the alphabet after its end", registers("  a: !!binary \"aGk=#!\"\n"), true},
      {"a timestamp that is a word", registers("  a: !!timestamp yesterday\n"), false},
      {"a set of a list", registers("  a: !!set [b, c]\n"), false},
      {"an ordered map of an item of two keys", registers("  a: !!omap [{b: 1, c: 2}]\n"), false},
      {"a merge key in an ordered map", registers("  a: !!omap [{<<: {b: 1}}]\n"), false},
      {"a text tag of a list", registers("  a: !!str [1]\n"), false},
      {"a list tag of a mapping", registers("  a: !!seq {b: 1}\n"), false},
      {"a local tag through an alias", registers("  base: &b [!x 1]\n  uses: [*b]\n"), false},
      {"collections of their own tags", registers("  a: !!seq [1]\n  b: !!map {c: !!str 1}\n  c: ! [1]\n"), true},
      {"sets, ordered maps and pairs", registers("  s: !!set {a, b}\n  o: !!omap [{a: 1}, {b: 2}]\n  p: !!pairs [{a: 1}, {a: 2}]\n"
                                                "  e: [!!set {}, !!omap [], !!pairs []]\n"),
       true},
      {"an ordered map of tagged items and list keys", registers("  o: !!omap [!thing {a: 1}, {[1]: 2}, {{b: 3}: [4]}]\n"), true},
      // Aliases and anchors.
      {"an alias inside its own node", registers("  a: &r [1, *r]\n"), false},
      {"params holding themselves", "  self: *p\n" + registers("  a: 1\n"), false},
      {"an alias before its anchor", registers("  a: *x\n  b: &x 1\n"), false},
      {"an anchor given twice", registers("  a: &x 1\n  b: &x 2\n"), false},
      // Where libyaml is laxer than PyYAML.
      {"a tab after a colon", registers("  a:\t1\n"), false},
      {"a tab after a value", registers("  a: 1\t\n"), false},
      {"a tab in a flow collection", registers("  a: [1,\t2]\n"), false},
      {"a tab between a tag and its text", registers("  a: !!str\t'x'\n"), false},
      {"tabs in quoted and block scalars and comments", registers("  a: \"\t\"\n  b: '\t'\n  c: |\n    x\ty\n  d: 1 #\t\n"), true},
      {"a comment right after a block indicator", registers("  a: |#\n    x\n"), false},
      {"a byte order mark starting a line", registers("  a: 1\n\xEF\xBB\xBF"), false},
      {"a byte order mark inside a plain scalar", registers("  a: b\xEF\xBB\xBF\n"), true},
      {"a '?' in a plain scalar of a flow collection", registers("  a: [b?c]\n"), false},
      {"a '?' in a plain scalar of a block", registers("  a: b?c\n"), true},
      {"a tag followed by a comma in a flow collection", registers("  a: [!!str, x]\n"), false},
      {"a tag followed by a blank and a comma", registers("  a: [!!str , x, &y, *y]\n"), true},
      {"escapes of surrogates, and the same text unescaped elsewhere",
       registers("  a: \"\\ud83d\\ude00 \\U0000DC00\"\n  b: '\\ud83d'\n  c: \\ud83d\n  d: |\n    \\ud83d\n"), true},
  };
  std::vector<std::string> texts;
  for (const auto& c : cases) {
    // A whole document where params are cut short to take an alias: `&p` on params.
    if (c.text.starts_with("  self: *p")) {
      texts.push_back("params: &p\n  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n" + c.text);
      continue;
    }
    texts.push_back(kBase + c.text);
  }
  const auto verdicts = python_verdicts(texts);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE(c.name);
    auto m = Metadata::try_from(texts[n]);
    ASSERT_EQ(m.ok(), c.read) << (m.ok() ? "" : m.error().yaml_error());
    EXPECT_EQ(verdicts[n], c.read ? "same" : "refused");
    if (!m.ok()) {
      EXPECT_EQ(m.error().kind(), MetadataError::Serialization);
      continue;
    }
    expect_round_trip(*m);
  }
}

// libyaml refuses a few texts PyYAML's reader reads, and so the store refuses them: each is
// listed where the metadata is described (docs/acquisitions.md), and these pin that down.
TEST(Metadata, WhatLibyamlRefusesOfWhatPythonReadsIsRefused) {
  const std::vector<std::string> texts = {
      kBase + "registers: {a:[1]}\n",
      kBase + "registers:\n  a: |\n    \tx\n",
      "%YAML 1.3\n---\n" + kBase + "registers: {}\n",
      kBase + "registers: {a: !!str {=: x}}\n",
  };
  EXPECT_EQ(python_verdicts(texts), std::vector<std::string>(texts.size(), "store-refused"));
}

// The store reads what yaml.safe_load reads, over documents of every kind of value it builds,
// in every style yaml.safe_dump writes, json.dumps texts, YAML 1.1 forms written by hand, texts
// it refuses and texts with a character added or taken away at random
// (tests/support/python/metadata_corpus.py): each text the store takes is written as text that
// yaml.safe_load reads as the same value, written again the same; each it refuses, yaml.safe_load
// (or the store's rules) refuses.
TEST(Metadata, ReadsWhatYamlSafeLoadReadsOverGeneratedDocuments) {
  store_test::TempDir dir;
  std::string cmd = python(QUILL_METADATA_CORPUS, dir.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::vector<std::string> styles, names, texts;
  {
    std::ifstream list(dir.path() / "cases.txt");
    std::size_t n;
    for (std::string style, name; list >> n >> style >> name;) {
      styles.push_back(style);
      names.push_back(name);
      const auto bytes = store_test::read_bytes(dir.path() / fmt::format("{}.in.yml", n));
      texts.emplace_back(bytes.begin(), bytes.end());
    }
  }
  ASSERT_GT(texts.size(), 1000u);
  std::size_t largest_growth = 0;
  for (std::size_t n = 0; n < texts.size(); ++n) {
    auto m = Metadata::try_from(texts[n]);
    if (!m) continue;
    auto written = m->to_yaml();
    if (!written) continue;
    store_test::write_text(dir.path() / fmt::format("{}.out.yml", n), *written);
    auto again = Metadata::try_from(*written);
    ASSERT_TRUE(again.ok()) << names[n] << "\n" << *written;
    EXPECT_EQ(again->to_yaml().value(), *written) << names[n];
    largest_growth = std::max(largest_growth, written->size() / (texts[n].size() + 64));
  }
  cmd = python(QUILL_METADATA_MEANING, dir.path().string());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir.path() / "verdicts.txt");
  std::map<std::string, std::map<std::string, int>> counts;  // style -> verdict -> texts
  std::size_t n = 0;
  for (std::string verdict; in >> n >> verdict;) {
    ASSERT_LT(n, texts.size());
    ++counts[styles[n]][verdict];
    EXPECT_TRUE(verdict == "same" || verdict == "refused") << names[n] << ": " << verdict << "\n" << texts[n];
  }
  std::string summary;
  for (const auto& [style, verdicts] : counts)
    for (const auto& [verdict, count] : verdicts) summary += fmt::format(" {} {}: {};", style, verdict, count);
  RecordProperty("verdicts", summary);
  std::cout << "[ verdicts ]" << summary << "\n";
  EXPECT_LE(largest_growth, 4u);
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
