// The device wrapper and the entry points' statuses, against the fake library.
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "ft60x/device.hpp"
#include "test_support.hpp"

namespace {

using ft60x::D3xxError;
using Kind = ft60x::D3xxError::Kind;
using namespace std::chrono_literals;

// Handle values are compared and echoed back, never dereferenced by this code.
ft60x::FT_HANDLE handle_of(std::uintptr_t value) { return reinterpret_cast<ft60x::FT_HANDLE>(value); }

// Builds one list record. Strings are cut to the field width with no zero byte added, so a
// 16-character serial fills its field.
ft60x::FT_DEVICE_LIST_INFO_NODE node(const char* serial, const char* description, std::uintptr_t handle) {
  ft60x::FT_DEVICE_LIST_INFO_NODE n{};
  n.flags = 1;
  n.type = 600;
  n.id = 0x0403601f;
  n.loc_id = 7;
  std::memcpy(n.serial_number, serial, std::min(std::strlen(serial), sizeof n.serial_number));
  std::memcpy(n.description, description, std::min(std::strlen(description), sizeof n.description));
  n.handle = handle_of(handle);
  return n;
}

class Ft60xDevice : public testing::Test {
 protected:
  // Loads the library once for the suite. AlreadyLoaded is accepted since the library stays loaded
  // for the whole process.
  static void SetUpTestSuite() {
    auto loaded = ft60x::load_dylib(FAKE_D3XX_SO);
    ASSERT_TRUE(loaded.has_value() || loaded.error().kind() == Kind::AlreadyLoaded);
  }
  void SetUp() override {
    fake_ = loaded_fake_state(FAKE_D3XX_SO);
    ASSERT_NE(fake_, nullptr);
    // Zeroing resets statuses, counts and records, so each test starts with no devices and every
    // call succeeding.
    std::memset(fake_, 0, sizeof *fake_);
  }
  FakeD3xxState* fake_ = nullptr;
};

TEST_F(Ft60xDevice, StatusesBecomeErrors) {
  struct Case {
    std::uint64_t status;
    bool ok;
    Kind kind;
  };
  // Covers both ends of the Status range and the first value beyond it. 0 is success and carries
  // no error.
  const Case cases[] = {
      {0, true, Kind::Status},           {1, false, Kind::Status},
      {6, false, Kind::Status},          {32, false, Kind::Status},
      {33, false, Kind::UnknownStatus},  {std::numeric_limits<std::uint64_t>::max(), false, Kind::UnknownStatus},
  };
  for (const auto& c : cases) {
    // The status is set only for the timeout entry point, which reports it unchanged.
    fake_->status[kFakeTimeout] = c.status;
    auto result = ft60x::FT_SetPipeTimeout(handle_of(1), 0x82, 5);
    ASSERT_EQ(result.has_value(), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_EQ(result.error().kind(), c.kind) << c.status;
      EXPECT_EQ(result.error().status_value(), c.status);
    }
  }
}

TEST_F(Ft60xDevice, ListsDevicesInOrderAndNeverOverrunsTheArray) {
  // With no devices the list is empty, even though 32 zeroed slots were passed.
  auto empty = ft60x::list_devices();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // More devices than the 32 slots a list has by default.
  fake_->device_count = 40;
  // 40 records exceed the 32-slot minimum, so the array must grow to the reported count.
  for (std::uint64_t i = 0; i < 40; ++i) fake_->nodes[i] = node(("SN" + std::to_string(i)).c_str(), "FT601", 100 + i);
  auto listed = ft60x::list_devices();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 40u);
  for (std::uint64_t i = 0; i < 40; ++i) {
    const auto& d = (*listed)[i];
    EXPECT_EQ(d.index, i);
    EXPECT_EQ(d.serial_number().value(), "SN" + std::to_string(i));
    EXPECT_EQ(d.description().value(), "FT601");
    EXPECT_EQ(d.handle, handle_of(100 + i));
    EXPECT_EQ(d.type, 600u);
    EXPECT_EQ(d.loc_id, 7u);
  }

