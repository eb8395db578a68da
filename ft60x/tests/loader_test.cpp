// Loader scenarios. The library cell is process-wide and is set only once, so every
// scenario runs in a child process of its own.
#include <gtest/gtest.h>

#include "ft60x/ffi.hpp"
#include "logging/capture.hpp"
#include "test_support.hpp"

namespace {

using ft60x::D3xxError;
using Kind = ft60x::D3xxError::Kind;

// Runs the current test again in a new process whose loader path holds the fake, so that
// "libftd3xx.so" is found by name (the search path is read only at process start).
void with_fake_on_library_path() {
  const char* current = std::getenv("LD_LIBRARY_PATH");
  if (current != nullptr && std::string(current) == FAKE_D3XX_DIR) return;
  setenv("LD_LIBRARY_PATH", FAKE_D3XX_DIR, 1);
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  execl("/proc/self/exe", "ft60x_loader_test", filter.c_str(), static_cast<char*>(nullptr));
  _exit(3);
}

void system_library_is_used_by_name() {
  with_fake_on_library_path();
  auto tmp = use_fresh_tmpdir();
  std::uint64_t count = 0;
  auto before = ft60x::FT_CreateDeviceInfoList(&count);
  SCENARIO_REQUIRE(!before && before.error().kind() == Kind::NotLoaded);

  {
    logging::CaptureGuard capture;
    SCENARIO_REQUIRE(ft60x::load_at_startup());
    SCENARIO_REQUIRE(capture.events().empty());
    SCENARIO_REQUIRE(ft60x::load_at_startup());  // already loaded: nothing more
  }
  SCENARIO_REQUIRE(ft60x::is_loaded());
  FakeD3xxState* fake = loaded_fake_state(FAKE_D3XX_SO);
  SCENARIO_REQUIRE(fake != nullptr);
  fake->device_count = 3;
  // The entry point that failed before the load now reaches the library.
  SCENARIO_REQUIRE(ft60x::FT_CreateDeviceInfoList(&count).has_value());
  SCENARIO_REQUIRE(count == 3);

  auto again = ft60x::load_dylib("libftd3xx.so");
  SCENARIO_REQUIRE(!again && again.error().kind() == Kind::AlreadyLoaded);
  auto bundled = ft60x::load_bundled_dylib();
  SCENARIO_REQUIRE(!bundled && bundled.error().kind() == Kind::AlreadyLoaded);
  // No temporary directory was made.
  SCENARIO_REQUIRE(!ft60x::detail::temp_dir().has_value());
  SCENARIO_REQUIRE(dir_is_empty(tmp));
  scenario_passed(tmp);
}

void loader_failure_leaves_nothing_loaded() {
  auto missing = ft60x::load_dylib("libquill-no-such-library.so");
  SCENARIO_REQUIRE(!missing && missing.error().kind() == Kind::Library);
  SCENARIO_REQUIRE(!missing.error().message().empty());
  SCENARIO_REQUIRE(!ft60x::is_loaded());
  SCENARIO_REQUIRE(ft60x::FT_AbortPipe(nullptr, 0x02).error().kind() == Kind::NotLoaded);
  // A later load succeeds.
  SCENARIO_REQUIRE(ft60x::load_dylib(FAKE_D3XX_SO).has_value());
  SCENARIO_REQUIRE(ft60x::FT_AbortPipe(nullptr, 0x02).has_value());
  scenario_passed();
}

void missing_symbol_fails_only_its_entry_point() {
  SCENARIO_REQUIRE(ft60x::load_dylib(FAKE_D3XX_PARTIAL_SO).has_value());
  for (int call = 0; call < 2; ++call) {  // looked up again, failing again
    auto aborted = ft60x::FT_AbortPipe(nullptr, 0x82);
    SCENARIO_REQUIRE(!aborted && aborted.error().kind() == Kind::Library);
    SCENARIO_REQUIRE(aborted.error().message().find("FT_AbortPipe") != std::string::npos);
  }
  std::uint64_t count = 7;
  SCENARIO_REQUIRE(ft60x::FT_CreateDeviceInfoList(&count).has_value());
  SCENARIO_REQUIRE(count == 0);
  SCENARIO_REQUIRE(ft60x::FT_SetPipeTimeout(nullptr, 0x82, 10).has_value());
  scenario_passed();
}

void build_without_bundle_fails_cleanly() {
  with_fake_on_library_path();
  auto tmp = use_fresh_tmpdir();
  auto bundled = ft60x::load_bundled_dylib();
  SCENARIO_REQUIRE(!bundled && bundled.error().kind() == Kind::Library);
  SCENARIO_REQUIRE(!bundled.error().message().empty());
  SCENARIO_REQUIRE(!ft60x::is_loaded());
  SCENARIO_REQUIRE(!ft60x::detail::temp_dir().has_value());
  SCENARIO_REQUIRE(dir_is_empty(tmp));
  // The system copy can still be loaded afterwards.
  SCENARIO_REQUIRE(ft60x::load_dylib("libftd3xx.so").has_value());
  scenario_passed(tmp);
}

TEST(Ft60xLoader, SystemLibraryIsUsedByName) {
  EXPECT_EXIT(system_library_is_used_by_name(), testing::ExitedWithCode(0), "");
}

TEST(Ft60xLoader, LoaderFailureLeavesNothingLoaded) {
  EXPECT_EXIT(loader_failure_leaves_nothing_loaded(), testing::ExitedWithCode(0), "");
}

TEST(Ft60xLoader, MissingSymbolFailsOnlyItsEntryPoint) {
  EXPECT_EXIT(missing_symbol_fails_only_its_entry_point(), testing::ExitedWithCode(0), "");
}

TEST(Ft60xLoader, BuildWithoutBundleFailsCleanly) {
  EXPECT_EXIT(build_without_bundle_fails_cleanly(), testing::ExitedWithCode(0), "");
}

}  // namespace
