// The board's answer to a command is what shows where its stream starts again after a seam, never
// the command alone. A board that streams sends each event in pieces, with pauses between (a large
// event in several datagrams, a USB serial adapter handing over what it got every few
// milliseconds); a seam inside an event followed at once by a command (a write, or a register read
// the board answers after the event in progress) stores nothing but whole events, and every read is
// answered. And the run users make keeps its first event: connect, or a clear or a data format
// right after the board stopped; reads or writes, each answered; a start command, answered, after
// which the board streams. Over UDP and a serial line, for both packagers.
#include <termios.h>

#include "seams_support.hpp"

namespace quillon_backend::workers {
namespace {

using namespace seams_test;

// The board's commands besides register reads (0xAD): each is answered with 0x00, the command and
// the answer stop word, after the event in progress.
const Bytes kWrite{0x0A, 0x0B, 0x0C, 0x0D};
const Bytes kStart{0xC0, 0xDE, 0x00, 0x01};  // the board starts streaming (after its answer)
const Bytes kStop{0xC0, 0xDE, 0x00, 0x00};   // ... and stops, after the event in progress

// A board that streams its packages in pieces of `piece` bytes with a pause of `gap` after each,
// over UDP (datagrams with a 16-byte header, sent to `peer`) or a pseudo-terminal (which the server
// opens by name). Commands of 4 bytes are answered after the package in progress, never inside
// one, or 2 ms after they were read while the board does not stream. `kStart` and `kStop` start
// and stop the stream (it runs from the start when constructed so); a stop takes effect at the end
// of the board's event in progress (`run` packages each).
class PieceBoard {
 public:
  struct Options {
    bool serial = false;
    std::uint16_t peer = 0;  // UDP: the receiver's port
    std::size_t piece = 300;
    std::chrono::milliseconds gap{10};
    bool streaming = true;
    std::size_t run = 1;
  };
  PieceBoard(std::function<Bytes(std::uint64_t)> package, Options options)
      : package_(std::move(package)), options_(options), streaming_(options.streaming) {
    if (options_.serial) {
      if (::openpty(&fd_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
      name_ = ::ttyname(slave_);
      // The slave stays open here, so that what the board writes while the server's link is closed
      // waits for the next one (as on a real line), and `slave_` is never read.
      termios t{};
      ::tcgetattr(slave_, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(slave_, TCSANOW, &t);
    } else {
      fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~PieceBoard() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (slave_ >= 0) ::close(slave_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& name() const { return name_; }
  // Blocks until the board has sent a package's first piece (or, later, another but its last) and
  // pauses inside it; false when that did not happen within 10 s.
  bool wait_inside_package() {
    std::unique_lock lock(mutex_);
    const std::uint64_t seen = inside_;
    return changed_.wait_for(lock, 10s, [&] { return inside_ != seen; });
  }
  // Blocks until the board has stopped streaming (after `kStop`), and returns the packages sent.
  std::uint64_t wait_stopped() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return !streaming_; });
    return next_;
  }
  std::uint64_t packages_sent() {
    std::lock_guard lock(mutex_);
    return next_;
  }
  // Where the board's thread paused for more than 40 ms inside a package (held up on a busy
  // machine): the package's index and the offset of the bytes sent after the pause. A seam's rule
  // takes the data after a pause of more than 50 ms to start a package.
  std::vector<std::pair<std::uint64_t, std::size_t>> long_pauses() {
    std::lock_guard lock(mutex_);
    return long_pauses_;
  }

 private:
  void send(std::span<const std::uint8_t> bytes) {
    if (options_.serial) {
      std::size_t at = 0;
      while (at < bytes.size() && !stop_) {
        const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
          at += static_cast<std::size_t>(n);
        } else {
          pollfd p{fd_, POLLOUT, 0};
          (void)::poll(&p, 1, 10);
        }
      }
      return;
    }
    Bytes datagram(board_sim::kHeaderSize, 0);
    datagram.insert(datagram.end(), bytes.begin(), bytes.end());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options_.peer);
    (void)::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Takes the commands that came, without waiting.
  void receive() {
    std::uint8_t buffer[2048];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      if (!options_.serial) {
        commands_.emplace_back(buffer, buffer + n);
        continue;
      }
      partial_.insert(partial_.end(), buffer, buffer + n);
      while (partial_.size() >= 4) {
        commands_.emplace_back(partial_.begin(), partial_.begin() + 4);
        partial_.erase(partial_.begin(), partial_.begin() + 4);
      }
    }
  }
  // Answers the commands taken: between packages.
  void answer() {
    for (const Bytes& command : std::exchange(commands_, {})) {
      if (const auto reply = board_sim::answer_for(command, kAnswerStop, true)) send(*reply);
      std::lock_guard lock(mutex_);
      if (command == kStart) streaming_ = true, stopping_ = false;
      if (command == kStop) stopping_ = true;
      end_event();
    }
  }
  // Under `mutex_`: a stop asked for takes effect between the board's events.
  void end_event() {
    if (stopping_ && next_ % options_.run == 0) streaming_ = stopping_ = false;
    changed_.notify_all();
  }
  void pause(std::chrono::milliseconds gap) {
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until && !stop_) {
      receive();
      std::this_thread::sleep_for(500us);
    }
  }
  void run() {
    while (!stop_) {
      bool streaming;
      std::uint64_t index;
      {
        std::lock_guard lock(mutex_);
        streaming = streaming_;
        index = next_;
      }
      if (!streaming) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        receive();
        if (!commands_.empty()) std::this_thread::sleep_for(2ms);  // a board answers after a while
        answer();
        continue;
      }
      const Bytes package = package_(index);
      std::chrono::steady_clock::time_point sent;
      for (std::size_t at = 0; at < package.size(); at += options_.piece) {
        const std::size_t n = std::min(options_.piece, package.size() - at);
        const auto now = std::chrono::steady_clock::now();
        if (at > 0 && now - sent > 40ms) {
          std::lock_guard lock(mutex_);
          long_pauses_.emplace_back(index, at);
        }
        send(std::span<const std::uint8_t>(package).subspan(at, n));
        sent = std::chrono::steady_clock::now();
        if (at + n < package.size()) {
          std::lock_guard lock(mutex_);
          ++inside_;
          changed_.notify_all();
        }
        pause(options_.gap);
      }
      receive();
      {
        std::lock_guard lock(mutex_);
        ++next_;
        end_event();
      }
      answer();
    }
  }