  // A failure of the second list call is passed through as it is.
  fake_->status[kFakeGetList] = 4;
  auto failed = ft60x::list_devices();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), D3xxError::status(4));
}

TEST_F(Ft60xDevice, TextFieldsAreBoundedAndChecked) {
  struct Case {
    std::vector<std::uint8_t> serial;
    bool ok;
    std::string text;
  };
  // Cases: plain ASCII, empty, an invalid byte, a two-byte sequence, that sequence cut short, a
  // full field with no zero, and a leading zero hiding later bytes.
  const Case cases[] = {
      {{'A', 'B', 'C'}, true, "ABC"},
      {{}, true, ""},
      {{'A', 0xFF, 'C'}, false, ""},
      {{0xC3, 0xA9}, true, "\xC3\xA9"},
      {{0xC3}, false, ""},  // cut multi-byte sequence
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', 'A', 'B', 'C', 'D', 'E', 'F'}, true, "1234567890ABCDEF"},
      {{0, 'X'}, true, ""},
  };
  for (const auto& c : cases) {
    ft60x::DeviceInfo info;
    std::copy(c.serial.begin(), c.serial.end(), info.serial_number_field.begin());
    auto text = info.serial_number();
    ASSERT_EQ(text.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*text, c.text);
    } else {
      EXPECT_EQ(text.error(), D3xxError::status(32));
    }
  }
  ft60x::DeviceInfo full;
  full.description_field.fill('d');  // no zero byte: the whole field, nothing beyond it
  EXPECT_EQ(full.description().value(), std::string(32, 'd'));
}

TEST_F(Ft60xDevice, PipeDirectionIsCheckedBeforeTheLibrary) {
  ft60x::Device device(handle_of(0x10));
  std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  // Read pipes 0x82 to 0x85 are refused for writing, and 0x02, 0x81 and 0x86 for reading, each
  // with status 6 and no library call.
  for (std::uint8_t pipe : {0x82, 0x83, 0x84, 0x85}) {
    EXPECT_EQ(device.write(pipe, bytes).error(), D3xxError::status(6));
  }
  EXPECT_EQ(fake_->calls[kFakeWrite], 0u);
  std::vector<std::uint8_t> buffer(16);
  for (std::uint8_t pipe : {0x02, 0x81, 0x86}) {
    EXPECT_EQ(device.read(pipe, buffer).error(), D3xxError::status(6));
  }
  EXPECT_EQ(fake_->calls[kFakeRead], 0u);

  // The transfer stops after three bytes, and the short count is returned as success.
  fake_->transfer_limit = 3;
  auto written = device.write(0x02, bytes);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 3u);  // short transfer, not retried
  EXPECT_EQ(fake_->calls[kFakeWrite], 1u);
  EXPECT_EQ(fake_->last_pipe, 0x02);
  EXPECT_EQ(fake_->last_length, 4u);
  EXPECT_EQ(fake_->last_handle, handle_of(0x10));
  EXPECT_EQ(fake_->last_overlapped, nullptr);

  fake_->transfer_limit = 0;
  // Five bytes come back into a 16-byte buffer. The length passed is the buffer's full size.
  fake_->read_length = 5;
  std::memcpy(fake_->read_data, "\xFA\xCE\x01\x02\x03", 5);
  auto read = device.read(0x85, buffer);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, 5u);
  EXPECT_EQ(fake_->last_pipe, 0x85);
  EXPECT_EQ(fake_->last_length, 16u);
  EXPECT_EQ(buffer[0], 0xFA);
  EXPECT_EQ(buffer[4], 0x03);
}

