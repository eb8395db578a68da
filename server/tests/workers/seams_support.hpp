// The fixture of the seam tests, through the whole worker graph: a worker graph on a runtime with
// an acquisition root, and boards to link it to (the board simulator over UDP, a serial line in
// memory, a board on a pseudo-terminal), with checks that what is stored is nothing but whole
// events of the board's and that what is stored and every count of what was dropped add up to
// what the board sent. For both packagers: the default one, whose events are the board's events,
// and the SONDREL one, which assembles runs of packages with one key into an event.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "board_sim/board_sim.hpp"
#include "connection/serial_port.hpp"
#include "dataflow_support.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/metadata.hpp"
#include "runtime/runtime.hpp"
#include "workers/workers.hpp"

namespace quillon_backend::workers::seams_test {

using namespace dataflow_test;
namespace fs = std::filesystem;
using quillstore::acquisition::Acquisition;
namespace serial = quillon_backend::connection::serial;

inline const Bytes kEventStop{0xFA, 0x5A};
inline const Bytes kAnswerStop{0xEB, 0x0B};
inline constexpr std::size_t kEventSize = 512;
inline constexpr std::size_t kKeyRun = 8;  // SONDREL: the board's packages per event

// A serial line in memory, behind the serial layer of the links (`serial::set_backend`): a board's
// thread writes the board's stream (`board_sim::EventPattern`) into it in pieces of `piece` bytes,
// a short pause after each, until stopped, while the line holds less than 64 KiB (as with flow
// control). A purge of its input discards what it holds, and says exactly how much, as the system
// port does: what the board wrote, what is stored and every count of what was dropped can be added
// up to the byte.
class MemoryLine : public std::enable_shared_from_this<MemoryLine> {
 public:
  MemoryLine(const board_sim::StreamConfig& stream, std::size_t piece) : pattern_(stream), piece_(piece) {}
  ~MemoryLine() { stop(); }

  void start() {
    thread_ = std::thread([this] {
      Bytes stream;
      std::uint64_t next_event = 0;
      while (!stop_.load()) {
        while (stream.size() < piece_) {
          const Bytes e = pattern_.event(next_event++);
          stream.insert(stream.end(), e.begin(), e.end());
        }
        {
          std::unique_lock lock(mutex_);
          if (held_.size() < kRoom) {
            held_.insert(held_.end(), stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(piece_));
            written_ += piece_;
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(piece_));
          }
        }
        readable_.notify_all();
        std::this_thread::sleep_for(200us);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Bytes the line holds that nobody read.
  std::uint64_t waiting() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // The serial layer's backend: every port it opens is this line.
  std::shared_ptr<serial::Backend> backend() {
    struct Port final : serial::Port {
      std::shared_ptr<MemoryLine> line;
      boost::system::error_code set_baud_rate(std::uint32_t) override { return {}; }
      boost::system::error_code set_flow_control(bool) override { return {}; }
      boost::system::result<std::size_t> clear_input() override {
        std::lock_guard lock(line->mutex_);
        const std::size_t discarded = line->held_.size();
        line->held_.clear();
        return discarded;
      }
      boost::system::error_code clear_output() override { return {}; }
      std::optional<std::size_t> input_waiting() override {
        std::lock_guard lock(line->mutex_);
        return line->held_.size();
      }
      boost::system::result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
        return bytes.size();
      }
      boost::system::result<std::size_t> try_read(std::span<std::uint8_t> buffer) override {
        std::lock_guard lock(line->mutex_);
        if (line->held_.empty())
          return boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again);
        const std::size_t n = std::min(buffer.size(), line->held_.size());
        std::copy_n(line->held_.begin(), n, buffer.begin());
        line->held_.erase(line->held_.begin(), line->held_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
      }
      void wait_readable(std::chrono::milliseconds timeout) override {
        std::unique_lock lock(line->mutex_);
        line->readable_.wait_for(lock, timeout, [&] { return !line->held_.empty(); });
      }
      std::string debug() const override { return "MemoryLine"; }
    };
    struct Backend final : serial::Backend {
      std::shared_ptr<MemoryLine> line;
      boost::system::result<std::unique_ptr<serial::Port>> open(const std::string&, std::uint32_t) override {
        auto port = std::make_unique<Port>();
        port->line = line;
        return std::unique_ptr<serial::Port>(std::move(port));
      }
      boost::system::result<std::vector<std::string>> list_ports() override { return std::vector<std::string>{}; }
    };
    auto backend = std::make_shared<Backend>();
    backend->line = shared_from_this();
    return backend;
  }

 private:
  static constexpr std::size_t kRoom = 64 << 10;
  board_sim::EventPattern pattern_;
  std::size_t piece_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  Bytes held_;                // under mutex_
  std::uint64_t written_ = 0;  // under mutex_
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A board on a pseudo-terminal, which the server opens by name through the system's serial layer
// (termios): it answers the read commands written to it (`board_sim::answer_for`, one per four
// bytes), and writes what the test gives it, or the board's event stream at full speed.
class PtyBoard {
 public:
  PtyBoard() {
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    name_ = ::ttyname(slave);
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { answer_commands(); });
  }
  ~PtyBoard() {
    stop_streaming();
    stop_ = true;
    thread_.join();
    ::close(master_);
  }
  const std::string& name() const { return name_; }
  // Writes all of `bytes` (waiting while the terminal is full).
  void write(const Bytes& bytes) {
    std::lock_guard lock(write_mutex_);
    write_locked(bytes);
  }
  // The board's events from `first` on, whole, as fast as the terminal takes them, until told to
  // stop; returns the bytes written.
  void start_streaming(const board_sim::EventPattern& pattern, std::uint64_t first = 0) {
    streaming_ = true;
    stream_thread_ = std::thread([this, pattern, first] {
      for (std::uint64_t i = first; streaming_; ++i) {
        const Bytes e = pattern.event(i);
        write(e);
        written_ += e.size();
      }
    });
  }
  std::uint64_t stop_streaming() {
    streaming_ = false;
    if (stream_thread_.joinable()) stream_thread_.join();
    return written_;
  }

 private:
  void write_locked(const Bytes& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{master_, POLLOUT, 0};
      (void)::poll(&p, 1, 10);
    }
  }
  void answer_commands() {
    Bytes pending;
    std::uint8_t buffer[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= 4) {
        const Bytes command(pending.begin(), pending.begin() + 4);
        pending.erase(pending.begin(), pending.begin() + 4);
        if (const auto answer = board_sim::answer_for(command, kAnswerStop, false)) write(*answer);
      }
    }
  }

