/*
 * Builds a snapshot of the host and of the calling process from a Host reader, then turns it into
 * ordered JSON. SystemInfo::current refreshes the CPUs and the process, waits the source's
 * interval and refreshes them again, so usage comes from the change between the two reads. It then
 * reads disks, networks and memory. The four host texts pass through OnceText cells held by the
 * source: a cell is filled by its first snapshot and kept for later ones.
 */
#include "system/system_info.hpp"

#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace quillon_backend::system {

using Json = nlohmann::ordered_json;

// std::call_once runs fill at most once per cell, even when threads call get together. Later calls
// return the stored value, an absent one included, without calling fill. If fill throws, the flag
// stays unset and the next call runs it again.
std::optional<std::string> OnceText::get(const std::function<std::optional<std::string>()>& fill) {
  std::call_once(once_, [&] { value_ = fill(); });
  return value_;
}

// The text fields go through utf8_lossy so the JSON strings are valid UTF-8; usage and frequency
// pass unchanged.
CpuInfo CpuInfo::from(const Cpu& cpu) {
  return {text::utf8_lossy(cpu.name), text::utf8_lossy(cpu.brand), text::utf8_lossy(cpu.vendor_id), cpu.usage,
          cpu.frequency};
}

namespace {

// Gives a minus b, floored at zero instead of wrapping: 100 and 140 give 0, not 2^64 - 40.
std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::optional<std::string> lossy(std::optional<std::string> s) {
  if (s) return text::utf8_lossy(*s);
  return s;
}

// A float as the shortest text that reads back as the same float (0.1f is 0.1, not
// 0.10000000149011612); null when it is not finite.
Json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // fmt's "{}" gives the shortest text for the float, and reading that text into a double yields
  // the double nearest that text rather than the float's binary value.
  return std::stod(fmt::format("{}", value));
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

SystemInfo SystemInfo::current(const SnapshotSource& source) {
  Host host(source.paths);
  auto pid = host.current_pid();
  if (!pid) throw SnapshotError("failed to retrieve PID");

  // The first refresh sets the baseline that the second is measured against.
  host.refresh_cpus();
  host.refresh_process(*pid);
  std::this_thread::sleep_for(source.interval);
  host.refresh_cpus();
  host.refresh_process(*pid);

  host.refresh_disk_list();
  for (auto& disk : host.disks()) host.refresh_disk(disk);
  host.refresh_networks();
  host.refresh_memory();

  SystemInfo info;
  // The lambda runs inside get before it returns, so host is still live; only the first snapshot
  // on a cell reads the host.
  info.name = source.texts.name.get([&] { return lossy(host.os_name()); });
  info.kernel_version = source.texts.kernel_version.get([&] { return lossy(host.kernel_version()); });
  info.os_version = source.texts.os_version.get([&] { return lossy(host.long_os_version()); });
  info.host_name = source.texts.host_name.get([&] { return lossy(host.host_name()); });
  info.up_time = host.up_time();

  for (const auto& cpu : host.cpus()) info.cpus.push_back(CpuInfo::from(cpu));
  for (const auto& disk : host.disks()) {
    info.disks.push_back({text::utf8_lossy(disk.name), disk.total_space, disk.available_space});
  }
  for (const auto& net : host.networks()) {
    info.networks.emplace_back(text::utf8_lossy(net.name), NetworkInfo{net.total_received, net.total_transmitted});
  }

  const Process* process = host.process(*pid);
  // The process is looked up after both refreshes; a PID that is gone by then ends the snapshot
  // with its number in the message.
  if (process == nullptr) throw SnapshotError(fmt::format("process {} not found", *pid));
  info.process.name = text::utf8_lossy(process->name);
  info.process.memory = process->memory;
  // No CPU listed: 0/0 or x/0, which is not finite and written as null.
  info.process.cpu_usage = info.cpus.empty() ? NAN : process->cpu_usage / static_cast<float>(info.cpus.size());
  info.process.disk_bytes_written = process->disk_bytes_written;
  info.process.disk_bytes_read = process->disk_bytes_read;
  info.process.run_time = process->run_time;

  const auto& memory = host.memory();
  info.total_memory = memory.total;
  // The kernel's figures are read at different moments: available may exceed total.
  info.used_memory = sub_or_zero(memory.total, memory.available);
  info.total_swap = memory.total_swap;
  // Swap in use gets the same floor: total 10 with free 30 gives 0.
  info.used_swap = sub_or_zero(memory.total_swap, memory.free_swap);
  return info;
}

// ordered_json keeps insertion order, so the order of assignments here is the output's key order.
Json SystemInfo::to_json() const {
  Json j;
  j["name"] = text_or_null(name);
  j["kernel_version"] = text_or_null(kernel_version);
  j["os_version"] = text_or_null(os_version);
  j["host_name"] = text_or_null(host_name);
  // Starting from Json::array() writes an empty list as [] rather than null.
  Json disk_list = Json::array();
  for (const auto& d : disks) {
    Json e;
    e["name"] = d.name;
    e["total_space"] = d.total_space;
    e["available_space"] = d.available_space;
    disk_list.push_back(std::move(e));
  }
  j["disks"] = std::move(disk_list);
  Json cpu_list = Json::array();
  for (const auto& c : cpus) {
    Json e;
    e["name"] = c.name;
    e["brand"] = c.brand;
    e["vendor_id"] = c.vendor_id;
    e["usage"] = float_json(c.usage);
    e["frequency"] = c.frequency;
    cpu_list.push_back(std::move(e));
  }
  j["cpus"] = std::move(cpu_list);
  j["total_memory"] = total_memory;
  j["used_memory"] = used_memory;
  j["total_swap"] = total_swap;
  j["used_swap"] = used_swap;
  // Json::object() makes an empty map write {}; a repeated interface name overwrites the earlier
  // entry.
  Json nets = Json::object();
  for (const auto& [iface, n] : networks) {
    Json e;
    e["total_received"] = n.total_received;
    e["total_transmitted"] = n.total_transmitted;
    nets[iface] = std::move(e);
  }
  j["networks"] = std::move(nets);
  Json p;
  p["name"] = process.name;
  p["memory"] = process.memory;
  p["cpu_usage"] = float_json(process.cpu_usage);
  p["disk_bytes_written"] = process.disk_bytes_written;
  p["disk_bytes_read"] = process.disk_bytes_read;
  p["run_time"] = process.run_time;
  j["process"] = std::move(p);
  j["up_time"] = up_time;
  return j;
}

}  // namespace quillon_backend::system
