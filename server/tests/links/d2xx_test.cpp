// The D2XX link against the fake vendor library: the call sequence of `new`, each failure
// point closing the handle exactly once, setters, clears, transfers and descriptions.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "connection/device_list_entry.hpp"
#include "fake_ftd2xx.h"
#include "test_support.hpp"

namespace {

using namespace quillon_backend::connection;
using namespace std::chrono_literals;
using links_test::event_lines;
using links_test::run;
using quillon_backend::error::ConnectionError;
using testing::ElementsAre;
using testing::ElementsAreArray;

// SetUp loads the fake vendor library, installs it as the D2XX API and wipes its shared state, so
// each test starts with every status at zero and an empty call log.
class D2xxLink : public testing::Test {
 protected:
  void SetUp() override {
    auto api = d2xx::load_library(FAKE_D2XX_SO);
    // A null result stops SetUp before the fake is used.
    ASSERT_NE(api, nullptr);
    d2xx::set_api(api);
    // fake_control resolves the library's exported state function and calls it; the returned
    // pointer is the fake's global state, which tests then write directly.
    fake_ = links_test::fake_control<FakeD2xxStateFn>(FAKE_D2XX_SO, "fake_d2xx_state")();
    // Zero in every status slot makes each fake call succeed; counters, queued data and the call
    // log are cleared too.
    std::memset(fake_, 0, sizeof *fake_);
    // Only this serial number opens; FT_OpenEx gives a non-zero status for any other.
    std::strcpy(fake_->open_serial, "FT4X2A");
  }
  void TearDown() override { d2xx::set_api(nullptr); }

  // One string per recorded log row, log_size of them.
  std::vector<std::string> calls() const { return {fake_->log, fake_->log + fake_->log_size}; }
  void clear_calls() { fake_->log_size = 0; }

  // The log is cleared after creation, so a test sees only the calls it makes itself.
  D2xxConnection open(std::uint32_t baud = 3000000) {
    auto link = run(D2xxConnection::create("FT4X2A", baud));
    EXPECT_TRUE(link.has_value());
    clear_calls();
    return std::move(*link);
  }