  int master_ = -1;
  std::string name_;
  std::mutex write_mutex_;
  std::thread thread_, stream_thread_;
  std::atomic<bool> stop_{false}, streaming_{false};
  std::atomic<std::uint64_t> written_{0};
};

// A UDP port on loopback that nothing uses now (the system chose it).
inline std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

struct Model {
  const char* name;
  std::string model;
  std::size_t key_run;  // 0: each of the board's events is one event
};
inline void PrintTo(const Model& m, std::ostream* os) { *os << m.name; }

class Seams : public ::testing::TestWithParam<Model> {
 protected:
  Seams() {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '_');
    root_ = fs::temp_directory_path() / ("quill_seams_" + std::to_string(::getpid()) + "_" + test);
    fs::remove_all(root_);
    fs::create_directories(root_);
    workers_.emplace(root_, storager::StorageOptions{.chunk_capacity = 1'000'000});
    run_ = rt_.spawn(workers_->run());
    stream_.event_size = kEventSize;
    stream_.key_run = GetParam().key_run;
  }
  ~Seams() override {
    if (!run_.is_finished()) rt_.block_on(workers_->stop());
    rt_.shutdown();
    serial::set_backend(nullptr);  // a test's serial line, if any
    fs::remove_all(root_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  PackagerConfig format() const { return {GetParam().model, kEventStop, kAnswerStop}; }
  // A new acquisition `name`.
  void create(const std::string& name) {
    auto metadata = quillstore::acquisition::Metadata::try_from(
        "params:\n  model: mavik\n  channels: 4\n  windows: 8\n  samples: 64\nregisters: {}\n");
    ASSERT_TRUE(metadata.ok());
    ASSERT_TRUE(Acquisition::create(root_ / name, *metadata).ok());
  }
  // A new acquisition `name` as the output.
  void choose_output(const std::string& name = "run") {
    create(name);
    ASSERT_TRUE(run(workers_->storage.set_output(name)).ok());
  }
  // Links `sim` over UDP (the board sends to `receiver`) and sets the data format, then waits until
  // the reader has found the link quiet since it opened: the board's first data starts whole.
  void link_quiet_board(board_sim::Simulator& sim, std::uint16_t receiver) {
    sim.set_peer("127.0.0.1", receiver);
    connect(sim.port(), receiver);
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
    ASSERT_TRUE(link_found_quiet(*workers_->package.pool, opened));
  }
  void connect(std::uint16_t board, std::uint16_t receiver) {
    ASSERT_TRUE(run(workers_->connection.connect_udp(loopback(board), loopback(receiver))).ok());
  }
  // The bytes stored in `name`.
  std::uint64_t stored_bytes(const std::string& name = "run") const {
    std::uint64_t bytes = 0;
    for (const Bytes& e : read_back(name)) bytes += e.size();
    return bytes;
  }
  // The board bytes that the data path dropped and counted: the packager's "Dropped N raw blocks (M
  // bytes) of board data: ..." lines (a purge's bytes among them), the storage worker's "Discarded
  // N events (B bytes) ..." lines, and what the pool counted (the events cut short and their bytes,
  // the drops at its bounds).
  std::uint64_t counted_drops(const logging::CaptureGuard& capture) const {
    std::uint64_t bytes = 0;
    for (const auto& e : capture.events()) {
      unsigned long long n = 0, b = 0;
      if (std::sscanf(e.message.c_str(), "Dropped %llu raw blocks (%llu bytes) of board data: ", &n, &b) == 2 ||
          std::sscanf(e.message.c_str(), "Discarded %llu event%*[s ](%llu bytes) ", &n, &b) == 2)
        bytes += b;
    }
    const DropCounts pool = workers_->package.pool->drops();
    return bytes + pool.cut_bytes + pool.raw_bytes + pool.event_bytes;
  }
  // A board on a serial line that writes 350-byte pieces, recorded in "run" from the start.
  std::shared_ptr<MemoryLine> record_serial_line() {
    auto line = std::make_shared<MemoryLine>(stream_, 350);
    serial::set_backend(line->backend());
    EXPECT_TRUE(run(workers_->connection.connect_serial("line", 115200)).ok());
    EXPECT_TRUE(run(workers_->package.set_configuration(format())).ok());
    choose_output();
    line->start();
    return line;
  }
  // Clears the buffers as `PUT /connection/clear` does: purges a serial or D2XX device (what it
  // held is counted with the packager's restart), empties the answer store, restarts the packager.
  // `after_purge` runs between the purge and the rest.
  void clear(const std::function<void()>& after_purge = {}) {
    auto link = run(workers_->connection.connection());
    ASSERT_TRUE(link);
    std::uint64_t purged = 0;
    if (const auto* serial = link->serial()) {
      auto cleared = run(serial->clear_buffers());
      ASSERT_TRUE(cleared.has_value());
      purged = *cleared;
    }
    link.reset();
    if (after_purge) after_purge();
    run(workers_->answer.reset());
    ASSERT_TRUE(run(workers_->package.reset(purged)).ok());
  }
  // A register read on the open link, answered.
  void read_register(std::uint8_t r) {
    auto link = run(workers_->connection.connection());
    ASSERT_TRUE(link);
    const Bytes command{0xAD, r, 0, 0};
    auto answer = run(workers_->answer.read_with_timeout(*link, command, 5s));
    ASSERT_TRUE(answer.has_value()) << "register " << int(r);
    EXPECT_EQ(answer->at(1), r);
  }
  // Package `index` of the board's stream: the pattern's, with the answer stop word at
  // `answer_word_at_` when that is set.
  Bytes event_of(const board_sim::EventPattern& pattern, std::uint64_t index) const {
    Bytes e = pattern.event(index);
    if (answer_word_at_)
      std::copy(kAnswerStop.begin(), kAnswerStop.end(), e.begin() + static_cast<std::ptrdiff_t>(*answer_word_at_));
    return e;
  }
  // `n` of the board's events (SONDREL: runs of `kKeyRun` packages) from `first` on.
  Bytes board_events(std::uint64_t first, std::uint64_t n) const {
    const board_sim::EventPattern pattern(stream_);
    Bytes bytes;
    const std::size_t run = std::max<std::size_t>(GetParam().key_run, 1);
    for (std::uint64_t i = first * run; i < (first + n) * run; ++i) {
      const Bytes e = event_of(pattern, i);
      bytes.insert(bytes.end(), e.begin(), e.end());
    }
    return bytes;
  }
  // The stored events are the board's events `first` ... `first + n - 1`, whole, and nothing was
  // dropped.
  void expect_stored(std::uint64_t first, std::uint64_t n) {
    ASSERT_TRUE(eventually([&] { return stored() >= n; }, 30s)) << stored() << " of " << n;
    std::vector<std::uint64_t> firsts;
    EXPECT_TRUE(whole_board_events(read_back(), &firsts));
    ASSERT_EQ(firsts.size(), n);
    EXPECT_EQ(firsts.front(), first * std::max<std::size_t>(GetParam().key_run, 1));
    EXPECT_EQ(workers_->package.pool->drops(), drops_before_);
  }
  // The events stored in `name`.
  // More events are stored than `seen` (the stream flows into "run"); `seen` moves on to them.
  void expect_flowing(std::uint64_t& seen) const {
    EXPECT_TRUE(eventually([&] { return stored() > seen; }, 30s)) << seen << " events stored";
    seen = stored();
  }
  std::uint64_t stored(const std::string& name = "run") const {
    auto acquisition = Acquisition::open(root_ / name);
    if (!acquisition.ok()) return 0;
    auto len = acquisition->len();
    return len.ok() ? *len : 0;
  }
  std::vector<Bytes> read_back(const std::string& name = "run") const {
    std::vector<Bytes> events;
    auto acquisition = Acquisition::open(root_ / name);
    if (!acquisition.ok()) return events;
    for (std::uint64_t i = 0; i < *acquisition->len(); ++i) events.push_back(*acquisition->get(i));
    return events;
  }
  // Each stored event is one whole event of the board (SONDREL: a run of its packages, all of
  // one key), each after the one before: returns the board's event indices, or a failure.
  //
  // Where the board itself paused for more than 50 ms (`pauses`: the simulator's thread was held
  // up on a busy machine), the data after the pause is taken to start an event, as the rule of
  // the seams goes: the tail of an event that starts at the first datagram after such a pause
  // (SONDREL: with whole packages of its key after it) is no fault of the server's; these are
  // counted in `excused`.
  ::testing::AssertionResult whole_board_events(const std::vector<Bytes>& events,
                                                std::vector<std::uint64_t>* firsts = nullptr,
                                                const std::vector<board_sim::Pause>& pauses = {},
                                                std::size_t* excused = nullptr) const {
    const board_sim::EventPattern pattern(stream_);
    const std::size_t run = GetParam().key_run;
    const std::size_t payload = stream_.datagram_size - board_sim::kHeaderSize;
    // The board's index of the last package of `e` when `e` is the tail of an event that begins at
    // the first datagram after a pause of more than 50 ms, followed by whole packages of its key.
    const auto after_pause = [&](const Bytes& e, std::uint64_t from) -> std::optional<std::uint64_t> {
      const std::size_t tail = e.size() % kEventSize;
      if (tail == 0) return std::nullopt;
      for (std::uint64_t k = from; k < from + 1'000'000; ++k) {
        const Bytes board = event_of(pattern, k);
        if (!std::equal(board.end() - static_cast<std::ptrdiff_t>(tail), board.end(), e.begin())) continue;
        const std::uint64_t start = (k + 1) * kEventSize - tail;  // in the stream's payload bytes
        const bool paused = start % payload == 0 && std::any_of(pauses.begin(), pauses.end(), [&](const auto& p) {
          return p.datagram == start / payload && p.gap > 50ms;
        });
        if (!paused) return std::nullopt;
        std::uint64_t index = k;
        for (std::size_t at = tail; at < e.size(); at += kEventSize) {
          const Bytes next = event_of(pattern, ++index);
          if (!std::equal(next.begin(), next.end(), e.begin() + static_cast<std::ptrdiff_t>(at)) ||
              (run > 0 && index / run != k / run))
            return std::nullopt;
        }
        return index;
      }
      return std::nullopt;
    };
    std::optional<std::uint64_t> last;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Bytes& e = events[i];
      if (excused) {
        if (const auto end = after_pause(e, last ? *last + 1 : 0)) {
          ++*excused;
          last = end;
          continue;
        }
      }
      if (e.empty() || e.size() % kEventSize != 0 || (run == 0 && e.size() != kEventSize))
        return ::testing::AssertionFailure() << "stored event " << i << " is " << e.size() << " bytes long";
      const auto first = pattern.index_of(e);
      if (!first) return ::testing::AssertionFailure() << "stored event " << i << " spells no index";
      if (last && *first <= *last)
        return ::testing::AssertionFailure() << "stored event " << i << " starts at board event " << *first
                                             << ", not after " << *last;
      for (std::size_t at = 0; at < e.size(); at += kEventSize) {
        const std::uint64_t index = *first + at / kEventSize;
        const Bytes board = event_of(pattern, index);
        if (!std::equal(board.begin(), board.end(), e.begin() + static_cast<std::ptrdiff_t>(at)))
          return ::testing::AssertionFailure() << "stored event " << i << " holds other bytes than board event "
                                               << index << " at " << at;
        if (run > 0 && index / run != *first / run)
          return ::testing::AssertionFailure() << "stored event " << i << " joins two of the board's events";
        last = index;
      }
      if (firsts) firsts->push_back(*first);
    }
    return ::testing::AssertionSuccess();
  }

  runtime::Runtime rt_{4};
  fs::path root_;
  std::optional<Workers> workers_;
  runtime::TaskHandle run_;
  board_sim::StreamConfig stream_;
  DropCounts drops_before_;  // what `expect_stored` finds dropped when nothing more was
  // Where the board's packages hold the answer stop word (none: nowhere).
  std::optional<std::size_t> answer_word_at_;
};

}  // namespace quillon_backend::workers::seams_test