  std::function<Bytes(std::uint64_t)> package_;
  Options options_;
  int fd_ = -1, slave_ = -1;
  std::uint16_t port_ = 0;
  std::string name_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<Bytes> commands_;  // the board's thread's own
  Bytes partial_;                // ... and a serial command's first bytes
  std::mutex mutex_;
  std::condition_variable changed_;
  bool streaming_;           // under mutex_
  bool stopping_ = false;    // under mutex_
  std::uint64_t next_ = 0;   // under mutex_: the next package to send
  std::uint64_t inside_ = 0;  // under mutex_: pauses inside a package so far
  std::vector<std::pair<std::uint64_t, std::size_t>> long_pauses_;  // under mutex_
};

enum class Seam { kClear, kDataFormat, kReconnect };
enum class Command { kNone, kWrite, kRead };
const char* name(Seam s) { return s == Seam::kClear ? "a clear" : s == Seam::kDataFormat ? "a data format" : "a reconnect"; }
const char* name(Command c) { return c == Command::kNone ? "nothing" : c == Command::kWrite ? "a write" : "a read"; }

class SeamAnswers : public Seams {
 protected:
  std::unique_ptr<PieceBoard> board(bool serial, PieceBoard::Options options) {
    options.serial = serial;
    options.run = std::max<std::size_t>(GetParam().key_run, 1);
    if (!serial) options.peer = receiver_;
    return std::make_unique<PieceBoard>([this, pattern = board_sim::EventPattern(stream_)](
                                            std::uint64_t i) { return event_of(pattern, i); },
                                        options);
  }
  void link(const PieceBoard& board, bool serial) {
    if (serial)
      ASSERT_TRUE(run(workers_->connection.connect_serial(board.name(), 115200)).ok());
    else
      connect(board.port(), receiver_);
  }
  void write(const Bytes& command) { ASSERT_TRUE(run(workers_->connection.send_command(command)).ok()); }
  void seam(Seam s, const PieceBoard& board, bool serial) {
    switch (s) {
      case Seam::kClear:
        clear();
        break;
      case Seam::kDataFormat:
        ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
        break;
      case Seam::kReconnect:
        ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
        link(board, serial);
        break;
    }
  }
  // The events stored in `output` are whole events of the board's, but those that begin where
  // `board` paused for more than 40 ms inside a package (its thread held up on a busy machine).
  ::testing::AssertionResult stored_whole(const std::string& output, PieceBoard& board) const {
    const board_sim::EventPattern pattern(stream_);
    const auto pauses = board.long_pauses();
    std::vector<Bytes> events = read_back(output);
    std::erase_if(events, [&](const Bytes& e) {
      return std::any_of(pauses.begin(), pauses.end(), [&](const auto& p) {
        const Bytes package = event_of(pattern, p.first);
        const auto rest = static_cast<std::ptrdiff_t>(package.size() - p.second);
        return static_cast<std::ptrdiff_t>(e.size()) >= rest &&
               std::equal(package.begin() + static_cast<std::ptrdiff_t>(p.second), package.end(), e.begin());
      });
    });
    return whole_board_events(events);
  }

