#include <gtest/gtest.h>

#include <runtime/runtime.hpp>

#include "quillstore/acquisition/list_async.hpp"
#include "quillstore/acquisition/util.hpp"
#include "test_util.hpp"

using namespace quillstore::acquisition;
using store_test::TempDir;
using store_test::write_text;
namespace fs = std::filesystem;

namespace {

void make_acquisition(const fs::path& path) {
  fs::create_directory(path);
  write_text(path / "metadata.yml", "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n");
}

std::vector<fs::path> paths(const std::vector<Acquisition>& list) {
  std::vector<fs::path> out;
  for (const auto& a : list) out.push_back(a.path);
  return out;
}

std::vector<Acquisition> list_async(runtime::Runtime& rt, const fs::path& root) {
  return rt.block_on(util::list_acquisitions_async(root));
}

}  // namespace

TEST(ListAcquisitionsAsync, AgreesWithTheSynchronousListerOn45Entries) {
  TempDir dir;
  for (int i = 0; i < 45; ++i) {
    auto path = dir / ("entry" + std::to_string(i));
    if (i % 9 == 4) write_text(path, "plain file");
    else make_acquisition(path);
  }
  runtime::Runtime rt(2);
  auto sync = util::list_acquisitions(dir.path());
  ASSERT_EQ(sync.size(), 40u);
  EXPECT_EQ(paths(list_async(rt, dir.path())), paths(sync));
}

TEST(ListAcquisitionsAsync, FindsAcquisitionsInEachGroupInDirectoryOrder) {
  // 45 entries; the ones in places 3, 25 and 41 of the directory order become acquisitions,
  // so each of the three groups (20, 20, 5) holds one.
  TempDir dir;
  for (int i = 0; i < 45; ++i) fs::create_directory(dir / ("d" + std::to_string(i)));
  std::vector<fs::path> order;
  for (const auto& e : fs::directory_iterator(dir.path())) order.push_back(e.path());
  ASSERT_EQ(order.size(), 45u);
  std::vector<fs::path> expected = {order[2], order[24], order[40]};
  for (const auto& p : expected) write_text(p / "metadata.yml", "");
  fs::create_directory(order[10] / "metadata.yml");  // a directory named metadata.yml counts
  expected.insert(expected.begin() + 1, order[10]);
  runtime::Runtime rt(2);
  EXPECT_EQ(paths(list_async(rt, dir.path())), expected);
  EXPECT_EQ(paths(util::list_acquisitions(dir.path())), expected);
}

TEST(ListAcquisitionsAsync, UnreadableRootsGiveAnEmptyList) {
  TempDir dir;
  write_text(dir / "file", "x");
  runtime::Runtime rt(2);
  EXPECT_TRUE(list_async(rt, dir / "missing").empty());
  EXPECT_TRUE(list_async(rt, dir / "file").empty());
  EXPECT_TRUE(list_async(rt, dir.path()).empty());  // empty root
}

TEST(ListAcquisitionsAsync, LinksFollowedAndDanglingLinksLeftOut) {
  TempDir root, elsewhere;
  make_acquisition(elsewhere / "target");
  fs::create_directory_symlink(elsewhere / "target", root / "linked");
  fs::create_directory_symlink(elsewhere / "gone", root / "dangling");
  runtime::Runtime rt(2);
  EXPECT_EQ(paths(list_async(rt, root.path())), std::vector<fs::path>{root / "linked"});
}

// Shutting the runtime down while listings wait on their group jobs neither hangs nor crashes.
TEST(ListAcquisitionsAsync, ShutdownDuringListingNeitherHangsNorCrashes) {
  TempDir dir;
  for (int i = 0; i < 400; ++i) make_acquisition(dir / ("a" + std::to_string(i)));
  for (int round = 0; round < 10; ++round) {
    runtime::Runtime rt(2);
    std::vector<runtime::TaskHandle> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back(rt.spawn([root = dir.path()]() -> boost::asio::awaitable<void> {
        auto list = co_await util::list_acquisitions_async(root);
        EXPECT_LE(list.size(), 400u);
      }));
    }
    if (round % 2 == 1) tasks[0].abort();
    rt.shutdown();
    for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
  }
}
