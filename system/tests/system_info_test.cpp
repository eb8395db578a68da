// The host snapshot over a fixture /proc tree (layout, edge cases, caches, failures) and once
// over the live host.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "system/system_info.hpp"
#include "test_util.hpp"

namespace {

using namespace quillon_backend::system;
using store_test::TempDir;
using store_test::write_text;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A /proc and /etc of a made-up host whose own process is 4242.
class Fixture {
 public:
  // The self link names 4242, and the snapshot takes its own PID from it;
  // FailsWithoutTheOwnProcess removes the link to make that fail.
  Fixture() {
    fs::create_directories(proc() / "4242");
    fs::create_directories(proc() / "net");
    fs::create_directories(proc() / "sys" / "kernel");
    fs::create_directories(etc());
    fs::create_symlink("4242", proc() / "self");
    // Command name with a space and a closing parenthesis: only the last ")" ends it.
    // utime 30, stime 20, starttime 500 ticks, rss 7 pages.
    write("4242/stat", "4242 (quill) srv) S 1 4242 4242 0 -1 4194560 100 0 0 0 30 20 0 0 20 0 9 0 500 "
                       "1000000 7 18446744073709551615\n");
    // The second field, 300 resident pages, becomes the process memory: 300 times the page size.
    write("4242/statm", "5000 300 100 10 0 200 0\n");
    // Only read_bytes and write_bytes count, as disk_bytes_read 4096 and disk_bytes_written 8192;
    // rchar and wchar are not used.
    write("4242/io", "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 4096\nwrite_bytes: 8192\n"
                     "cancelled_write_bytes: 0\n");
    // Each cpuN line is one CPU and the aggregate "cpu" line is not listed, so this gives two.
    write("stat", "cpu  10 0 10 80 0 0 0 0 0 0\ncpu0 5 0 5 40 0 0 0 0 0 0\ncpu1 5 0 5 40 0 0 0 0 0 0\n"
                  "intr 1\nctxt 2\n");
    // cpu MHz becomes a whole frequency: 2400.750 reads as 2400.
    write("cpuinfo", "processor\t: 0\nvendor_id\t: AcmeInc\nmodel name\t: Acme Q9 @ 2.40GHz\ncpu MHz\t\t: 2400.750\n\n"
                     "processor\t: 1\nvendor_id\t: AcmeInc\nmodel name\t: Acme Q9 @ 2.40GHz\ncpu MHz\t\t: 1200.000\n\n");
    // Used memory is MemTotal minus MemAvailable, 16000 - 6000 = 10000 kB, and used swap is 2000 -
    // 500 = 1500 kB; the kB figures come out in bytes.
    write("meminfo", "MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    6000 kB\n"
                     "SwapTotal:       2000 kB\nSwapFree:         500 kB\n");
    // The two header lines are skipped; the first number after the colon is bytes received and the
    // ninth is bytes transmitted.
    write("net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
          "    lo:     100       1    0    0    0     0          0         0      200       2    0    0    0     0       0          0\n"
          "  eth0: 5000000    3105    0    0    0     0          0         0   135774    1888    0    0    0     0       0          0\n");
    // A real device mounted at the fixture root, the same device again (a bind mount), a
    // virtual file system, and a device whose name holds an escaped space and a byte that is
    // not UTF-8.
    write("mounts", "proc /proc proc rw 0 0\n"
                    "/dev/vdb1 " + dir_.path().string() + " ext4 rw 0 0\n"
                    "/dev/vdb1 /etc/hosts ext4 rw 0 0\n"
                    "tmpfs /dev/shm tmpfs rw 0 0\n"
                    "/dev/odd\\040disk\xff /nonexistent/mount ext4 rw 0 0\n");
    // Up time keeps whole seconds: 1000.73 becomes 1000.
    write("uptime", "1000.73 3000.00\n");
    write("sys/kernel/hostname", "bench-7\n");
    write("sys/kernel/osrelease", "6.1.0-test\n");
    // NAME gives name and PRETTY_NAME gives os_version, with the quotes removed and \" unescaped.
    write_text(etc() / "os-release", "PRETTY_NAME=\"Acme Linux 3 (\\\"quiet\\\")\"\nNAME=\"Acme Linux\"\nID=acme\n");
  }

