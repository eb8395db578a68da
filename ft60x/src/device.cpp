/*
 * Turns the library's raw device list and pipe calls into checked results. list_devices copies
 * each list record into a DeviceInfo whose fixed-size text fields are validated only when they are
 * read. Device owns one handle and closes it when destroyed or replaced by a move. Device::index
 * finds its handle by rebuilding the whole device list, and info builds on index to ask the
 * library for that record's detail. Reads and writes check the pipe direction before calling the
 * library and abort the pipe when a transfer fails.
 */
#include "ft60x/device.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace ft60x {
namespace {

// Lower bound on the slots handed to FT_GetDeviceInfoList, even when fewer devices are counted:
// with 3 devices the array still has 32 zeroed records.
constexpr std::size_t kMinListSlots = 32;

// Read pipes are the inclusive range kMinInPipe to kMaxInPipe. Any other value counts as a write
// pipe.
bool is_in_pipe(std::uint8_t pipe) { return pipe >= kMinInPipe && pipe <= kMaxInPipe; }

// Bytes up to the first zero byte, never beyond the field.
template <std::size_t N>
D3xxResult<std::string> field_text(const std::array<std::uint8_t, N>& field) {
  // A field with no zero byte yields all N bytes, so a full 16-byte serial is kept whole. A zero
  // in the first byte yields empty text.
  const auto* end = std::find(field.begin(), field.end(), std::uint8_t{0});
  std::span<const std::uint8_t> bytes(field.begin(), end);
  // Bytes that are not valid UTF-8 give status 32 instead of lossy text. This includes a
  // multi-byte sequence cut short by the zero byte or by the field's end.
  if (!text::is_valid_utf8(bytes)) return D3xxError::status(32);
  return std::string(bytes.begin(), bytes.end());
}

// Copies all N bytes, including zeros and whatever follows them; the text is cut only when
// field_text reads it.
template <std::size_t N>
std::array<std::uint8_t, N> copy_field(const char (&field)[N]) {
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), field, N);
  return out;
}

// The abort's error wins over the transfer's.
D3xxError abort_after_failure(FT_HANDLE handle, std::uint8_t pipe, D3xxError transfer_error) {
  // Runs after every failed transfer. When the abort succeeds, the transfer's error is returned,
  // otherwise the abort's: write status 4 with abort status 19 gives status 19.
  auto aborted = FT_AbortPipe(handle, pipe);
  if (!aborted) return aborted.error();
  return transfer_error;
}

}  // namespace

D3xxResult<std::string> DeviceInfo::serial_number() const { return field_text(serial_number_field); }
D3xxResult<std::string> DeviceInfo::description() const { return field_text(description_field); }

// Calls FT_CreateDeviceInfoList for the count, then FT_GetDeviceInfoList to fill an array. Each
// result's index is its record's position in that array.
D3xxResult<std::vector<DeviceInfo>> list_devices() {
  std::uint64_t count = 0;
  if (auto created = FT_CreateDeviceInfoList(&count); !created) return created.error();
  // At least 32 slots, more when the library reports more devices: never overrun.
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(std::max<std::uint64_t>(count, kMinListSlots));
  // Slots the library leaves unfilled read as zero fields and null handles.
  std::memset(nodes.data(), 0, nodes.size() * sizeof(FT_DEVICE_LIST_INFO_NODE));
  std::uint64_t listed = count;
  if (auto got = FT_GetDeviceInfoList(nodes.data(), &listed); !got) return got.error();
  // Clamped to the array size, so a larger count coming back can never read past the vector.
  listed = std::min<std::uint64_t>(listed, nodes.size());
  std::vector<DeviceInfo> devices;
  devices.reserve(listed);
  for (std::uint64_t i = 0; i < listed; ++i) {
    const auto& node = nodes[i];
    devices.push_back(DeviceInfo{i, node.flags, node.type, node.id, node.loc_id,
                                 copy_field(node.serial_number), copy_field(node.description),
                                 node.handle});
  }
  return devices;
}

// A moved-from Device holds null and closes nothing. A failing close is discarded, since a
// destructor has no way to report it.
Device::~Device() {
  if (handle_ != nullptr) (void)FT_Close(handle_);
}

// Taking the handle and nulling the source keeps a single owner, so the handle is closed once.
Device::Device(Device&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// Closes the handle held before taking the other's. Self-assignment is skipped so a still-owned
// handle is not closed.
Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) (void)FT_Close(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// Costs two library calls per lookup. The first record whose non-null handle equals this one wins,
// so a null Device never matches. No match gives status 2.
D3xxResult<std::uint64_t> Device::index() const {
  auto devices = list_devices();
  if (!devices) return devices.error();
  for (const auto& device : *devices) {
    if (device.handle != nullptr && device.handle == handle_) return device.index;
  }
  return D3xxError::status(2);
}

D3xxResult<DeviceInfo> Device::info() const {
  auto index = this->index();
  if (!index) return index.error();
  DeviceInfo info{};
  info.index = *index;
  // The buffers start zeroed, so bytes the library leaves unwritten read as zero.
  char serial[16] = {};
  char description[32] = {};
  auto detail = FT_GetDeviceInfoDetail(*index, &info.flags, &info.type, &info.id, &info.loc_id,
                                       serial, description, &info.handle);
  if (!detail) return detail.error();
  info.serial_number_field = copy_field(serial);
  info.description_field = copy_field(description);
  return info;
}

D3xxResult<std::uint64_t> Device::write(std::uint8_t pipe, std::span<const std::uint8_t> bytes) const {
  // Writing to a read pipe returns status 6 without calling the library.
  if (is_in_pipe(pipe)) return D3xxError::status(6);
  std::uint64_t transferred = 0;
  // Overlapped is passed as null. A short transferred count is returned as it is, with no retry.
  auto written = FT_WritePipeEx(handle_, pipe, bytes.data(), bytes.size(), &transferred, nullptr);
  if (!written) return abort_after_failure(handle_, pipe, written.error());
  return transferred;
}

D3xxResult<std::uint64_t> Device::read(std::uint8_t pipe, std::span<std::uint8_t> buffer) const {
  // Reading from a write pipe returns status 6 without calling the library.
  if (!is_in_pipe(pipe)) return D3xxError::status(6);
  std::uint64_t transferred = 0;
  auto got = FT_ReadPipe(handle_, pipe, buffer.data(), buffer.size(), &transferred, nullptr);
  if (!got) return abort_after_failure(handle_, pipe, got.error());
  // Never report more than the buffer holds.
  return std::min<std::uint64_t>(transferred, buffer.size());
}

D3xxResult<void> Device::set_timeout(std::uint8_t pipe, std::chrono::nanoseconds timeout) const {
  // duration_cast truncates toward zero, so 2500us gives 2 and 900us gives 0. A negative result is
  // clamped to 0 before the unsigned cast.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return FT_SetPipeTimeout(handle_, pipe, static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
}

// The handle is printed as a pointer, such as 0x10.
std::string Device::debug() const { return fmt::format("Device {{ handle: {} }}", handle_); }

}  // namespace ft60x
