#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <vector>

#include "logging/log.hpp"

namespace {

TEST(DebugForm, TextsAreQuotedWithEscapes) {
  struct Case {
    // A string_view keeps embedded NULs, so the "nul\0x" case is built with an explicit length of
    // 5.
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnew\nline\rx", R"("tab\tnew\nline\rx")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"it's", R"("it's")"},
      {"Grüße €", "\"Grüße €\""},
      {"\xc2\x85", R"("\u{85}")"},           // a control character above ASCII
      {"bad\xff\xfe", R"("bad\xFF\xFE")"},    // not UTF-8
      {"\xe2\x82", R"("\xE2\x82")"},          // cut-off sequence
      {"\xc0\xaf", R"("\xC0\xAF")"},          // overlong encoding
  };
  for (const auto& c : cases) EXPECT_EQ(logging::debug_str(c.in), c.out) << c.in;
}

TEST(DebugForm, PathsAreQuotedLikeTexts) {
  EXPECT_EQ(logging::debug_path("/data/run \"1\"/metadata.yml"), R"("/data/run \"1\"/metadata.yml")");
  // A path holding a byte that is not UTF-8 yields the same \xFF escape a string would.
  EXPECT_EQ(logging::debug_path(std::filesystem::path("a\xff")), R"("a\xFF")");
}

TEST(DebugForm, BytesAreDecimalLists) {
  const std::vector<std::uint8_t> bytes{0, 1, 171, 255};
  EXPECT_EQ(logging::debug_bytes(bytes), "[0, 1, 171, 255]");
  EXPECT_EQ(logging::debug_bytes({}), "[]");
}

TEST(DebugForm, RecordsListTheirFields) {
  // A record without fields prints only its name, with no empty braces.
  EXPECT_EQ(logging::DebugRecord("Stop").str(), "Stop");
  EXPECT_EQ(logging::DebugRecord("PackagerConfig")
                .field("model", logging::debug_str("mavik"))
                .field("event_stop_word", logging::debug_bytes(std::vector<std::uint8_t>{250, 90}))
                .str(),
            R"(PackagerConfig { model: "mavik", event_stop_word: [250, 90] })");
}

TEST(DebugForm, OsErrorsShowCodeKindAndMessage) {
  struct Case {
    int code;
    std::string_view kind;
  };
  // EACCES and EPERM share PermissionDenied, and errno values with no kind of their own, such as
  // EIO and ENODEV, fall back to Uncategorized.
  const Case cases[] = {
      {ENOENT, "NotFound"},          {EACCES, "PermissionDenied"}, {EPERM, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},     {ECONNREFUSED, "ConnectionRefused"},
      {EAGAIN, "WouldBlock"},        {ENOTDIR, "NotADirectory"},   {ETIMEDOUT, "TimedOut"},
      {EINVAL, "InvalidInput"},      {ENOSPC, "StorageFull"},      {ENOTEMPTY, "DirectoryNotEmpty"},
      {EIO, "Uncategorized"},        {ENODEV, "Uncategorized"},
  };
  for (const auto& c : cases) {
    const std::error_code error(c.code, std::system_category());
    EXPECT_EQ(logging::debug_io_error(error),
              "Os { code: " + std::to_string(c.code) + ", kind: " + std::string(c.kind) +
                  ", message: " + logging::debug_str(error.message()) + " }");
  }
  // std::errc codes belong to the generic category, yet they are still shown in the Os form with
  // their numeric code.
  EXPECT_EQ(logging::debug_io_error(std::error_code(ENOENT, std::system_category())),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(logging::debug_io_error(std::make_error_code(std::errc::permission_denied)),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
}

TEST(DebugForm, NonOsErrorsAreCustom) {
  // A future error belongs to neither the system nor the generic category, so it takes the Custom
  // form with kind Other.
  const std::error_code error = std::make_error_code(std::future_errc::broken_promise);
  EXPECT_EQ(logging::debug_io_error(error),
            "Custom { kind: Other, error: " + logging::debug_str(error.message()) + " }");
}

}  // namespace