TEST_F(Ft60xDevice, FailedTransferAbortsThePipeAndTheAbortErrorWins) {
  ft60x::Device device(handle_of(0x10));
  std::vector<std::uint8_t> bytes = {9};
  std::vector<std::uint8_t> buffer(4);
  struct Case {
    std::uint64_t abort_status;
    std::uint64_t expected;
  };
  // With a successful abort the transfer's status 4 is returned; abort status 19 replaces it.
  for (auto c : {Case{0, 4}, Case{19, 19}}) {
    // Reset per case so that the abort count covers exactly one write and one read.
    std::memset(fake_, 0, sizeof *fake_);
    fake_->status[kFakeWrite] = 4;
    fake_->status[kFakeRead] = 4;
    fake_->status[kFakeAbort] = c.abort_status;
    EXPECT_EQ(device.write(0x02, bytes).error(), D3xxError::status(c.expected));
    EXPECT_EQ(fake_->last_abort_pipe, 0x02);
    EXPECT_EQ(device.read(0x83, buffer).error(), D3xxError::status(c.expected));
    EXPECT_EQ(fake_->last_abort_pipe, 0x83);
    EXPECT_EQ(fake_->calls[kFakeAbort], 2u);
  }
}

TEST_F(Ft60xDevice, IndexAndInfoFindTheDeviceByHandle) {
  fake_->device_count = 4;
  fake_->nodes[0] = node("S0", "first", 0);  // null handles never match
  fake_->nodes[1] = node("S1", "second", 0x11);
  fake_->nodes[2] = node("S2", "third", 0x22);
  // Two records share 0x22. The first one, at index 2, is the one found.
  fake_->nodes[3] = node("S3", "fourth", 0x22);
  ft60x::Device listed(handle_of(0x22));
  EXPECT_EQ(listed.index().value(), 2u);
  auto info = listed.info();
  ASSERT_TRUE(info.has_value());
  // The detail call received the index found by the list scan.
  EXPECT_EQ(fake_->last_index, 2u);
  EXPECT_EQ(info->index, 2u);
  EXPECT_EQ(info->serial_number().value(), "S2");
  EXPECT_EQ(info->description().value(), "third");
  EXPECT_EQ(info->handle, handle_of(0x22));

  ft60x::Device gone(handle_of(0x99));
  // An unlisted handle gives status 2, and info fails the same way before asking for detail.
  EXPECT_EQ(gone.index().error(), D3xxError::status(2));
  EXPECT_EQ(gone.info().error(), D3xxError::status(2));
  ft60x::Device null_handle(nullptr);
  EXPECT_EQ(null_handle.index().error(), D3xxError::status(2));

  // A detail failure surfaces from info, and a failure of the first list call from index.
  fake_->status[kFakeDetail] = 17;
  EXPECT_EQ(listed.info().error(), D3xxError::status(17));
  fake_->status[kFakeCreate] = 3;
  EXPECT_EQ(listed.index().error(), D3xxError::status(3));
}

TEST_F(Ft60xDevice, TimeoutsAreWholeMilliseconds) {
  ft60x::Device device(handle_of(0x10));
  struct Case {
    std::chrono::nanoseconds timeout;
    std::uint64_t ms;
  };
  // Nanoseconds are truncated to whole milliseconds, so 2500us gives 2 and 900us gives 0.
  for (auto c : {Case{1500ms, 1500}, Case{2500us, 2}, Case{900us, 0}, Case{0ns, 0}, Case{3s, 3000}}) {
    ASSERT_TRUE(device.set_timeout(0x82, c.timeout).has_value());
    EXPECT_EQ(fake_->last_timeout_ms, c.ms);
    EXPECT_EQ(fake_->last_pipe, 0x82);
  }
}

TEST_F(Ft60xDevice, DroppingTheOwnerClosesOnce) {
  {
    ft60x::Device first(handle_of(0x33));
    // Moving leaves first null, so leaving the scope closes 0x33 just once.
    ft60x::Device second(std::move(first));
    EXPECT_EQ(fake_->calls[kFakeClose], 0u);
  }
  EXPECT_EQ(fake_->calls[kFakeClose], 1u);
  EXPECT_EQ(fake_->last_handle, handle_of(0x33));
  fake_->status[kFakeClose] = 5;  // a failing close is ignored
  { ft60x::Device failing(handle_of(0x44)); }
  // The failing close still counts as a call, and the destructor does not throw.
  EXPECT_EQ(fake_->calls[kFakeClose], 2u);
  // debug prints the handle as a hexadecimal pointer.
  EXPECT_EQ(ft60x::Device(handle_of(0x10)).debug(), "Device { handle: 0x10 }");
}

}  // namespace
