// D2XX calls on top of libftdi1, for machines without the vendor library. Every FTDI device
// is listed; the four channels of an FT4232H are listed and opened as the vendor library
// does it: serial number plus the channel letter, description plus " A" to " D".
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "connection/d2xx_api.hpp"

namespace quillon_backend::connection::d2xx {
namespace {

// Combined with the product id as vendor << 16 | product, so 0x0403 and 0x6011 give 0x04036011.
constexpr int kFtdiVendor = 0x0403;
constexpr int kFt4232hProduct = 0x6011;
// An FT4232H is treated as four channels, lettered A to D.
constexpr std::size_t kChannels = 4;

// The object an FT_HANDLE from this file points to. It holds the libftdi context opened on one
// channel, plus the id and strings that FT_GetDeviceInfo reports. FT_Close frees it.
struct FtdiDevice {
  ftdi_context* ctx;
  std::uint32_t id;
  std::string serial_number;
  std::string description;
};

// One enumerated USB device with its product id and strings, used to match serials and to build
// list nodes.
struct UsbDevice {
  libusb_device* device;  // referenced until the list is freed
  int product;
  std::string serial_number;
  std::string description;
};

// Enumerates FTDI devices with their strings; the caller frees the list.
std::vector<UsbDevice> enumerate(ftdi_context* ctx, ftdi_device_list** list) {
  std::vector<UsbDevice> devices;
  // Vendor and product 0 make libftdi search its known FTDI ids. On failure, an empty vector is
  // returned.
  if (ftdi_usb_find_all(ctx, list, 0, 0) < 0) return devices;
  for (ftdi_device_list* node = *list; node != nullptr; node = node->next) {
    libusb_device_descriptor descriptor{};
    // A device whose descriptor or strings cannot be read is skipped rather than reported as an
    // error.
    if (libusb_get_device_descriptor(node->dev, &descriptor) != 0) continue;
    char description[64] = {};
    char serial[64] = {};
    if (ftdi_usb_get_strings(ctx, node->dev, nullptr, 0, description, sizeof description, serial,
                             sizeof serial) < 0)
      continue;
    devices.push_back({node->dev, descriptor.idProduct, serial, description});
  }
  return devices;
}

// Zero-fills the buffer, then copies at most size - 1 bytes, so the output always ends in NUL and
// longer text is cut: a 70-byte text into 64 keeps 63 bytes. size must be at least 1.
void copy_text(char* out, std::size_t size, const std::string& text) {
  std::memset(out, 0, size);
  std::memcpy(out, text.data(), std::min(text.size(), size - 1));
}

// Implements Api over libftdi1. Handles are FtdiDevice pointers, and the list built by
// FT_CreateDeviceInfoList is kept in nodes_ for FT_GetDeviceInfoList, guarded by mutex_.
class FtdiApi final : public Api {
 public:
  FT_STATUS FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) override {
    // Only lookup by serial number is accepted.
    if (flags != FT_OPEN_BY_SERIAL_NUMBER || arg == nullptr || handle == nullptr) return FT_INVALID_PARAMETER;
    std::string wanted(static_cast<const char*>(arg));
    // A fresh context for each open. On success it becomes the handle's context; otherwise it is
    // freed at the end.
    ftdi_context* ctx = ftdi_new();
    if (ctx == nullptr) return FT_OTHER_ERROR;
    ftdi_device_list* list = nullptr;
    auto devices = enumerate(ctx, &list);
    FT_STATUS status = FT_DEVICE_NOT_FOUND;
    for (const auto& device : devices) {
      int channel = -1;
      std::string description = device.description;
      if (device.product == kFt4232hProduct) {
        // For an FT4232H, serial plus a letter selects that channel: serial X1 with wanted X1C
        // picks channel 2, and the description gains " C". The bare serial selects channel A.
        for (std::size_t c = 0; c < kChannels; ++c) {
          if (wanted == device.serial_number + char('A' + c)) channel = static_cast<int>(c);
        }
        if (channel < 0 && wanted == device.serial_number) channel = 0;
        if (channel >= 0) description += std::string(" ") + char('A' + channel);
      } else if (wanted == device.serial_number) {
        channel = 0;
      }
      if (channel < 0) continue;
      // INTERFACE_A to INTERFACE_D are consecutive in libftdi, so channel 2 maps to INTERFACE_C.
      if (ftdi_set_interface(ctx, static_cast<ftdi_interface>(INTERFACE_A + channel)) < 0 ||
          ftdi_usb_open_dev(ctx, device.device) < 0) {
        // A matching device that fails to open ends the search; later devices are not tried.
        status = FT_DEVICE_NOT_OPENED;
        break;
      }
      *handle = new FtdiDevice{ctx, (static_cast<std::uint32_t>(kFtdiVendor) << 16) | device.product, wanted,
                               description};
      // Clearing ctx hands it to the FtdiDevice, so the cleanup below does not free it.
      ctx = nullptr;
      status = FT_OK;
      break;
    }
    if (list != nullptr) ftdi_list_free(&list);
    if (ctx != nullptr) ftdi_free(ctx);
    return status;
  }

  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, std::uint8_t word, std::uint8_t stop, std::uint8_t parity) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    // Accepts 7 or 8 data bits, stop value 0 (one bit) or 2 (two bits), and parity 0 to 4 as an
    // index into kParity; parity 2 selects EVEN.
    if ((word != 7 && word != 8) || (stop != 0 && stop != 2) || parity > 4) return FT_INVALID_PARAMETER;
    static constexpr ftdi_parity_type kParity[] = {NONE, ODD, EVEN, MARK, SPACE};
    return status(ftdi_set_line_property(ctx(h), word == 8 ? BITS_8 : BITS_7, stop == 0 ? STOP_BIT_1 : STOP_BIT_2,
                                         kParity[parity]));
  }

  FT_STATUS FT_SetBaudRate(FT_HANDLE h, std::uint32_t baud) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    // Zero and rates above INT_MAX are refused before the int cast.
    if (baud == 0 || baud > INT_MAX) return FT_INVALID_BAUD_RATE;
    return ftdi_set_baudrate(ctx(h), static_cast<int>(baud)) < 0 ? FT_INVALID_BAUD_RATE : FT_OK;
  }

  FT_STATUS FT_SetTimeouts(FT_HANDLE h, std::uint32_t read_ms, std::uint32_t write_ms) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    if (read_ms > INT_MAX || write_ms > INT_MAX) return FT_INVALID_PARAMETER;
    // The timeouts are only stored in the context; libftdi uses them on later transfers.
    ctx(h)->usb_read_timeout = static_cast<int>(read_ms);
    ctx(h)->usb_write_timeout = static_cast<int>(write_ms);
    return FT_OK;
  }

  FT_STATUS FT_SetFlowControl(FT_HANDLE h, std::uint16_t flow, std::uint8_t, std::uint8_t) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    // Only the two modes that D2xxConnection uses are mapped.
    if (flow != FT_FLOW_NONE && flow != FT_FLOW_RTS_CTS) return FT_INVALID_PARAMETER;
    return status(ftdi_setflowctrl(ctx(h), flow == FT_FLOW_RTS_CTS ? SIO_RTS_CTS_HS : SIO_DISABLE_FLOW_CTRL));
  }

  FT_STATUS FT_Purge(FT_HANDLE h, std::uint32_t mask) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    // RX is flushed before TX, and a failure on RX returns before TX is flushed.
    if ((mask & FT_PURGE_RX) && ftdi_tciflush(ctx(h)) < 0) return FT_IO_ERROR;
    if ((mask & FT_PURGE_TX) && ftdi_tcoflush(ctx(h)) < 0) return FT_IO_ERROR;
    return FT_OK;
  }

  FT_STATUS FT_Write(FT_HANDLE h, void* buffer, std::uint32_t length, std::uint32_t* written) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    // Lengths above INT_MAX are clamped, so *written can be less than length.
    int n = ftdi_write_data(ctx(h), static_cast<const unsigned char*>(buffer),
                            static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)));
    if (n < 0) return FT_IO_ERROR;
    *written = static_cast<std::uint32_t>(n);
    return FT_OK;
  }

  FT_STATUS FT_Read(FT_HANDLE h, void* buffer, std::uint32_t length, std::uint32_t* read) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    // Clamped the same way. A count of 0 still returns FT_OK.
    int n = ftdi_read_data(ctx(h), static_cast<unsigned char*>(buffer),
                           static_cast<int>(std::min<std::uint32_t>(length, INT_MAX)));
    if (n < 0) return FT_IO_ERROR;
    *read = static_cast<std::uint32_t>(n);
    return FT_OK;
  }

  FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, std::uint32_t* type, std::uint32_t* id, char* serial, char* description,
                             void*) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    auto* device = static_cast<FtdiDevice*>(h);
    if (type != nullptr) *type = FT_DEVICE_4232H;
    if (id != nullptr) *id = device->id;
    // 64 matches the buffers that D2xxConnection::description passes.
    if (serial != nullptr) copy_text(serial, 64, device->serial_number);
    if (description != nullptr) copy_text(description, 64, device->description);
    return FT_OK;
  }

  // Rebuilds the cached list with one node per device, or four for an FT4232H with A to D added to
  // the serial and " A" to " D" to the description. loc_id packs bus << 8 | address, so bus 1
  // address 5 gives 0x105.
  FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override {
    ftdi_context* c = ftdi_new();
    if (c == nullptr) return FT_OTHER_ERROR;
    ftdi_device_list* list = nullptr;
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
    for (const auto& device : enumerate(c, &list)) {
      std::size_t channels = device.product == kFt4232hProduct ? kChannels : 1;
      for (std::size_t ch = 0; ch < channels; ++ch) {
        FT_DEVICE_LIST_INFO_NODE node{};
        node.type = device.product == kFt4232hProduct ? FT_DEVICE_4232H : 0;
        node.id = (static_cast<std::uint32_t>(kFtdiVendor) << 16) | static_cast<std::uint32_t>(device.product);
        node.loc_id = (static_cast<std::uint32_t>(libusb_get_bus_number(device.device)) << 8) |
                      libusb_get_device_address(device.device);
        std::string suffix = channels > 1 ? std::string(1, char('A' + ch)) : std::string();
        copy_text(node.serial_number, sizeof node.serial_number, device.serial_number + suffix);
        copy_text(node.description, sizeof node.description,
                  device.description + (suffix.empty() ? "" : " " + suffix));
        nodes.push_back(node);
      }
    }
    if (list != nullptr) ftdi_list_free(&list);
    ftdi_free(c);
    // Only the swap into nodes_ is locked; enumeration runs without the mutex.
    std::lock_guard lock(mutex_);
    nodes_ = std::move(nodes);
    *count = static_cast<std::uint32_t>(nodes_.size());
    return FT_OK;
  }

  // *count must hold the capacity of list on entry, and it receives the number of records copied.
  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) override {
    std::lock_guard lock(mutex_);
    // Never more records than the caller has room for.
    std::size_t n = std::min<std::size_t>(nodes_.size(), *count);
    std::copy_n(nodes_.begin(), n, list);
    *count = static_cast<std::uint32_t>(n);
    return FT_OK;
  }

  // Closes the USB device and frees both the context and the FtdiDevice, so the handle must not be
  // used afterward.
  FT_STATUS FT_Close(FT_HANDLE h) override {
    if (h == nullptr) return FT_INVALID_HANDLE;
    auto* device = static_cast<FtdiDevice*>(h);
    ftdi_usb_close(device->ctx);
    ftdi_free(device->ctx);
    delete device;
    return FT_OK;
  }

 private:
  static ftdi_context* ctx(FT_HANDLE h) { return static_cast<FtdiDevice*>(h)->ctx; }
  // Any negative libftdi result becomes FT_IO_ERROR.
  static FT_STATUS status(int result) { return result < 0 ? FT_IO_ERROR : FT_OK; }

  std::mutex mutex_;
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes_;  // from the last FT_CreateDeviceInfoList
};

}  // namespace

// Each call returns a new instance with its own cached list.
std::shared_ptr<Api> ftdi_api() { return std::make_shared<FtdiApi>(); }

}  // namespace quillon_backend::connection::d2xx
