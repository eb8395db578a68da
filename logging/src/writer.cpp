// The rolling log file, the lossy background writer and the console writer.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal.hpp"
#include "logging/writer.hpp"

namespace logging {

namespace {

// Gives the start of the current period in seconds since the epoch, floored to the UTC hour or
// day. For example, 01:30 UTC gives 01:00 when hourly and 00:00 when daily.
std::int64_t period_start(Rotation rotation, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  if (rotation == Rotation::Daily) return floor<seconds>(floor<days>(since_epoch)).count();
  return floor<seconds>(floor<hours>(since_epoch)).count();
}

}  // namespace

// A partial write advances the view and retries, and EINTR retries; any other error gives up with
// the rest unwritten.
bool detail::write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Names the file after the period start in UTC: prefix.YYYY-MM-DD for daily and
// prefix.YYYY-MM-DD-HH for hourly. One period always gives one name, so reopening appends to the
// same file.
std::string log_file_name(std::string_view prefix, Rotation rotation,
                          std::chrono::system_clock::time_point time) {
  const std::time_t t = static_cast<std::time_t>(period_start(rotation, time));
  std::tm tm{};
  gmtime_r(&t, &tm);
  if (rotation == Rotation::Daily)
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour);
}

// ---------------------------------------------------------------------------------------------
// RollingFileWriter

RollingFileWriter::RollingFileWriter(std::filesystem::path directory, std::string prefix,
                                     Rotation rotation, Clock clock)
    : directory_(std::move(directory)),
      prefix_(std::move(prefix)),
      rotation_(rotation),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

// Opens the current period's file at once, so a bad directory is reported to the caller; returns
// null with error set on failure.
std::unique_ptr<RollingFileWriter> RollingFileWriter::open(std::filesystem::path directory,
                                                           std::string prefix, Rotation rotation,
                                                           Clock clock, std::error_code& error) {
  std::unique_ptr<RollingFileWriter> writer(
      new RollingFileWriter(std::move(directory), std::move(prefix), rotation, std::move(clock)));
  error = writer->open_period(writer->clock_());
  if (error) return nullptr;
  return writer;
}

