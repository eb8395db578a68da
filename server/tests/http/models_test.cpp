// Records of the link, board and server endpoints: parsing, hex coding and written JSON.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "web_api/models.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillon_backend::web_api;
using quillon_backend::connection::Connection;
using quillon_backend::connection::DeviceListEntry;

// Only numeric addresses with a port are accepted: an IPv4 address or a bracketed IPv6 one. A host
// name, a missing port, an octet with leading zeros, port 65536 and a leading space each fail.
TEST(ModelsTest, UdpConnectionAddressParse) {
  struct Case {
    const char* board;
    const char* receiver;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.10:4660", "0.0.0.0:0", true},
      {"[::1]:4660", "127.0.0.1:4661", true},
      {"localhost:4660", "0.0.0.0:0", false},
      {"192.168.1.10:4660", "192.168.1.10", false},
      {"192.168.001.10:4660", "0.0.0.0:0", false},
      {"192.168.1.10:65536", "0.0.0.0:0", false},
      {" 192.168.1.10:4660", "0.0.0.0:0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.board) + " " + c.receiver);
    EXPECT_EQ((UdpConnectionAddress{c.board, c.receiver}.parse().has_value()), c.ok);
  }
  // parse returns the board address first and the receiver second, and IPv6 is written back in
  // brackets.
  auto both = UdpConnectionAddress{"10.0.0.2:4660", "[::1]:4661"}.parse();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first.to_string(), "10.0.0.2:4660");
  EXPECT_EQ(both->second.to_string(), "[::1]:4661");
}

// Stop words are hex in either letter case: "FA5a" gives 0xFA 0x5A. An empty text gives no bytes.
// An odd length ("F") or a non-hex digit ("zz") in either word fails the whole config.
TEST(ModelsTest, DataFormatConfigParse) {
  auto config = DataFormatConfig{"lumetv3", "FA5a", "ab01"}.parse();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->model, "lumetv3");
  EXPECT_EQ(config->event_stop_word, (Bytes{0xFA, 0x5A}));
  EXPECT_EQ(config->answer_stop_word, (Bytes{0xAB, 0x01}));
  auto empty = DataFormatConfig{"any model", "", ""}.parse();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->event_stop_word.empty());
  EXPECT_FALSE(DataFormatConfig({"m", "F", "ab"}).parse());
  EXPECT_FALSE(DataFormatConfig({"m", "ab", "zz"}).parse());
}

// decode fails as a whole when any entry has odd length or a non-hex digit. from_bytes writes two
// lowercase digits per byte, so 0x0F becomes "0f".
TEST(ModelsTest, DataPackagesHex) {
  EXPECT_EQ(DataPackages({{"AD01", "", "ff"}}).decode(), (std::vector<Bytes>{{0xAD, 0x01}, {}, {0xFF}}));
  EXPECT_FALSE(DataPackages({{"ad", "abc"}}).decode());
  EXPECT_FALSE(DataPackages({{"zz"}}).decode());
  auto out = DataPackages::from_bytes({{0xAD, 0x01}, {}, {0x0F}});
  EXPECT_EQ(out.to_json().dump(), R"({"packages":["ad01","","0f"]})");
  EXPECT_EQ(DataPackages{}.to_json().dump(), R"({"packages":[]})");
}

// Set optional fields print as Some(...) and unset ones as None.
TEST(ModelsTest, DebugTexts) {
  EXPECT_EQ(UdpConnectionAddress({"10.0.0.2:4660", "10.0.0.1:4661"}).debug_text(),
            R"(UdpConnectionAddress { board: "10.0.0.2:4660", receiver: "10.0.0.1:4661" })");
  SerialConfiguration serial;
  serial.port = "/dev/ttyUSB0";
  serial.baud_rate = 9600;
  EXPECT_EQ(serial.debug_text(),
            R"(SerialConfiguration { port: Some("/dev/ttyUSB0"), baud_rate: Some(9600), rts_cts: None, timeout_ms: None })");
}

// create is a coroutine: it is spawned on an io_context that runs to completion, and its result is
// read through the future. Without a link, both type and info are null.
TEST(ModelsTest, ConnectionInfoResponseWithoutLink) {
  asio::io_context io;
  auto future = asio::co_spawn(io, ConnectionInfoResponse::create(std::nullopt), asio::use_future);
  io.run();
  auto r = future.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->to_json().dump(), R"({"connected":false,"connection_type":null,"connection_info":null})");
}

// The UDP socket is connected to port 4660 on loopback. board_port comes from that peer, and
// receiver_port from the socket's own bound port.
TEST(ModelsTest, ConnectionInfoResponseOfUdpLink) {
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket->connect(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 4660));
  auto port = socket->local_endpoint().port();
  std::optional<Connection> link{Connection(socket)};
  auto future = asio::co_spawn(io, ConnectionInfoResponse::create(link), asio::use_future);
  io.run();
  auto r = future.get();
  ASSERT_TRUE(r);
  auto j = r->to_json();
  EXPECT_EQ(j["connected"], true);
  EXPECT_EQ(j["connection_type"], "udp");
  EXPECT_EQ(j["connection_info"]["board_port"], 4660);
  EXPECT_EQ(j["connection_info"]["receiver_port"], port);
  EXPECT_EQ(j.begin().key(), "connected");
}

// An empty list writes "devices":[]. A serial entry is written as an object keyed by its kind,
// "Serial".
TEST(ModelsTest, DeviceListJson) {
  DeviceList list;
  EXPECT_EQ(list.to_json().dump(), R"({"devices":[]})");
  list.devices.push_back(DeviceListEntry{DeviceListEntry::Serial{"/dev/ttyUSB0"}});
  auto j = list.to_json();
  ASSERT_EQ(j["devices"].size(), 1u);
  EXPECT_TRUE(j["devices"][0].contains("Serial"));
}

// A lone 0xFF byte is not valid UTF-8, which the writer cannot encode. The answer is then a 500
// with a plain-text content type instead of a 200.
TEST(ModelsTest, JsonAnswerThatCannotBeWrittenIs500) {
  auto ok = json_response(nlohmann::ordered_json{{"a", nullptr}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"a":null})");
  auto bad = json_response(nlohmann::ordered_json{{"a", "\xFF"}});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
}

// Answers written piece by piece (acquisition names) spell each string as the JSON writer of
// every other answer does, and know its size before: every ASCII byte alone and among others,
// and text beyond ASCII.
TEST(ModelsTest, JsonStringsWrittenPieceByPieceMatchTheWriter) {
  std::vector<std::string> texts = {"", "run1", "q\"uote\\d", "\x7f", "é-名-😀", std::string(1000, '\x01')};
  // Each ASCII byte is tried alone and also between letters and a tab, so an escape that depends
  // on its neighbours would show.
  for (int byte = 0; byte < 0x80; ++byte) {
    texts.emplace_back(1, static_cast<char>(byte));
    texts.push_back("a" + std::string(1, static_cast<char>(byte)) + "b\t" + std::string(1, static_cast<char>(byte)));
  }
  for (const auto& text : texts) {
    const auto expected = nlohmann::ordered_json(text).dump();
    // Starting from "x" checks that the string is appended and the text already there is kept.
    std::string written = "x";  // appended to what is there
    append_json_string(written, text);
    EXPECT_EQ(written, "x" + expected) << nlohmann::json(text).dump();
    // The size, including both quotes, must equal the writer's output length so the answer's
    // length can be known before it is written.
    EXPECT_EQ(json_string_size(text), expected.size()) << nlohmann::json(text).dump();
  }
}

}  // namespace
