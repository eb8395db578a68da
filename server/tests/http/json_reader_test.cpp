// JSON request bodies: accepted shapes, and the exact rejection texts with line and column.
#include <gtest/gtest.h>

#include "quill_test/support.hpp"
#include "web_api/json_reader.hpp"

namespace {

using namespace quillon_backend::web_api;

// A sequence schema whose elements must be strings; its name and field list stay empty, since only
// the records below use them.
const JsonSchema kPackagesList{JsonSchema::Kind::Seq, JsonSchema::string(), {}, {}};
// The name is what rejection texts print as "struct DataPackages". The one declared field is why a
// list-form body needs exactly one element, and why "{}" fails as a missing field.
const JsonSchema kDataPackages{JsonSchema::Kind::Record, nullptr, "DataPackages",
                              {{"packages", &kPackagesList, true}}};
// A second record with a single string field, used to check that messages carry each record's own
// name and field.
const JsonSchema kMetadata{JsonSchema::Kind::Record, nullptr, "AcquisitionMetadata",
                           {{"metadata", JsonSchema::string(), true}}};

// On a rejected body this records a non-fatal failure with the reader's message and returns an
// empty list. A case that expects an empty list therefore still fails when the body was refused.
std::vector<std::string> packages_of(std::string_view body) {
  auto r = read_json(body, kDataPackages);
  if (auto* f = std::get_if<JsonFailure>(&r)) {
    ADD_FAILURE() << f->message;
    return {};
  }
  std::vector<std::string> out;
  // The record's fields come back in schema order, so [0] is packages even when the body puts
  // other keys before it, as in the "other" case below.
  for (const auto& p : std::get<JsonValue>(r).fields()[0]->list()) out.push_back(p.str());
  return out;
}

// The cases cover whitespace including CR, tab and newline, and text after the closing brace that
// is not read. They also cover a record written as a list of its field values, unknown keys whose
// values of any kind are skipped, and escapes decoded to UTF-8.
TEST(JsonReaderTest, AcceptedShapes) {
  struct Case {
    std::string body;
    std::vector<std::string> packages;
  };
  const Case cases[] = {
      {R"({"packages":["AD01","ff"]})", {"AD01", "ff"}},
      {" \r\n\t{ \"packages\" : [ \"a\" , \"\" ] } ", {"a", ""}},
      {R"({"packages":[]} and then anything {{{)", {}},
      {R"([["ad", "AD01"]])", {"ad", "AD01"}},
      {R"({"other":{"a":[1,-2.5e3,true,false,null,"x\"y",{"b":{}}]},"packages":["1"],"more":[]})", {"1"}},
      {R"({"packages":["\u00e9\ud83d\ude00\n\/"]})", {"\xC3\xA9\xF0\x9F\x98\x80\n/"}},
      {R"({"x":"\ud800 lone surrogates are not checked in skipped values","packages":[]})", {}},
  };
  // SCOPED_TRACE prints the body with any failure, so a failing row can be told apart from the
  // others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(packages_of(c.body), c.packages);
  }
}

