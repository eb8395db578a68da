// list_devices over fake serial ports, the fake D2XX library and the fake D3XX library.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/list_devices.hpp"
#include "connection/serial_port.hpp"
#include "fake_ftd2xx.h"
#include "fake_ftd3xx.h"
#include "test_support.hpp"

namespace {

using namespace quillon_backend::connection;
using links_test::event_lines;
using quillon_backend::error::ConnectionError;

// Serial backend for the listing tests: opening any port fails with no_such_device, so only
// list_ports matters here, and it reports two fixed paths unless `fail` is set.
class FakePorts : public serial::Backend {
 public:
  bool fail = false;
  boost::system::result<std::unique_ptr<serial::Port>> open(const std::string&, std::uint32_t) override {
    return boost::system::errc::make_error_code(boost::system::errc::no_such_device);
  }
  boost::system::result<std::vector<std::string>> list_ports() override {
    // Setting `fail` makes the serial group of list_devices fail as a whole, with io_error.
    if (fail) return boost::system::errc::make_error_code(boost::system::errc::io_error);
    return std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyACM0"};
  }
};

// Writes a device node's serial number and description without their terminating NUL; the memset
// below supplies it whenever a text is shorter than its array.
template <class Node>
void fill(Node& node, const std::string& serial, const std::string& description) {
  // Zeroing first also clears every other field of the node, so leftovers from an earlier test
  // cannot leak into this one.
  std::memset(&node, 0, sizeof node);
  std::memcpy(node.serial_number, serial.data(), serial.size());
  std::memcpy(node.description, description.data(), description.size());
}

class DeviceListing : public testing::Test {
 protected:
  // Each test starts with three D2XX nodes and five D3XX nodes, every fake call returning status
  // 0; single tests then change statuses or nodes.
  void SetUp() override {
    serial::set_backend(ports_);
    d2xx::set_api(d2xx::load_library(FAKE_D2XX_SO));
    // The control block is wiped after the library is installed, so the serial "FT4X2A" that
    // use_fake_d2xx sets is absent here; only the listing calls are exercised.
    d2xx_ = links_test::fake_control<FakeD2xxStateFn>(FAKE_D2XX_SO, "fake_d2xx_state")();
    std::memset(d2xx_, 0, sizeof *d2xx_);
    d2xx_->device_count = 3;
    fill(d2xx_->nodes[0], "FT01A", "Quad RS232-HS A");
    // A node with an empty serial number, which the expected D2XX list leaves out.
    fill(d2xx_->nodes[1], "", "no serial");
    fill(d2xx_->nodes[2], "FT01C", "Quad RS232-HS C");

    auto loaded = ft60x::load_dylib(FAKE_D3XX_SO);
    // The D3XX library stays loaded for the rest of the process, so every test after the first
    // gets AlreadyLoaded, which is accepted as success.
    ASSERT_TRUE(loaded || loaded.error().kind() == ft60x::D3xxError::Kind::AlreadyLoaded);
    d3xx_ = links_test::fake_control<FakeD3xxStateFn>(FAKE_D3XX_SO, "fake_d3xx_state")();
    std::memset(d3xx_, 0, sizeof *d3xx_);
    d3xx_->device_count = 5;
    fill(d3xx_->nodes[0], "D3A", "FT601 A");
    // The expected D3XX list keeps only the first and last nodes: these three, with an invalid
    // serial, an empty serial and an invalid description byte, are all dropped.
    fill(d3xx_->nodes[1], "\xFF\xFE", "bad serial");
    fill(d3xx_->nodes[2], "", "empty serial");
    fill(d3xx_->nodes[3], "D3D", "bad \xC3 description");
    fill(d3xx_->nodes[4], "D3E", "FT601 E");
  }
  void TearDown() override {
    // Only the serial backend and the D2XX api are reset; the fixture never unloads the D3XX
    // library.
    serial::set_backend(nullptr);
    d2xx::set_api(nullptr);
  }