  FakeD2xxState* fake_ = nullptr;
};

TEST_F(D2xxLink, NewConfiguresTheDeviceAndTheLastCloneCloses) {
  logging::CaptureGuard capture;
  {
    auto link = run(D2xxConnection::create("FT4X2A", 3000000));
    ASSERT_TRUE(link.has_value());
    // The whole configuration sequence that create issues, in order, for a 3000000-baud link.
    EXPECT_THAT(calls(), ElementsAre("FT_OpenEx(FT4X2A, 1)", "FT_SetDataCharacteristics(8, 0, 0)",
                                     "FT_SetBaudRate(3000000)", "FT_SetTimeouts(5, 5)",
                                     "FT_SetFlowControl(0x0000, 0, 0)"));
    EXPECT_THAT(event_lines(capture),
                ElementsAre("INFO Attempting to connect D2XX device @ new", "INFO Setting baud rate @ new/set_baud_rate",
                            "DEBUG Setting flow control (RTS/CTS) to false @ new/set_flow_control_rts_cts"));
    // The first event's innermost span carries the create arguments: the serial number, then the
    // baud rate.
    auto span_fields = capture.events().front().spans.back().fields;
    EXPECT_EQ(span_fields.at(0).name, "serial");
    EXPECT_EQ(span_fields.at(0).value, "FT4X2A");  // plain text
    EXPECT_EQ(span_fields.at(1).value, "3000000");

    auto info = run(link->info());
    EXPECT_EQ(info, (D2xxConnectionInfo{"FT4X2A", std::nullopt, 3000000, false}));
    // Copies and clones share one device; after the assignment below, link, connection and clone
    // all hold it and none may have closed it.
    Connection connection(*link);
    Connection clone = connection.clone();
    link.value() = *clone.d2xx();
    EXPECT_EQ(fake_->close_count, 0u);
  }
  // Leaving the block destroys every holder, and the handle is closed exactly once.
  EXPECT_EQ(fake_->close_count, 1u);
}

TEST_F(D2xxLink, EachFailurePointClosesTheHandleExactlyOnce) {
  // The full sequence at 9600 baud; each case fails one call and expects the calls up to and
  // including it.
  const std::vector<std::string> full = {"FT_OpenEx(FT4X2A, 1)", "FT_SetDataCharacteristics(8, 0, 0)",
                                         "FT_SetBaudRate(9600)", "FT_SetTimeouts(5, 5)",
                                         "FT_SetFlowControl(0x0000, 0, 0)"};
  struct Case {
    FakeD2xxCall failing;
    std::size_t calls_made;  // of `full`
    ConnectionError error;
    std::vector<std::string> errors;  // error events, innermost first
  };
  const Case cases[] = {
      {kD2xxOpenEx, 1, ConnectionError::ConnectFailed, {"ERROR @ new error=failed to connect"}},
      {kD2xxSetDataCharacteristics, 2, ConnectionError::ConfigureFailed,
       {"ERROR @ new error=failed to configure connection"}},
      {kD2xxSetBaudRate, 3, ConnectionError::ConfigureFailed,
       {"ERROR @ new/set_baud_rate error=failed to configure connection",
        "ERROR @ new error=failed to configure connection"}},
      {kD2xxSetTimeouts, 4, ConnectionError::ConfigureFailed,
       {"ERROR @ new/set_timeouts error=failed to configure connection",
        "ERROR @ new error=failed to configure connection"}},
      {kD2xxSetFlowControl, 5, ConnectionError::ConfigureFailed,
       {"ERROR @ new/set_flow_control_rts_cts error=failed to configure connection",
        "ERROR @ new error=failed to configure connection"}},
  };
  // SCOPED_TRACE labels any failure with the failing call, since one loop covers all five cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // SetUp is rerun to reset the fake's state between cases; the framework ran it once already
    // before the body.
    SetUp();
    // Any non-zero status makes the chosen fake call return it as a failure.
    fake_->status[c.failing] = 4;
    logging::CaptureGuard capture;
    auto link = run(D2xxConnection::create("FT4X2A", 9600));
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), c.error);
    // For example the kD2xxSetBaudRate case keeps three calls (FT_OpenEx,
    // FT_SetDataCharacteristics, FT_SetBaudRate(9600)) and then expects FT_Close.
    std::vector<std::string> expected(full.begin(), full.begin() + c.calls_made);
    // A failed open yields no handle, so there is nothing to close.
    if (c.failing != kD2xxOpenEx) expected.push_back("FT_Close()");
    EXPECT_THAT(calls(), ElementsAreArray(expected));
    EXPECT_EQ(fake_->close_count, c.failing == kD2xxOpenEx ? 0u : 1u);
    std::vector<std::string> errors;
    // rfind at position 0 is a prefix test: only lines starting with "ERROR" are kept.
    for (const auto& line : event_lines(capture))
      if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
    EXPECT_THAT(errors, ElementsAreArray(c.errors));
    if (c.failing == kD2xxOpenEx) {
      // Nothing after a failed open runs, so the baud-rate step never logs.
      EXPECT_FALSE(capture.contains("Setting baud rate"));
    }
  }
}

TEST_F(D2xxLink, UnknownDeviceAndUnsafeSerialNumbersAreRefused) {
  logging::CaptureGuard capture;
  // The fake refuses serials other than open_serial, so exactly one open call is made.
  auto unknown = run(D2xxConnection::create("NOSUCH", 9600));
  EXPECT_EQ(unknown.error(), ConnectionError::ConnectFailed);
  EXPECT_THAT(calls(), ElementsAre("FT_OpenEx(NOSUCH, 1)"));
  clear_calls();
  // The vendor call would see only "FT4X2A" and open that device.
  auto with_nul = run(D2xxConnection::create(std::string("FT4X2A\0B", 8), 9600));
  // This refusal happens before any library call, hence the empty log.
  EXPECT_EQ(with_nul.error(), ConnectionError::ConnectFailed);
  EXPECT_TRUE(calls().empty());
  // Both refusals log a connect error.
  EXPECT_EQ(links_test::error_events(capture, "failed to connect").size(), 2u);
}

