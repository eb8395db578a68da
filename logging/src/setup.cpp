// Installing the process's logging outputs.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal.hpp"
#include "logging/setup.hpp"

namespace logging {

namespace {

// The environment variable the filter is both written to and read from.
constexpr const char* kFilterVariable = "_LOG_LEVEL";
// Upper bound on how long flush_at_exit waits for queued lines.
constexpr std::chrono::milliseconds kExitFlushTimeout{2000};

// Stored once by install with release ordering; readers acquire, so they see a fully built
// handler.
std::atomic<const LogHandler*> g_handler{nullptr};

// Lines still queued when the process exits are written out (for a bounded time).
void flush_at_exit() {
  // Any step may be missing: no handler installed, no writer guard, or a guard without a writer.
  if (const LogHandler* handler = g_handler.load(std::memory_order_acquire);
      handler != nullptr && handler->writer_guard() && handler->writer_guard()->writer() != nullptr)
    handler->writer_guard()->writer()->flush(kExitFlushTimeout);
}

}  // namespace

// The final fallback covers values outside the named kinds.
std::string_view Error::text() const {
  switch (kind_) {
    case Kind::SetGlobalDefault: return "failed to set global default subscriber";
    case Kind::CreateLogDirectory: return "failed to create log directory";
    case Kind::DefaultDirectory: return "could not determine default directory";
  }
  return "unknown logging error";
}

// ---------------------------------------------------------------------------------------------
// Subscriber

Subscriber::Subscriber(Filter filter, int console_fd, bool verbose_console,
                       std::shared_ptr<NonBlockingWriter> file, Clock clock)
    : filter_(std::move(filter)),
      console_(console_fd >= 0 ? std::make_unique<ConsoleWriter>(console_fd) : nullptr),
      verbose_console_(verbose_console),
      file_(std::move(file)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Formats one event per output. The console line is written synchronously; the file line goes
// through the lossy queue.
void Subscriber::on_event(Level level, const Span& span, std::string_view target, const char* file,
                          int line, std::string_view message, const Fields& fields) const {
  // The enclosing spans that this filter passes, outermost first.
  std::vector<SpanView> spans;
  // Spans the filter rejects are left out, while their enabled ancestors still appear.
  for (const detail::SpanNode* n = span.node(); n != nullptr; n = n->parent.get())
    if (filter_.enabled(n->level, n->target)) spans.push_back(SpanView{n->name, &n->fields});
  // Collected innermost first, so reversed to print outermost first.
  std::reverse(spans.begin(), spans.end());

  // A null file becomes empty, which the console format treats as having no location.
  const EventView event{level, target, spans, message, &fields, file ? file : "", line};
  const TimePoint now = clock_();

  if (console_) {
    // One buffer per thread is reused across calls to save allocations; it must be cleared because
    // it still holds the previous line.
    thread_local std::string buffer;
    buffer.clear();
    append_console_line(buffer, event, now, current_thread_number(), verbose_console_);
    console_->write(buffer);
  }
  if (file_) {
    // A fresh buffer each time because it is moved into the queue; 128 bytes covers the time,
    // level and usual prefix.
    std::string buffer;
    buffer.reserve(128 + message.size());
    append_file_line(buffer, event, now);
    // When the queue is full the line is dropped and counted by the writer; the result is not
    // checked here.
    file_->try_write(std::move(buffer));
  }
}

// Stops and joins the writer thread, which first writes everything already queued.
WriterGuard::~WriterGuard() {
  if (writer_) writer_->shutdown();
}

// ---------------------------------------------------------------------------------------------
// LogHandler

LogHandler::LogHandler(std::filesystem::path log_directory, bool daily_rotation, bool debug_level,
                       bool verbose_console, SinkOptions options)
    : log_directory_(std::move(log_directory)),
      daily_rotation_(daily_rotation),
      debug_level_(debug_level),
      verbose_console_(verbose_console),
      options_(std::move(options)) {}

std::string LogHandler::filter_text() const {
  // A single target=level directive with no default, so every other target is off.
  return std::string("quillon_backend=") + (debug_level_ ? "debug" : "info");
}

// Works in order: set and re-read the filter variable, open the log file, start the writer, then
// publish the subscriber by compare-exchange so only the first install succeeds.
SetupResult LogHandler::install(LogHandler handler) {
  // The filter always comes from the variable, which child processes inherit. Concurrent
  // set-ups take turns: the environment is not safe to change and read from two threads.
  Filter filter;
  {
    static std::mutex environment_mutex;
    std::lock_guard lock(environment_mutex);
    ::setenv(kFilterVariable, handler.filter_text().c_str(), 1);
    filter = Filter::from_env(kFilterVariable);
  }

  std::error_code error;
  auto file = RollingFileWriter::open(handler.log_directory_, fmt::format("proc {}", ::getpid()),
                                      handler.daily_rotation_ ? Rotation::Daily : Rotation::Hourly,
                                      handler.options_.clock, error);
  // If the first file cannot be created or opened, setup fails before any thread is started.
  if (!file) return Error(Error::Kind::CreateLogDirectory, error);

  // Constructing the writer starts its background thread.
  auto writer = std::make_shared<NonBlockingWriter>(std::move(file), handler.options_.queue_capacity);
  auto subscriber = std::make_unique<Subscriber>(std::move(filter), handler.options_.console_fd,
                                                 handler.verbose_console_, writer,
                                                 handler.options_.clock);
  const Subscriber* none = nullptr;
  // none is still null only for the first caller; every later call finds a subscriber already set
  // and fails.
  if (!detail::g_subscriber.compare_exchange_strong(none, subscriber.get(),
                                                    std::memory_order_acq_rel))
    return Error(Error::Kind::SetGlobalDefault);  // the new writer thread ends here
  // From here the subscriber is reached only through g_subscriber and is never deleted.
  subscriber.release();  // installed for the life of the process

  // Only the caller that installed the subscriber gets here, so HANDLER is still empty.
  handler.writer_guard_.emplace(std::move(writer));
  // The stored handler is never deleted either, so g_handler stays valid up to flush_at_exit.
  const LogHandler* stored = new LogHandler(std::move(handler));
  g_handler.store(stored, std::memory_order_release);
  // Runs on return from main or on exit(), but not on _exit or abnormal termination; it is
  // registered only once because only one install succeeds.
  std::atexit(flush_at_exit);
  return *stored;
}

const LogHandler* installed_handler() { return g_handler.load(std::memory_order_acquire); }

// ---------------------------------------------------------------------------------------------
// Default set-up

std::optional<std::filesystem::path> local_data_dir_from(const char* xdg_data_home, const char* home,
                                                         const std::optional<std::string>& passwd_home) {
  // XDG_DATA_HOME is used only when absolute; a relative or empty value falls back to the home
  // directory.
  if (xdg_data_home != nullptr) {
    std::filesystem::path xdg(xdg_data_home);
    if (xdg.is_absolute()) return xdg;
  }
  std::filesystem::path home_dir;
  // An empty HOME counts as unset, so the password entry's home is tried next.
  if (home != nullptr && *home != '\0')
    home_dir = home;
  else if (passwd_home && !passwd_home->empty())
    home_dir = *passwd_home;
  else
    return std::nullopt;
  // For example, HOME=/home/u gives /home/u/.local/share.
  return home_dir / ".local" / "share";
}

namespace {

std::optional<std::string> passwd_home() {
  // sysconf returns -1 when there is no fixed limit, so a 16 KiB buffer is used as the start.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // ERANGE means the buffer was too small, so it is doubled and the call retried; any other error
  // leaves result null.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE)
    buffer.resize(buffer.size() * 2);
  // No entry for this user, or an entry without a home field, gives nullopt.
  if (result == nullptr || result->pw_dir == nullptr) return std::nullopt;
  return std::string(result->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> local_data_dir() {
  const char* home = std::getenv("HOME");
  // Looks up the password entry only when HOME is unset or empty, the only case in which it is
  // used.
  return local_data_dir_from(std::getenv("XDG_DATA_HOME"), home,
                             home != nullptr && *home != '\0' ? std::nullopt : passwd_home());
}

SetupResult setup_default_global_logging(SinkOptions options) {
  // Without any home directory the default log location cannot be built.
  auto data_dir = local_data_dir();
  if (!data_dir) return Error(Error::Kind::DefaultDirectory);
  // Defaults are hourly files in a fixed folder under the data directory, debug level and a
  // verbose console.
  return LogHandler::install(LogHandler(*data_dir / "Corvane" / "logs", /*daily_rotation=*/false,
                                        /*debug_level=*/true, /*verbose_console=*/true, options));
}

}  // namespace logging
