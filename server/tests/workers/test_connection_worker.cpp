// The connection worker's commands and states, driven through its request layer against the
// board simulator on loopback and the fake D2XX library.
#include "workers/connection.hpp"

#include <dlfcn.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "board_sim/board_sim.hpp"
#include "connection/d2xx_api.hpp"
#include "dataflow_support.hpp"
#include "fake_ftd2xx.h"
#include "runtime/runtime.hpp"

namespace quillon_backend::workers::connection {
namespace {

using namespace dataflow_test;
using error::ConnectionWorkerError;

class ConnectionWorkerTest : public ::testing::Test {
 protected:
  ConnectionWorkerTest() : raw_(runtime::unbounded_channel<RawBlock>()), worker_(raw_.first) {
    loop_ = rt_.spawn(worker_.start());
  }
  ~ConnectionWorkerTest() override {
    if (!loop_.is_finished()) rt_.block_on(worker_.stop());
    rt_.shutdown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  // The bytes of the next block of data (a link's end, which holds none, is passed over).
  std::optional<Bytes> chunk(std::chrono::milliseconds limit = 5s) {
    auto block = raw_.second.recv_blocking(limit);
    while (block && block->is_mark()) block = raw_.second.recv_blocking(limit);
    if (!block) return std::nullopt;
    return std::move(block->bytes());
  }
  // Connects a UDP link to `sim` on a free local port and returns that port.
  std::uint16_t connect(board_sim::Simulator& sim, std::uint16_t receiver_port = 0) {
    auto r = run(worker_.connect_udp(loopback(sim.port()), loopback(receiver_port)));
    EXPECT_TRUE(r.ok());
    auto link = run(worker_.connection());
    EXPECT_TRUE(link && link->udp());
    std::uint16_t port = (*link->udp())->local_endpoint().port();
    sim.set_peer("127.0.0.1", port);
    return port;
  }
  // The link forwards the simulator's datagrams (one marker round trip). The reader hands on
  // what one receive brings in one block, and an answer may come before or after the marker:
  // the marker is somewhere in the stream of blocks.
  bool forwards(board_sim::Simulator& sim, std::uint8_t marker) {
    Bytes payload{0x4D, marker};
    sim.send_payload(payload);
    Bytes stream;
    for (auto c = chunk(); c; c = chunk()) {
      stream.insert(stream.end(), c->begin(), c->end());
      if (std::search(stream.begin(), stream.end(), payload.begin(), payload.end()) != stream.end()) return true;
    }
    return false;
  }

  runtime::Runtime rt_{4};
  std::pair<runtime::Sender<RawBlock>, runtime::Receiver<RawBlock>> raw_;
  ConnectionWorker worker_;
  runtime::TaskHandle loop_;
};

TEST_F(ConnectionWorkerTest, WithoutALinkEveryCommandAnswersAsItShould) {
  logging::CaptureGuard capture;
  EXPECT_EQ(run(worker_.connection()), std::nullopt);
  EXPECT_TRUE(run(worker_.disconnect()).ok());
  EXPECT_TRUE(messages(capture, kTarget).empty());  // a disconnect without link logs nothing

  auto sent = run(worker_.send_command(Bytes{0xAD, 0x00, 0x01, 0x0F}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), ConnectionWorkerError::NoConnection);
  EXPECT_EQ(messages(capture, kTarget), std::vector<std::string>{"Sending command: [AD, 00, 01, 0F]"});
}

TEST_F(ConnectionWorkerTest, UdpLinkWritesCommandsInOrderAndForwardsTheBoardsDatagrams) {
  board_sim::Simulator sim;
  logging::CaptureGuard capture;
  connect(sim);
  EXPECT_TRUE(eventually([&] { return messages(capture, kTarget).size() >= 3; }));
  EXPECT_EQ(messages(capture, kTarget),
            (std::vector<std::string>{"Dropping existing connection in order to connect UDP",
                                      "Connected to board: 127.0.0.1:" + std::to_string(sim.port()) + " via UDP",
                                      "Running connection reader"}));
  capture.clear();

  std::vector<Bytes> commands{{0x01, 0x02}, {}, {0xAD, 0x00, 0x01, 0x0F}};
  for (auto& c : commands) EXPECT_TRUE(run(worker_.send_command(c)).ok());
  ASSERT_TRUE(sim.wait_received(3, 5000ms));
  EXPECT_EQ(sim.received(), commands);
  EXPECT_EQ(messages(capture, kTarget),
            (std::vector<std::string>{"Sending command: [01, 02]", "Sending command: []",
                                      "Sending command: [AD, 00, 01, 0F]"}));
  EXPECT_TRUE(forwards(sim, 1));
}

TEST_F(ConnectionWorkerTest, UdpBindConflictKeepsTheOldLinkAndItsReader) {
  board_sim::Simulator sim;
  std::uint16_t port = connect(sim);
  logging::CaptureGuard capture;
  auto r = run(worker_.connect_udp(loopback(sim.port()), loopback(port)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ConnectionWorkerError::ConnectionFailed);
  EXPECT_TRUE(messages(capture, kTarget).empty());
  EXPECT_TRUE(forwards(sim, 2));
  EXPECT_TRUE(run(worker_.send_command(Bytes{0x05})).ok());
}

TEST_F(ConnectionWorkerTest, BoardOfTheOtherAddressFamilyDropsTheOldLink) {
  board_sim::Simulator sim;
  connect(sim);
  logging::CaptureGuard capture;
  auto r = run(worker_.connect_udp(loopback(sim.port(), /*v6=*/true), loopback(0)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ConnectionWorkerError::ConnectionFailed);
  auto lines = messages(capture, kTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Dropping existing connection in order to connect UDP");
  EXPECT_EQ(lines[1].rfind("Failed to connect UDP due to: Os { code: ", 0), 0u) << lines[1];
  EXPECT_EQ(run(worker_.connection()), std::nullopt);
  auto sent = run(worker_.send_command(Bytes{0x01}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), ConnectionWorkerError::NoConnection);
}

TEST_F(ConnectionWorkerTest, FailedSerialAndD2xxOpensKeepTheOldLink) {
  board_sim::Simulator sim;
  connect(sim);
  logging::CaptureGuard capture;
  auto serial = run(worker_.connect_serial("/nonexistent/ttyQUILL0", 115200));
  ASSERT_FALSE(serial.ok());
  EXPECT_EQ(serial.error(), ConnectionWorkerError::ConnectionFailed);
  auto d2xx = run(worker_.connect_d2xx("NO-SUCH-DEVICE", 3000000));
  ASSERT_FALSE(d2xx.ok());
  EXPECT_EQ(d2xx.error(), ConnectionWorkerError::ConnectionFailed);
  for (auto& line : messages(capture, kTarget)) EXPECT_EQ(line.rfind("Dropping existing connection", 0), std::string::npos);
  auto link = run(worker_.connection());
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->udp());
  EXPECT_TRUE(forwards(sim, 3));
}

TEST_F(ConnectionWorkerTest, D3xxOpenRetriesFor800MsAndLeavesNoLink) {
  // Without a link nothing is logged before the attempt.
  {
    logging::CaptureGuard capture;
    EXPECT_FALSE(run(worker_.connect_d3xx("D3XX-NONE")).ok());
    for (auto& line : messages(capture, kTarget)) EXPECT_EQ(line.find("D3XX"), std::string::npos) << line;
  }
  board_sim::Simulator sim;
  connect(sim);
  logging::CaptureGuard capture;
  auto started = std::chrono::steady_clock::now();
  auto r = run(worker_.connect_d3xx("D3XX-NONE"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ConnectionWorkerError::ConnectionFailed);
  EXPECT_GE(took, 750ms);  // the open keeps retrying for its 800 ms
  EXPECT_EQ(messages(capture, kTarget).front(), "Dropping existing connection in order to connect D3XX");
  EXPECT_EQ(run(worker_.connection()), std::nullopt);
}

TEST_F(ConnectionWorkerTest, ASecondLinkReplacesTheFirstAndItsReader) {
  board_sim::Simulator first, second;
  connect(first);
  connect(second);
  first.send_payload(Bytes{0x46});  // to a socket that is closed now
  EXPECT_TRUE(forwards(second, 4));
  while (auto c = chunk(200ms)) EXPECT_NE(*c, Bytes{0x46});
}

// Seams: each link's reader sends the link's end before the next link's first data (a replacing
// connect, a disconnect, a connect that fails after dropping the link), so that nothing is joined
// across them; a link's first data is marked when it came within 50 ms of the link's opening.
TEST_F(ConnectionWorkerTest, ALinksEndComesBeforeTheNextLinksDataAndItsFirstDataIsMarked) {
  board_sim::Simulator first, second;
  const auto block = [&] { return raw_.second.recv_blocking(5s); };
  const auto before_first = std::chrono::steady_clock::now();
  connect(first);
  ASSERT_TRUE(first.send_payload(Bytes{0x01}));
  auto data = block();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes(), Bytes{0x01});
  // Marked, unless (on a slow machine) the reader found the link quiet for 50 ms before it came.
  if (std::chrono::steady_clock::now() - before_first <= 50ms) {
    EXPECT_TRUE(data->unknown_start());
  }

  const auto replaced = [&](const std::function<void()>& change) {
    change();
    auto end = block();
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->is_link_end());
  };
  replaced([&] { connect(second); });
  // The board stays quiet until the reader has found the link quiet for more than 50 ms since it
  // opened: its first data starts whole.
  ASSERT_TRUE(link_found_quiet(*worker_.pool, std::chrono::steady_clock::now()));
  ASSERT_TRUE(second.send_payload(Bytes{0x02}));
  data = block();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes(), Bytes{0x02});
  EXPECT_FALSE(data->unknown_start());
  replaced([&] { EXPECT_TRUE(run(worker_.disconnect()).ok()); });
  connect(first);
  replaced([&] { EXPECT_FALSE(run(worker_.connect_udp(loopback(first.port(), /*v6=*/true), loopback(0))).ok()); });
  EXPECT_EQ(chunk(200ms), std::nullopt);
}

TEST_F(ConnectionWorkerTest, StopRepliesEndsTheLoopAndLaterRequestsTimeOut) {
  board_sim::Simulator sim;
  connect(sim);
  logging::CaptureGuard capture;
  run(worker_.stop());
  EXPECT_TRUE(eventually([&] { return loop_.is_finished(); }));
  // The reader was aborted: the board's datagrams go nowhere.
  sim.send_payload(Bytes{0x53});
  EXPECT_EQ(chunk(300ms), std::nullopt);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run(worker_.connection()), WorkerRequestFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
}

// The fake D2XX device, which refuses a second open while it is open, as a real one does.
class ExclusiveDeviceTest : public ConnectionWorkerTest {
 protected:
  void SetUp() override {
    fake_ = use_fake_d2xx(FAKE_D2XX_SO);
    ASSERT_NE(fake_, nullptr);
    fake_->exclusive = 1;
  }
  void TearDown() override { quillon_backend::connection::d2xx::set_api(nullptr); }
  std::uint32_t closes() const { return __atomic_load_n(&fake_->close_count, __ATOMIC_SEQ_CST); }
  FakeD2xxState* fake_ = nullptr;
};

// What a request lets go of is free when it answers: the same receiver or device opens again at
// once after a disconnect and after a connect that replaced its link, because the old reader (and
// its read job) had let go of its clone of the link before the answer.
TEST_F(ExclusiveDeviceTest, ALinkLetGoOfOpensAgainAtOnce) {
  board_sim::Simulator sim, other;
  const std::uint16_t receiver = connect(sim);  // a port the system chose, bound again below
  ASSERT_TRUE(run(worker_.disconnect()).ok());
  using Outcome = Result<void, ConnectionWorkerError>;
  struct Step {
    const char* name;
    std::function<Outcome()> call;
  };
  const Step opens[] = {
      {"the UDP receiver", [&] { return run(worker_.connect_udp(loopback(sim.port()), loopback(receiver))); }},
      {"the D2XX device", [&] { return run(worker_.connect_d2xx("FT4X2A", 3000000)); }},
  };
  const Step releases[] = {
      {"a disconnect", [&] { return run(worker_.disconnect()); }},
      {"a UDP link to another board", [&] { return run(worker_.connect_udp(loopback(other.port()), loopback(0))); }},
  };
  constexpr int kRounds = 20;
  for (const auto& open : opens) {
    for (const auto& release : releases) {
      int refused = 0;
      for (int round = 0; round < kRounds; ++round) {
        if (!open.call().ok()) ++refused;
        ASSERT_TRUE(release.call().ok());
      }
      EXPECT_EQ(refused, 0) << fmt::format("{} opened again at once after {}: refused {} times of {}", open.name,
                                           release.name, refused, kRounds);
    }
  }
  // The receiver opened last reads as before.
  ASSERT_TRUE(opens[0].call().ok());
  EXPECT_TRUE(forwards(sim, 7));
}

// A connect whose new link opened but whose reader gets no thread (the system out of threads or
// address space) fails, logged, before the old link is dropped: the old link goes on reading, and
// the new link is let go of at once, so that its receiver or device opens once threads start again.
TEST_F(ExclusiveDeviceTest, AConnectWhoseReaderGetsNoThreadKeepsTheOldLink) {
  board_sim::Simulator sim, other;
  connect(sim);
  std::uint16_t receiver = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket probe(io, loopback(0));
    receiver = probe.local_endpoint().port();
  }
  using Outcome = Result<void, ConnectionWorkerError>;
  struct Step {
    const char* name;
    std::function<Outcome()> call;
  };
  const Step opens[] = {
      {"a UDP link", [&] { return run(worker_.connect_udp(loopback(other.port()), loopback(receiver))); }},
      {"a D2XX link", [&] { return run(worker_.connect_d2xx("FT4X2A", 3000000)); }},
  };
  auto& service = runtime::detail::service_of(rt_.executor());
  service.refuse_new_dedicated_threads(true);
  std::uint8_t marker = 10;
  for (const auto& open : opens) {
    SCOPED_TRACE(open.name);
    logging::CaptureGuard capture;
    const Outcome r = open.call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ConnectionWorkerError::ConnectionFailed);
    EXPECT_EQ(messages(capture, kTarget),
              std::vector<std::string>{
                  "Could not start a reader for the new link: the system refused a thread (Resource temporarily "
                  "unavailable)"});
    auto link = run(worker_.connection());
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->udp());
    EXPECT_TRUE(forwards(sim, ++marker));
  }
  EXPECT_EQ(closes(), 1u);  // the device the refused connect opened

