// A fake D3XX library: the device table and the status of every call come from a control
// block that the test fills in.
#include <algorithm>
#include <cstring>

#include "fake_ftd3xx.h"

namespace {
// Zero-initialised, so by default every call returns status 0, no devices are listed and transfers
// move the whole length; the test changes it through fake_d3xx_state.
FakeD3xxState g_state{};

// Counts the call even when its configured status is non-zero; callers return that status at once,
// before writing any output.
std::uint64_t enter(FakeD3xxCall call) {
  ++g_state.calls[call];
  return g_state.status[call];
}

// A limit of 0 means no limit: with a limit of 16, a length of 100 gives 16, and with 0 it gives
// 100.
std::uint64_t transfer_size(std::uint64_t length) {
  return g_state.transfer_limit == 0 ? length : std::min(length, g_state.transfer_limit);
}
}  // namespace

using ft60x::FT_DEVICE_LIST_INFO_NODE;
using ft60x::FT_HANDLE;

extern "C" {

// Gives the test the one process-wide control block, looked up with dlsym on the loaded fake.
__attribute__((visibility("default"))) FakeD3xxState* fake_d3xx_state() { return &g_state; }

__attribute__((visibility("default"))) std::uint64_t FT_CreateDeviceInfoList(std::uint64_t* count) {
  // On a failing status *count keeps whatever the caller put there.
  if (auto s = enter(kFakeCreate)) return s;
  *count = g_state.device_count;
  return 0;
}

// Like a real library, writes every device it knows, whatever count it was given.
__attribute__((visibility("default"))) std::uint64_t FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list,
                                                                          std::uint64_t* count) {
  if (auto s = enter(kFakeGetList)) return s;
  // Writes device_count nodes whatever *count was on entry, so the caller's list must hold them
  // all.
  for (std::uint64_t i = 0; i < g_state.device_count; ++i) list[i] = g_state.nodes[i];
  *count = g_state.device_count;
  return 0;
}

__attribute__((visibility("default"))) std::uint64_t FT_GetDeviceInfoDetail(
    std::uint64_t index, std::uint64_t* flags, std::uint64_t* type, std::uint64_t* id,
    std::uint64_t* loc_id, void* serial, void* description, FT_HANDLE* handle) {
  // Recorded before the status check, so a failing call still shows which index was asked for.
  g_state.last_index = index;
  if (auto s = enter(kFakeDetail)) return s;
  // An index past the table returns 2 after the call was counted, and writes no output.
  if (index >= g_state.device_count) return 2;
  const auto& node = g_state.nodes[index];
  *flags = node.flags;
  *type = node.type;
  *id = node.id;
  *loc_id = node.loc_id;
  // Copies each whole fixed-size field, so the serial and description buffers must be at least
  // that large.
  std::memcpy(serial, node.serial_number, sizeof node.serial_number);
  std::memcpy(description, node.description, sizeof node.description);
  *handle = node.handle;
  return 0;
}

__attribute__((visibility("default"))) std::uint64_t FT_Close(FT_HANDLE handle) {
  // The handle is recorded even when the configured status makes the close fail.
  g_state.last_handle = handle;
  return enter(kFakeClose);
}

__attribute__((visibility("default"))) std::uint64_t FT_WritePipeEx(FT_HANDLE handle, std::uint8_t pipe,
                                                                    std::uint8_t* data, std::uint64_t length,
                                                                    std::uint64_t* transferred,
                                                                    void* overlapped) {
  g_state.last_handle = handle;
  g_state.last_pipe = pipe;
  g_state.last_length = length;
  g_state.last_overlapped = overlapped;
  // Only the first 64 bytes are kept: a length of 100 records 64, a length of 10 records 10, and
  // this happens even for a failing write.
  std::memcpy(g_state.last_written, data, std::min<std::uint64_t>(length, sizeof g_state.last_written));
  if (auto s = enter(kFakeWrite)) return s;
  *transferred = transfer_size(length);
  return 0;
}

__attribute__((visibility("default"))) std::uint64_t FT_ReadPipe(FT_HANDLE handle, std::uint8_t pipe,
                                                                 std::uint8_t* buffer, std::uint64_t length,
                                                                 std::uint64_t* transferred, void* overlapped) {
  g_state.last_handle = handle;
  g_state.last_pipe = pipe;
  g_state.last_length = length;
  g_state.last_overlapped = overlapped;
  if (auto s = enter(kFakeRead)) return s;
  // The smallest of the asked length, the transfer limit and read_length: length 32, no limit and
  // read_length 10 give 10 bytes.
  std::uint64_t n = std::min(transfer_size(length), g_state.read_length);
  std::memcpy(buffer, g_state.read_data, n);
  *transferred = n;
  return 0;
}

__attribute__((visibility("default"))) std::uint64_t FT_SetPipeTimeout(FT_HANDLE handle, std::uint8_t pipe,
                                                                       std::uint64_t timeout_ms) {
  g_state.last_handle = handle;
  g_state.last_pipe = pipe;
  g_state.last_timeout_ms = timeout_ms;
  // The timeout is recorded before the configured status is returned.
  return enter(kFakeTimeout);
}

#ifndef FAKE_D3XX_WITHOUT_ABORT
// Left out when FAKE_D3XX_WITHOUT_ABORT is defined, which gives a library that lacks this symbol.
__attribute__((visibility("default"))) std::uint64_t FT_AbortPipe(FT_HANDLE handle, std::uint8_t pipe) {
  g_state.last_handle = handle;
  g_state.last_abort_pipe = pipe;
  return enter(kFakeAbort);
}
#endif

}  // extern "C"
