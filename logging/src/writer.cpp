// The rolling log file and the lossy background writer.
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal.hpp"
#include "logging/writer.hpp"

namespace logging {

namespace {

std::int64_t period_start(Rotation rotation, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  if (rotation == Rotation::Daily) return floor<seconds>(floor<days>(since_epoch)).count();
  return floor<seconds>(floor<hours>(since_epoch)).count();
}

}  // namespace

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

std::error_code RollingFileWriter::open_period(std::chrono::system_clock::time_point now) {
  const std::int64_t period = period_start(rotation_, now);
  std::filesystem::path path = directory_ / log_file_name(prefix_, rotation_, now);
  const auto try_open = [&] {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  };
  int fd = try_open();
  if (fd < 0) {
    std::error_code ignored;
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
  std::atomic<std::uint64_t> sequence;
  std::string line;
};

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
  for (std::size_t i = 0; i < capacity_; ++i) cells_[i].sequence.store(i, std::memory_order_relaxed);
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "log-writer");
    run();
  });
}

NonBlockingWriter::~NonBlockingWriter() { shutdown(); }

bool NonBlockingWriter::try_write(std::string line) {
  if (stopping_.load(std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  std::uint64_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = cells_[pos % capacity_];
    const std::uint64_t sequence = cell.sequence.load(std::memory_order_acquire);
    const auto diff = static_cast<std::int64_t>(sequence - pos);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell.line = std::move(line);
        cell.sequence.store(pos + 1, std::memory_order_release);
        break;
      }
    } else if (diff < 0) {  // the cell of this position still holds a line: full
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
  wake_.fetch_add(1, std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_seq_cst)) wake_.notify_one();
  return true;
}

bool NonBlockingWriter::try_pop(std::string& out) {
  Cell& cell = cells_[tail_ % capacity_];
  if (cell.sequence.load(std::memory_order_acquire) != tail_ + 1) return false;
  out.append(cell.line);
  std::string().swap(cell.line);  // give the memory back: a full queue is large
  cell.sequence.store(tail_ + capacity_, std::memory_order_release);
  ++tail_;
  return true;
}

void NonBlockingWriter::run() {
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string batch;
  for (;;) {
    batch.clear();
    while (batch.size() < kBatchBytes && try_pop(batch)) {
    }
    if (!batch.empty()) {
      sink_->write(batch);
      written_.store(tail_, std::memory_order_release);
      continue;
    }
    // Nothing queued: sleep until a producer or shutdown() bumps `wake_`.
    sleeping_.store(true, std::memory_order_seq_cst);
    const std::uint32_t seen = wake_.load(std::memory_order_seq_cst);
    const Cell& next = cells_[tail_ % capacity_];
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
    wake_.wait(seen, std::memory_order_seq_cst);
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

bool NonBlockingWriter::flush(std::chrono::milliseconds timeout) {
  const std::uint64_t target = head_.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (written_.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void NonBlockingWriter::shutdown() {
  if (!thread_.joinable()) return;
  stopping_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_one();
  thread_.join();
}

}  // namespace logging
