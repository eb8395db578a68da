// Control block of the fake D3XX library built for the tests. The test reaches it through
// the exported function `fake_d3xx_state` of the loaded fake.
#pragma once

#include <cstdint>

#include "ft60x/ffi.hpp"

enum FakeD3xxCall {
  kFakeCreate,
  kFakeGetList,
  kFakeDetail,
  kFakeClose,
  kFakeWrite,
  kFakeRead,
  kFakeTimeout,
  kFakeAbort,
  kFakeCallCount,
};

struct FakeD3xxState {
  std::uint64_t status[kFakeCallCount];  // status each entry point returns
  std::uint64_t calls[kFakeCallCount];   // how often each was called
  std::uint64_t device_count;            // devices the fake reports and writes into the list
  ft60x::FT_DEVICE_LIST_INFO_NODE nodes[64];
  std::uint64_t transfer_limit;          // 0: transfers move the whole length
  std::uint8_t read_data[64];
  std::uint64_t read_length;
  // Arguments of the last calls.
  ft60x::FT_HANDLE last_handle;
  std::uint8_t last_pipe;
  std::uint8_t last_abort_pipe;
  std::uint64_t last_length;
  std::uint64_t last_timeout_ms;
  std::uint64_t last_index;
  std::uint8_t last_written[64];
  void* last_overlapped;
};

using FakeD3xxStateFn = FakeD3xxState* (*)();
