#include <gtest/gtest.h>

#include <algorithm>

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

// A root of many entries is read and checked a few groups at a time: the batches it is read in
// (and a last one that ends inside a group) keep the directory order, and both forms of the
// listing agree with the synchronous lister.
TEST(ListAcquisitionsAsync, ManyEntriesKeepTheirOrderAcrossBatches) {
  TempDir dir;
  constexpr int kEntries = 3 * util::kListGroupSize * util::kListGroupsInFlight + 7;
  for (int i = 0; i < kEntries; ++i) {
    auto path = dir / ("entry" + std::to_string(i));
    if (i % 7 == 3) write_text(path, "plain file");
    else if (i % 11 == 5) fs::create_directory(path);  // no metadata.yml
    else make_acquisition(path);
  }
  runtime::Runtime rt(2);
  const auto sync = util::list_acquisitions(dir.path());
  ASSERT_GT(sync.size(), static_cast<std::size_t>(kEntries) / 2);
  EXPECT_EQ(paths(list_async(rt, dir.path())), paths(sync));
  const auto names = rt.block_on(util::list_acquisition_names_async(dir.path()));
  std::vector<fs::path> named;
  for (std::size_t i = 0; i < names.size(); ++i) named.push_back(dir / std::string(names[i]));
  EXPECT_EQ(named, paths(sync));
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

// Reach::WithinRoot keeps what lies inside the resolved root, links that stay inside included,
// also when the root itself is reached through a link; both listers agree.
TEST(ListAcquisitions, WithinRootLeavesOutLinksThatLeadOut) {
  TempDir top;
  const fs::path root = top / "root";
  fs::create_directory(root);
  make_acquisition(root / "a");
  make_acquisition(top / "outside");
  make_acquisition(top / "root2");  // shares a prefix of the root's text, not its components
  fs::create_directory_symlink(root / "a", root / "in");
  fs::create_directory_symlink(top / "outside", root / "out");
  fs::create_directory_symlink(top / "root2", root / "beside");
  fs::create_directory_symlink("../outside", root / "relative-out");
  fs::create_directory_symlink(root, top / "root-link");
  runtime::Runtime rt(2);
  auto names = [](const std::vector<Acquisition>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.path.filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> inside = {"a", "in"};
  const std::vector<std::string> all = {"a", "beside", "in", "out", "relative-out"};
  for (const fs::path& r : {root, top / "root-link", top / "root-link" / "."}) {
    SCOPED_TRACE(r);
    EXPECT_EQ(names(util::list_acquisitions(r, util::Reach::WithinRoot)), inside);
    EXPECT_EQ(names(rt.block_on(util::list_acquisitions_async(r, util::Reach::WithinRoot))), inside);
    EXPECT_EQ(names(util::list_acquisitions(r)), all);
  }
  EXPECT_TRUE(util::list_acquisitions(top / "missing", util::Reach::WithinRoot).empty());
}
