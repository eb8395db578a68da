// list_devices on this machine, with the real serial-port listing, the default D2XX choice
// and no D3XX library loaded.
#include <filesystem>

#include <gtest/gtest.h>

#include "connection/d2xx_api.hpp"
#include "connection/list_devices.hpp"
#include "logging/capture.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon_backend::connection;

TEST(SystemDeviceListing, OnlyTheSerialPortsThatExist) {
  logging::CaptureGuard capture;
  auto listed = list_devices();
  ASSERT_TRUE(listed.has_value());
  for (const auto& entry : *listed) {
    ASSERT_TRUE(std::holds_alternative<DeviceListEntry::Serial>(entry.value))
        << nlohmann::ordered_json(entry).dump();  // no D2XX or D3XX device is attached here
    EXPECT_TRUE(std::filesystem::exists(std::get<DeviceListEntry::Serial>(entry.value).port));
  }
  // The D3XX library is not loaded, so that group fails alone.
  auto errors = links_test::error_events(capture, "failed to list devices");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].spans.back().name, "list_d3xx_devices");
}

// Without the vendor library, D2XX calls go to libftdi1: no device here, and opening fails.
TEST(SystemDeviceListing, LibftdiStandsInForTheVendorLibrary) {
  namespace d2xx = quillon_backend::connection::d2xx;
  auto api = d2xx::ftdi_api();
  std::uint32_t count = 99;
  ASSERT_EQ(api->FT_CreateDeviceInfoList(&count), d2xx::FT_OK);
  EXPECT_EQ(count, 0u);
  d2xx::FT_HANDLE handle = nullptr;
  char serial[] = "FT0000A";
  EXPECT_EQ(api->FT_OpenEx(serial, d2xx::FT_OPEN_BY_SERIAL_NUMBER, &handle), d2xx::FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(api->FT_OpenEx(serial, 2, &handle), d2xx::FT_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
