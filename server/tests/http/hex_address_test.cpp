// Hex coding and the socket address parser: accept and reject tables.
#include <gtest/gtest.h>

#include "web_api/hex.hpp"
#include "web_api/socket_address.hpp"

namespace {

using namespace quillon_backend::web_api;

TEST(HexTest, DecodeTable) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"", Bytes{}},
      {"ad01", Bytes{0xAD, 0x01}},
      {"AD01", Bytes{0xAD, 0x01}},
      {"aD0f", Bytes{0xAD, 0x0F}},
      {"00ff7F", Bytes{0x00, 0xFF, 0x7F}},
      {"abc", std::nullopt},   // odd length
      {"F", std::nullopt},
      {"zz", std::nullopt},    // not hex
      {"0g", std::nullopt},
      {" ad", std::nullopt},
      {"ad ", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_decode(c.text), c.bytes);
  }
}

TEST(HexTest, EncodeIsLowercaseAndRoundTrips) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_encode(Bytes{0xAD, 0x01, 0xFF, 0x00}), "ad01ff00");
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

TEST(SocketAddressTest, AcceptsLiteralAddresses) {
  struct Case {
    const char* text;
    const char* ip;
    unsigned port;
    const char* shown;
  };
  const Case cases[] = {
      {"192.168.1.10:4660", "192.168.1.10", 4660, "192.168.1.10:4660"},
      {"0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255", 65535, "255.255.255.255:65535"},
      {"10.0.0.2:04660", "10.0.0.2", 4660, "10.0.0.2:4660"},  // zeros before the port are fine
      {"[::1]:4660", "::1", 4660, "[::1]:4660"},
      {"[::]:80", "::", 80, "[::]:80"},
      {"[fe80::1%2]:80", "fe80::1", 80, "[fe80::1%2]:80"},
      {"[2001:DB8:0:0:1:0:0:1]:1", "2001:db8::1:0:0:1", 1, "[2001:db8::1:0:0:1]:1"},
      {"[1:2:3:4:5:6:7:8]:9", "1:2:3:4:5:6:7:8", 9, "[1:2:3:4:5:6:7:8]:9"},
      {"[::ffff:10.0.0.1]:5", "::ffff:10.0.0.1", 5, "[::ffff:10.0.0.1]:5"},
      {"[1:2:3:4:5:6:1.2.3.4]:5", "1:2:3:4:5:6:102:304", 5, "[1:2:3:4:5:6:102:304]:5"},
      {"[1::]:5", "1::", 5, "[1::]:5"},
      {"[0:0:1:0:0:0:0:1]:5", "0:0:1::1", 5, "[0:0:1::1]:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddress::parse(c.text);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->ip_string(), c.ip);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->to_string(), c.shown);
  }
}

TEST(SocketAddressTest, RejectsEverythingElse) {
  const char* cases[] = {
      "localhost:4660",       // no names are resolved
      "192.168.1.10",         // no port
      "192.168.001.10:4660",  // leading zeros
      "192.168.1.10:65536",   // port too large
      " 192.168.1.10:4660",   // surrounding space
      "192.168.1.10:4660 ",
      "192.168.1.256:1",
      "1.2.3:4",
      "1.2.3.4.5:6",
      "1.2.3.4:",
      "1.2.3.4:+5",
      "1.2.3.4:-5",
      "::1:4660",             // IPv6 needs brackets
      "[::1]",
      "[::1]:",
      "[::1:4660",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1::2::3]:1",
      "[12345::]:1",
      "[1.2.3.4::]:1",        // IPv4 only as the tail
      "[1:2:3:4:5:6:7:1.2.3.4]:1",
      "[::1%]:1",
      "[::1%x]:1",
      "[::1%4294967296]:1",
      "",
      ":80",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SocketAddress::parse(text).has_value());
  }
}

}  // namespace
