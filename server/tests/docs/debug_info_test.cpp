// GET /server/debug-info: the answer's layout, and disk_usage as the exact sum over the
// acquisitions directly in the root (links that lead out of it excluded).
#include <gtest/gtest.h>

#include <unistd.h>

#include "http_test_support.hpp"
#include "test_util.hpp"
#include "web_api/system_info.hpp"

namespace {

using namespace http_test;
using store_test::TempDir;
using store_test::write_text;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Writes `size` bytes and returns the size.
std::uint64_t file_of(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  write_text(p, std::string(size, 'x'));
  return size;
}

// A root holding two acquisitions and what must not count; returns the exact expected sum.
std::uint64_t populate(const fs::path& root, const fs::path& outside) {
  std::uint64_t expected = 0;
  // Acquisition "run1": metadata, a chunk pair, a nested folder, and a link to a large file
  // elsewhere that counts by its own size (the length of the target text).
  expected += file_of(root / "run1" / "metadata.yml", 37);
  expected += file_of(root / "run1" / "0.bin", 1000);
  expected += file_of(root / "run1" / "0.idx", 16);
  expected += file_of(root / "run1" / "extra" / "notes.txt", 5);
  file_of(outside / "big.bin", 100000);
  fs::create_symlink(outside / "big.bin", root / "run1" / "link");
  expected += (outside / "big.bin").string().size();
  // Acquisition with markup in its name.
  expected += file_of(root / "<b>two<i>&amp;" / "metadata.yml", 11);
  // Not counted: a plain file, a folder without metadata.yml, an acquisition one level deeper,
  // and a link in the root to an acquisition outside it.
  file_of(root / "loose.bin", 300);
  file_of(outside / "elsewhere" / "metadata.yml", 7000);
  fs::create_symlink(outside / "elsewhere", root / "link-out");
  file_of(root / "not-an-acquisition" / "0.bin", 400);
  file_of(root / "not-an-acquisition" / "deeper" / "metadata.yml", 50);
  return expected;
}

TEST(DebugInfo, DiskUsageIsTheExactSumOverAcquisitionsInTheRoot) {
  TempDir dir;
  auto root = dir / "root";
  fs::create_directories(root);
  auto expected = populate(root, dir / "outside");
  EXPECT_EQ(quillon_backend::web_api::sum_total_sizes(root), expected);
  EXPECT_EQ(quillon_backend::web_api::sum_total_sizes(dir / "missing"), 0u);
  EXPECT_EQ(quillon_backend::web_api::sum_total_sizes(root / "loose.bin"), 0u);

  if (::geteuid() != 0) {  // permissions do not stop root
    fs::create_directories(root / "run1" / "locked" / "inner");
    fs::permissions(root / "run1" / "locked", fs::perms::none);
    // run1 can no longer be measured and counts 0; the other one still counts.
    EXPECT_EQ(quillon_backend::web_api::sum_total_sizes(root), 11u);
    fs::permissions(root / "run1" / "locked", fs::perms::owner_all);
  }
}

TEST(DebugInfo, EndpointAnswersTheSnapshotUsageAndRoot) {
  TempDir dir;
  // A root whose name holds markup and a byte that is not UTF-8.
  auto root = dir / "acq <i>root</i>\xff";
  fs::create_directories(root);
  auto expected = populate(root, dir / "outside");
  TestServer server({}, false, root);
  Client c(server.port());
  auto r = c.request("GET", "/server/debug-info");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto j = Json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "disk_usage", "working_dir"}));
  EXPECT_EQ(j["disk_usage"], expected);
  EXPECT_EQ(j["working_dir"], fs::canonical(dir.path()).string() + "/acq <i>root</i>\xEF\xBF\xBD");
  std::vector<std::string> system_keys;
  for (auto it = j["system"].begin(); it != j["system"].end(); ++it) system_keys.push_back(it.key());
  EXPECT_EQ(system_keys, (std::vector<std::string>{"name", "kernel_version", "os_version", "host_name", "disks",
                                                   "cpus", "total_memory", "used_memory", "total_swap", "used_swap",
                                                   "networks", "process", "up_time"}));
  EXPECT_EQ(j["system"]["process"]["name"].get<std::string>().empty(), false);
}

TEST(DebugInfo, MissingRootAnswersZeroUsage) {
  TestServer server;  // root "/nonexistent/root"
  Client c(server.port());
  auto r = c.request("GET", "/server/debug-info");
  ASSERT_EQ(r.status, 200u);
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["disk_usage"], 0u);
  EXPECT_EQ(j["working_dir"], "/nonexistent/root");
}

}  // namespace