  std::shared_ptr<FakePorts> ports_ = std::make_shared<FakePorts>();
  FakeD2xxState* d2xx_ = nullptr;
  FakeD3xxState* d3xx_ = nullptr;
};

// Bit 0 of `failing` breaks the serial group, bit 1 the D2XX group, bit 2 the D3XX group. With
// failing = 5, serial and D3XX fail, so the result holds just the two D2XX entries and two error
// lines appear in span order.
TEST_F(DeviceListing, EachCombinationOfFailingGroups) {
  const std::vector<DeviceListEntry> serial = {DeviceListEntry{DeviceListEntry::Serial{"/dev/ttyUSB1"}},
                                               DeviceListEntry{DeviceListEntry::Serial{"/dev/ttyACM0"}}};
  // Index counts the skipped node too.
  const std::vector<DeviceListEntry> d2xx = {
      DeviceListEntry{DeviceListEntry::D2xx{"FT01A", std::nullopt, 0, "Quad RS232-HS A"}},
      DeviceListEntry{DeviceListEntry::D2xx{"FT01C", std::nullopt, 2, "Quad RS232-HS C"}}};
  const std::vector<DeviceListEntry> d3xx = {DeviceListEntry{DeviceListEntry::D3xx{"D3A", "FT601 A"}},
                                             DeviceListEntry{DeviceListEntry::D3xx{"D3E", "FT601 E"}}};
  // Indexed by bit, in the order list_devices logs its groups.
  const char* spans[] = {"list_serial_devices", "list_d2xx_devices", "list_d3xx_devices"};
  for (int failing = 0; failing < 8; ++failing) {
    SCOPED_TRACE(failing);
    ports_->fail = failing & 1;
    d2xx_->status[kD2xxCreateDeviceInfoList] = (failing & 2) ? 4 : 0;
    d3xx_->status[kFakeCreate] = (failing & 4) ? 3 : 0;
    logging::CaptureGuard capture;
    auto listed = list_devices();

    std::vector<std::string> expected_errors;
    std::vector<DeviceListEntry> expected;
    const std::vector<DeviceListEntry>* groups[] = {&serial, &d2xx, &d3xx};
    for (int g = 0; g < 3; ++g) {
      if (failing & (1 << g)) {
        expected_errors.push_back(std::string("ERROR @ ") + spans[g] +
                                  " error=failed to list devices");
      } else {
        expected.insert(expected.end(), groups[g]->begin(), groups[g]->end());
      }
    }
    EXPECT_EQ(event_lines(capture), expected_errors);
    // Only when all three groups fail (7 = 0b111) is the whole call an error; any group that
    // succeeds gives a value, even an empty one.
    if (failing == 7) {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error(), ConnectionError::ListDevicesFailed);
    } else {
      ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(*listed, expected);
    }
  }
}

TEST_F(DeviceListing, SecondListCallFailuresAndEmptyLists) {
  // Device counting succeeds but fetching the node list fails, which still counts as a failed
  // group.
  d2xx_->status[kD2xxGetDeviceInfoList] = 4;
  d3xx_->status[kFakeGetList] = 4;
  logging::CaptureGuard capture;
  auto listed = list_devices();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);  // the serial ports only
  EXPECT_EQ(links_test::error_events(capture, "failed to list devices").size(), 2u);

  // Nothing attached, every query succeeding: an empty list, not an error.
  d2xx_->status[kD2xxGetDeviceInfoList] = 0;
  d3xx_->status[kFakeGetList] = 0;
  d2xx_->device_count = 0;
  d3xx_->device_count = 0;
  // With zero devices the listings skip nothing and report no error: an empty vector.
  auto no_devices = list_d2xx_devices();
  ASSERT_TRUE(no_devices.has_value());
  EXPECT_TRUE(no_devices->empty());
  EXPECT_TRUE(list_d3xx_devices().value().empty());
}

TEST_F(DeviceListing, D2xxTextsAreBoundedAndValidJson) {
  d2xx_->device_count = 1;
  // The serial fills all 16 bytes with no terminator; the expected entry is exactly 16 'S', so the
  // copy stops at the array's end.
  std::memset(d2xx_->nodes[0].serial_number, 'S', sizeof d2xx_->nodes[0].serial_number);  // no NUL in 16 bytes
  std::memset(d2xx_->nodes[0].description, 0, sizeof d2xx_->nodes[0].description);
  std::memcpy(d2xx_->nodes[0].description, "x\xFFy", 3);
  auto listed = list_d2xx_devices();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NO_THROW(nlohmann::ordered_json((*listed)[0]).dump());  // invalid UTF-8 would throw
  const auto& entry = std::get<DeviceListEntry::D2xx>((*listed)[0].value);
  EXPECT_EQ(entry.serial_number, std::string(16, 'S'));
  // The invalid byte 0xFF is replaced by the three-byte UTF-8 replacement character, keeping the
  // entry valid JSON, whereas a D3XX node with a bad description is dropped.
  EXPECT_EQ(entry.description, "x\xEF\xBF\xBDy");
}

}  // namespace
