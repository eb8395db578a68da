/*
 * Holds the process-wide state for the dynamically loaded D3XX library: one library handle, the
 * private directory used for the bundled copy, and a cache of resolved function addresses. Loading
 * takes g_load_mutex and publishes the handle with a release store. Symbol lookup reads that
 * handle with acquire loads and resolves each name once under g_symbol_mutex, so a call made
 * before any load returns NotLoaded and caches nothing. Each public FT_ entry point goes through
 * call, which resolves the symbol, invokes it with the arguments unchanged and maps a nonzero
 * status to an error.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>

#include "ft60x/assets.hpp"
#include "ft60x/ffi.hpp"

namespace ft60x {
namespace {

constexpr const char* kLibraryName = "libftd3xx.so";
// Cap on name clashes before giving up with file_exists. Only EEXIST counts as a clash.
constexpr int kMaxDirAttempts = 100;

// Indexes both kSymbolNames and g_symbols. kSymbolCount must stay last so both arrays size to the
// entries above it.
enum Symbol : std::size_t {
  kCreateDeviceInfoList,
  kGetDeviceInfoList,
  kGetDeviceInfoDetail,
  kClose,
  kWritePipeEx,
  kReadPipe,
  kSetPipeTimeout,
  kAbortPipe,
  kSymbolCount,
};

// The order must match the Symbol enumerators, since each name is looked up by its enumerator's
// value.
constexpr std::array<const char*, kSymbolCount> kSymbolNames = {
    "FT_CreateDeviceInfoList", "FT_GetDeviceInfoList", "FT_GetDeviceInfoDetail", "FT_Close",
    "FT_WritePipeEx",          "FT_ReadPipe",          "FT_SetPipeTimeout",      "FT_AbortPipe",
};

// Process-wide cells: each is set at most once and never cleared.
std::mutex g_load_mutex;  // serialises loads and temporary-directory creation
// Atomic so that is_loaded and resolve can read it without g_load_mutex. It is written only under
// that mutex.
std::atomic<void*> g_library{nullptr};
std::optional<std::filesystem::path> g_temp_dir;  // guarded by g_load_mutex
std::function<std::string()> g_name_source;       // guarded by g_load_mutex

std::mutex g_symbol_mutex;
// Cached addresses, null until first use. They are read lock-free and filled under g_symbol_mutex.
std::array<std::atomic<void*>, kSymbolCount> g_symbols{};

// dlerror returns and clears the last loader error, or null when none was recorded, hence the
// fallback text.
std::string dl_message(const char* fallback) {
  const char* message = dlerror();
  return message != nullptr ? message : fallback;
}

// Six characters drawn from 62 letters and digits by an engine seeded once per process. The only
// caller, create_private_dir, runs under g_load_mutex, which keeps the static engine from
// concurrent use.
std::string random_name_part() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string part(6, ' ');
  for (auto& c : part) c = kAlphabet[pick(engine)];
  return part;
}

// A directory made fresh by this process: never one that existed before.
D3xxResult<std::filesystem::path> create_private_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return D3xxError::io(ec);
  // mkdir both tests for and creates the path, so an existing directory, even one planted in
  // advance, fails with EEXIST and a new name is drawn instead. The 0700 mode is further reduced
  // by the umask.
  for (int attempt = 0; attempt < kMaxDirAttempts; ++attempt) {
    std::string part = g_name_source ? g_name_source() : random_name_part();
    std::filesystem::path dir = base / (".tmp" + part);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    // Any mkdir error other than EEXIST is returned at once.
    if (errno != EEXIST) return D3xxError::io(std::error_code(errno, std::generic_category()));
  }
  // All 100 drawn names clashed.
  return D3xxError::io(std::make_error_code(std::errc::file_exists));
}

D3xxResult<void> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_NOFOLLOW makes the open fail on a symlink at the target. O_TRUNC replaces a copy left by an
  // earlier attempt. O_CLOEXEC keeps the descriptor out of exec'd children.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return D3xxError::io(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes from done. EINTR retries the same
  // chunk.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // errno is copied before close, which could overwrite it.
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return D3xxError::io(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  // close's own failure is returned as Io too.
  if (::close(fd) != 0) return D3xxError::io(std::error_code(errno, std::generic_category()));
  return {};
}

template <class Fn>
D3xxResult<Fn> resolve(Symbol symbol) {
  // Double-checked lookup: after the first resolution the lock-free load serves every call. The
  // second load under the lock means only one thread runs dlsym for a symbol.
  void* address = g_symbols[symbol].load(std::memory_order_acquire);
  if (address == nullptr) {
    std::lock_guard lock(g_symbol_mutex);
    address = g_symbols[symbol].load(std::memory_order_acquire);
    if (address == nullptr) {
      void* library = g_library.load(std::memory_order_acquire);
      // Nothing is cached when no library is loaded, so a call made after a later load still
      // resolves.
      if (library == nullptr) return D3xxError::not_loaded();
      // Clears any stale loader error so dl_message reports this dlsym's failure.
      dlerror();
      address = dlsym(library, kSymbolNames[symbol]);
      if (address == nullptr) return D3xxError::library(dl_message("symbol not found"));
      g_symbols[symbol].store(address, std::memory_order_release);
    }
  }
  return reinterpret_cast<Fn>(address);
}

// Zero is success; any other value keeps its raw number, so 4 becomes Status(4) and 33 becomes
// UnknownStatus(33).
D3xxResult<void> check(std::uint64_t status) {
  if (status == 0) return {};
  return D3xxError::status(status);
}

template <class Fn, class... Args>
D3xxResult<void> call(Symbol symbol, Args... args) {
  auto fn = resolve<Fn>(symbol);
  if (!fn) return fn.error();
  return check((*fn)(args...));
}

}  // namespace

D3xxResult<void> load_dylib(const std::string& name) {
  std::lock_guard lock(g_load_mutex);
  // One library per process: a second load by either path reports AlreadyLoaded and leaves the
  // first in place.
  if (g_library.load() != nullptr) return D3xxError::already_loaded();
  dlerror();
  // RTLD_LOCAL keeps the library's symbols out of the global namespace, so they are reached only
  // through dlsym on this handle.
  void* library = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return D3xxError::library(dl_message("could not open library"));
  g_library.store(library, std::memory_order_release);
  return {};
}

D3xxResult<void> load_bundled_dylib() {
  std::lock_guard lock(g_load_mutex);
  if (g_library.load() != nullptr) return D3xxError::already_loaded();
  auto bytes = assets::Assets::get(kLibraryName);
  if (!bytes) return D3xxError::library("this build carries no copy of libftd3xx.so");
  // The directory is made once and reused by every later attempt, including after a failed write
  // or dlopen. When creation fails g_temp_dir stays empty, so the next call tries again.
  if (!g_temp_dir) {
    auto dir = create_private_dir();
    if (!dir) return dir.error();
    g_temp_dir = *dir;
  }
  std::filesystem::path target = *g_temp_dir / kLibraryName;
  // The file is rewritten on every attempt before dlopen. It stays in place whether or not dlopen
  // accepts it.
  if (auto written = write_file(target, *bytes); !written) return written.error();
  dlerror();
  void* library = dlopen(target.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (library == nullptr) return D3xxError::library(dl_message("could not open library"));
  g_library.store(library, std::memory_order_release);
  return {};
}

// AlreadyLoaded counts as success, so calling this after another load returns true.
bool load_at_startup(const logging::Span& parent) {
  auto system = load_dylib(kLibraryName);
  if (system || system.error().kind() == D3xxError::Kind::AlreadyLoaded) return true;
  auto bundled = load_bundled_dylib();
  if (bundled || bundled.error().kind() == D3xxError::Kind::AlreadyLoaded) return true;
  QLOG_WARN(parent, "quillon_backend::bindings",
            "The D3XX library could not be loaded: D3XX devices will not be usable.");
  return false;
}

// This acquire load pairs with the release stores in the two loaders.
bool is_loaded() { return g_library.load(std::memory_order_acquire) != nullptr; }

namespace detail {
std::optional<std::filesystem::path> temp_dir() {
  std::lock_guard lock(g_load_mutex);
  return g_temp_dir;
}
// The source is read only inside create_private_dir. An empty function restores random names.
void set_temp_name_source(std::function<std::string()> source) {
  std::lock_guard lock(g_load_mutex);
  g_name_source = std::move(source);
}
}  // namespace detail

// The library's own signatures: every function returns its status as an unsigned 64-bit value.
using CreateDeviceInfoListFn = std::uint64_t (*)(std::uint64_t*);
using GetDeviceInfoListFn = std::uint64_t (*)(FT_DEVICE_LIST_INFO_NODE*, std::uint64_t*);
using GetDeviceInfoDetailFn = std::uint64_t (*)(std::uint64_t, std::uint64_t*, std::uint64_t*,
                                                std::uint64_t*, std::uint64_t*, void*, void*,
                                                FT_HANDLE*);
using CloseFn = std::uint64_t (*)(FT_HANDLE);
using WritePipeExFn = std::uint64_t (*)(FT_HANDLE, std::uint8_t, std::uint8_t*, std::uint64_t,
                                        std::uint64_t*, void*);
using ReadPipeFn = std::uint64_t (*)(FT_HANDLE, std::uint8_t, std::uint8_t*, std::uint64_t,
                                     std::uint64_t*, void*);
using SetPipeTimeoutFn = std::uint64_t (*)(FT_HANDLE, std::uint8_t, std::uint64_t);
using AbortPipeFn = std::uint64_t (*)(FT_HANDLE, std::uint8_t);

// Each entry point forwards to call; its Fn alias fixes the exact signature the symbol is called
// with.
D3xxResult<void> FT_CreateDeviceInfoList(std::uint64_t* count) {
  return call<CreateDeviceInfoListFn>(kCreateDeviceInfoList, count);
}

D3xxResult<void> FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* list, std::uint64_t* count) {
  return call<GetDeviceInfoListFn>(kGetDeviceInfoList, list, count);
}

D3xxResult<void> FT_GetDeviceInfoDetail(std::uint64_t index, std::uint64_t* flags,
                                        std::uint64_t* type, std::uint64_t* id,
                                        std::uint64_t* loc_id, void* serial_number,
                                        void* description, FT_HANDLE* handle) {
  return call<GetDeviceInfoDetailFn>(kGetDeviceInfoDetail, index, flags, type, id, loc_id,
                                     serial_number, description, handle);
}

D3xxResult<void> FT_Close(FT_HANDLE handle) { return call<CloseFn>(kClose, handle); }

D3xxResult<void> FT_WritePipeEx(FT_HANDLE handle, std::uint8_t pipe, const std::uint8_t* data,
                                std::uint64_t length, std::uint64_t* transferred, void* overlapped) {
  // The library takes a non-const buffer but only reads it.
  return call<WritePipeExFn>(kWritePipeEx, handle, pipe, const_cast<std::uint8_t*>(data), length,
                             transferred, overlapped);
}

D3xxResult<void> FT_ReadPipe(FT_HANDLE handle, std::uint8_t pipe, std::uint8_t* buffer,
                             std::uint64_t length, std::uint64_t* transferred, void* overlapped) {
  return call<ReadPipeFn>(kReadPipe, handle, pipe, buffer, length, transferred, overlapped);
}

D3xxResult<void> FT_SetPipeTimeout(FT_HANDLE handle, std::uint8_t pipe, std::uint64_t timeout_ms) {
  return call<SetPipeTimeoutFn>(kSetPipeTimeout, handle, pipe, timeout_ms);
}

D3xxResult<void> FT_AbortPipe(FT_HANDLE handle, std::uint8_t pipe) {
  return call<AbortPipeFn>(kAbortPipe, handle, pipe);
}

}  // namespace ft60x
