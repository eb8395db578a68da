// A build carrying the fake as its stored "libftd3xx.so". Each scenario in its own process.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "ft60x/assets.hpp"
#include "ft60x/ffi.hpp"
#include "test_support.hpp"

namespace {

using Kind = ft60x::D3xxError::Kind;
namespace fs = std::filesystem;

// Reads a whole file as bytes. A missing file gives an empty vector.
std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sizes are compared first because three-iterator std::equal reads b for the full length of a.
bool same_bytes(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Names must match byte for byte, so case changes, a trailing space, another file name and the
// empty string all find nothing.
TEST(Ft60xAssets, LookupIsExactByName) {
  auto so = ft60x::assets::Assets::get("libftd3xx.so");
  ASSERT_TRUE(so.has_value());
  EXPECT_TRUE(same_bytes(*so, file_bytes(FAKE_D3XX_SO)));
  auto dll = ft60x::assets::Assets::get("FTD3XX.dll");
  ASSERT_TRUE(dll.has_value());
  EXPECT_TRUE(same_bytes(*dll, file_bytes(FAKE_D3XX_DLL)));
  for (const char* name : {"LIBFTD3XX.so", "libftd3xx.SO", "ftd3xx.dll", "libftd3xx.so ", ""}) {
    EXPECT_FALSE(ft60x::assets::Assets::get(name).has_value()) << name;
  }
}

// Runs in its own process, since the loaded library and the temporary directory are set once per
// process and never cleared.
void bundled_copy_is_written_and_loaded() {
  auto tmp = use_fresh_tmpdir();
  // Not on the search path of this build.
  auto by_name = ft60x::load_dylib("libftd3xx.so");
  SCENARIO_REQUIRE(!by_name && by_name.error().kind() == Kind::Library);

  SCENARIO_REQUIRE(ft60x::load_bundled_dylib().has_value());
  auto dir = ft60x::detail::temp_dir();
  SCENARIO_REQUIRE(dir.has_value());
  SCENARIO_REQUIRE(dir->parent_path() == tmp);
  // The name is .tmp plus six letters or digits, and the mode keeps only the owner bits, both as
  // create_private_dir makes them.
  SCENARIO_REQUIRE(std::regex_match(dir->filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
  struct stat st{};
  SCENARIO_REQUIRE(::stat(dir->c_str(), &st) == 0);
  SCENARIO_REQUIRE((st.st_mode & 0777) == 0700);
  fs::path written = *dir / "libftd3xx.so";
  SCENARIO_REQUIRE(file_bytes(written) == file_bytes(FAKE_D3XX_SO));

  // The written copy is the loaded library.
  FakeD3xxState* fake = loaded_fake_state(written.c_str());
  SCENARIO_REQUIRE(fake != nullptr);
  // Reaching the state through the written path and seeing the count come back through the entry
  // point shows dlopen used that file.
  fake->device_count = 2;
  std::uint64_t count = 0;
  SCENARIO_REQUIRE(ft60x::FT_CreateDeviceInfoList(&count).has_value() && count == 2);

  // A second call writes nothing.
  fs::remove(written);
  // Since the removed file is not recreated, the AlreadyLoaded check runs before any write.
  auto again = ft60x::load_bundled_dylib();
  SCENARIO_REQUIRE(!again && again.error().kind() == Kind::AlreadyLoaded);
  SCENARIO_REQUIRE(!fs::exists(written));
  scenario_passed(tmp);
}

void unwritable_temp_dir_gives_io_then_recovers() {
  // temp_directory_path takes this missing TMPDIR, so creating the directory fails with Io and
  // nothing is recorded. A later call under a usable TMPDIR then creates one.
  setenv("TMPDIR", "/nonexistent/quill-ft60x", 1);
  auto failed = ft60x::load_bundled_dylib();
  SCENARIO_REQUIRE(!failed && failed.error().kind() == Kind::Io);
  SCENARIO_REQUIRE(!ft60x::detail::temp_dir().has_value());
  SCENARIO_REQUIRE(!ft60x::is_loaded());
  auto tmp = use_fresh_tmpdir();
  SCENARIO_REQUIRE(ft60x::load_bundled_dylib().has_value());
  SCENARIO_REQUIRE(ft60x::detail::temp_dir()->parent_path() == tmp);
  scenario_passed(tmp);
}

void existing_directory_is_never_reused() {
  auto tmp = use_fresh_tmpdir();
  // Another user's directory of the first name the generator gives, planted in advance.
  fs::create_directory(tmp / ".tmpAAAAAA");
  // The injected source gives AAAAAA first, which clashes with the planted directory, then BBBBBB.
  // names.at would throw if a third name were drawn.
  std::vector<std::string> names = {"AAAAAA", "BBBBBB"};
  std::size_t next = 0;
  ft60x::detail::set_temp_name_source([&] { return names.at(next++); });
  SCENARIO_REQUIRE(ft60x::load_bundled_dylib().has_value());
  SCENARIO_REQUIRE(ft60x::detail::temp_dir() == tmp / ".tmpBBBBBB");
  // Nothing is written into the planted directory.
  SCENARIO_REQUIRE(dir_is_empty(tmp / ".tmpAAAAAA"));
  SCENARIO_REQUIRE(fs::exists(tmp / ".tmpBBBBBB" / "libftd3xx.so"));
  scenario_passed(tmp);
}

TEST(Ft60xBundled, CopyIsWrittenToPrivateDirectoryAndLoaded) {
  EXPECT_EXIT(bundled_copy_is_written_and_loaded(), testing::ExitedWithCode(0), "");
}

TEST(Ft60xBundled, UnusableTempDirGivesIoAndALaterCallRecovers) {
  EXPECT_EXIT(unwritable_temp_dir_gives_io_then_recovers(), testing::ExitedWithCode(0), "");
}

TEST(Ft60xBundled, ExistingDirectoryIsNeverReused) {
  EXPECT_EXIT(existing_directory_is_never_reused(), testing::ExitedWithCode(0), "");
}

}  // namespace