  const std::uint16_t receiver_ = free_udp_port();
};


// Twenty times a seam inside a package, then at once a command: the first data after it is the
// package's rest, not an answer, and is never stored as an event of its own; the read is answered
// after the package. Also with the board's pieces of 62 bytes every 4 ms (a USB serial adapter),
// and with packages that hold the answer stop word 10 bytes after the piece the seam follows (the
// rest's first bytes pass for an answer, but carry no read's id).
TEST_P(SeamAnswers, ASeamInsideAnEventThenACommandStoresNothingButWholeEvents) {
  struct Case {
    bool serial;
    Seam seam;
    Command command;
    std::size_t piece = 300;
    std::chrono::milliseconds gap{10};
    bool answer_word = false;
  } const cases[] = {
      {false, Seam::kClear, Command::kWrite},       {false, Seam::kClear, Command::kRead},
      {false, Seam::kDataFormat, Command::kWrite},  {false, Seam::kDataFormat, Command::kRead},
      {false, Seam::kReconnect, Command::kRead},    {false, Seam::kClear, Command::kNone},
      {true, Seam::kClear, Command::kWrite},        {true, Seam::kClear, Command::kRead},
      {true, Seam::kDataFormat, Command::kWrite},   {true, Seam::kDataFormat, Command::kRead},
      {true, Seam::kReconnect, Command::kWrite},    {true, Seam::kReconnect, Command::kRead},
      {true, Seam::kClear, Command::kNone},         {true, Seam::kClear, Command::kWrite, 62, 4ms},
      {false, Seam::kClear, Command::kRead, 300, 10ms, true},
  };
  ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serial ? "serial" : "UDP") + ": " + name(c.seam) + ", then " + name(c.command) +
                 ", pieces of " + std::to_string(c.piece) + (c.answer_word ? ", the answer stop word inside" : ""));
    const std::string output = "run" + std::to_string(round++);
    choose_output(output);
    answer_word_at_ = c.answer_word ? std::optional<std::size_t>(c.piece + 8) : std::nullopt;
    const auto b = board(c.serial, {.piece = c.piece, .gap = c.gap});
    link(*b, c.serial);
    std::uint8_t r = 0;
    for (int k = 0; k < 20; ++k) {
      ASSERT_TRUE(b->wait_inside_package());
      seam(c.seam, *b, c.serial);
      if (c.command == Command::kWrite) write(kWrite);
      if (c.command == Command::kRead) read_register(++r);
    }
    // The stream is stored between the seams and after them.
    const std::uint64_t sent = b->packages_sent();
    const std::uint64_t run_length = std::max<std::size_t>(GetParam().key_run, 1);
    ASSERT_TRUE(eventually([&] { return b->packages_sent() > sent + 2 * run_length; }, 30s));
    write(kStop);
    b->wait_stopped();
    ASSERT_TRUE(eventually([&] { return stored(output) > 0; }, 30s));
    ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
    ASSERT_TRUE(run(workers_->storage.set_output(std::nullopt)).ok());
    EXPECT_TRUE(stored_whole(output, *b));
  }
}

