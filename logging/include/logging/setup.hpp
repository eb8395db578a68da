// Process-wide set-up of the logging outputs: the filter, the console and the hourly log file.
//
// Until a set-up is installed, events go nowhere (only to live CaptureGuards).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"
#include "logging/writer.hpp"

namespace logging {

class Error {
 public:
  enum class Kind : int {
    SetGlobalDefault = 0,    // a set-up is installed already
    CreateLogDirectory = 1,  // carries the I/O error
    DefaultDirectory = 2,    // no local data directory
  };

  explicit Error(Kind kind, std::error_code io_error = {}) : kind_(kind), io_error_(io_error) {}

  Kind kind() const { return kind_; }
  int code() const { return static_cast<int>(kind_); }
  const std::error_code& io_error() const { return io_error_; }
  std::string_view text() const;
  std::string to_string() const { return std::string(text()); }

 private:
  Kind kind_;
  std::error_code io_error_;
};

// The filter, console output and file output of one set-up.
class Subscriber {
 public:
  // `console_fd` < 0: no console output; `file` null: no file output.
  Subscriber(Filter filter, int console_fd, bool verbose_console,
             std::shared_ptr<NonBlockingWriter> file, Clock clock = {});

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  // Writes an event that the filter passes to both outputs; spans the filter rejects are left out.
  void on_event(Level level, const Span& span, std::string_view target, const char* file, int line,
                std::string_view message, const Fields& fields) const;

  const Filter& filter() const { return filter_; }
  NonBlockingWriter* file_writer() const { return file_.get(); }
  ConsoleWriter* console_writer() const { return console_.get(); }

 private:
  Filter filter_;
  std::unique_ptr<ConsoleWriter> console_;  // null: no console output
  bool verbose_console_;
  std::shared_ptr<NonBlockingWriter> file_;
  Clock clock_;
};

// Keeps the background file writer running; dropping it writes the queue out and ends the thread.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  ~WriterGuard();
  WriterGuard(WriterGuard&&) = default;
  WriterGuard& operator=(WriterGuard&&) = default;
  NonBlockingWriter* writer() const { return writer_.get(); }

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
};

// Hooks for tests; the defaults are what the process uses.
struct SinkOptions {
  int console_fd = 1;                                      // standard output
  Clock clock;                                             // empty: the system clock
  std::size_t queue_capacity = NonBlockingWriter::kDefaultCapacity;
};

class LogHandler;

class [[nodiscard]] SetupResult {
 public:
  SetupResult(const LogHandler& handler) : handler_(&handler) {}
  SetupResult(Error error) : error_(error) {}

  bool ok() const { return handler_ != nullptr; }
  explicit operator bool() const { return ok(); }
  const LogHandler& value() const { return *handler_; }  // only when ok()
  const Error& error() const { return *error_; }          // only when !ok()

 private:
  const LogHandler* handler_ = nullptr;
  std::optional<Error> error_;
};

// One logging set-up. The installed one is kept in HANDLER for the life of the process.
class LogHandler {
 public:
  LogHandler(std::filesystem::path log_directory, bool daily_rotation, bool debug_level,
             bool verbose_console, SinkOptions options = {});
  LogHandler(LogHandler&&) = default;
  LogHandler& operator=(LogHandler&&) = default;

  // Installs the set-up as the process's outputs (once per process; later calls give kind 0).
  static SetupResult install(LogHandler handler);

  const std::filesystem::path& log_directory() const { return log_directory_; }
  bool daily_rotation() const { return daily_rotation_; }
  bool debug_level() const { return debug_level_; }
  bool verbose_console() const { return verbose_console_; }
  const std::optional<WriterGuard>& writer_guard() const { return writer_guard_; }

  // "quillon_backend=debug" or "quillon_backend=info".
  std::string filter_text() const;

 private:
  std::optional<WriterGuard> writer_guard_;
  std::filesystem::path log_directory_;
  bool daily_rotation_;
  bool debug_level_;
  bool verbose_console_;
  SinkOptions options_;
};

// The installed set-up, or null.
const LogHandler* installed_handler();

// The user's local data directory: `XDG_DATA_HOME` when absolute, else the home directory joined
// with ".local/share"; home is `HOME` when set and non-empty, else the password database entry.
std::optional<std::filesystem::path> local_data_dir();
// The same rule on given values (tests).
std::optional<std::filesystem::path> local_data_dir_from(const char* xdg_data_home, const char* home,
                                                         const std::optional<std::string>& passwd_home);

// Log directory "<local data dir>/Corvane/logs", hourly files, filter level debug, verbose console.
// `options` only moves the outputs (a benchmark keeps the console lines out of its figures).
SetupResult setup_default_global_logging(SinkOptions options = {});

}  // namespace logging
