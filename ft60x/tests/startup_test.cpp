// Start-up load on a machine without the library and a build without a bundled copy.
#include <gtest/gtest.h>

#include "ft60x/assets.hpp"
#include "ft60x/ffi.hpp"
#include "logging/capture.hpp"
#include "test_support.hpp"

namespace {

using Kind = ft60x::D3xxError::Kind;

// With a fresh TMPDIR and no library found, start-up must fail and log exactly one warning. The
// entry points must stay NotLoaded, nothing may be written, and no bundled copy may exist under
// either name.
void startup_warns_when_nothing_loads() {
  auto tmp = use_fresh_tmpdir();
  logging::CaptureGuard capture;
  SCENARIO_REQUIRE(!ft60x::load_at_startup());
  auto events = capture.events();
  SCENARIO_REQUIRE(events.size() == 1);
  SCENARIO_REQUIRE(events[0].level == logging::Level::Warn);
  SCENARIO_REQUIRE(events[0].target == "quillon_backend::bindings");
  SCENARIO_REQUIRE(events[0].message == "The D3XX library could not be loaded: D3XX devices will not be usable.");
  std::uint64_t count = 0;
  SCENARIO_REQUIRE(ft60x::FT_CreateDeviceInfoList(&count).error().kind() == Kind::NotLoaded);
  SCENARIO_REQUIRE(dir_is_empty(tmp));  // nothing written
  SCENARIO_REQUIRE(!ft60x::assets::Assets::get("libftd3xx.so").has_value());
  SCENARIO_REQUIRE(!ft60x::assets::Assets::get("FTD3XX.dll").has_value());
  scenario_passed(tmp);
}

// The scenario runs in a child process: SCENARIO_REQUIRE exits with 1 on failure, and
// scenario_passed exits with 0.
TEST(Ft60xStartup, WarnsOnceWhenNothingLoads) {
  EXPECT_EXIT(startup_warns_when_nothing_loads(), testing::ExitedWithCode(0), "");
}

}  // namespace