// The run users make, on a board that streams only once started: the board stops, and 20 ms later
// comes a seam (a connect, a clear or a data format); then three reads or writes, each answered a
// few milliseconds after the board read it, and the start command, answered, after which the board
// streams. The first event after the start is stored, and every one after it.
TEST_P(SeamAnswers, TheRunUsersMakeKeepsItsFirstEvent) {
  struct Case {
    bool serial;
    Seam seam;
    Command command;
  } const cases[] = {
      {false, Seam::kReconnect, Command::kRead},  {false, Seam::kReconnect, Command::kWrite},
      {false, Seam::kClear, Command::kRead},      {false, Seam::kClear, Command::kWrite},
      {false, Seam::kDataFormat, Command::kRead}, {false, Seam::kDataFormat, Command::kWrite},
      {true, Seam::kReconnect, Command::kRead},   {true, Seam::kReconnect, Command::kWrite},
      {true, Seam::kClear, Command::kRead},       {true, Seam::kClear, Command::kWrite},
      {true, Seam::kDataFormat, Command::kRead},  {true, Seam::kDataFormat, Command::kWrite},
  };
  constexpr std::uint64_t kEvents = 3;
  const std::uint64_t run_length = std::max<std::size_t>(GetParam().key_run, 1);
  ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serial ? "serial" : "UDP") + ": " + name(c.seam) + ", then " + name(c.command) + "s");
    const auto b = board(c.serial, {.piece = 300, .gap = 1ms});
    link(*b, c.serial);
    // The board streams a while, then stops after a whole event.
    ASSERT_TRUE(eventually([&] { return b->packages_sent() > 2 * run_length; }, 30s));
    write(kStop);
    const std::uint64_t first = b->wait_stopped();
    const auto stopped = std::chrono::steady_clock::now();
    // Everything the board sent before it stopped has been taken from the link (a reader held up
    // on a busy machine would hand it to the packager after the output is chosen, which stores it).
    ASSERT_TRUE(eventually([&] {
      const auto empty = workers_->package.pool->reads().last_empty();
      return empty && *empty > stopped;
    }));
    std::this_thread::sleep_until(stopped + 20ms);
    seam(c.seam, *b, c.serial);
    const std::string output = "run" + std::to_string(round++);
    choose_output(output);
    drops_before_ = workers_->package.pool->drops();
    for (std::uint8_t r = 1; r <= 3; ++r) {
      if (c.command == Command::kRead) {
        read_register(r);
      } else {
        write(kWrite);
        std::this_thread::sleep_for(5ms);
      }
    }
    write(kStart);
    ASSERT_TRUE(eventually([&] { return b->packages_sent() >= first + kEvents * run_length; }, 30s));
    write(kStop);
    const std::uint64_t last = b->wait_stopped();
    ASSERT_TRUE(eventually([&] { return stored(output) >= (last - first) / run_length; }, 30s))
        << stored(output) << " of " << (last - first) / run_length;
    std::vector<std::uint64_t> firsts;
    EXPECT_TRUE(whole_board_events(read_back(output), &firsts));
    ASSERT_FALSE(firsts.empty());
    EXPECT_EQ(firsts.front(), first);
    EXPECT_EQ(firsts.size(), (last - first) / run_length);
    ASSERT_TRUE(run(workers_->storage.set_output(std::nullopt)).ok());
    ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(Packagers, SeamAnswers,
                         ::testing::Values(Model{"default", "mavik", 0},
                                           Model{"sondrel", std::string(packager::kSondrelModel), kKeyRun}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon_backend::workers
