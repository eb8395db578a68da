// Link errors and the JSON of link descriptions and device entries.
#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"

namespace {

using namespace quillon_backend::connection;
using quillon_backend::error::ConnectionError;
using json = nlohmann::ordered_json;
namespace asio = boost::asio;

// Checks that to_string, the fmt formatter and operator<< agree for every error, and that the enum
// values run 0 to 5 in the listed order.
TEST(ConnectionError, DisplayTexts) {
  const std::pair<ConnectionError, const char*> cases[] = {
      {ConnectionError::ConnectFailed, "failed to connect"},
      {ConnectionError::ConnectionDropped, "cannot communicate because the connection was dropped"},
      {ConnectionError::ConfigureFailed, "failed to configure connection"},
      {ConnectionError::Timeout, "operation took too long"},
      {ConnectionError::ListDevicesFailed, "failed to list devices"},
      {ConnectionError::Other, "some other error"},
  };
  int number = 0;
  for (auto [kind, text] : cases) {
    EXPECT_EQ(static_cast<int>(kind), number++);
    EXPECT_EQ(to_string(kind), text);
    EXPECT_EQ(fmt::format("{}", kind), text);
    std::ostringstream out;
    out << kind;
    EXPECT_EQ(out.str(), text);
  }
  // A ConnectionResult built from an error throws ConnectionErrorException when its value is asked
  // for, rather than returning a default.
  ConnectionResult<int> failed = ConnectionError::Timeout;
  EXPECT_THROW(failed.value(), quillon_backend::error::ConnectionErrorException);
}

// ConnectionInfo serializes as the bare fields of whichever link it holds, with no tag;
// DeviceListEntry instead wraps its fields in an object keyed by the variant's name. Absent
// optionals are written as null, not omitted, and keys keep declaration order.
TEST(LinkRecords, JsonKeysInOrderWithNullsAndNoTag) {
  struct Case {
    json value;
    const char* text;
  };
  // The uint32 and uint64 maxima show that baud_rate and index are written unsigned, at full
  // width.
  const Case cases[] = {
      {ConnectionInfo{UdpConnectionInfo{"10.0.0.2", 4660, "10.0.0.1", 4661}},
       R"({"board_ip":"10.0.0.2","board_port":4660,"receiver_ip":"10.0.0.1","receiver_port":4661})"},
      {ConnectionInfo{SerialConnectionInfo{"/dev/ttyUSB0", 115200, true}},
       R"({"port":"/dev/ttyUSB0","baud_rate":115200,"rts_cts":true})"},
      {ConnectionInfo{D2xxConnectionInfo{"FT9XYZA", std::nullopt, 4294967295u, false}},
       R"({"serial_number":"FT9XYZA","com_port":null,"baud_rate":4294967295,"rts_cts":false})"},
      {ConnectionInfo{D2xxConnectionInfo{"B", 3u, 9600, true}},
       R"({"serial_number":"B","com_port":3,"baud_rate":9600,"rts_cts":true})"},
      {ConnectionInfo{D3xxConnectionInfo{"000001", "FT601 \"bridge\""}},
       R"({"serial_number":"000001","description":"FT601 \"bridge\""})"},
      {DeviceListEntry{DeviceListEntry::Serial{"/dev/ttyS0"}}, R"({"Serial":{"port":"/dev/ttyS0"}})"},
      {DeviceListEntry{DeviceListEntry::D2xx{"FT1A", std::nullopt, 18446744073709551615ull, "Quad RS232-HS A"}},
       R"({"D2xx":{"serial_number":"FT1A","com_port":null,"index":18446744073709551615,"description":"Quad RS232-HS A"}})"},
      {DeviceListEntry{DeviceListEntry::D3xx{"S", ""}}, R"({"D3xx":{"serial_number":"S","description":""}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.dump(), c.text);
}

// Every "$ref" in the schemas names a component that exists.
void collect_refs(const json& value, std::set<std::string>& refs) {
  // Recurses through objects and arrays only; scalars hold no references. The set collapses
  // repeated references, and a non-string "$ref" would throw from get.
  if (value.is_object()) {
    for (const auto& [key, inner] : value.items()) {
      if (key == "$ref") refs.insert(inner.get<std::string>());
      collect_refs(inner, refs);
    }
  } else if (value.is_array()) {
    for (const auto& inner : value) collect_refs(inner, refs);
  }
}

// The six schemas are assembled into one object keyed by component name, as they would appear
// under components/schemas, so each reference can be resolved against it.
TEST(LinkRecords, SchemasAreCompleteAndResolve) {
  json components = {{"ConnectionInfo", ConnectionInfo::schema()},
                     {"UdpConnectionInfo", UdpConnectionInfo::schema()},
                     {"SerialConnectionInfo", SerialConnectionInfo::schema()},
                     {"D2xxConnectionInfo", D2xxConnectionInfo::schema()},
                     {"D3xxConnectionInfo", D3xxConnectionInfo::schema()},
                     {"DeviceListEntry", DeviceListEntry::schema()}};
  std::set<std::string> refs;
  collect_refs(components, refs);
  // Four distinct reference targets across all six schemas, duplicates counted once.
  EXPECT_EQ(refs.size(), 4u);
  for (const auto& ref : refs) {
    // rfind with position 0 is a starts-with test; the prefix is 21 characters long, which is why
    // substr(21) leaves just the component name.
    ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << ref;
    EXPECT_TRUE(components.contains(ref.substr(21))) << ref;
  }
  EXPECT_EQ(components["ConnectionInfo"]["description"], "Wrapper enum containing information about a connection.");

  // Optional fields are nullable and not required; everything else is required.
  const auto& d2xx = components["D2xxConnectionInfo"];
  // com_port, the one optional field, is absent here and marked nullable instead.
  EXPECT_EQ(d2xx["required"], json({"serial_number", "baud_rate", "rts_cts"}));
  EXPECT_EQ(d2xx["properties"]["com_port"]["nullable"], true);
  EXPECT_EQ(d2xx["properties"]["baud_rate"]["description"], "Baud rate of the connection");
  // The description must begin with this sentence followed by a blank line, so longer text may
  // follow.
  EXPECT_EQ(d2xx["description"].get<std::string>().rfind("Holds information about a D2XX connection.\n\n", 0), 0u);
  EXPECT_EQ(components["D3xxConnectionInfo"]["required"], json({"serial_number", "description"}));
  EXPECT_EQ(components["UdpConnectionInfo"]["properties"]["board_port"],
            json({{"type", "integer"}, {"format", "int32"}, {"description", "The port used for communication."}}));

  // One alternative per variant in Serial, D2xx, D3xx order, each an object requiring exactly its
  // own key.
  const auto& entries = components["DeviceListEntry"]["oneOf"];
  ASSERT_EQ(entries.size(), 3u);
  const char* names[] = {"Serial", "D2xx", "D3xx"};
  const char* descriptions[] = {"Represents a serial device.", "Represents a D2XX device.", "Represents a D3XX device."};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i]["required"], json({names[i]}));
    EXPECT_EQ(entries[i]["properties"][names[i]]["description"], descriptions[i]);
  }
  // The index schema is a plain integer with no format, unlike the int32 ports.
  EXPECT_EQ(entries[1]["properties"]["D2xx"]["properties"]["index"], json({{"type", "integer"}}));
  // The wrapper enum has no top-level description, while ConnectionInfo's does.
  EXPECT_FALSE(components["DeviceListEntry"].contains("description"));
}

