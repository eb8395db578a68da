// Control block of the fake D2XX library built for the tests, reached through its exported
// function `fake_d2xx_state`.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

#include "connection/d2xx_api.hpp"

enum FakeD2xxCall {
  kD2xxOpenEx,
  kD2xxSetDataCharacteristics,
  kD2xxSetBaudRate,
  kD2xxSetTimeouts,
  kD2xxSetFlowControl,
  kD2xxPurge,
  kD2xxWrite,
  kD2xxRead,
  kD2xxGetDeviceInfo,
  kD2xxCreateDeviceInfoList,
  kD2xxGetDeviceInfoList,
  kD2xxClose,
  kD2xxGetQueueStatus,
  kD2xxCallCount,
};

struct FakeD2xxState {
  std::uint32_t status[kD2xxCallCount];  // what each call returns (a found device is still needed to open)
  std::uint32_t purge_rx_status;         // FT_Purge with FT_PURGE_RX returns this instead
  char open_serial[32];                  // the one serial number FT_OpenEx finds
  std::uint32_t device_count;            // nodes of the device list
  quillon_backend::connection::d2xx::FT_DEVICE_LIST_INFO_NODE nodes[8];
  std::uint32_t write_limit;             // 0: writes take every byte
  std::uint8_t read_data[64];
  std::uint32_t read_length;
  char info_description[64];             // raw bytes FT_GetDeviceInfo reports
  std::uint32_t close_count;
  char log[40][80];                      // every call with its arguments, in order
  std::uint32_t log_size;
  std::uint32_t baud_rate;     // the device's settings after the last successful call
  std::uint32_t flow_control;
  // Non-zero: FT_OpenEx refuses (3, "not opened") while the device is open, as a real device
  // does; zero lets a test open it any number of times.
  std::uint32_t exclusive;
  std::uint32_t read_count;  // FT_Read calls so far (atomic: the reader's thread counts them)
  std::uint32_t rx_queue;    // what FT_GetQueueStatus reports waiting
};

// fake_d2xx_hold_open(1): FT_OpenEx waits until fake_d2xx_hold_open(0) (a slow open).
using FakeD2xxHoldOpenFn = void (*)(int);

using FakeD2xxStateFn = FakeD2xxState* (*)();

// For the tests of the workers: makes the fake library at `so` this process's D2XX library and
// resets its state to one device, serial number "FT4X2A", that opens. `set_api(nullptr)` undoes
// the first part in a test's tear-down.
inline FakeD2xxState* use_fake_d2xx(const char* so) {
  auto api = quillon_backend::connection::d2xx::load_library(so);
  if (api == nullptr) return nullptr;
  quillon_backend::connection::d2xx::set_api(api);
  auto control = reinterpret_cast<FakeD2xxStateFn>(::dlsym(::dlopen(so, RTLD_NOW), "fake_d2xx_state"));
  FakeD2xxState* fake = control();
  std::memset(fake, 0, sizeof *fake);
  std::strcpy(fake->open_serial, "FT4X2A");
  return fake;
}
