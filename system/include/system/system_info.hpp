// A snapshot of the host and of this process for the debug endpoint: operating system, disks,
// CPUs with their load, memory and swap, network interfaces, and the own process.
//
// `SystemInfo::current` blocks its thread for the sampling interval (the loads are measured
// between two refreshes); call it from a blocking-pool thread. Snapshots may run on several
// threads at once: each reads with a `Host` of its own and they share only the four texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "system/host.hpp"

namespace quillon_backend::system {

inline constexpr std::chrono::milliseconds kSamplingInterval{200};

// An optional text filled once, by its first user; later users get that value (waiting for it
// while another thread fills it), even when the source changes afterwards.
class OnceText {
 public:
  std::optional<std::string> get(const std::function<std::optional<std::string>()>& fill);

 private:
  std::once_flag once_;
  std::optional<std::string> value_;
};

// The process-wide texts, filled by the first snapshot of the process.
inline OnceText SYS_NAME;
inline OnceText KERNEL_VERSION;
inline OnceText OS_VERSION;
inline OnceText HOST_NAME;

struct TextCells {
  OnceText& name;
  OnceText& kernel_version;
  OnceText& os_version;
  OnceText& host_name;
};

// Where a snapshot reads from; the defaults are the live host and the process-wide texts.
struct SnapshotSource {
  HostPaths paths;
  TextCells texts{SYS_NAME, KERNEL_VERSION, OS_VERSION, HOST_NAME};
  std::chrono::milliseconds interval = kSamplingInterval;
};

// Why a snapshot failed ("failed to retrieve PID", or the own process not found).
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CpuInfo {
  std::string name;
  std::string brand;
  std::string vendor_id;
  float usage = 0;  // percent
  std::uint64_t frequency = 0;  // MHz

  static CpuInfo from(const Cpu& cpu);
};

struct DiskInfo {
  std::string name;  // valid UTF-8 (bad bytes replaced by U+FFFD)
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
};

struct NetworkInfo {
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
};

struct ProcessInfo {
  std::string name;
  std::uint64_t memory = 0;
  float cpu_usage = 0;  // percent of the whole machine; not finite when no CPU is listed
  std::uint64_t disk_bytes_written = 0;
  std::uint64_t disk_bytes_read = 0;
  std::uint64_t run_time = 0;  // seconds
};

struct SystemInfo {
  std::optional<std::string> name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;
  std::optional<std::string> host_name;
  std::vector<DiskInfo> disks;
  std::vector<CpuInfo> cpus;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;  // never below 0, never above total_memory
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;    // never below 0
  std::vector<std::pair<std::string, NetworkInfo>> networks;  // interface name, counters
  ProcessInfo process;
  std::uint64_t up_time = 0;  // seconds

  // A new snapshot of this host; throws SnapshotError. Takes at least `source.interval`.
  static SystemInfo current(const SnapshotSource& source = {});

  // Keys in the order of the fields; a float that is not finite is written null.
  nlohmann::ordered_json to_json() const;
};

}  // namespace quillon_backend::system
