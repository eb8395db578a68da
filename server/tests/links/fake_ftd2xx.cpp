// A fake D2XX library whose devices and call results the test sets; it records every call.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fake_ftd2xx.h"

using quillon_backend::connection::d2xx::FT_DEVICE_LIST_INFO_NODE;
using quillon_backend::connection::d2xx::FT_HANDLE;
using FT_STATUS = std::uint32_t;

namespace {
// One global state for the whole library, handed to tests by fake_d2xx_state.
FakeD2xxState g_state{};
// Its address is the only handle valid() accepts.
int g_device;  // the address of this is the one handle
bool g_open = false;  // between a successful FT_OpenEx and its FT_Close (atomic builtins: any thread)

template <class... Args>
void record(const char* format, Args... args) {
  // At most 40 rows are kept; snprintf truncates each to 80 bytes, and later calls go unrecorded.
  if (g_state.log_size < 40) std::snprintf(g_state.log[g_state.log_size++], 80, format, args...);
}

// Any other handle makes a call return status 1.
bool valid(FT_HANDLE handle) { return handle == &g_device; }

std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
// While true, FT_OpenEx waits after recording its call until fake_d2xx_hold_open(0) clears it.
bool g_hold_open = false;
}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT FakeD2xxState* fake_d2xx_state() { return &g_state; }

EXPORT void fake_d2xx_hold_open(int hold) {
  {
    std::lock_guard lock(g_hold_mutex);
    g_hold_open = hold != 0;
  }
  // Notifying after the lock is released wakes any opener parked below.
  g_hold_changed.notify_all();
}

EXPORT FT_STATUS FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) {
  // Recorded before the hold, so the log shows an open that is still waiting.
  record("FT_OpenEx(%s, %u)", static_cast<const char*>(arg), flags);
  {
    std::unique_lock lock(g_hold_mutex);
    g_hold_changed.wait(lock, [] { return !g_hold_open; });
  }
  // A forced status wins over every other check.
  if (g_state.status[kD2xxOpenEx] != 0) return g_state.status[kD2xxOpenEx];
  if (std::strcmp(static_cast<const char*>(arg), g_state.open_serial) != 0) return 2;
  // The exchange marks the device open; if it was open already and exclusive is set, the call
  // returns 3 and the mark stays set.
  if (__atomic_exchange_n(&g_open, true, __ATOMIC_SEQ_CST) && g_state.exclusive != 0) return 3;
  *handle = &g_device;
  return 0;
}

EXPORT FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, std::uint8_t word, std::uint8_t stop, std::uint8_t parity) {
  record("FT_SetDataCharacteristics(%u, %u, %u)", word, stop, parity);
  return valid(h) ? g_state.status[kD2xxSetDataCharacteristics] : 1;
}

EXPORT FT_STATUS FT_SetBaudRate(FT_HANDLE h, std::uint32_t baud) {
  record("FT_SetBaudRate(%u)", baud);
  if (!valid(h)) return 1;
  // The baud rate is stored only when the call succeeds.
  if (g_state.status[kD2xxSetBaudRate] == 0) g_state.baud_rate = baud;
  return g_state.status[kD2xxSetBaudRate];
}

EXPORT FT_STATUS FT_SetTimeouts(FT_HANDLE h, std::uint32_t read, std::uint32_t write) {
  record("FT_SetTimeouts(%u, %u)", read, write);
  return valid(h) ? g_state.status[kD2xxSetTimeouts] : 1;
}

EXPORT FT_STATUS FT_SetFlowControl(FT_HANDLE h, std::uint16_t flow, std::uint8_t xon, std::uint8_t xoff) {
  record("FT_SetFlowControl(0x%04x, %u, %u)", flow, xon, xoff);
  if (!valid(h)) return 1;
  if (g_state.status[kD2xxSetFlowControl] == 0) g_state.flow_control = flow;
  return g_state.status[kD2xxSetFlowControl];
}

