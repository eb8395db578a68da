// File output: a rolling log file and the lossy background writer in front of it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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

}  // namespace logging
