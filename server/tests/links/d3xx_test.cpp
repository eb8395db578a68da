// The D3XX link over the fake D3XX library, and the timing of its open retries.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "fake_ftd3xx.h"
#include "test_support.hpp"

namespace {

using namespace quillon_backend::connection;
using namespace std::chrono_literals;
using links_test::event_lines;
using links_test::run;
using quillon_backend::error::ConnectionError;
using testing::ElementsAre;

// Turns a plain number into the opaque handle type used by the fake's nodes and by Device.
ft60x::FT_HANDLE handle_of(std::uintptr_t value) { return reinterpret_cast<ft60x::FT_HANDLE>(value); }

class D3xxLink : public testing::Test {
 protected:
  void SetUp() override {
    auto loaded = ft60x::load_dylib(FAKE_D3XX_SO);
    // AlreadyLoaded is accepted because SetUp runs before every test but the library loads once
    // per process.
    ASSERT_TRUE(loaded || loaded.error().kind() == ft60x::D3xxError::Kind::AlreadyLoaded);
    fake_ = links_test::fake_control<FakeD3xxStateFn>(FAKE_D3XX_SO, "fake_d3xx_state")();
    std::memset(fake_, 0, sizeof *fake_);
    // Two listed devices; node 1 has handle 0x22, the same handle link() wraps.
    fake_->device_count = 2;
    set_node(0, "OTHER", "other", 0x11);
    set_node(1, "REPORTED", "FTDI SuperSpeed-FIFO Bridge", 0x22);
  }
  void set_node(int i, const char* serial, const char* description, std::uintptr_t handle) {
    auto& node = fake_->nodes[i];
    std::memset(&node, 0, sizeof node);
    std::memcpy(node.serial_number, serial, std::strlen(serial));
    // At most 32 description bytes are copied; the memset above leaves the rest zero, so shorter
    // text ends in NUL.
    std::memcpy(node.description, description, std::min<std::size_t>(std::strlen(description), 32));
    node.handle = handle_of(handle);
  }
  // Wraps handle 0x22 directly with serial "OPENED", without going through create.
  D3xxConnection link() { return D3xxConnection(ft60x::Device(handle_of(0x22)), "OPENED"); }

  FakeD3xxState* fake_ = nullptr;
};

TEST_F(D3xxLink, InfoUsesTheOpeningSerialAndTheListedDescription) {
  auto d3xx = link();
  Connection connection(d3xx);
  // The serial comes from opening ("OPENED", not the listed "REPORTED"); the description comes
  // from the listed node with the matching handle.
  auto info = run(ConnectionInfo::from(connection));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(nlohmann::ordered_json(*info).dump(),
            R"({"serial_number":"OPENED","description":"FTDI SuperSpeed-FIFO Bridge"})");
  // Node 1, the one holding handle 0x22, was the one read.
  EXPECT_EQ(fake_->last_index, 1u);

  set_node(1, "REPORTED", "bad \xFF text", 0x22);  // not text: empty description, still a success
  EXPECT_EQ(run(d3xx.info()).value(), (D3xxConnectionInfo{"OPENED", ""}));

  logging::CaptureGuard capture;
  // Only node 0 remains, and its handle differs, so the device is not found and info fails.
  fake_->device_count = 1;  // unplugged: no longer listed
  EXPECT_EQ(run(d3xx.info()).error(), ConnectionError::Other);
  EXPECT_THAT(event_lines(capture), ElementsAre("ERROR @ info error=some other error"));
  EXPECT_THAT(connection.debug(),
              testing::MatchesRegex(R"(D3xx\(D3xxConnection \{ inner: AsyncMutex \{ data: Device \{ handle: 0x22 \} \}, )"
                                    R"(serial_number: "OPENED" \}\))"));
}

TEST_F(D3xxLink, TimeoutsGoToTheWritePipeFirst) {
  auto d3xx = link();
  // The second argument goes to pipe 0x02 first, then the first to pipe 0x82; the last call seen
  // is therefore 0x82 with 1500 ms.
  ASSERT_TRUE(run(d3xx.set_timeouts(1500ms, 20ms)).has_value());
  EXPECT_EQ(fake_->calls[kFakeTimeout], 2u);
  EXPECT_EQ(fake_->last_pipe, 0x82);
  EXPECT_EQ(fake_->last_timeout_ms, 1500u);

  std::memset(fake_->calls, 0, sizeof fake_->calls);
  fake_->status[kFakeTimeout] = 4;
  logging::CaptureGuard capture;
  EXPECT_EQ(run(d3xx.set_timeouts(1s, 2s)).error(), ConnectionError::ConfigureFailed);
  // The first call fails, so pipe 0x82 is never set.
  EXPECT_EQ(fake_->calls[kFakeTimeout], 1u);  // pipe 0x82 untouched
  EXPECT_EQ(fake_->last_pipe, 0x02);
  EXPECT_EQ(fake_->last_timeout_ms, 2000u);
  EXPECT_THAT(event_lines(capture),
              ElementsAre("ERROR @ set_timeouts error=failed to configure connection"));
}

TEST_F(D3xxLink, SendAndReceiveFilterTheIdleWord) {
  Connection connection(link());
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  fake_->transfer_limit = 3;
  // transfer_limit 3 caps the write at 3 of 5 bytes on pipe 0x02.
  EXPECT_EQ(run(connection.send(bytes)).value(), 3u);
  EXPECT_EQ(fake_->last_pipe, 0x02);
  fake_->status[kFakeWrite] = 4;
  // A failed write is reported as Timeout and aborts pipe 0x02.
  EXPECT_EQ(run(connection.send(bytes)).error(), ConnectionError::Timeout);
  EXPECT_EQ(fake_->last_abort_pipe, 0x02);
  fake_->transfer_limit = 0;

  struct Case {
    std::vector<std::uint8_t> data;
    std::uint64_t status;
    std::optional<std::size_t> result;
  };
  // FA CE alone, one byte, zero bytes and a failed read all give nullopt; FA CE followed by a data
  // byte, and the reversed pair CE FA, return their full length.
  const Case cases[] = {
      {{0xFA, 0xCE}, 0, std::nullopt},
      {{0xFA, 0xCE, 0x01}, 0, 3},
      {{0x01}, 0, std::nullopt},
      {{}, 0, std::nullopt},
      {{0xCE, 0xFA}, 0, 2},
      {{0x01, 0x02}, 4, std::nullopt},
  };
  std::vector<std::uint8_t> buffer(4096);
  for (const auto& c : cases) {
    fake_->status[kFakeRead] = c.status;
    fake_->read_length = c.data.size();
    std::copy(c.data.begin(), c.data.end(), fake_->read_data);
    EXPECT_EQ(run(connection.recv(buffer)), c.result) << c.data.size();
    EXPECT_EQ(fake_->last_pipe, 0x82);
    // Every read asks for the whole 4096-byte buffer on pipe 0x82.
    EXPECT_EQ(fake_->last_length, 4096u);
  }
}

TEST_F(D3xxLink, OpeningAlwaysFailsOnThisPlatform) {
  logging::CaptureGuard capture;
  auto opened = run(D3xxConnection::create("S1"));
  EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed);
  EXPECT_THAT(event_lines(capture), ElementsAre("ERROR D3XX connections are only supported on Windows @ new",
                                                "ERROR @ new error=failed to connect"));
  // Creation is refused before any library call.
  EXPECT_EQ(fake_->calls[kFakeCreate], 0u);  // no library call
}

