// Process-wide set-up. It can happen once per process, so every case that installs runs in a
// child process (a death test that is expected to exit with 0).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "logging/capture.hpp"
#include "logging/setup.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using logging::Level;

// Inside a death-test child, failures are reported through the exit status. The macro prints the
// failed condition to stderr and exits with 1, which the parent's ExitedWithCode(0) rejects. _Exit
// skips atexit handlers and static destructors.
#define CHILD_CHECK(cond)                                                          \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::fflush(stderr);                                                         \
      std::_Exit(1);                                                               \
    }                                                                              \
  } while (0)

// Runs `body` in a child process; the case passes when it returns normally.
template <typename F>
void in_child(F body) {
  // _Exit does not flush stdio, so every stream is flushed first. The empty matcher accepts any
  // stderr text, so only the exit code decides.
  EXPECT_EXIT(
      {
        body();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

using logging_test::read_file;
using logging_test::TempDir;

// Because the error_code overload is used, a missing or unreadable directory yields an empty list
// instead of throwing.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) out.push_back(entry.path());
  return out;
}

// Sends the console (file descriptor 1) into a file.
void console_to(const fs::path& path) {
  // Truncating gives each child an empty capture. After dup2, descriptor 1 refers to the file, so
  // the extra descriptor is closed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CHILD_CHECK(fd >= 0);
  CHILD_CHECK(::dup2(fd, 1) == 1);
  ::close(fd);
}

constexpr std::string_view kWebApi = "quillon_backend::web_api";

TEST(LoggingSetup, DefaultSetupFiltersAndWritesConsoleAndHourlyFile) {
  TempDir tmp;
  in_child([&] {
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", "relative/share", 1);  // not absolute: ignored
    ::setenv("_LOG_LEVEL", "trace", 1);              // overwritten by the set-up
    // The console is redirected to a file so that its lines can be read back after the flush.
    console_to(tmp.path() / "console.txt");

    // Before set-up nothing is enabled.
    CHILD_CHECK(!logging::enabled(Level::Error, kWebApi));

    const auto before = system_clock::now();
    const auto result = logging::setup_default_global_logging();
    const auto after = system_clock::now();
    CHILD_CHECK(result.ok());
    CHILD_CHECK(logging::installed_handler() == &result.value());
    // The set-up replaces the earlier trace value with the filter it builds from debug_level.
    CHILD_CHECK(std::string(std::getenv("_LOG_LEVEL")) == "quillon_backend=debug");

    // XDG_DATA_HOME is relative here, so the data directory falls back to HOME/.local/share.
    const fs::path logs = tmp.path() / ".local/share/Corvane/logs";
    const auto& handler = result.value();
    CHILD_CHECK(handler.log_directory() == logs);
    // The default handler uses hourly files, the debug level and a verbose console, and it holds a
    // writer guard.
    CHILD_CHECK(!handler.daily_rotation() && handler.debug_level() && handler.verbose_console());
    CHILD_CHECK(handler.writer_guard().has_value());

    // "proc <pid>.YYYY-MM-DD-HH" for the current UTC hour.
    const auto files = files_in(logs);
    CHILD_CHECK(files.size() == 1);
    const std::string name = files[0].filename();
    CHILD_CHECK(std::regex_match(name, std::regex(R"(proc [0-9]+\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2})")));
    const std::string prefix = fmt::format("proc {}", ::getpid());
    // The hour in the name comes from a clock read during set-up, so matching either the time
    // before or the time after covers a set-up that crosses an hour boundary.
    CHILD_CHECK(name == logging::log_file_name(prefix, logging::Rotation::Hourly, before) ||
                name == logging::log_file_name(prefix, logging::Rotation::Hourly, after));

    auto span = logging::Span::enter({}, Level::Info, kWebApi, "set_output", {{"name", "\"a\""}});
    auto store_span = logging::Span::enter(span, Level::Info, "quillstore::acquisition", "create");
    // The filter rejects quillstore, so that span is not recorded and the handle refers to the
    // set_output node. Events logged under it therefore show only set_output.
    CHILD_CHECK(store_span.node() == span.node());  // other targets' spans are not recorded
    QLOG_DEBUG(store_span, kWebApi, "debug passes", {"n", "1"});
    QLOG_TRACE(span, kWebApi, "trace dropped");
    QLOG_INFO(span, "quillon_backend::x", "below passes");
    QLOG_ERROR(span, "quillon_backend_extra", "extra dropped");
    QLOG_ERROR(span, "quillstore::x", "store dropped");
    QLOG_ERROR(span, "hyper::server", "library dropped");
    CHILD_CHECK(!logging::enabled(Level::Trace, kWebApi));
    CHILD_CHECK(logging::enabled(Level::Debug, kWebApi));
    CHILD_CHECK(logging::enabled(Level::Info, "quillon_backend"));
    CHILD_CHECK(!logging::enabled(Level::Error, "quillstore::x"));

    // A second set-up is refused, and lines keep going to the first one's file.
    const auto second = logging::setup_default_global_logging();
    CHILD_CHECK(!second.ok());
    // A refused set-up has kind 0 and leaves the first handler installed, so later lines still
    // reach its outputs.
    CHILD_CHECK(second.error().code() == 0);
    CHILD_CHECK(second.error().to_string() == "failed to set global default subscriber");
    CHILD_CHECK(logging::installed_handler() == &result.value());
    QLOG_WARN(logging::Span{}, kWebApi, "after second set-up");

    // Lines pass through a writer thread, so the test flushes with a generous timeout before
    // reading either output.
    CHILD_CHECK(handler.writer_guard()->writer()->flush(seconds(60)));
    const std::string file = read_file(files[0]);
    const std::string console = read_file(tmp.path() / "console.txt");
    for (const std::string& text : {file, console}) {
      CHILD_CHECK(text.find("debug passes n=1") != std::string::npos);
      CHILD_CHECK(text.find("below passes") != std::string::npos);
      CHILD_CHECK(text.find("after second set-up") != std::string::npos);
      for (const char* dropped : {"trace dropped", "extra dropped", "store dropped", "library dropped"})
        CHILD_CHECK(text.find(dropped) == std::string::npos);
      // Exactly three lines reach each output: the two passing events logged before the second
      // set-up and the warning logged after it.
      CHILD_CHECK(std::count(text.begin(), text.end(), '\n') == 3);
    }
    CHILD_CHECK(std::regex_search(
        file, std::regex(R"(^[0-9-]{10}T[0-9:]{8}\.[0-9]{6}Z DEBUG set_output\{name="a"\}: )"
                         R"(quillon_backend::web_api: debug passes n=1\n)")));
    CHILD_CHECK(std::regex_search(
        console, std::regex(R"(^[0-9-]{10}T[0-9:]{8}\.[0-9]{6}Z DEBUG ThreadId\([0-9]{2,}\) )"
                            R"(set_output: logging/tests/test_setup\.cpp:[0-9]+: debug passes n=1 name="a"\n)")));
  });
}

// Whatever `_LOG_LEVEL` held before, the set-up writes its own filter there and uses that one.
TEST(LoggingSetup, LogLevelVariableIsOverwritten) {
  // The earlier values include an empty string, text that is not a filter, and an unset variable;
  // every one ends up replaced.
  const char* earlier_values[] = {"trace", "quillstore=trace,hyper=trace", "quillon_backend=off", "",
                                  "not a filter", nullptr};
  for (const char* earlier : earlier_values) {
    SCOPED_TRACE(earlier ? earlier : "(unset)");
    TempDir tmp;
    in_child([&] {
      if (earlier) ::setenv("_LOG_LEVEL", earlier, 1);
      else ::unsetenv("_LOG_LEVEL");
      console_to("/dev/null");
      // The arguments are the directory, daily rotation, debug level and verbose console, in the
      // order that the annotated call in InfoLevelAndDailyFiles names them.
      const auto result =
          logging::LogHandler::install(logging::LogHandler(tmp.path(), false, true, true));
      CHILD_CHECK(result.ok());
      CHILD_CHECK(std::string(std::getenv("_LOG_LEVEL")) == "quillon_backend=debug");
      CHILD_CHECK(logging::enabled(Level::Debug, "quillon_backend::workers"));
      CHILD_CHECK(!logging::enabled(Level::Trace, "quillon_backend::workers"));
      CHILD_CHECK(!logging::enabled(Level::Error, "quillstore::acquisition"));
      CHILD_CHECK(!logging::enabled(Level::Error, "hyper"));
      // Child processes inherit it.
      CHILD_CHECK(std::system("test \"$_LOG_LEVEL\" = quillon_backend=debug") == 0);
    });
  }
}

TEST(LoggingSetup, AbsoluteXdgDataHomeIsUsed) {
  TempDir tmp;
  in_child([&] {
    ::setenv("HOME", (tmp.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg").c_str(), 1);
    console_to("/dev/null");
    const auto result = logging::setup_default_global_logging();
    CHILD_CHECK(result.ok());
    // An absolute XDG_DATA_HOME takes priority, and HOME is then never used, so nothing is created
    // under it.
    CHILD_CHECK(result.value().log_directory() == tmp.path() / "xdg/Corvane/logs");
    CHILD_CHECK(files_in(tmp.path() / "xdg/Corvane/logs").size() == 1);
    CHILD_CHECK(!fs::exists(tmp.path() / "home"));
  });
}

// The default set-up with its console on another descriptor: the lines go there, not to
// standard output, and the rest is the default (level, directory, file).
TEST(LoggingSetup, DefaultSetupWithItsConsoleElsewhere) {
  TempDir tmp;
  in_child([&] {
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    console_to(tmp.path() / "stdout.txt");
    logging::SinkOptions options;
    // The console descriptor is passed through SinkOptions. Descriptor 1 is redirected to a
    // separate file, so an empty stdout.txt shows that nothing went to standard output.
    options.console_fd = ::open((tmp.path() / "console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHILD_CHECK(options.console_fd >= 0);
    const auto result = logging::setup_default_global_logging(options);
    CHILD_CHECK(result.ok());
    const auto& handler = result.value();
    CHILD_CHECK(handler.log_directory() == tmp.path() / ".local/share/Corvane/logs");
    CHILD_CHECK(!handler.daily_rotation() && handler.debug_level() && handler.verbose_console());
    QLOG_DEBUG(logging::Span{}, kWebApi, "moved console");
    CHILD_CHECK(handler.writer_guard()->writer()->flush(seconds(60)));
    CHILD_CHECK(read_file(tmp.path() / "console.txt").find("moved console") != std::string::npos);
    CHILD_CHECK(read_file(tmp.path() / "stdout.txt").empty());
    const auto files = files_in(tmp.path() / ".local/share/Corvane/logs");
    CHILD_CHECK(files.size() == 1 && read_file(files[0]).find("moved console") != std::string::npos);
  });
}

TEST(LoggingSetup, UncreatableLogDirectoryGivesKindOneAndInstallsNothing) {
  TempDir tmp;
  // A regular file stands where a directory is needed, so creating file/logs below it fails with
  // ENOTDIR.
  std::ofstream(tmp.path() / "file") << "x";
  in_child([&] {
    console_to("/dev/null");
    const auto failed =
        logging::LogHandler::install(logging::LogHandler(tmp.path() / "file" / "logs", false, true, true));
    CHILD_CHECK(!failed.ok());
    CHILD_CHECK(failed.error().code() == 1);
    CHILD_CHECK(failed.error().to_string() == "failed to create log directory");
    CHILD_CHECK(failed.error().io_error() == std::error_code(ENOTDIR, std::system_category()));
    // The failed install leaves no handler and no filter, and it does not use up the
    // once-per-process install.
    CHILD_CHECK(logging::installed_handler() == nullptr);
    CHILD_CHECK(!logging::enabled(Level::Error, kWebApi));

    // The failure used up nothing: a good set-up still installs.
    const auto ok = logging::LogHandler::install(logging::LogHandler(tmp.path() / "logs", false, true, true));
    CHILD_CHECK(ok.ok());
    CHILD_CHECK(logging::enabled(Level::Debug, kWebApi));
  });
}

TEST(LoggingSetup, InfoLevelAndDailyFiles) {
  TempDir tmp;
  in_child([&] {
    console_to("/dev/null");
    const auto fixed = sys_days{year{2024} / 3 / 5} + 14h;
    logging::SinkOptions options;
    // A fixed clock makes the file name predictable; a daily file name ends in the date with no
    // hour part.
    options.clock = [fixed] { return system_clock::time_point(fixed); };
    const auto result = logging::LogHandler::install(
        logging::LogHandler(tmp.path(), /*daily_rotation=*/true, /*debug_level=*/false, false, options));
    CHILD_CHECK(result.ok());
    // With debug_level false, the filter written to the variable uses info.
    CHILD_CHECK(std::string(std::getenv("_LOG_LEVEL")) == "quillon_backend=info");
    CHILD_CHECK(!logging::enabled(Level::Debug, kWebApi));
    CHILD_CHECK(fs::exists(tmp.path() / fmt::format("proc {}.2024-03-05", ::getpid())));
  });
}

TEST(LoggingSetup, ConcurrentSetupsInstallExactlyOnce) {
  TempDir tmp;
  in_child([&] {
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    console_to("/dev/null");
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> threads;
    // Eight threads race to set up logging. Exactly one wins, and each of the other seven gets the
    // kind-0 refusal.
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        const auto result = logging::setup_default_global_logging();
        (result.ok() ? ok : refused) += 1;
        if (!result.ok()) CHILD_CHECK(result.error().code() == 0);
      });
    for (auto& t : threads) t.join();
    CHILD_CHECK(ok == 1);
    CHILD_CHECK(refused == 7);
  });
}

// The log file is a FIFO that nobody reads: the writer thread blocks on it for good, yet a flood
// of lines through the installed logging returns and the lines beyond the queue are dropped.
TEST(LoggingSetup, FloodDropsLinesWhenTheWriterIsStuck) {
  TempDir tmp;
  in_child([&] {
    console_to("/dev/null");
    const auto fixed = sys_days{year{2024} / 3 / 5} + 14h;
    const fs::path fifo = tmp.path() / fmt::format("proc {}.2024-03-05-14", ::getpid());
    CHILD_CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    // Opening a FIFO for writing waits until a reader exists, so a reader that is never read from
    // is opened first. The FIFO carries the hourly name for the fixed clock, so the writer opens
    // it instead of creating a file.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the writer's open succeed
    CHILD_CHECK(reader >= 0);
    logging::SinkOptions options;
    options.clock = [fixed] { return system_clock::time_point(fixed); };
    const auto result =
        logging::LogHandler::install(logging::LogHandler(tmp.path(), false, true, true, options));
    CHILD_CHECK(result.ok());

    constexpr int kLines = 500'000;
    // Every call must return even though the writer is blocked; lines that do not fit in the queue
    // are counted as dropped.
    for (int i = 0; i < kLines; ++i) QLOG_DEBUG(logging::Span{}, kWebApi, "flood", {"i", std::to_string(i)});

    const auto* writer = result.value().writer_guard()->writer();
    // A pipe holds 64 KiB and the writer takes at most one more 64 KiB batch: most lines were
    // dropped, and the queue holds at most its 128,000.
    CHILD_CHECK(writer->dropped() >= kLines - 128'000 - 2 * 64 * 1024 / 60);
    CHILD_CHECK(writer->dropped() < kLines);
  });
}

TEST(LoggingSetup, QueuedLinesAreWrittenAtExit) {
  TempDir tmp;
  // Unlike in_child, this child ends with std::exit, which runs exit-time handlers. The 20000
  // queued lines must be written during that exit, and the parent counts them in the single file.
  EXPECT_EXIT(
      {
        console_to("/dev/null");
        const auto result =
            logging::LogHandler::install(logging::LogHandler(tmp.path(), false, true, true));
        if (!result.ok()) std::_Exit(2);
        for (int i = 0; i < 20000; ++i) QLOG_INFO(logging::Span{}, kWebApi, "before exit");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The handler writes straight into tmp, so the hourly file is the only entry there.
  const auto files = files_in(tmp.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read_file(files[0]);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20000);
}

TEST(LoggingSetup, OnlyCapturesSeeEventsBeforeSetup) {
  // This runs in the test process with nothing installed, so nothing is enabled until a capture
  // guard exists. While the guard lives, every level passes for every target.
  EXPECT_FALSE(logging::enabled(Level::Error, kWebApi));
  logging::CaptureGuard capture;
  EXPECT_TRUE(logging::enabled(Level::Trace, "anything"));
  QLOG_TRACE(logging::Span{}, "anything", "seen");
  EXPECT_TRUE(capture.contains("seen"));
}

TEST(LocalDataDir, XdgWhenAbsoluteElseHomeElsePasswd) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> passwd;
    std::optional<fs::path> expected;
  };
  // An absolute XDG_DATA_HOME is used as given. Otherwise a non-empty HOME, or failing that the
  // password-database home, gets .local/share appended. An empty or relative value counts as
  // absent, and with no usable source the result is nullopt.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/pw", fs::path("/data/xdg")},
      {"relative/xdg", "/home/u", "/pw", fs::path("/home/u/.local/share")},
      {"", "/home/u", "/pw", fs::path("/home/u/.local/share")},
      {nullptr, "/home/u", "/pw", fs::path("/home/u/.local/share")},
      {nullptr, nullptr, "/pw", fs::path("/pw/.local/share")},
      {nullptr, "", "/pw", fs::path("/pw/.local/share")},
      {"relative", nullptr, std::nullopt, std::nullopt},  // kind 2
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(logging::local_data_dir_from(c.xdg, c.home, c.passwd), c.expected)
        << (c.xdg ? c.xdg : "(unset)") << " / " << (c.home ? c.home : "(unset)");
}

TEST(LoggingError, KindsAndTexts) {
  using Kind = logging::Error::Kind;
  // These codes match what the set-up tests check: 0 for a refused second install and 1 for a log
  // directory that cannot be created.
  EXPECT_EQ(logging::Error(Kind::SetGlobalDefault).code(), 0);
  EXPECT_EQ(logging::Error(Kind::CreateLogDirectory).code(), 1);
  EXPECT_EQ(logging::Error(Kind::DefaultDirectory).code(), 2);
  EXPECT_EQ(logging::Error(Kind::DefaultDirectory).to_string(), "could not determine default directory");
}

}  // namespace
