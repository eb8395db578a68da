/*
 * Loads the D2XX vendor library at run time and exposes its functions through the `Api` interface,
 * each override calling the address found in the library. `api()` hands out one process-wide
 * instance: it is loaded on first use, falls back to `ftdi_api()` when the library cannot be
 * opened or lacks a required function, and can be swapped with `set_api`. The mutex keeps
 * concurrent first calls from loading twice.
 */
#include <dlfcn.h>

#include <mutex>

#include "connection/d2xx_api.hpp"

namespace quillon_backend::connection::d2xx {
namespace {

// The vendor library, reached through the addresses of its functions.
class DylibApi final : public Api {
 public:
  static std::shared_ptr<Api> open(const std::string& path) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    // The constructor is private, so `make_shared` cannot reach it. When a required symbol is
    // missing, this pointer is dropped on return and the destructor calls `dlclose`.
    auto api = std::shared_ptr<DylibApi>(new DylibApi(library));
    // The `&&` chain stops at the first name that does not resolve. The remaining pointers stay
    // null, but the whole object is discarded anyway.
    bool complete = api->bind(api->open_ex_, "FT_OpenEx") &&
                    api->bind(api->set_data_characteristics_, "FT_SetDataCharacteristics") &&
                    api->bind(api->set_baud_rate_, "FT_SetBaudRate") &&
                    api->bind(api->set_timeouts_, "FT_SetTimeouts") &&
                    api->bind(api->set_flow_control_, "FT_SetFlowControl") &&
                    api->bind(api->purge_, "FT_Purge") && api->bind(api->write_, "FT_Write") &&
                    api->bind(api->read_, "FT_Read") && api->bind(api->get_device_info_, "FT_GetDeviceInfo") &&
                    api->bind(api->create_device_info_list_, "FT_CreateDeviceInfoList") &&
                    api->bind(api->get_device_info_list_, "FT_GetDeviceInfoList") &&
                    api->bind(api->close_, "FT_Close");
    (void)api->bind(api->get_queue_status_, "FT_GetQueueStatus");  // optional
    // Only the twelve chained functions decide success. A library without `FT_GetQueueStatus` is
    // still accepted.
    return complete ? api : nullptr;
  }
  // Runs when the last `shared_ptr` is dropped. A link's `Inner` holds the `Api` pointer and calls
  // `FT_Close` in its destructor body, before its members are destroyed, so the handle is closed
  // while the library is still loaded.
  ~DylibApi() override { dlclose(library_); }

  FT_STATUS FT_OpenEx(void* arg, std::uint32_t flags, FT_HANDLE* handle) override {
    return open_ex_(arg, flags, handle);
  }
  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, std::uint8_t w, std::uint8_t s, std::uint8_t p) override {
    return set_data_characteristics_(h, w, s, p);
  }
  FT_STATUS FT_SetBaudRate(FT_HANDLE h, std::uint32_t baud) override { return set_baud_rate_(h, baud); }
  FT_STATUS FT_SetTimeouts(FT_HANDLE h, std::uint32_t r, std::uint32_t w) override { return set_timeouts_(h, r, w); }
  FT_STATUS FT_SetFlowControl(FT_HANDLE h, std::uint16_t f, std::uint8_t on, std::uint8_t off) override {
    return set_flow_control_(h, f, on, off);
  }
  FT_STATUS FT_Purge(FT_HANDLE h, std::uint32_t mask) override { return purge_(h, mask); }
  FT_STATUS FT_Write(FT_HANDLE h, void* b, std::uint32_t n, std::uint32_t* done) override {
    return write_(h, b, n, done);
  }
  FT_STATUS FT_Read(FT_HANDLE h, void* b, std::uint32_t n, std::uint32_t* done) override {
    return read_(h, b, n, done);
  }
  FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, std::uint32_t* type, std::uint32_t* id, char* serial, char* desc,
                             void* reserved) override {
    return get_device_info_(h, type, id, serial, desc, reserved);
  }
  FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override { return create_device_info_list_(count); }
  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint32_t* count) override {
    return get_device_info_list_(list, count);
  }
  FT_STATUS FT_Close(FT_HANDLE h) override { return close_(h); }
  // The optional symbol may be absent. Then no call is made and the error status reports that the
  // queue size is unknown.
  FT_STATUS FT_GetQueueStatus(FT_HANDLE h, std::uint32_t* rx_bytes) override {
    return get_queue_status_ ? get_queue_status_(h, rx_bytes) : FT_OTHER_ERROR;
  }

 private:
  explicit DylibApi(void* library) : library_(library) {}

  template <class Fn>
  bool bind(Fn& fn, const char* name) {
    // `dlsym` returns null for a name the library does not export, and that null is what `bind`
    // reports as failure.
    fn = reinterpret_cast<Fn>(dlsym(library_, name));
    return fn != nullptr;
  }

  void* library_;
  FT_STATUS (*open_ex_)(void*, std::uint32_t, FT_HANDLE*) = nullptr;
  FT_STATUS (*set_data_characteristics_)(FT_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) = nullptr;
  FT_STATUS (*set_baud_rate_)(FT_HANDLE, std::uint32_t) = nullptr;
  FT_STATUS (*set_timeouts_)(FT_HANDLE, std::uint32_t, std::uint32_t) = nullptr;
  FT_STATUS (*set_flow_control_)(FT_HANDLE, std::uint16_t, std::uint8_t, std::uint8_t) = nullptr;
  FT_STATUS (*purge_)(FT_HANDLE, std::uint32_t) = nullptr;
  FT_STATUS (*write_)(FT_HANDLE, void*, std::uint32_t, std::uint32_t*) = nullptr;
  FT_STATUS (*read_)(FT_HANDLE, void*, std::uint32_t, std::uint32_t*) = nullptr;
  FT_STATUS (*get_device_info_)(FT_HANDLE, std::uint32_t*, std::uint32_t*, char*, char*, void*) = nullptr;
  FT_STATUS (*create_device_info_list_)(std::uint32_t*) = nullptr;
  FT_STATUS (*get_device_info_list_)(FT_DEVICE_LIST_INFO_NODE*, std::uint32_t*) = nullptr;
  FT_STATUS (*close_)(FT_HANDLE) = nullptr;
  FT_STATUS (*get_queue_status_)(FT_HANDLE, std::uint32_t*) = nullptr;
};

std::mutex g_api_mutex;
std::shared_ptr<Api> g_api;

}  // namespace

std::shared_ptr<Api> load_library(const std::string& path) { return DylibApi::open(path); }

// A null `g_api` is loaded again on the next call, so a failed load or `set_api(nullptr)` leads to
// a fresh attempt.
std::shared_ptr<Api> api() {
  std::lock_guard lock(g_api_mutex);
  if (!g_api) {
    g_api = load_library("libftd2xx.so");
    if (!g_api) g_api = ftdi_api();
  }
  return g_api;
}

// Holders of the previous instance keep it, and its library stays loaded, until they drop their
// pointers.
void set_api(std::shared_ptr<Api> replacement) {
  std::lock_guard lock(g_api_mutex);
  g_api = std::move(replacement);
}

}  // namespace quillon_backend::connection::d2xx