  fs::path proc() const { return dir_ / "proc"; }
  fs::path etc() const { return dir_ / "etc"; }
  void write(const std::string& name, const std::string& text) const { write_text(proc() / name, text); }

  // A snapshot with its own text cells (filled by its first snapshot) and no sampling pause.
  SystemInfo snapshot() {
    // The cells are members, so every snapshot of one Fixture shares them; the zero interval keeps
    // tests from sleeping.
    SnapshotSource source{{proc(), etc()}, {name_, kernel_, os_, host_}, std::chrono::milliseconds(0)};
    return SystemInfo::current(source);
  }
  // The fixture root's file system size as statvfs reports it, blocks times fragment size: the
  // total expected for its disk.
  std::uint64_t statvfs_total() const {
    struct statvfs st {};
    ::statvfs(dir_.path().c_str(), &st);
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  }

 private:
  TempDir dir_;
  OnceText name_, kernel_, os_, host_;
};

TEST(SystemInfo, FixtureSnapshotHasTheLayoutAndFigures) {
  Fixture f;
  auto j = f.snapshot().to_json();

  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // ordered_json keeps the order in which to_json wrote the keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kernel_version", "os_version", "host_name", "disks", "cpus",
                                            "total_memory", "used_memory", "total_swap", "used_swap", "networks",
                                            "process", "up_time"}));
  EXPECT_EQ(j["name"], "Acme Linux");
  EXPECT_EQ(j["kernel_version"], "6.1.0-test");
  EXPECT_EQ(j["os_version"], "Acme Linux 3 (\"quiet\")");
  EXPECT_EQ(j["host_name"], "bench-7");

  // proc and tmpfs are left out, and the bind mount of /dev/vdb1 is counted once, which leaves two
  // disks.
  ASSERT_EQ(j["disks"].size(), 2u);
  // Free space can change while the test runs, so available_space is compared with itself.
  EXPECT_EQ(j["disks"][0].dump(), Json({{"name", "/dev/vdb1"},
                                        {"total_space", f.statvfs_total()},
                                        {"available_space", j["disks"][0]["available_space"]}})
                                      .dump());
  EXPECT_GT(j["disks"][0]["total_space"].get<std::uint64_t>(), 0u);
  // "\040" reads as a space and the 0xFF byte becomes U+FFFD; the mount point does not exist, so
  // both sizes are 0.
  EXPECT_EQ(j["disks"][1].dump(),
            R"({"name":"/dev/odd disk)" "\xEF\xBF\xBD" R"(","total_space":0,"available_space":0})");

  // With no pause and an unchanged stat, no busy ticks pass between the refreshes, so usage is
  // 0.0.
  EXPECT_EQ(j["cpus"].dump(),
            R"([{"name":"cpu0","brand":"Acme Q9 @ 2.40GHz","vendor_id":"AcmeInc","usage":0.0,"frequency":2400},)"
            R"({"name":"cpu1","brand":"Acme Q9 @ 2.40GHz","vendor_id":"AcmeInc","usage":0.0,"frequency":1200}])");
  EXPECT_EQ(j["total_memory"], 16000u * 1024);
  EXPECT_EQ(j["used_memory"], 10000u * 1024);
  EXPECT_EQ(j["total_swap"], 2000u * 1024);
  EXPECT_EQ(j["used_swap"], 1500u * 1024);
  EXPECT_EQ(j["networks"].dump(), R"({"lo":{"total_received":100,"total_transmitted":200},)"
                                  R"("eth0":{"total_received":5000000,"total_transmitted":135774}})");
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // The name is everything between the first "(" and the last ")". Run time is up time minus
  // starttime in seconds: 500 ticks at 100 per second gives 1000 - 5 = 995.
  EXPECT_EQ(j["process"].dump(),
            Json({{"name", "quill) srv"},
                  {"memory", 300u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))},
                  {"cpu_usage", 0.0},
                  {"disk_bytes_written", 8192},
                  {"disk_bytes_read", 4096},
                  {"run_time", 1000 - 500 / ticks}})
                .dump());
  EXPECT_EQ(j["up_time"], 1000u);
}

