// File output: a rolling log file and the lossy background writer in front of it; console
// output that never blocks the thread that logs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace logging {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Where the background writer puts its lines; called from the writer thread only.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `lines` holds one or more whole lines, each ending with '\n'.
  virtual void write(std::string_view lines) = 0;
};

enum class Rotation { Hourly, Daily };

// "<prefix>.YYYY-MM-DD-HH" (hourly) or "<prefix>.YYYY-MM-DD" (daily), in UTC.
std::string log_file_name(std::string_view prefix, Rotation rotation,
                          std::chrono::system_clock::time_point time);

// Appends to the file of the current period, switching files at the first write of a new period.
class RollingFileWriter final : public LineSink {
 public:
  // Opens the file of the current period (appending, created when missing); when that fails the
  // directory is created with its parents and the open is tried once more.
  static std::unique_ptr<RollingFileWriter> open(std::filesystem::path directory, std::string prefix,
                                                 Rotation rotation, Clock clock,
                                                 std::error_code& error);
  ~RollingFileWriter() override;
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  void write(std::string_view lines) override;
  std::filesystem::path current_path() const;

 private:
  RollingFileWriter(std::filesystem::path directory, std::string prefix, Rotation rotation,
                    Clock clock);
  std::error_code open_period(std::chrono::system_clock::time_point now);

  std::filesystem::path directory_;
  std::string prefix_;
  Rotation rotation_;
  Clock clock_;
  int fd_ = -1;
  std::int64_t period_ = 0;  // start of the open file's period, seconds since the epoch
  std::filesystem::path path_;
};

// Hands lines to one background thread through a bounded queue. `try_write` never waits: when
// `capacity` lines are waiting, the new line is dropped and counted.
class NonBlockingWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  explicit NonBlockingWriter(std::unique_ptr<LineSink> sink,
                             std::size_t capacity = kDefaultCapacity);
  ~NonBlockingWriter();  // shutdown()
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // False when the line was dropped (queue full or writer shut down).
  bool try_write(std::string line);

  // Waits until every line accepted before the call is written, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Writes what is queued, then ends the thread. Later lines are dropped.
  void shutdown();

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Cell;
  bool try_pop(std::string& out);
  void run();

  std::unique_ptr<LineSink> sink_;
  std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::uint64_t> head_{0};  // next position to fill
  alignas(64) std::uint64_t tail_ = 0;              // next position to read (writer thread only)
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> written_{0};  // positions written out
  std::atomic<std::uint32_t> wake_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Writes log lines to a console (standard output) without ever waiting for it: when the
// console is a pipe or socket that is full (its reader stalls), a line is dropped and counted,
// and once the console takes lines again a line saying how many were dropped comes first.
// Terminals and pipes are written through a non-blocking descriptor of their own (the
// process's descriptor stays as it is, since other writers share it); files are written as
// they are. A line the console took in part is finished before any other. Thread-safe.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(int fd);
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // `lines`: one or more whole lines, each ending with '\n'.
  void write(std::string_view lines);
  // Lines dropped so far because the console was blocked.
  std::uint64_t dropped() const;

 private:
  enum class Mode { Plain, Reopened, Socket };
  // Follows the descriptor if it now refers to another file than before.
  void resolve();
  // Bytes the console took at once, or -1 when it would block; failures count as taken.
  long put_some(std::string_view data);
  // Takes `data` in full or in part (the rest becomes pending); false when nothing was taken.
  bool put(std::string_view data);

  const int fd_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Plain;
  int own_fd_ = -1;  // the non-blocking descriptor of `Reopened`
  bool resolved_ = false;
  std::uint64_t device_ = 0, inode_ = 0;  // what `fd_` referred to when resolved
  std::string pending_;  // the unwritten rest of a line taken in part
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;  // dropped since the last notice
};

}  // namespace logging