// Every rejection text, run in the process locale of the test below.
void check_rejections() {
  using Cat = JsonFailure::Category;
  struct Case {
    std::string body;
    Cat category;
    std::string message;
  };
  const Case cases[] = {
      // Data failures (422).
      {"{}", Cat::Data, "missing field `packages` at line 1 column 2"},
      {"{ }  ", Cat::Data, "missing field `packages` at line 1 column 3"},
      {R"({"packages": [1]})", Cat::Data,
       "packages[0]: invalid type: integer `1`, expected a string at line 1 column 15"},
      {"{\n  \"packages\": [\n    \"ad\",\n    1\n  ]\n}", Cat::Data,
       "packages[1]: invalid type: integer `1`, expected a string at line 4 column 5"},
      {R"({"packages": "ad"})", Cat::Data,
       "packages: invalid type: string \"ad\", expected a sequence at line 1 column 17"},
      {R"({"packages": [], "packages": []})", Cat::Data, "duplicate field `packages` at line 1 column 27"},
      {"[]", Cat::Data, "invalid length 0, expected struct DataPackages with 1 element at line 1 column 2"},
      {"\"x\"", Cat::Data, "invalid type: string \"x\", expected struct DataPackages at line 1 column 3"},
      {"5", Cat::Data, "invalid type: integer `5`, expected struct DataPackages at line 1 column 1"},
      {"null", Cat::Data, "invalid type: null, expected struct DataPackages at line 1 column 4"},
      {R"({"packages": [null]})", Cat::Data,
       "packages[0]: invalid type: null, expected a string at line 1 column 18"},
      {R"({"packages": [true]})", Cat::Data,
       "packages[0]: invalid type: boolean `true`, expected a string at line 1 column 18"},
      {R"({"packages": [[]]})", Cat::Data,
       "packages[0]: invalid type: sequence, expected a string at line 1 column 14"},
      {R"({"packages": [{}]})", Cat::Data,
       "packages[0]: invalid type: map, expected a string at line 1 column 14"},
      {R"({"packages": [1.5]})", Cat::Data,
       "packages[0]: invalid type: floating point `1.5`, expected a string at line 1 column 17"},
      {R"({"packages": [-1]})", Cat::Data,
       "packages[0]: invalid type: integer `-1`, expected a string at line 1 column 16"},
      {R"({"packages": [1e2]})", Cat::Data,
       "packages[0]: invalid type: floating point `100.0`, expected a string at line 1 column 17"},
      {R"({"packages": [-0]})", Cat::Data,
       "packages[0]: invalid type: floating point `-0.0`, expected a string at line 1 column 16"},
      {R"({"packages": [18446744073709551616]})", Cat::Data,
       "packages[0]: invalid type: floating point `18446744073709552000.0`, expected a string at line 1 "
       "column 34"},
      {R"([["a"], 1, 2])", Cat::Syntax, "trailing characters at line 1 column 9"},
      // Syntax failures (400).
      {"", Cat::Eof, "EOF while parsing a value at line 1 column 0"},
      {"   ", Cat::Eof, "EOF while parsing a value at line 1 column 3"},
      {R"({"packages": ["ad")", Cat::Eof, "packages: EOF while parsing a list at line 1 column 18"},
      {R"({"packages": [)", Cat::Eof, "packages: EOF while parsing a list at line 1 column 14"},
      {R"({"packages": ["ad)", Cat::Eof, "packages[0]: EOF while parsing a string at line 1 column 17"},
      {R"({"packages": [])", Cat::Eof, "EOF while parsing an object at line 1 column 15"},
      {R"({"packages")", Cat::Eof, "packages: EOF while parsing an object at line 1 column 11"},
      {R"({"packages":)", Cat::Eof, "packages: EOF while parsing a value at line 1 column 12"},
      {"{", Cat::Eof, "EOF while parsing an object at line 1 column 1"},
      {R"({"packages" [])", Cat::Syntax, "packages: expected `:` at line 1 column 13"},
      {R"({"packages": ["a" "b"]})", Cat::Syntax, "packages: expected `,` or `]` at line 1 column 19"},
      {R"({"packages": [] "x": 1})", Cat::Syntax, "expected `,` or `}` at line 1 column 17"},
      {R"({"packages": [tru]})", Cat::Syntax, "packages[0]: expected ident at line 1 column 18"},
      {R"({"packages": [x]})", Cat::Syntax, "packages[0]: expected value at line 1 column 15"},
      {"packages", Cat::Syntax, "expected value at line 1 column 1"},
      {R"({"packages": ["\q"]})", Cat::Syntax, "packages[0]: invalid escape at line 1 column 17"},
      {R"({"packages": ["\u12G4"]})", Cat::Syntax, "packages[0]: invalid escape at line 1 column 20"},
      {R"({"packages": [01]})", Cat::Syntax, "packages[0]: invalid number at line 1 column 16"},
      {R"({"packages": [1.]})", Cat::Syntax, "packages[0]: invalid number at line 1 column 17"},
      {R"({"packages": [1e400]})", Cat::Syntax, "packages[0]: number out of range at line 1 column 19"},
      {"{\"packages\": [\"\xFF\"]}", Cat::Syntax,
       "packages[0]: invalid unicode code point at line 1 column 17"},
      {"{\"packages\": [\"\x01\"]}", Cat::Syntax,
       "packages[0]: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"{1: 2}", Cat::Syntax, "key must be a string at line 1 column 2"},
      {R"({"packages": ["\uDC00"]})", Cat::Syntax,
       "packages[0]: lone leading surrogate in hex escape at line 1 column 21"},
      {R"({"packages": ["\uD800"]})", Cat::Syntax,
       "packages[0]: unexpected end of hex escape at line 1 column 21"},
      {R"({"packages": ["\uD800\u0041"]})", Cat::Syntax,
       "packages[0]: lone leading surrogate in hex escape at line 1 column 27"},
      {R"({"packages": ["a",]})", Cat::Syntax, "packages: trailing comma at line 1 column 19"},
      {R"({"packages": [], })", Cat::Syntax, "trailing comma at line 1 column 18"},
      {R"([["a"],])", Cat::Syntax, "trailing comma at line 1 column 8"},
      // Skipped values are read by the same rules; errors name the skipped key.
      {R"({"x": [1,], "packages": []})", Cat::Syntax, "x: expected value at line 1 column 10"},
      {R"({"x": {"a": 1,}, "packages": []})", Cat::Syntax, "x: key must be a string at line 1 column 15"},
      {R"({"x": -})", Cat::Syntax, "x: invalid number at line 1 column 8"},
      {R"({"x": [1 2]})", Cat::Syntax, "x: expected `,` or `]` at line 1 column 10"},
      {R"({"x": {"a" 1}})", Cat::Syntax, "x: expected `:` at line 1 column 12"},
      {R"({"x": [)", Cat::Eof, "x: EOF while parsing a list at line 1 column 7"},
      {R"({"x": "\x"})", Cat::Syntax, "x: invalid escape at line 1 column 9"},
  };
  // ASSERT_TRUE returns from this helper only, so cases after an accepted body are not checked.
  // The calling test still fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_json(c.body, kDataPackages);
    ASSERT_TRUE(std::holds_alternative<JsonFailure>(r));
    const auto& f = std::get<JsonFailure>(r);
    EXPECT_EQ(f.message, c.message);
    EXPECT_EQ(f.category, c.category);
  }
}