TEST(SystemInfo, EdgeCasesOfMemoryAndCpus) {
  struct Case {
    const char* what;
    const char* meminfo;
    const char* stat;
    const char* expect;  // used_memory, total_swap, used_swap, cpu count, process cpu_usage
  };
  // Worked through: with no swap, 100 - 40 = 60 kB = 61440. Available above total floors used
  // memory at 0, and free swap above its total of 10 kB = 10240 floors used swap at 0. Without
  // MemAvailable, MemFree gives 100 - 25 = 75 kB = 76800. With only the aggregate cpu line there
  // are no CPUs, and process cpu_usage is null.
  const Case cases[] = {
      {"no swap", "MemTotal: 100 kB\nMemAvailable: 40 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", nullptr,
       R"([61440,0,0,2,0.0])"},
      {"available above total", "MemTotal: 100 kB\nMemAvailable: 140 kB\nSwapTotal: 10 kB\nSwapFree: 30 kB\n",
       nullptr, R"([0,10240,0,2,0.0])"},
      {"no MemAvailable line", "MemTotal: 100 kB\nMemFree: 25 kB\n", nullptr, R"([76800,0,0,2,0.0])"},
      {"no meminfo at all", nullptr, nullptr, R"([0,0,0,2,0.0])"},
      {"no CPU entries", nullptr, "cpu  1 2 3 4\nintr 5\n", R"([0,0,0,0,null])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Without meminfo every memory figure is 0.
    if (c.meminfo) f.write("meminfo", c.meminfo);
    else fs::remove(f.proc() / "meminfo");
    // A null stat keeps the fixture's two-CPU file.
    if (c.stat) f.write("stat", c.stat);
    auto j = f.snapshot().to_json();
    Json got = {j["used_memory"], j["total_swap"], j["used_swap"], j["cpus"].size(), j["process"]["cpu_usage"]};
    EXPECT_EQ(got.dump(), c.expect);
    EXPECT_LE(j["used_memory"].get<std::uint64_t>(), j["total_memory"].get<std::uint64_t>());
  }
}

TEST(SystemInfo, UnreadableFilesGiveEmptyFiguresNotFailures) {
  Fixture f;
  // Each of these may be missing; the snapshot still succeeds, with empty or zero figures instead
  // of an exception.
  for (auto name : {"stat", "cpuinfo", "net/dev", "mounts", "uptime", "sys/kernel/hostname", "4242/io",
                    "4242/statm"}) {
    fs::remove(f.proc() / name);
  }
  fs::remove(f.etc() / "os-release");
  auto j = f.snapshot().to_json();
  EXPECT_EQ(j["name"], nullptr);
  EXPECT_EQ(j["host_name"], nullptr);
  // osrelease was kept, so the kernel version still reads.
  EXPECT_EQ(j["kernel_version"], "6.1.0-test");
  EXPECT_EQ(j["disks"].dump(), "[]");
  EXPECT_EQ(j["cpus"].dump(), "[]");
  EXPECT_EQ(j["networks"].dump(), "{}");
  EXPECT_EQ(j["up_time"], 0u);
  // Memory from the rss field of stat when statm is missing; nothing read or written.
  EXPECT_EQ(j["process"]["memory"], 7u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(j["process"]["disk_bytes_read"], 0u);
  // With no uptime file the run time is 0.
  EXPECT_EQ(j["process"]["run_time"], 0u);
}

TEST(SystemInfo, FailsWithoutTheOwnProcess) {
  {
    Fixture f;
    // Without the self link no PID can be read.
    fs::remove(f.proc() / "self");
    try {
      f.snapshot();
      FAIL() << "no pid";
    } catch (const SnapshotError& e) {
      EXPECT_STREQ(e.what(), "failed to retrieve PID");
    }
  }
  {
    Fixture f;
    // With self present but the process's stat gone, current throws SnapshotError.
    fs::remove(f.proc() / "4242" / "stat");
    EXPECT_THROW(f.snapshot(), SnapshotError);
  }
}

TEST(SystemInfo, TextsAreFilledOnceAndKept) {
  Fixture f;
  // os-release is absent for the first snapshot, so the name and os_version cells fill with
  // nullopt.
  fs::remove(f.etc() / "os-release");
  auto first = f.snapshot();
  f.write("sys/kernel/hostname", "renamed\n");
  f.write("sys/kernel/osrelease", "7.0\n");
  write_text(f.etc() / "os-release", "NAME=Later\nPRETTY_NAME=Later 1\n");
  // This snapshot uses the same cells as the first, so the rewritten files are not read again.
  auto second = f.snapshot();
  EXPECT_EQ(second.host_name, "bench-7");
  EXPECT_EQ(second.kernel_version, "6.1.0-test");
  // A text the host did not give stays absent for the life of the cell.
  EXPECT_EQ(first.name, std::nullopt);
  EXPECT_EQ(second.name, std::nullopt);
  EXPECT_EQ(second.os_version, std::nullopt);
}

TEST(SystemInfo, OnceTextFillsOnceUnderConcurrentFirstUse) {
  OnceText cell;
  std::atomic<int> fills{0};
  constexpr int kThreads = 8;
  // Every thread waits at the latch, so all of them call get at the cell's first use together.
  std::latch start(kThreads);
  std::vector<std::optional<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = cell.get([&] {
        ++fills;
        return std::optional<std::string>("value " + std::to_string(i));
      });
    });
  }
  for (auto& t : threads) t.join();
  // Only one fill ran, and every thread got that same value, whichever thread supplied it.
  EXPECT_EQ(fills.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST(Host, CpuUsageComesFromTheChangeBetweenRefreshes) {
  Fixture f;
  Host host({f.proc(), f.etc()});
  host.refresh_cpus();
  EXPECT_EQ(host.cpus().at(0).usage, 0.0f);  // no baseline yet
  // cpu0: 30 more busy ticks of 40; cpu1: nothing busy; a counter going back counts 0.
  f.write("stat", "cpu  0 0 0 0\ncpu0 25 0 15 50 0 0 0 0 0 0\ncpu1 5 0 5 60 0 0 0 0 0 0\n");
  host.refresh_cpus();
  ASSERT_EQ(host.cpus().size(), 2u);
  // From the fields here, cpu0's user plus system rose from 10 to 40 and its total from 50 to 90.
  EXPECT_FLOAT_EQ(host.cpus()[0].usage, 75.0f);
  EXPECT_FLOAT_EQ(host.cpus()[1].usage, 0.0f);
}

TEST(SystemInfo, LiveSnapshotDescribesThisProcess) {
  // Reads this process's real /proc through the default source.
  auto a = SystemInfo::current();
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(a.process.name, name);
  EXPECT_FALSE(a.cpus.empty());
  EXPECT_GT(a.total_memory, 0u);
  // On a live host too, the figures in use never exceed their totals.
  EXPECT_LE(a.used_memory, a.total_memory);
  EXPECT_LE(a.used_swap, a.total_swap);
  EXPECT_GT(a.process.memory, 0u);
  EXPECT_NE(a.host_name, std::nullopt);
  auto b = SystemInfo::current();
  // The second snapshot is taken later, so run time cannot fall.
  EXPECT_GE(b.process.run_time, a.process.run_time);
  EXPECT_EQ(b.host_name, a.host_name);
  EXPECT_EQ(b.kernel_version, a.kernel_version);
  for (const auto& cpu : b.cpus) {
    // Usage is a percentage from 0 to 100.
    EXPECT_GE(cpu.usage, 0.0f);
    EXPECT_LE(cpu.usage, 100.0f);
  }
}

}  // namespace
