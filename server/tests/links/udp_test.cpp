// The UDP link: clones share one socket, sends are single datagrams.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "connection/connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon_backend::connection;
using links_test::run;
using quillon_backend::error::ConnectionError;
namespace asio = boost::asio;

TEST(UdpLink, ClonesSendThroughTheSameSocket) {
  asio::io_context io;
  // The board socket binds loopback port 0, so the system picks a free port, which the test reads
  // back through local_endpoint.
  asio::ip::udp::socket board(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto socket = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Connecting the link's socket fixes its peer: each send goes to the board, and the board sees
  // the socket's own endpoint as the sender, as the receive checks below compare.
  socket->connect(board.local_endpoint());

  Connection link(socket);
  Connection clone = link.clone();
  EXPECT_EQ(link.kind(), Connection::Kind::Udp);
  EXPECT_EQ(clone.index(), 0u);
  std::vector<std::uint8_t> first = {0xAD, 0x01, 0x02};
  std::vector<std::uint8_t> second(1400, 0x42);
  // run drives io until the send completes, so both datagrams already wait in the board's buffer
  // when the blocking receive_from calls begin.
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
  // 70000 bytes exceed the largest UDP payload over IPv4 (65507), so this cannot go out as one
  // datagram and the send yields no value.
  EXPECT_FALSE(run(io, link.send(too_big)).has_value());
  EXPECT_EQ(run(io, link.recv(buffer)), std::nullopt);  // the reader receives on the socket itself

  auto info = run(io, ConnectionInfo::from(clone));
  ASSERT_TRUE(info.has_value());
  auto udp = std::get<UdpConnectionInfo>(info->value);
  EXPECT_EQ(udp.board_port, board.local_endpoint().port());
  EXPECT_EQ(udp.receiver_port, socket->local_endpoint().port());
  EXPECT_THAT(link.debug(), testing::MatchesRegex(R"(Udp\(UdpSocket \{ fd: [0-9]+ \}\))"));

  socket->close();
  // The clone and the link share the one socket, so closing it makes the original link report
  // ConnectionDropped as well.
  EXPECT_EQ(run(io, ConnectionInfo::from(link)).error(), ConnectionError::ConnectionDropped);
}

// Clones send from many tasks at once, each on a strand of its own, as the register reads of
// one board request do: every datagram arrives whole.
TEST(UdpLink, ConcurrentSendsFromManyTasksEachArriveWhole) {
  runtime::Runtime rt(4);
  asio::ip::udp::socket board(rt.context(), {asio::ip::make_address("127.0.0.1"), 0});
  // 64 tasks × 8 sends = 512 datagrams of at most 163 bytes are read only after every task has
  // joined, so the kernel buffer is enlarged to hold them all meanwhile.
  board.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  auto socket = std::make_shared<asio::ip::udp::socket>(rt.context(),
                                                        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket->connect(board.local_endpoint());
  const Connection link(socket);

  constexpr int kTasks = 64, kSends = 8;
  std::vector<runtime::TaskHandle> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt.spawn([clone = link.clone(), t, &failures]() -> asio::awaitable<void> {
      for (int k = 0; k < kSends; ++k) {
        // The length 100 + t marks the sending task (task 5 sends 105-byte datagrams), and the
        // fill byte is the send's number k.
        const std::vector<std::uint8_t> datagram(100 + t, static_cast<std::uint8_t>(k));
        auto sent = co_await clone.send(datagram);
        // failures is atomic because the tasks run on up to four runtime threads.
        if (!sent || *sent != datagram.size()) ++failures;
      }
    }));
  }
  for (auto& task : tasks) task.join_blocking();
  EXPECT_EQ(failures.load(), 0);

  std::map<std::size_t, int> per_task;
  std::vector<std::uint8_t> buffer(2000);
  for (int i = 0; i < kTasks * kSends; ++i) {
    const std::size_t n = board.receive(asio::buffer(buffer));
    ASSERT_GE(n, 100u);
    ASSERT_LT(n, 100u + kTasks);
    ++per_task[n];
  }
  // Each length counted exactly kSends times shows that no datagram was split, merged or lost.
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(per_task[100 + t], kSends) << t;
  rt.shutdown();
}

}  // namespace