// Virtual time: records each pause and advances the clock by it.
struct VirtualTime {
  // Starts at the clock's epoch; each recorded pause moves it forward.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> pauses;
  // Each sleep returns at once after moving `now`, so retries run without real waiting.
  RetryTimer timer() {
    return RetryTimer{[this] { return now; },
                      [this](std::chrono::nanoseconds pause) -> boost::asio::awaitable<void> {
                        pauses.push_back(pause);
                        now += pause;
                        co_return;
                      }};
  }
};

TEST_F(D3xxLink, RetriesWithGrowingPausesUntilTheDeadline) {
  using std::chrono::nanoseconds;
  struct Case {
    std::chrono::nanoseconds timeout;
    std::size_t attempts;
    std::vector<nanoseconds> pauses;
  };
  // Pauses grow by 30ms: 30+60+90+120+150+180 = 630 ms, so the seventh pause is cut to 170 ms and
  // ends exactly at 800 ms. A zero timeout makes one attempt and no pause.
  const Case cases[] = {
      {800ms, 7, {30ms, 60ms, 90ms, 120ms, 150ms, 180ms, 170ms}},
      {0ms, 1, {}},
      {30ms, 1, {30ms}},  // the pause reaches the deadline: no further attempt
      {31ms, 2, {30ms, 1ms}},
  };
  for (const auto& c : cases) {
    VirtualTime time;
    logging::CaptureGuard capture;
    auto opened = run(D3xxConnection::new_with_timeout("S1", c.timeout, {}, time.timer()));
    EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed);
    // Each attempt logs the refusal once, so the message count is the attempt count.
    EXPECT_EQ(capture.find("D3XX connections are only supported on Windows").size(), c.attempts);
    EXPECT_EQ(time.pauses, c.pauses);
    auto last = event_lines(capture).back();
    EXPECT_EQ(last, "ERROR @ new_with_timeout error=failed to connect");
  }
}

TEST_F(D3xxLink, RetriesRunOnRealTimers) {
  logging::CaptureGuard capture;
  auto start = std::chrono::steady_clock::now();
  auto opened = run(D3xxConnection::new_with_timeout("S1", 800ms));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed);
  // Real pauses are waited out, so at least the whole timeout elapses.
  EXPECT_GE(elapsed, 800ms);
  // Seven attempts on time; a loaded machine can only delay pauses, never add attempts.
  auto attempts = capture.find("D3XX connections are only supported on Windows").size();
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 7u);
  auto spans = capture.events().front().spans;
  // The first event sits in two spans, with new_with_timeout outermost and its second field the
  // timeout.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "new_with_timeout");
  EXPECT_EQ(spans[0].fields.at(1).value, "800ms");
}

}  // namespace
