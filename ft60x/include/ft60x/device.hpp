// The D3XX device list and an open D3XX device with pipe reads and writes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ft60x/ffi.hpp"

namespace ft60x {

inline constexpr std::uint8_t kMinInPipe = 0x82;
inline constexpr std::uint8_t kMaxInPipe = 0x85;

// One entry of the device list: its position and a copy of the library's record.
struct DeviceInfo {
  std::uint64_t index = 0;
  std::uint64_t flags = 0;
  std::uint64_t type = 0;
  std::uint64_t id = 0;
  std::uint64_t loc_id = 0;
  std::array<std::uint8_t, 16> serial_number_field{};
  std::array<std::uint8_t, 32> description_field{};
  FT_HANDLE handle = nullptr;

  // The field's text up to its first zero byte (the whole field when it has none);
  // Status 32 when those bytes are not valid UTF-8.
  D3xxResult<std::string> serial_number() const;
  D3xxResult<std::string> description() const;
};

// The attached devices in the library's order, numbered from 0.
D3xxResult<std::vector<DeviceInfo>> list_devices();

// An open device. It owns its handle: destroying it closes the device (errors ignored).
class Device {
 public:
  explicit Device(FT_HANDLE handle) : handle_(handle) {}
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;

  FT_HANDLE handle() const { return handle_; }

  // Position of this device in a fresh device list; Status 2 when it is not listed.
  D3xxResult<std::uint64_t> index() const;
  D3xxResult<DeviceInfo> info() const;
  // Writes to an OUT pipe (an IN pipe gives Status 6 without a library call). A failed
  // transfer aborts the pipe; the abort's error wins over the transfer's.
  D3xxResult<std::uint64_t> write(std::uint8_t pipe, std::span<const std::uint8_t> bytes) const;
  // Reads from an IN pipe 0x82..0x85 (any other gives Status 6), as `write` on failure.
  D3xxResult<std::uint64_t> read(std::uint8_t pipe, std::span<std::uint8_t> buffer) const;
  // Whole milliseconds, truncated.
  D3xxResult<void> set_timeout(std::uint8_t pipe, std::chrono::nanoseconds timeout) const;

  // Device { handle: 0x... }
  std::string debug() const;

 private:
  FT_HANDLE handle_;
};

}  // namespace ft60x