TEST_F(D2xxLink, SettersReachTheDeviceAndCellsChangeOnlyOnSuccess) {
  auto link = open();
  // The copy shares the stored baud rate and flow flag, so a setter on one is seen through the
  // other.
  auto clone = link;
  ASSERT_TRUE(run(link.set_baud_rate(115200)).has_value());
  EXPECT_EQ(clone.baud_rate(), 115200u);
  ASSERT_TRUE(run(clone.set_flow_control_rts_cts(true)).has_value());
  EXPECT_TRUE(link.rts_cts_enabled());
  ASSERT_TRUE(run(link.set_timeouts(1500us, 2s)).has_value());
  // Enabling RTS/CTS sends flow value 0x0100; 1500us becomes 1 ms and 2s becomes 2000 ms.
  EXPECT_THAT(calls(), ElementsAre("FT_SetBaudRate(115200)", "FT_SetFlowControl(0x0100, 0, 0)", "FT_SetTimeouts(1, 2000)"));
  EXPECT_EQ(run(clone.info()), (D2xxConnectionInfo{"FT4X2A", std::nullopt, 115200, true}));

  // With these statuses forced non-zero, each setter below fails at the device.
  fake_->status[kD2xxSetBaudRate] = 7;
  fake_->status[kD2xxSetFlowControl] = 4;
  fake_->status[kD2xxSetTimeouts] = 4;
  logging::CaptureGuard capture;
  EXPECT_EQ(run(link.set_baud_rate(9600)).error(), ConnectionError::ConfigureFailed);
  EXPECT_EQ(run(link.set_flow_control_rts_cts(false)).error(), ConnectionError::ConfigureFailed);
  EXPECT_EQ(run(link.set_timeouts(5ms, 5ms)).error(), ConnectionError::ConfigureFailed);
  // The failed setters leave the stored values alone: 115200 and RTS/CTS enabled remain.
  EXPECT_EQ(link.baud_rate(), 115200u);
  EXPECT_TRUE(clone.rts_cts_enabled());
  EXPECT_THAT(event_lines(capture),
              ElementsAre("INFO Setting baud rate @ set_baud_rate",
                          "ERROR @ set_baud_rate error=failed to configure connection",
                          "DEBUG Setting flow control (RTS/CTS) to false @ set_flow_control_rts_cts",
                          "ERROR @ set_flow_control_rts_cts error=failed to configure connection",
                          "ERROR @ set_timeouts error=failed to configure connection"));
  // The last event's span records the requested read time-out as "5ms".
  EXPECT_EQ(capture.events().back().spans.back().fields.at(0).value, "5ms");

  // Time-outs that do not fit the vendor's 32-bit milliseconds fail without a call.
  fake_->status[kD2xxSetTimeouts] = 0;
  clear_calls();
  // 1 << 32 ms is one past the largest 32-bit value, and -1ms is negative; both are refused with
  // no library call.
  EXPECT_EQ(run(link.set_timeouts(std::chrono::milliseconds(1ll << 32), 5ms)).error(), ConnectionError::ConfigureFailed);
  EXPECT_EQ(run(link.set_timeouts(5ms, -1ms)).error(), ConnectionError::ConfigureFailed);
  EXPECT_TRUE(calls().empty());
  // 0xFFFFFFFF ms is the largest value that fits, so it reaches the device unchanged.
  EXPECT_TRUE(run(link.set_timeouts(std::chrono::milliseconds(0xFFFFFFFFll), 0ms)).has_value());
  EXPECT_THAT(calls(), ElementsAre("FT_SetTimeouts(4294967295, 0)"));
}

TEST_F(D2xxLink, ClearBuffersStopsAtTheFirstFailure) {
  auto link = open();
  // What the device held is counted before it is purged; the count says what was discarded.
  fake_->rx_queue = 321;
  EXPECT_EQ(run(link.clear_buffers()).value(), 321u);
  // The queue is read first, then mask 1 and mask 2 are purged in that order.
  EXPECT_THAT(calls(), ElementsAre("FT_GetQueueStatus()", "FT_Purge(1)", "FT_Purge(2)"));
  // The clear_buffers call added one to purges().
  EXPECT_EQ(link.purges(), 1u);
  // A library that cannot tell: nothing counted, purged all the same.
  fake_->status[kD2xxGetQueueStatus] = 4;
  // With the queue status failing nothing is counted, yet the purge still runs and purges() rises.
  EXPECT_EQ(run(link.clear_input_buffer()).value(), 0u);
  EXPECT_EQ(link.purges(), 2u);
  fake_->status[kD2xxGetQueueStatus] = 0;
  clear_calls();
  // Only the mask-1 purge fails, so clear_buffers stops there and the mask-2 purge is never
  // issued.
  fake_->purge_rx_status = 4;
  logging::CaptureGuard capture;
  EXPECT_EQ(run(link.clear_buffers()).error(), ConnectionError::Other);
  EXPECT_THAT(calls(), ElementsAre("FT_GetQueueStatus()", "FT_Purge(1)"));
  EXPECT_EQ(link.purges(), 2u);  // a purge that failed does not count
  EXPECT_THAT(event_lines(capture), ElementsAre("ERROR @ clear_input_buffer error=some other error"));
  fake_->purge_rx_status = 0;
  fake_->status[kD2xxPurge] = 4;
  // A failing mask-2 purge is reported as Other too.
  EXPECT_EQ(run(link.clear_output_buffer()).error(), ConnectionError::Other);
}

