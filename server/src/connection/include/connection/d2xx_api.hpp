// The D2XX calls the links use, declared here from their documented use, with two
// implementations: the vendor library "libftd2xx.so" loaded at run time when the system has
// it, else libftdi1 (FT4232H channels opened by serial number).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quillon_backend::connection::d2xx {

using FT_HANDLE = void*;
using FT_STATUS = std::uint32_t;

inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

inline constexpr std::uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
inline constexpr std::uint8_t FT_BITS_8 = 8;
inline constexpr std::uint8_t FT_STOP_BITS_1 = 0;
inline constexpr std::uint8_t FT_PARITY_NONE = 0;
inline constexpr std::uint16_t FT_FLOW_NONE = 0x0000;
inline constexpr std::uint16_t FT_FLOW_RTS_CTS = 0x0100;
inline constexpr std::uint32_t FT_PURGE_RX = 1;
inline constexpr std::uint32_t FT_PURGE_TX = 2;
inline constexpr std::uint32_t FT_DEVICE_4232H = 7;

// One record of the device list.
struct FT_DEVICE_LIST_INFO_NODE {
  std::uint32_t flags;
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t loc_id;
  char serial_number[16];
  char description[64];
  FT_HANDLE handle;
};

class Api {
 public:
  virtual ~Api() = default;
  virtual FT_STATUS FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) = 0;
  virtual FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                              std::uint8_t stop_bits, std::uint8_t parity) = 0;
  virtual FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud_rate) = 0;
  virtual FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t read_ms, std::uint32_t write_ms) = 0;
  virtual FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flow, std::uint8_t xon,
                                      std::uint8_t xoff) = 0;
  virtual FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) = 0;
  virtual FT_STATUS FT_Write(FT_HANDLE handle, void* buffer, std::uint32_t length,
                             std::uint32_t* written) = 0;
  virtual FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t length,
                            std::uint32_t* read) = 0;
  // serial_number and description: 64-byte buffers.
  virtual FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                                     char* serial_number, char* description, void* reserved) = 0;
  virtual FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) = 0;
  virtual FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) = 0;
  virtual FT_STATUS FT_Close(FT_HANDLE handle) = 0;
  // Bytes received and not yet read. Optional: a library without it answers FT_OTHER_ERROR.
  virtual FT_STATUS FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rx_bytes) { return FT_OTHER_ERROR; }
};

// The library at `path` (a name on the loader's search path or a file), or null when it
// cannot be loaded or lacks one of the calls.
std::shared_ptr<Api> load_library(const std::string& path);
// The libftdi1 implementation.
std::shared_ptr<Api> ftdi_api();

// The process-wide implementation: chosen on first use ("libftd2xx.so", else libftdi1).
std::shared_ptr<Api> api();
// Replaces the process-wide implementation (tests; a null argument restores the default choice).
void set_api(std::shared_ptr<Api> replacement);

}  // namespace quillon_backend::connection::d2xx