// This runs in the default process locale; the next test repeats it under a comma locale.
TEST(JsonReaderTest, Rejections) { check_rejections(); }

// Numbers read and written the same under a locale with a decimal comma ("1.5" is no "1").
TEST(JsonReaderTest, RejectionsAreTheSameUnderACommaLocale) {
  // When the comma locale cannot be set, the test is skipped instead of failing.
  quill_test::ScopedLocale locale(quill_test::kCommaLocale);
  if (!locale.active()) GTEST_SKIP() << quill_test::kCommaLocale << " is not installed (scripts/test generates it)";
  check_rejections();
  // 2.25e1 must print as 22.5 with a point, not a comma. The column, 20, is the exponent's last
  // digit.
  const auto r = read_json(R"({"packages": [2.25e1]})", kDataPackages);
  ASSERT_TRUE(std::holds_alternative<JsonFailure>(r));
  EXPECT_EQ(std::get<JsonFailure>(r).message,
            "packages[0]: invalid type: floating point `22.5`, expected a string at line 1 column 20");
}

// nested(n) puts n lists inside the enclosing object. 126 lists plus the object give 127 levels,
// which are accepted. At 127 lists, the bracket that exceeds the limit is the 127th '[': it
// follows the five characters of {"x": and so sits at column 132.
TEST(JsonReaderTest, NestingLimitAlsoInsideSkippedValues) {
  // The enclosing object counts: 126 nested lists inside it are the deepest accepted value.
  auto nested = [](int n) {
    return "{\"x\":" + std::string(n, '[') + std::string(n, ']') + ",\"packages\":[]}";
  };
  EXPECT_TRUE(std::holds_alternative<JsonValue>(read_json(nested(126), kDataPackages)));
  auto r = read_json(nested(127), kDataPackages);
  ASSERT_TRUE(std::holds_alternative<JsonFailure>(r));
  EXPECT_EQ(std::get<JsonFailure>(r).message, "x: recursion limit exceeded at line 1 column 132");
  EXPECT_EQ(std::get<JsonFailure>(r).category, JsonFailure::Category::Syntax);

  // Far deeper input fails the same way without exhausting anything.
  std::string deep = "{\"x\":" + std::string(1'000'000, '[');
  auto d = read_json(deep, kDataPackages);
  ASSERT_TRUE(std::holds_alternative<JsonFailure>(d));
  EXPECT_EQ(std::get<JsonFailure>(d).message.substr(0, 28), "x: recursion limit exceeded ");

  // Mixed objects and lists count alike; the limit holds after a skipped value has closed.
  std::string mixed = "{\"x\":" + std::string(63, '[') + std::string(63, ']') + ",\"y\":";
  for (int i = 0; i < 63; ++i) mixed += "{\"k\":[";
  mixed += "1";
  for (int i = 0; i < 63; ++i) mixed += "]}";
  mixed += ",\"packages\":[]}";
  EXPECT_TRUE(std::holds_alternative<JsonValue>(read_json(mixed, kDataPackages)));
}

