// Run-time access to the D3XX library: loading it and its eight entry points.
//
// The library is loaded once per process (`load_dylib` by name, or `load_bundled_dylib` from
// the copy carried in this build) and never unloaded. Each entry point looks its function up
// on first use, passes its arguments on unchanged and turns the returned status into a
// D3xxError. Widths are those of the library on 64-bit Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ft60x/error.hpp"
#include "logging/log.hpp"

namespace ft60x {

using FT_HANDLE = void*;

// One record of the library's device list (88 bytes, native byte order).
struct FT_DEVICE_LIST_INFO_NODE {
  std::uint64_t flags;
  std::uint64_t type;
  std::uint64_t id;
  std::uint64_t loc_id;
  char serial_number[16];  // text ended by a zero byte, unless it fills the field
  char description[32];    // text ended by a zero byte, unless it fills the field
  FT_HANDLE handle;        // null when the library reports none
};
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == 88);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, serial_number) == 32);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, description) == 48);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, handle) == 80);

// Opens `name` through the dynamic loader (its search path, lazy binding).
// AlreadyLoaded when a library is loaded; Library when the loader fails.
D3xxResult<void> load_dylib(const std::string& name);

// Writes the bundled "libftd3xx.so" into a private directory created by this process in the
// system's temporary directory (".tmp" plus six random letters or digits, mode 0700) and loads
// it. AlreadyLoaded, Io or Library on failure; Library when this build carries no copy.
D3xxResult<void> load_bundled_dylib();

bool is_loaded();

// The server's start-up load: the system's "libftd3xx.so", else the bundled copy; when both
// fail, one warning (target quillon_backend::bindings) and false. D3XX calls then fail with
// NotLoaded.
bool load_at_startup(const logging::Span& parent = {});

D3xxResult<void> FT_CreateDeviceInfoList(std::uint64_t* count);
D3xxResult<void> FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint64_t* count);
D3xxResult<void> FT_GetDeviceInfoDetail(std::uint64_t index, std::uint64_t* flags,
                                        std::uint64_t* type, std::uint64_t* id,
                                        std::uint64_t* loc_id, void* serial_number /* 16 */,
                                        void* description /* 32 */, FT_HANDLE* handle);
D3xxResult<void> FT_Close(FT_HANDLE handle);
D3xxResult<void> FT_WritePipeEx(FT_HANDLE handle, std::uint8_t pipe, const std::uint8_t* data,
                                std::uint64_t length, std::uint64_t* transferred, void* overlapped);
D3xxResult<void> FT_ReadPipe(FT_HANDLE handle, std::uint8_t pipe, std::uint8_t* buffer,
                             std::uint64_t length, std::uint64_t* transferred, void* overlapped);
D3xxResult<void> FT_SetPipeTimeout(FT_HANDLE handle, std::uint8_t pipe, std::uint64_t timeout_ms);
D3xxResult<void> FT_AbortPipe(FT_HANDLE handle, std::uint8_t pipe);

namespace detail {
// The directory the bundled copy was written to, once one was created.
std::optional<std::filesystem::path> temp_dir();
// Replaces the source of the six random characters (tests force name clashes with it).
void set_temp_name_source(std::function<std::string()> source);
}  // namespace detail

}  // namespace ft60x
