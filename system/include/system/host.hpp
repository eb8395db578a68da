// The host as the kernel describes it: a small reader of /proc (and of /etc/os-release and
// statvfs) that keeps what two refreshes need to turn counters into loads. Every path is taken
// under `HostPaths`, so tests read a fixture tree instead of the live one.
//
// A `Host` is owned by one thread. Nothing it reads fails: a file that cannot be read gives
// an empty list, a zero or an absent text, as the comments say.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillon_backend::system {

struct HostPaths {
  std::filesystem::path proc = "/proc";
  std::filesystem::path etc = "/etc";
};

// One logical CPU ("cpuN" of <proc>/stat) with its line of <proc>/cpuinfo.
struct Cpu {
  std::string name;       // "cpu0"
  std::string brand;      // "model name"
  std::string vendor_id;  // "vendor_id"
  float usage = 0;        // percent of this CPU between the last two refreshes; 0 after one
  std::uint64_t frequency = 0;  // "cpu MHz", whole MHz
};

// One mounted file system on a device (virtual file systems and repeated devices left out).
struct Disk {
  std::string name;        // the device as mounted, e.g. "/dev/vda1" (raw bytes)
  std::filesystem::path mount_point;
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
};

struct Network {
  std::string name;  // raw bytes
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
};

struct Memory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t free_swap = 0;
};

struct Process {
  std::uint32_t pid = 0;
  std::string name;             // the command name of <proc>/<pid>/stat (raw bytes)
  std::uint64_t memory = 0;     // resident set, bytes
  float cpu_usage = 0;          // percent of one CPU between the last two refreshes
  std::uint64_t disk_bytes_written = 0;
  std::uint64_t disk_bytes_read = 0;
  std::uint64_t run_time = 0;   // seconds since the process started
};

class Host {
 public:
  explicit Host(HostPaths paths = {});

  // The id <proc>/self points to; none when it cannot be read.
  std::optional<std::uint32_t> current_pid() const;

  void refresh_cpus();
  // Forgets the process when <proc>/<pid>/stat cannot be read.
  void refresh_process(std::uint32_t pid);
  void refresh_disk_list();
  void refresh_disk(Disk& disk) const;
  void refresh_networks();
  void refresh_memory();

  std::optional<std::string> os_name() const;         // NAME of <etc>/os-release
  std::optional<std::string> long_os_version() const;  // PRETTY_NAME of <etc>/os-release
  std::optional<std::string> kernel_version() const;   // <proc>/sys/kernel/osrelease
  std::optional<std::string> host_name() const;        // <proc>/sys/kernel/hostname
  std::uint64_t up_time() const;                       // whole seconds of <proc>/uptime

  const std::vector<Cpu>& cpus() const { return cpus_; }
  std::vector<Disk>& disks() { return disks_; }
  const std::vector<Network>& networks() const { return networks_; }
  const Memory& memory() const { return memory_; }
  const Process* process(std::uint32_t pid) const;

 private:
  struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
  };
  struct ProcessTimes {
    std::uint64_t ticks = 0;
    std::chrono::steady_clock::time_point at;
  };

  HostPaths paths_;
  std::vector<Cpu> cpus_;
  std::vector<CpuTimes> cpu_times_;
  std::optional<Process> process_;
  std::optional<ProcessTimes> process_times_;
  std::vector<Disk> disks_;
  std::vector<Network> networks_;
  Memory memory_;
};

}  // namespace quillon_backend::system
