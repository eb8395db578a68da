// Query-string decoding: the record tables of the API and the exact rejection messages.
#include <gtest/gtest.h>

#include <array>

#include "web_api/query.hpp"

namespace {

using namespace quillon_backend::web_api;

// Both fields are required text, and values come back by their position in this table: in the
// decoded result, text(0) is `board` and text(1) is `receiver`.
constexpr std::array<QueryField, 2> kUdp = {{
    {"board", QueryKind::Text, true},
    {"receiver", QueryKind::Text, true},
}};
// All fields are optional, so an absent one reads back as nullopt. The kind sets the range: U32
// takes 4294967295 and rejects 4294967296, U8 takes 255 and rejects 256, and U64 stops at
// 18446744073709551615.
constexpr std::array<QueryField, 4> kSerial = {{
    {"port", QueryKind::Text, false},
    {"baud_rate", QueryKind::U32, false},
    {"rts_cts", QueryKind::U8, false},
    {"timeout_ms", QueryKind::U64, false},
}};
// A Record field never takes a flat value: any string given for `timeouts` is rejected with a
// message that names the struct type from the fourth initializer.
constexpr std::array<QueryField, 4> kD2xx = {{
    {"serial_number", QueryKind::Text, false},
    {"baud_rate", QueryKind::U32, false},
    {"rts_cts", QueryKind::U8, false},
    {"timeouts", QueryKind::Record, false, "D2xxTimeouts"},
}};
// Missing required fields are reported one at a time, in table order: an empty query names
// `model`, then `events` once model is given, then `answers`.
constexpr std::array<QueryField, 3> kDataFormat = {{
    {"model", QueryKind::Text, true},
    {"events", QueryKind::Text, true},
    {"answers", QueryKind::Text, true},
}};

// Collapses both outcomes into one string: the decoder's error message, or the sentinel
// "<decoded>" when decoding succeeded, so every case is a single equality check.
std::string failure(std::string_view query, std::span<const QueryField> fields) {
  auto r = decode_query(query, fields);
  if (auto* m = std::get_if<std::string>(&r)) return *m;
  return "<decoded>";
}

TEST(QueryTest, Rejections) {
  struct Case {
    const char* query;
    std::span<const QueryField> fields;
    const char* message;
  };
  // An empty message means the query must decode. The pair "%2B9600" and "+9600" shows that
  // decoding comes before number parsing: %2B becomes "+", which the parser accepts, while a raw
  // "+" becomes a space.
  const Case cases[] = {
      {"", kUdp, "missing field `board`"},
      {"board=1.2.3.4:5", kUdp, "missing field `receiver`"},
      {"receiver=1.2.3.4:5", kUdp, "missing field `board`"},
      {"Board=1.2.3.4:5&receiver=1.2.3.4:6", kUdp, "missing field `board`"},  // case-sensitive
      {"board=a&board=b&receiver=c", kUdp, "duplicate field `board`"},
      {"", kDataFormat, "missing field `model`"},
      {"model=x", kDataFormat, "missing field `events`"},
      {"model=x&events=ab", kDataFormat, "missing field `answers`"},
      {"baud_rate=", kSerial, "cannot parse integer from empty string"},
      {"baud_rate", kSerial, "cannot parse integer from empty string"},
      {"baud_rate=-1", kSerial, "invalid digit found in string"},
      {"baud_rate=9600%20", kSerial, "invalid digit found in string"},
      {"baud_rate=+", kSerial, "invalid digit found in string"},
      {"baud_rate=%2B", kSerial, "invalid digit found in string"},
      {"baud_rate=96a0", kSerial, "invalid digit found in string"},
      {"baud_rate=%2B9600", kSerial, ""},
      {"baud_rate=+9600", kSerial, "invalid digit found in string"},  // "+" is a space
      {"baud_rate=4294967296", kSerial, "number too large to fit in target type"},
      {"rts_cts=256", kSerial, "number too large to fit in target type"},
      {"timeout_ms=18446744073709551616", kSerial, "number too large to fit in target type"},
      {"rts_cts=1&rts_cts=1", kSerial, "duplicate field `rts_cts`"},
      // An error in a pair wins over a missing required field.
      {"board=x&board=y", kUdp, "duplicate field `board`"},
      {"timeouts=5", kD2xx, R"(invalid type: string "5", expected struct D2xxTimeouts)"},
      {"timeouts=", kD2xx, R"(invalid type: string "", expected struct D2xxTimeouts)"},
      {"timeouts=a%22b%5C", kD2xx, R"(invalid type: string "a\"b\\", expected struct D2xxTimeouts)"},
      {"timeouts=%0A", kD2xx, R"(invalid type: string "\n", expected struct D2xxTimeouts)"},
      // Other control characters (C0, DEL, C1) escaped; bytes that are not UTF-8 replaced.
      {"timeouts=%01%7F%C2%85%FF%E2%82", kD2xx,
       "invalid type: string \"\\u{1}\\u{7f}\\u{85}\xEF\xBF\xBD\xEF\xBF\xBD\", expected struct D2xxTimeouts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Maps an expected success onto the same sentinel that failure() returns.
    std::string expected = *c.message ? c.message : "<decoded>";
    EXPECT_EQ(failure(c.query, c.fields), expected);
  }
}

TEST(QueryTest, DecodesValues) {
  // The unknown key `extra` is ignored, and %3A in a value decodes to ':'.
  auto r = decode_query("board=10.0.0.2%3A4660&receiver=10.0.0.1:4661&extra=1", kUdp);
  ASSERT_TRUE(std::holds_alternative<QueryValues>(r));
  auto& v = std::get<QueryValues>(r);
  EXPECT_EQ(v.text(0), "10.0.0.2:4660");
  EXPECT_EQ(v.text(1), "10.0.0.1:4661");

  struct Case {
    const char* query;
    std::optional<std::string> port;
    std::optional<std::uint64_t> baud, rts, timeout;
  };
  // Values are percent-decoded, and a "+" becomes a space. A "%" not followed by two hex digits
  // stays as written. Bytes that are not valid UTF-8 become U+FFFD. A key with no '=' gets an
  // empty value, and empty pairs between '&' signs are skipped. Only the first '=' splits a pair.
  // Leading zeros are accepted. A key that matches no field is skipped without its value being
  // parsed, so "unknown=-1" passes.
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"port=", "", std::nullopt, std::nullopt, std::nullopt},
      {"port", "", std::nullopt, std::nullopt, std::nullopt},
      {"port=%2Fdev%2FttyUSB0", "/dev/ttyUSB0", std::nullopt, std::nullopt, std::nullopt},
      {"port=a+b", "a b", std::nullopt, std::nullopt, std::nullopt},
      {"port=a%2Bb", "a+b", std::nullopt, std::nullopt, std::nullopt},
      {"port=100%&x", "100%", std::nullopt, std::nullopt, std::nullopt},  // lone "%" stays
      {"port=%zz%4", "%zz%4", std::nullopt, std::nullopt, std::nullopt},
      {"port=%FF", "\xEF\xBF\xBD", std::nullopt, std::nullopt, std::nullopt},  // not UTF-8
      {"port=%C3%A9", "\xC3\xA9", std::nullopt, std::nullopt, std::nullopt},
      {"&&baud_rate=%2B9600&&", std::nullopt, 9600, std::nullopt, std::nullopt},
      {"baud_rate=0009600", std::nullopt, 9600, std::nullopt, std::nullopt},
      {"baud_rate=4294967295", std::nullopt, 4294967295u, std::nullopt, std::nullopt},
      {"rts_cts=255", std::nullopt, std::nullopt, 255, std::nullopt},
      {"timeout_ms=18446744073709551615", std::nullopt, std::nullopt, std::nullopt,
       18446744073709551615u},
      {"b%61ud_rate=7", std::nullopt, 7, std::nullopt, std::nullopt},  // keys are decoded too
      {"unknown=-1&baud_rate=1", std::nullopt, 1, std::nullopt, std::nullopt},
      {"port=a=b", "a=b", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto d = decode_query(c.query, kSerial);
    // On failure, the decoder's message is printed, so the failing row shows why it was rejected.
    ASSERT_TRUE(std::holds_alternative<QueryValues>(d)) << std::get<std::string>(d);
    auto& values = std::get<QueryValues>(d);
    EXPECT_EQ(values.text(0), c.port);
    EXPECT_EQ(values.number(1), c.baud);
    EXPECT_EQ(values.number(2), c.rts);
    EXPECT_EQ(values.number(3), c.timeout);
  }
}

TEST(QueryTest, NestedRecordKeysNameNoField) {
  // Neither dotted nor bracketed keys equal `timeouts`, so both are skipped as unknown keys rather
  // than rejected. Field 3 stays empty.
  auto d = decode_query("timeouts.read_timeout_ms=5&timeouts[read_timeout_ms]=5", kD2xx);
  ASSERT_TRUE(std::holds_alternative<QueryValues>(d));
  EXPECT_FALSE(std::get<QueryValues>(d)[3].has_value());
}

}  // namespace