EXPORT FT_STATUS FT_Purge(FT_HANDLE h, std::uint32_t mask) {
  record("FT_Purge(%u)", mask);
  if (!valid(h)) return 1;
  // Mask 1 has its own status; every other mask shares the kD2xxPurge slot.
  return mask == 1 ? g_state.purge_rx_status : g_state.status[kD2xxPurge];
}

EXPORT FT_STATUS FT_Write(FT_HANDLE h, void* buffer, std::uint32_t length, std::uint32_t* written) {
  record("FT_Write(%u)", length);
  if (!valid(h)) return 1;
  if (g_state.status[kD2xxWrite] != 0) return g_state.status[kD2xxWrite];
  *written = g_state.write_limit != 0 && g_state.write_limit < length ? g_state.write_limit : length;
  return 0;
}

EXPORT FT_STATUS FT_Read(FT_HANDLE h, void* buffer, std::uint32_t length, std::uint32_t* read) {
  record("FT_Read(%u)", length);
  // Counted before the handle check, atomically, because tests read it from other threads.
  __atomic_add_fetch(&g_state.read_count, 1, __ATOMIC_RELAXED);
  if (!valid(h)) return 1;
  if (g_state.status[kD2xxRead] != 0) return g_state.status[kD2xxRead];
  // Copies the smaller of the queued read_length and the requested length.
  std::uint32_t n = g_state.read_length < length ? g_state.read_length : length;
  std::memcpy(buffer, g_state.read_data, n);
  *read = n;
  return 0;
}

EXPORT FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, std::uint32_t* type, std::uint32_t* id, char* serial,
                                  char* description, void* reserved) {
  // Only whether the reserved pointer is null is logged.
  record("FT_GetDeviceInfo(%s)", reserved == nullptr ? "null" : "non-null");
  if (!valid(h)) return 1;
  if (g_state.status[kD2xxGetDeviceInfo] != 0) return g_state.status[kD2xxGetDeviceInfo];
  *type = 7;
  *id = 0x04036011;
  // Fixed 16 serial bytes and 64 description bytes are copied as they are, with no terminator
  // added.
  std::memcpy(serial, g_state.open_serial, 16);
  std::memcpy(description, g_state.info_description, 64);
  return 0;
}

EXPORT FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) {
  record("FT_CreateDeviceInfoList()");
  if (g_state.status[kD2xxCreateDeviceInfoList] != 0) return g_state.status[kD2xxCreateDeviceInfoList];
  *count = g_state.device_count;
  return 0;
}

EXPORT FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) {
  record("FT_GetDeviceInfoList(%u)", *count);
  if (g_state.status[kD2xxGetDeviceInfoList] != 0) return g_state.status[kD2xxGetDeviceInfoList];
  // Copies device_count nodes, whatever count the caller passed in.
  for (std::uint32_t i = 0; i < g_state.device_count; ++i) list[i] = g_state.nodes[i];
  *count = g_state.device_count;
  return 0;
}

EXPORT FT_STATUS FT_GetQueueStatus(FT_HANDLE h, std::uint32_t* rx_bytes) {
  record("FT_GetQueueStatus()");
  if (!valid(h)) return 1;
  if (g_state.status[kD2xxGetQueueStatus] != 0) return g_state.status[kD2xxGetQueueStatus];
  *rx_bytes = g_state.rx_queue;
  return 0;
}

EXPORT FT_STATUS FT_Close(FT_HANDLE h) {
  record("FT_Close()");
  if (!valid(h)) return 1;
  // Clearing the open mark lets the next FT_OpenEx succeed even when exclusive is set.
  __atomic_store_n(&g_open, false, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&g_state.close_count, 1, __ATOMIC_SEQ_CST);  // tests read it from other threads
  // The close is counted even when its status is forced non-zero.
  return g_state.status[kD2xxClose];
}
