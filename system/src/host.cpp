/*
 * Parses the text files the Linux kernel exposes under the configured proc and etc roots into the
 * cached vectors and structs of `Host`. Parsed fields are string_views into the text just read, so
 * each text is kept alive while its fields are used. `refresh_cpus` and `refresh_process` each
 * keep the counters of their previous call, so a load is the difference between two calls and is 0
 * after the first. `refresh_disk_list` only lists disks; `refresh_disk` then fills one disk's
 * sizes.
 */
#include "system/host.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string_view>

namespace quillon_backend::system {

namespace fs = std::filesystem;

namespace {

// An unopenable file or a read error gives none; an empty file gives an empty text, not none.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The first line of a one-line file, without its line end.
std::optional<std::string> read_line(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  // With no newline, find gives npos and substr keeps the whole text.
  return text->substr(0, text->find('\n'));
}

// Only space and tab separate fields, so callers pass single lines; runs of blanks never yield
// empty fields: "a  b" gives {"a","b"}.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A final newline adds no empty line ("a\nb\n" gives two lines), but inner blank lines stay as
// empty views, which the cpuinfo parser uses to end blocks.
std::vector<std::string_view> lines_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto end = s.find('\n');
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

// The parse result is ignored: "12kB" gives 12, a non-digit start gives 0, and an overflow leaves
// v at 0.
std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// '\r' is dropped only at the end, so lines with CRLF endings compare equal to keys.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A counter that went backwards gives 0 instead of wrapping to a huge value.
std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// <proc>/mounts writes space, tab, newline and backslash in names as "\ooo".
std::string unescape_mount(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash: "\040" gives (0<<6)|(4<<3)|0 = 32, a space;
    // any other backslash is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// File systems without a device of their own: not disks.
bool is_virtual(std::string_view type) {
  static const std::set<std::string_view> kVirtual = {
      "autofs", "binfmt_misc", "bpf", "cgroup", "cgroup2", "configfs", "debugfs", "devpts",
      "devtmpfs", "efivarfs", "fusectl", "hugetlbfs", "mqueue", "nsfs", "proc", "pstore",
      "ramfs", "rpc_pipefs", "securityfs", "selinuxfs", "squashfs", "sysfs", "tmpfs", "tracefs"};
  return kVirtual.count(type) != 0;
}

// The value of KEY in an os-release text, quotes and escapes removed.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    line = trim(line);
    // The key must open the line and be followed directly by '=', so "NAME" matches neither
    // "PRETTY_NAME=" nor "NAME_X="; the first matching line wins.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    auto value = line.substr(key.size() + 1);
    // Quotes are removed only when both ends carry the same one: "\"Foo\"" gives Foo.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash is dropped and the next character kept as it is (a\"b gives a"b); a lone
      // trailing backslash stays.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::nullopt;
}

// Both are read once at static initialisation and fall back to 100 ticks and 4096 bytes when
// sysconf fails.
const long kTicksPerSecond = [] {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}();
const long kPageSize = [] {
  long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? p : 4096;
}();

}  // namespace

Host::Host(HostPaths paths) : paths_(std::move(paths)) {}

// The link target's last component must be all digits and nonzero: "1234" gives 1234, "12x" gives
// none.
std::optional<std::uint32_t> Host::current_pid() const {
  std::error_code ec;
  auto target = fs::read_symlink(paths_.proc / "self", ec);
  if (ec) return std::nullopt;
  auto text = target.filename().string();
  std::uint32_t pid = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (err != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

void Host::refresh_cpus() {
  auto stat = read_file(paths_.proc / "stat");
  auto cpuinfo = read_file(paths_.proc / "cpuinfo");

  // The processor blocks of cpuinfo, in order.
  std::vector<Cpu> blocks;
  if (cpuinfo) {
    Cpu block;
    bool any = false;
    for (auto line : lines_of(*cpuinfo)) {
      if (trim(line).empty()) {
        // A blank line ends a block; only blocks with at least one key line count, so repeated
        // blank lines add no empty CPU.
        if (any) blocks.push_back(block);
        block = {};
        any = false;
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = trim(line.substr(0, colon));
      auto value = trim(line.substr(colon + 1));
      any = true;
      if (key == "model name") block.brand = value;
      if (key == "vendor_id") block.vendor_id = value;
      if (key == "cpu MHz") {
        double mhz = 0;
        std::istringstream(std::string(value)) >> mhz;
        // "2399.998" gives 2399 (truncated); an unparsable or non-positive value gives 0.
        block.frequency = mhz > 0 ? static_cast<std::uint64_t>(mhz) : 0;
      }
    }
    if (any) blocks.push_back(block);
  }

  std::vector<Cpu> cpus;
  std::vector<CpuTimes> times;
  if (stat) {
    for (auto line : lines_of(*stat)) {
      // Only "cpuN" lines are taken; the aggregate "cpu " line fails the digit check at index 3.
      if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
      auto f = split_ws(line);
      std::uint64_t v[8] = {};
      // Columns the line lacks stay 0.
      for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) v[i] = to_u64(f[i + 1]);
      // user nice system idle iowait irq softirq steal
      CpuTimes t{v[0] + v[1] + v[2] + v[5] + v[6] + v[7], 0};
      // Idle and iowait are the only times not counted as busy.
      t.total = t.busy + v[3] + v[4];
      Cpu cpu;
      std::size_t index = cpus.size();
      // CPU i takes cpuinfo block i; when there are fewer blocks it reuses the first, and the name
      // always comes from stat.
      if (index < blocks.size()) cpu = blocks[index];
      else if (!blocks.empty()) cpu = blocks.front();
      cpu.name = std::string(f[0]);
      cpu.usage = 0;
      // Samples are matched by position; e.g. busy 100→150 and total 1000→1200 give 50/200 = 25%,
      // clamped to 0–100.
      if (index < cpu_times_.size() && t.total > cpu_times_[index].total) {
        double busy = static_cast<double>(sub_or_zero(t.busy, cpu_times_[index].busy));
        double total = static_cast<double>(t.total - cpu_times_[index].total);
        cpu.usage = static_cast<float>(std::clamp(100.0 * busy / total, 0.0, 100.0));
      }
      cpus.push_back(std::move(cpu));
      times.push_back(t);
    }
  }
  // Both lists are replaced together; an unreadable stat empties them, so the next call reports 0.
  cpus_ = std::move(cpus);
  cpu_times_ = std::move(times);
}

void Host::refresh_process(std::uint32_t pid) {
  auto dir = paths_.proc / std::to_string(pid);
  auto stat = read_file(dir / "stat");
  // The command name may hold spaces or parentheses, so it runs from the first '(' to the last
  // ')', and the fields are split after that ')'.
  auto open = stat ? stat->find('(') : std::string::npos;
  auto close = stat ? stat->rfind(')') : std::string::npos;
  if (open == std::string::npos || close == std::string::npos || close < open) {
    process_.reset();
    process_times_.reset();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  Process p;
  p.pid = pid;
  p.name = stat->substr(open + 1, close - open - 1);
  // Fields from the third on: state ppid ... utime (14) stime (15) ... starttime (22) rss (24).
  auto f = split_ws(std::string_view(*stat).substr(close + 1));
  // Stat field n (pid is 1, name is 2) is f[n-3]; a missing field gives 0.
  auto field = [&f](std::size_t n) { return n - 3 < f.size() ? to_u64(f[n - 3]) : 0; };
  std::uint64_t ticks = field(14) + field(15);
  std::uint64_t rss_pages = field(24);
  if (auto statm = read_file(dir / "statm")) {
    auto m = split_ws(*statm);
    // Statm's resident column, when present, takes precedence over stat field 24.
    if (m.size() >= 2) rss_pages = to_u64(m[1]);
  }
  // E.g. 2500 pages × 4096 = 10,240,000 bytes.
  p.memory = rss_pages * static_cast<std::uint64_t>(kPageSize);
  if (auto io = read_file(dir / "io")) {
    for (auto line : lines_of(*io)) {
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto key = line.substr(0, colon);
      // When io cannot be read, both byte counts stay 0.
      if (key == "read_bytes") p.disk_bytes_read = to_u64(trim(line.substr(colon + 1)));
      if (key == "write_bytes") p.disk_bytes_written = to_u64(trim(line.substr(colon + 1)));
    }
  }
  // Starttime is ticks after boot: uptime 5000 with starttime 300000 at 100 ticks/s gives 5000 −
  // 3000 = 2000 s.
  p.run_time = sub_or_zero(up_time(), field(22) / static_cast<std::uint64_t>(kTicksPerSecond));
  // A load needs the previous sample of the same pid: 20 ticks at 100/s over 0.2 s gives 100%;
  // threads on several CPUs can push it past 100.
  if (process_times_ && process_ && process_->pid == pid) {
    double seconds = std::chrono::duration<double>(now - process_times_->at).count();
    double used = static_cast<double>(sub_or_zero(ticks, process_times_->ticks)) / kTicksPerSecond;
    if (seconds > 0) p.cpu_usage = static_cast<float>(100.0 * used / seconds);
  }
  process_ = std::move(p);
  process_times_ = ProcessTimes{ticks, now};
}

void Host::refresh_disk_list() {
  disks_.clear();
  auto mounts = read_file(paths_.proc / "mounts");
  if (!mounts) return;
  std::set<std::string> seen;
  for (auto line : lines_of(*mounts)) {
    auto f = split_ws(line);
    // Fields are device, mount point and type; virtual types are skipped.
    if (f.size() < 3 || is_virtual(f[2])) continue;
    auto device = unescape_mount(f[0]);
    if (!seen.insert(device).second) continue;  // the same device mounted again (bind mounts)
    // Sizes stay 0 until refresh_disk is called.
    disks_.push_back(Disk{device, unescape_mount(f[1]), 0, 0});
  }
}

void Host::refresh_disk(Disk& disk) const {
  struct statvfs st {};
  // The mount point is used as a live path, not under paths_; on failure both sizes become 0.
  if (::statvfs(disk.mount_point.c_str(), &st) != 0) {
    disk.total_space = disk.available_space = 0;
    return;
  }
  // f_bavail counts only blocks free to unprivileged users, so available can be below total minus
  // used.
  disk.total_space = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  disk.available_space = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void Host::refresh_networks() {
  networks_.clear();
  auto dev = read_file(paths_.proc / "net" / "dev");
  if (!dev) return;
  for (auto line : lines_of(*dev)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two heading lines
    // After the colon, field 0 is received bytes and field 8 transmitted bytes; the name is
    // trimmed of its leading padding.
    auto f = split_ws(line.substr(colon + 1));
    if (f.size() < 9) continue;
    networks_.push_back(Network{std::string(trim(line.substr(0, colon))), to_u64(f[0]), to_u64(f[8])});
  }
}

void Host::refresh_memory() {
  // Reset first, so an unreadable file leaves every figure 0.
  memory_ = {};
  auto info = read_file(paths_.proc / "meminfo");
  if (!info) return;
  std::optional<std::uint64_t> available;
  std::uint64_t free = 0;
  for (auto line : lines_of(*info)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = line.substr(0, colon);
    auto f = split_ws(line.substr(colon + 1));
    if (f.empty()) continue;
    // Meminfo gives kB: "MemTotal: 2048 kB" gives 2,097,152.
    std::uint64_t bytes = to_u64(f[0]) * 1024;
    if (key == "MemTotal") memory_.total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
    else if (key == "SwapTotal") memory_.total_swap = bytes;
    else if (key == "SwapFree") memory_.free_swap = bytes;
  }
  // Kernels before 3.14 have no MemAvailable.
  memory_.available = available.value_or(free);
}

// Reads os-release again on every call; nothing is cached.
std::optional<std::string> Host::os_name() const {
  auto text = read_file(paths_.etc / "os-release");
  return text ? os_release_value(*text, "NAME") : std::nullopt;
}

std::optional<std::string> Host::long_os_version() const {
  auto text = read_file(paths_.etc / "os-release");
  return text ? os_release_value(*text, "PRETTY_NAME") : std::nullopt;
}

std::optional<std::string> Host::kernel_version() const {
  return read_line(paths_.proc / "sys" / "kernel" / "osrelease");
}

std::optional<std::string> Host::host_name() const {
  return read_line(paths_.proc / "sys" / "kernel" / "hostname");
}

std::uint64_t Host::up_time() const {
  auto text = read_file(paths_.proc / "uptime");
  if (!text) return 0;
  // The first figure is seconds since boot; "12345.67 ..." gives 12345, as the fraction is cut
  // before parsing.
  auto f = split_ws(lines_of(*text).empty() ? std::string_view() : lines_of(*text)[0]);
  if (f.empty()) return 0;
  auto whole = f[0].substr(0, f[0].find('.'));
  return to_u64(whole);
}

const Process* Host::process(std::uint32_t pid) const {
  // The pointer holds only while the cached process has this pid, and it points into process_,
  // which the next refresh_process replaces or clears.
  return process_ && process_->pid == pid ? &*process_ : nullptr;
}

}  // namespace quillon_backend::system