TEST_F(D2xxLink, TransfersAreSingleCallsWithoutLogs) {
  auto link = open();
  Connection connection(link);
  std::vector<std::uint8_t> bytes(10, 0xAB);
  logging::CaptureGuard capture;
  // With write_limit 4 the fake accepts 4 of 10 bytes, and send returns 4 without writing again.
  fake_->write_limit = 4;
  EXPECT_EQ(run(connection.send(bytes)).value(), 4u);  // short write, nothing more is written
  fake_->status[kD2xxWrite] = 4;
  // A failed write is reported as Timeout.
  EXPECT_EQ(run(connection.send(bytes)).error(), ConnectionError::Timeout);

  std::vector<std::uint8_t> buffer(4096);
  // A successful read of zero bytes gives 0; only a failed read (below) gives nullopt.
  EXPECT_EQ(run(connection.recv(buffer)), std::optional<std::size_t>(0));  // nothing within the time-out
  fake_->read_length = 3;
  std::memcpy(fake_->read_data, "\x01\x02\x03", 3);
  EXPECT_EQ(run(connection.recv(buffer)), std::optional<std::size_t>(3));
  EXPECT_EQ(buffer[2], 3);
  fake_->status[kD2xxRead] = 4;
  EXPECT_EQ(run(connection.recv(buffer)), std::nullopt);
  // (Each write asks first what the device holds unread: bytes waiting then came before the command.)
  EXPECT_THAT(calls(), ElementsAre("FT_GetQueueStatus()", "FT_Write(10)", "FT_GetQueueStatus()", "FT_Write(10)",
                                   "FT_Read(4096)", "FT_Read(4096)", "FT_Read(4096)"));
  // None of the transfers above produced a log event.
  EXPECT_TRUE(capture.events().empty());

  // A read tells how many input purges that are seams came before it (the reader marks a seam
  // there): one that threw bytes away is.
  fake_->status[kD2xxRead] = 0;
  // seam_purges counts seam purges since the previous read: none happened since the reads above,
  // so the first recv leaves it at 0.
  ReadMarks marks{9, {}};
  (void)run(connection.recv(buffer, &marks));
  EXPECT_EQ(marks.seam_purges, 0u);
  fake_->rx_queue = 5;
  // Five bytes are queued, so this purge discards data and the next read reports one seam purge.
  ASSERT_TRUE(run(link.clear_input_buffer()).has_value());
  (void)run(connection.recv(buffer, &marks));
  EXPECT_EQ(marks.seam_purges, 1u);
}

TEST_F(D2xxLink, DescriptionIsBoundedAndMadeValidText) {
  auto link = open();
  struct Case {
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"Quad RS232-HS A", "Quad RS232-HS A"},
      {std::string(64, 'q'), std::string(64, 'q')},  // no NUL: all 64 bytes, nothing beyond
      {"bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},  // a truncated sequence is one replacement
  };
  for (const auto& c : cases) {
    // Clearing first leaves a NUL after each shorter raw string.
    std::memset(fake_->info_description, 0, 64);
    std::memcpy(fake_->info_description, c.raw.data(), c.raw.size());
    EXPECT_EQ(run(link.description()).value(), c.text);
    auto entry = run(DeviceListEntry::from_d2xx(link));
    EXPECT_EQ(entry.value(), (DeviceListEntry{DeviceListEntry::D2xx{"FT4X2A", std::nullopt, 0, c.text}}));
  }
  // The device-info query passes a null reserved pointer.
  EXPECT_EQ(calls().back(), "FT_GetDeviceInfo(null)");
  // When the device-info query fails, both the description and the list entry report Other.
  fake_->status[kD2xxGetDeviceInfo] = 4;
  EXPECT_EQ(run(link.description()).error(), ConnectionError::Other);
  EXPECT_EQ(run(DeviceListEntry::from_d2xx(link)).error(), ConnectionError::Other);
}

TEST_F(D2xxLink, DescribedFromStoredValuesAndShownInDebugForm) {
  auto link = open(250000);
  Connection connection(link);
  clear_calls();
  // Built from values stored at creation; the empty log afterwards shows the device was not
  // queried.
  auto info = run(ConnectionInfo::from(connection));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(nlohmann::ordered_json(*info).dump(),
            R"({"serial_number":"FT4X2A","com_port":null,"baud_rate":250000,"rts_cts":false})");
  EXPECT_TRUE(calls().empty());  // no device access
  EXPECT_THAT(connection.debug(),
              testing::MatchesRegex(R"(D2xx\(D2xxConnection \{ inner: .+, serial_number: "FT4X2A", )"
                                    R"(baud_rate: 250000, rts_cts_enabled: false \}\))"));
}

}  // namespace
