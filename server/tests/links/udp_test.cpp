// The UDP link: clones share one socket, sends are single datagrams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon_backend::connection;
using links_test::run;
using quillon_backend::error::ConnectionError;
namespace asio = boost::asio;

TEST(UdpLink, ClonesSendThroughTheSameSocket) {
  asio::io_context io;
  asio::ip::udp::socket board(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket->connect(board.local_endpoint());

  Connection link(socket);
  Connection clone = link.clone();
  EXPECT_EQ(link.kind(), Connection::Kind::Udp);
  EXPECT_EQ(clone.index(), 0u);
  std::vector<std::uint8_t> first = {0xAD, 0x01, 0x02};
  std::vector<std::uint8_t> second(1400, 0x42);
  EXPECT_EQ(run(io, link.send(first)).value(), 3u);
  EXPECT_EQ(run(io, clone.send(second)).value(), 1400u);

  std::vector<std::uint8_t> buffer(2000);
  asio::ip::udp::endpoint from;
  std::size_t n = board.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n), first);
  EXPECT_EQ(from, socket->local_endpoint());
  n = board.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(n, 1400u);
  EXPECT_EQ(from, socket->local_endpoint());

  // Bytes that do not fit one datagram fail.
  std::vector<std::uint8_t> too_big(70000, 1);
  EXPECT_FALSE(run(io, link.send(too_big)).has_value());
  EXPECT_EQ(run(io, link.recv(buffer)), std::nullopt);  // the reader receives on the socket itself

  auto info = run(io, ConnectionInfo::from(clone));
  ASSERT_TRUE(info.has_value());
  auto udp = std::get<UdpConnectionInfo>(info->value);
  EXPECT_EQ(udp.board_port, board.local_endpoint().port());
  EXPECT_EQ(udp.receiver_port, socket->local_endpoint().port());
  EXPECT_THAT(link.debug(), testing::MatchesRegex(R"(Udp\(UdpSocket \{ fd: [0-9]+ \}\))"));

  socket->close();
  EXPECT_EQ(run(io, ConnectionInfo::from(link)).error(), ConnectionError::ConnectionDropped);
}

}  // namespace
