// A stored copy that the dynamic loader refuses: Library, and the written file stays.
#include <gtest/gtest.h>

#include "ft60x/ffi.hpp"
#include "test_support.hpp"

namespace {

using Kind = ft60x::D3xxError::Kind;

void unloadable_copy_gives_library_error() {
  auto tmp = use_fresh_tmpdir();
  auto loaded = ft60x::load_bundled_dylib();
  SCENARIO_REQUIRE(!loaded && loaded.error().kind() == Kind::Library);
  SCENARIO_REQUIRE(!ft60x::is_loaded());
  auto dir = ft60x::detail::temp_dir();
  SCENARIO_REQUIRE(dir.has_value());
  SCENARIO_REQUIRE(std::filesystem::file_size(*dir / "libftd3xx.so") == 20);
  // A second attempt reuses the same directory.
  SCENARIO_REQUIRE(ft60x::load_bundled_dylib().error().kind() == Kind::Library);
  SCENARIO_REQUIRE(ft60x::detail::temp_dir() == dir);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp)) ++entries;
  SCENARIO_REQUIRE(entries == 1);
  scenario_passed(tmp);
}

TEST(Ft60xBundledGarbage, UnloadableCopyGivesLibraryErrorAndStays) {
  EXPECT_EXIT(unloadable_copy_gives_library_error(), testing::ExitedWithCode(0), "");
}

}  // namespace