// The body is read as the list form of the record: its first element is the packages list, whose
// first element is already a list. The type error comes long before any depth limit. The path
// [0][0] uses positions because no key names the field.
TEST(JsonReaderTest, TypedNestingLimit) {
  // A list of strings inside a record read as a list: the typed walk counts the same way.
  auto r = read_json(std::string(128, '['), kDataPackages);
  ASSERT_TRUE(std::holds_alternative<JsonFailure>(r));
  EXPECT_EQ(std::get<JsonFailure>(r).message,
            "[0][0]: invalid type: sequence, expected a string at line 1 column 2");
}

TEST(JsonReaderTest, OtherRecord) {
  // The escaped newlines in the body come back as real newline characters in the stored string.
  auto ok = read_json(R"({"metadata": "params:\n  model: x\n"})", kMetadata);
  ASSERT_TRUE(std::holds_alternative<JsonValue>(ok));
  EXPECT_EQ(std::get<JsonValue>(ok).fields()[0]->str(), "params:\n  model: x\n");
  auto bad = read_json(R"({"metadata": 5})", kMetadata);
  ASSERT_TRUE(std::holds_alternative<JsonFailure>(bad));
  EXPECT_EQ(std::get<JsonFailure>(bad).message,
            "metadata: invalid type: integer `5`, expected a string at line 1 column 14");
  // The list form of this one-field record also needs exactly one element, and the message uses
  // this record's name.
  auto short_list = read_json("[]", kMetadata);
  EXPECT_EQ(std::get<JsonFailure>(short_list).message,
            "invalid length 0, expected struct AcquisitionMetadata with 1 element at line 1 column 2");
}

// Accepted here are application/json and application/...+json, in any letter case, with
// well-formed parameters. Rejected are a missing header, an empty value, a bare ';', a parameter
// without '=', a DEL byte, and other types.
TEST(JsonContentTypeTest, Table) {
  struct Case {
    std::optional<std::string_view> value;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.api+JSON;charset=\"utf-8\"", true},
      {"application/jsonx", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/x-www-form-urlencoded", false},
      {"application/", false},
      {"application", false},
      {"", false},
      {"application/json;", false},
      {"application/json; charset", false},
      {"application/json\x7f", false},
      {"json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "<none>");
    EXPECT_EQ(is_json_content_type(c.value), c.accepted);
  }
}

}  // namespace