TEST(LinkRecords, UdpInfoFromTheConnectedSocket) {
  asio::io_context io;
  struct Case {
    asio::ip::address address;
  };
  // Runs once over IPv4 loopback and once over IPv6 loopback; binding to port 0 lets the system
  // choose a free port.
  for (const auto& address : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
    asio::ip::udp::socket board(io), receiver(io);
    boost::system::error_code ec;
    board.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) board.bind({address, 0}, ec);
    // Only an IPv6 failure is skipped; any IPv4 failure fails the test through the assertion
    // below.
    if (ec && address.is_v6()) continue;  // no IPv6 loopback on this machine
    ASSERT_FALSE(ec) << ec.message();
    // The receiver uses the board's protocol so that connect targets an endpoint of the same
    // family.
    receiver.open(board.local_endpoint().protocol());
    receiver.bind({address, 0});

    // Not yet connected: the peer cannot be read.
    auto unconnected = UdpConnectionInfo::create(receiver);
    ASSERT_FALSE(unconnected.has_value());
    // Without a peer, create reports ConnectionDropped rather than filling in an empty board
    // address.
    EXPECT_EQ(unconnected.error(), ConnectionError::ConnectionDropped);

    // After connect, the board's fields come from the socket's peer and the receiver's from its
    // local endpoint.
    receiver.connect(board.local_endpoint());
    auto info = UdpConnectionInfo::create(receiver);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->board_ip, address.to_string());
    EXPECT_EQ(info->board_port, board.local_endpoint().port());
    EXPECT_EQ(info->receiver_ip, address.to_string());
    EXPECT_EQ(info->receiver_port, receiver.local_endpoint().port());
    // An IPv6 address is written bare, as "::1", without the brackets used in endpoint notation.
    EXPECT_EQ(info->board_ip.find('['), std::string::npos);
  }
  // A socket that was never opened gives the same ConnectionDropped error as one that is
  // unconnected.
  asio::ip::udp::socket closed(io);
  EXPECT_EQ(UdpConnectionInfo::create(closed).error(), ConnectionError::ConnectionDropped);
}

}  // namespace