RollingFileWriter::~RollingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the new file before closing the old one. On failure the old descriptor, period and path
// stay unchanged, so the next write tries again.
std::error_code RollingFileWriter::open_period(std::chrono::system_clock::time_point now) {
  const std::int64_t period = period_start(rotation_, now);
  std::filesystem::path path = directory_ / log_file_name(prefix_, rotation_, now);
  const auto try_open = [&] {
    // O_APPEND sends each write to the end, so a restart within the same period adds to the file;
    // 0666 is reduced by the umask.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  };
  int fd = try_open();
  if (fd < 0) {
    std::error_code ignored;
    // The directory is created only after the first open fails. Its own error is ignored because
    // the retried open reports the failure.
    std::filesystem::create_directories(directory_, ignored);
    fd = try_open();
    if (fd < 0) return std::error_code(errno, std::system_category());
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  period_ = period;
  path_ = std::move(path);
  return {};
}

void RollingFileWriter::write(std::string_view lines) {
  const auto now = clock_();
  // Checked on each batch, so rotation happens at the first write after a period boundary rather
  // than exactly at it.
  if (period_start(rotation_, now) != period_) {
    // When the new file cannot be opened the lines go on into the old one.
    if (std::error_code error = open_period(now))
      fmt::print(stderr, "Unable to open the log file of the new period: {}\n", error.message());
  }
  if (fd_ >= 0) detail::write_all(fd_, lines);
}

std::filesystem::path RollingFileWriter::current_path() const { return path_; }

// ---------------------------------------------------------------------------------------------
// NonBlockingWriter: a bounded multi-producer queue (one sequence number per cell) with a single
// consumer thread. A producer that finds the queue full drops its line.

struct NonBlockingWriter::Cell {
  // Equals the position when the cell is free for a producer at that position, and the position
  // plus one once filled; consuming advances it by capacity.
  std::atomic<std::uint64_t> sequence;
  std::string line;
};

// A capacity of 0 is raised to 1. Each cell starts with its own index, so every cell is free for
// the first lap before the thread starts.
NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
  for (std::size_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  thread_ = std::thread([this] {
    // "log-writer" fits the 15-character limit on Linux thread names.
    pthread_setname_np(pthread_self(), "log-writer");
    run();
  });
}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

// A producer claims a position by compare-exchange on head_, fills that cell, then publishes it by
// setting the cell's sequence to position plus one.
bool NonBlockingWriter::try_write(std::string line) {
  if (stopping_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos % capacity_];
    const std::uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    // The signed difference of the unsigned counters copes with wrap-around. Zero means free,
    // negative means a line from the previous lap is still there, positive means another producer
    // already took this position.
    const auto diff = static_cast<std::int64_t>(sequence - pos);
    if (diff == 0) {
      // On failure compare_exchange_weak loads the current head into pos, so the loop retries
      // there.
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.line = std::move(line);
        cell.sequence.store(pos + 1, std::memory_order_release);
        break;
      }
    } else if (diff < 0) {  // the cell of this position still holds a line: full
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      // Another producer has moved past this position, so pos is refreshed from head_.
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  // wake_ is bumped before sleeping_ is checked, both seq_cst. run() sets sleeping_ before reading
  // wake_ and rechecking the queue, so either the consumer sees the line or this producer sees it
  // asleep and notifies.
  wake_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) wake_.notify_one();
  return true;
}

// Called only on the consumer thread, which alone touches tail_; the line is appended to the
// batch.
bool NonBlockingWriter::try_pop(std::string& out) {
  Cell& cell = cells_[tail_ % capacity_];
  if (cell.sequence.load(std::memory_order_acquire) != tail_ + 1) return false;
  out.append(cell.line);
  std::string().swap(cell.line);  // give the memory back: a full queue is large
  // Frees the cell for the producer one lap later, at position tail_ + capacity_.
  cell.sequence.store(tail_ + capacity_, std::memory_order_release);
  ++tail_;
  return true;
}

void NonBlockingWriter::run() {
  // The size is checked before each pop, so one long line can push the batch past 64 KiB.
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string batch;
  for (;;) {
    batch.clear();
    while (batch.size() < kBatchBytes && try_pop(batch)) {
    }
    if (!batch.empty()) {
      sink_->write(batch);
      // Published after the sink write, so flush() knows every position below written_ has reached
      // the sink.
      written_.store(tail_, std::memory_order_release);
      continue;
    }
    // Nothing queued: sleep until a producer or shutdown() bumps `wake_`.
    sleeping_.store(true, std::memory_order_seq_cst);
    const std::uint32_t seen = wake_.load(std::memory_order_seq_cst);
    const Cell& next = cells_[tail_ % capacity_];
    // Rechecking after announcing sleep catches a line published before that producer could see
    // sleeping_.
    if (next.sequence.load(std::memory_order_acquire) == tail_ + 1) {
      sleeping_.store(false, std::memory_order_relaxed);
      continue;
    }
    if (stopping_.load(std::memory_order_seq_cst)) {
      // A producer may still be between claiming a cell and filling it.
      if (head_.load(std::memory_order_acquire) == tail_) break;
      sleeping_.store(false, std::memory_order_relaxed);
      std::this_thread::yield();
      continue;
    }
    // Returns once wake_ differs from seen, or spuriously; either way the loop looks at the queue
    // again.
    wake_.wait(seen, std::memory_order_seq_cst);
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

// Waits until written_ reaches the head seen at entry, polling every millisecond; later lines are
// not waited for. Returns false if the timeout passes first.
bool NonBlockingWriter::flush(std::chrono::milliseconds timeout) {
  const std::uint64_t target = head_.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (written_.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Calling it twice is harmless: the second call finds the thread already joined. After stopping_
// is set producers drop their lines, while run() drains what was already queued.
void NonBlockingWriter::shutdown() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_one();
  thread_.join();
}

// ---------------------------------------------------------------------------------------------
// ConsoleWriter

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd) {
  // The lock is held because resolve() changes state that write() shares.
  std::lock_guard lock(mutex_);
  resolve();
}

ConsoleWriter::~ConsoleWriter() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

// Called on every write. If fd_ now refers to a different file by device and inode, for example
// after dup2, a new mode is chosen.
void ConsoleWriter::resolve() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;  // writes fail as they did before; nothing to follow
  if (resolved_ && st.st_dev == device_ && st.st_ino == inode_) return;
  resolved_ = true;
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  mode_ = Mode::Plain;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  pending_.clear();  // the rest of a line for a console that is gone
  // Sockets get MSG_DONTWAIT on each send, so no flag on the shared descriptor has to change.
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::Socket;
  } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd_))) {
    // A description of its own: O_NONBLOCK on the process's one would reach every writer
    // that shares it (Python's print among them).
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    // O_NOCTTY stops a terminal from becoming the controlling terminal. If the reopen fails, the
    // mode stays Plain with blocking writes.
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own >= 0) {
      own_fd_ = own;
      mode_ = Mode::Reopened;
    }
  }
}