  service.refuse_new_dedicated_threads(false);
  for (const auto& open : opens) {
    SCOPED_TRACE(open.name);
    EXPECT_TRUE(open.call().ok());
  }
  ASSERT_TRUE(opens[0].call().ok());
  other.set_peer("127.0.0.1", receiver);
  EXPECT_TRUE(forwards(other, ++marker));
}

// Stop answers once the reader has ended and let go of the device, as a disconnect does, so that
// nothing the reader forwards comes after what the packager's stop counts; then the loop ends.
TEST_F(ExclusiveDeviceTest, StopLetsGoOfTheDeviceBeforeItAnswersAndEndsTheLoop) {
  ASSERT_TRUE(run(worker_.connect_d2xx("FT4X2A", 3000000)).ok());
  run(worker_.stop());
  EXPECT_EQ(closes(), 1u);
  EXPECT_TRUE(eventually([&] { return loop_.is_finished(); }));
}

TEST(SendingCommandText, HexBytesInBrackets) {
  EXPECT_EQ(sending_command_text(Bytes{0xAD, 0x00, 0x01, 0x0F}), "Sending command: [AD, 00, 01, 0F]");
  EXPECT_EQ(sending_command_text(Bytes{}), "Sending command: []");
  EXPECT_EQ(sending_command_text(Bytes{0xff}), "Sending command: [FF]");
}

}  // namespace
}  // namespace quillon_backend::workers::connection