// Returns the number of bytes taken, or -1 when the output would block. Plain mode writes
// everything, blocking if needed, and reports the full size; MSG_NOSIGNAL avoids SIGPIPE on a
// closed socket.
long ConsoleWriter::put_some(std::string_view data) {
  for (;;) {
    ssize_t n;
    if (mode_ == Mode::Socket)
      n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    else if (mode_ == Mode::Reopened)
      n = ::write(own_fd_, data.data(), data.size());
    else
      return detail::write_all(fd_, data), static_cast<long>(data.size());
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // Any other error counts the data as written, so it is discarded rather than retried.
    return static_cast<long>(data.size());  // a console that fails loses its lines, as ever
  }
}

// The unwritten tail of a partial write is kept in pending_ and still counts as success, since it
// goes out before anything newer. For example, a 100-byte line with 60 taken leaves 40 pending and
// returns true.
bool ConsoleWriter::put(std::string_view data) {
  const long n = put_some(data);
  // False only when nothing at all was taken.
  if (n <= 0 && !data.empty()) return false;
  if (static_cast<std::size_t>(n) < data.size()) pending_.assign(data.substr(static_cast<std::size_t>(n)));
  return true;
}

// Works in order: finish an earlier partial line, report earlier drops, then write the new lines.
// Any step that cannot finish drops the new lines, so one line's pieces never mix with another's.
void ConsoleWriter::write(std::string_view lines) {
  std::lock_guard lock(mutex_);
  resolve();
  const auto drop = [&] {
    ++dropped_;
    ++unreported_;
  };
  if (!pending_.empty()) {
    const long n = put_some(pending_);
    if (n > 0) pending_.erase(0, static_cast<std::size_t>(n));
    // If the remainder is still not fully out, the new lines are dropped rather than queued behind
    // it.
    if (!pending_.empty()) return drop();
  }
  if (unreported_ > 0) {
    // unreported_ counts drops since the last notice, while dropped_ keeps the lifetime total.
    const std::string notice =
        fmt::format("{} log lines were dropped: the console did not take them\n", unreported_);
    if (!put(notice)) return drop();
    unreported_ = 0;
    // The notice was only partly written and its rest is pending, so the new lines are dropped and
    // counted toward the next notice.
    if (!pending_.empty()) return drop();
  }
  if (!put(lines)) drop();
}

// Counts write calls whose lines were dropped; one call may carry several lines.
std::uint64_t ConsoleWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace logging
