// The serial link over a pseudo-terminal, and over a fake port for the refusals a
// pseudo-terminal never makes.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "quill_test/support.hpp"
#include "test_support.hpp"

namespace {

using namespace quillon_backend::connection;
using namespace std::chrono_literals;
using links_test::event_lines;
using links_test::run;
using quillon_backend::error::ConnectionError;
using testing::ElementsAre;

std::size_t open_fd_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// A pseudo-terminal whose slave the link opens by name; the test plays the board on the master.
class Pty {
 public:
  Pty() {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    name_ = ttyname(slave);
    ::close(slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() { ::close(master_); }
  const std::string& name() const { return name_; }
  int master() const { return master_; }
  termios settings() const {
    termios tio{};
    tcgetattr(master_, &tio);  // a master reports its slave's settings
    return tio;
  }

 private:
  int master_ = -1;
  std::string name_;
};

class SerialPty : public testing::Test {
 protected:
  void SetUp() override { serial::set_backend(nullptr); }
  Pty pty_;
};

TEST_F(SerialPty, OpensWithFixedLineSettingsAndReportsThem) {
  logging::CaptureGuard capture;
  auto link = run(SerialConnection::create(pty_.name(), 115200));
  ASSERT_TRUE(link.has_value());
  termios tio = pty_.settings();
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(tio.c_cflag & PARENB);
  EXPECT_FALSE(tio.c_cflag & CSTOPB);
  EXPECT_FALSE(tio.c_cflag & CRTSCTS);
  EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(link->info(), (SerialConnectionInfo{pty_.name(), 115200, false}));
  EXPECT_THAT(event_lines(capture),
              ElementsAre("INFO Attempting to connect serial device @ new",
                          "DEBUG Setting flow control (RTS/CTS) to false @ new/set_flow_control_rts_cts"));
  const auto fields = capture.events().front().spans.back().fields;
  EXPECT_EQ(fields.at(0).name, "port");
  EXPECT_EQ(fields.at(0).value, "\"" + pty_.name() + "\"");  // debug form: quoted
  EXPECT_EQ(fields.at(1).value, "115200");
  EXPECT_FALSE(capture.contains("Setting baud rate"));
}

TEST_F(SerialPty, SettingsThroughOneCloneAreSeenByAll) {
  auto link = run(SerialConnection::create(pty_.name(), 9600));
  ASSERT_TRUE(link.has_value());
  Connection connection(*link);
  Connection clone = connection.clone();
  logging::CaptureGuard capture;
  ASSERT_TRUE(run(clone.serial()->set_flow_control_rts_cts(true)).has_value());
  ASSERT_TRUE(run(clone.serial()->set_baud_rate(230400)).has_value());
  ASSERT_TRUE(run(clone.serial()->set_baud_rate(250000)).has_value());  // not a standard rate
  EXPECT_TRUE(pty_.settings().c_cflag & CRTSCTS);
  EXPECT_EQ(connection.serial()->info(), (SerialConnectionInfo{pty_.name(), 250000, true}));
  EXPECT_EQ(link->baud_rate(), 250000u);
  ASSERT_TRUE(run(link->set_timeout(250ms)).has_value());
  EXPECT_THAT(event_lines(capture),
              ElementsAre("DEBUG Setting flow control (RTS/CTS) to true @ set_flow_control_rts_cts",
                          "INFO Setting baud rate @ set_baud_rate", "INFO Setting baud rate @ set_baud_rate"));
  auto info = run(ConnectionInfo::from(connection));
  EXPECT_EQ(nlohmann::ordered_json(info.value()).dump(),
            R"({"port":")" + pty_.name() + R"(","baud_rate":250000,"rts_cts":true})");
  EXPECT_THAT(connection.debug(),
              testing::MatchesRegex(R"(Serial\(SerialConnection \{ inner: AsyncMutex \{ data: SerialPort \{ fd: [0-9]+ \} \}, )"
                                    R"(port: ".+", baud_rate: 250000, rts_cts_enabled: true \}\))"));
}

TEST_F(SerialPty, ShortWriteThenFullBufferTimesOut) {
  auto link = run(SerialConnection::create(pty_.name(), 115200));
  ASSERT_TRUE(link.has_value());
  Connection connection(*link);
  logging::CaptureGuard capture;
  std::vector<std::uint8_t> big(1 << 20, 0x55);
  auto first = run(connection.send(big));
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());  // the port took what fit at once
  // Nobody reads the other end: the buffer fills, and a write then fails at once. (The
  // terminal layer may still move a little data on, so a few more writes can take bytes.)
  ConnectionResult<std::size_t> next = 0;
  for (int i = 0; i < 10000 && next.has_value(); ++i) next = run(connection.send(big));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(to_string(next.error()), "operation took too long");
  EXPECT_TRUE(capture.events().empty());  // writes log nothing
}

TEST_F(SerialPty, ReadsWhatWaitsAndClearsDiscardInput) {
  auto link = run(SerialConnection::create(pty_.name(), 115200));
  ASSERT_TRUE(link.has_value());
  Connection connection(*link);
  std::vector<std::uint8_t> buffer(4096);
  EXPECT_EQ(run(connection.recv(buffer)), std::nullopt);  // nothing waits: would block

  auto wait_for_bytes = [&](std::size_t expected) {
    for (int i = 0; i < 1000; ++i) {  // the pty hands bytes over asynchronously
      auto got = run(connection.recv(buffer));
      if (got && *got > 0) return *got;
      std::this_thread::sleep_for(5ms);
    }
    return std::size_t{0};
  };
  ASSERT_EQ(::write(pty_.master(), "hello", 5), 5);
  ASSERT_EQ(wait_for_bytes(5), 5u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");

  ASSERT_EQ(::write(pty_.master(), "stale", 5), 5);
  link->wait_readable(5000ms);
  // The clear says what it discarded, and a read tells whether a purge that is a seam came before it.
  ReadMarks marks{7, {}};
  marks.after_commands.add(std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(run(connection.recv(std::span<std::uint8_t>(buffer).first(0), &marks)), std::optional<std::size_t>(0));
  EXPECT_EQ(marks.seam_purges, 0u);
  EXPECT_TRUE(marks.after_commands.empty());
  EXPECT_EQ(run(link->clear_buffers()).value(), 5u);
  EXPECT_EQ(link->purges(), 1u);
  EXPECT_EQ(run(connection.recv(buffer, &marks)), std::nullopt);
  EXPECT_EQ(marks.seam_purges, 1u);
  ASSERT_EQ(::write(pty_.master(), "x", 1), 1);
  ASSERT_EQ(wait_for_bytes(1), 1u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_TRUE(run(link->clear_output_buffer()).has_value());
  EXPECT_EQ(link->purges(), 1u);  // only the input's purges count
}

// The first data read after commands is marked with them, so that an answer carrying a read's id
// can be told from other bytes; the next read is not. Commands written while the port holds bytes
// unread mark nothing (the next read begins with those bytes, which came before them), and neither
// do commands before a purge that threw bytes away.
TEST_F(SerialPty, TheFirstDataAfterCommandsIsMarkedWithThem) {
  auto link = run(SerialConnection::create(pty_.name(), 115200));
  ASSERT_TRUE(link.has_value());
  Connection connection(*link);
  std::vector<std::uint8_t> buffer(4096);
  char command[16];
  const auto read_all = [&](std::size_t expected, ReadMarks* first) {
    std::size_t got = 0;
    for (int i = 0; i < 1000 && got < expected; ++i) {
      link->wait_readable(5000ms);
      ReadMarks marks;
      const auto n = run(connection.recv(buffer, &marks));
      if (n && *n > 0) {
        if (got == 0 && first) *first = marks;
        got += *n;
      }
    }
    return got;
  };
  const std::vector<std::uint8_t> answer5{0xAD, 1, 0, 0, 0, 5, 0xEB, 0x0B}, answer6{0xAD, 1, 0, 0, 0, 6, 0xEB, 0x0B};
  ASSERT_TRUE(run(connection.send(std::vector<std::uint8_t>{0xAD, 1, 0, 5})).has_value());
  ASSERT_EQ(::read(pty_.master(), command, sizeof command), 4);
  ASSERT_EQ(::write(pty_.master(), answer5.data(), answer5.size()), 8);
  ReadMarks first;
  ASSERT_EQ(read_all(8, &first), 8u);
  EXPECT_TRUE(first.after_commands.answered_by(answer5));
  EXPECT_FALSE(first.after_commands.answered_by(answer6));
  // The next read of the same stream is no longer the first after the command.
  ASSERT_EQ(::write(pty_.master(), "more", 4), 4);
  ReadMarks next;
  ASSERT_EQ(read_all(4, &next), 4u);
  EXPECT_TRUE(next.after_commands.empty());
  // Two commands, then the data: marked with both.
  ASSERT_TRUE(run(connection.send(std::vector<std::uint8_t>{0xAD, 1, 0, 6})).has_value());
  ASSERT_TRUE(run(connection.send(std::vector<std::uint8_t>{0x0A, 0x0B})).has_value());
  ASSERT_EQ(::read(pty_.master(), command, sizeof command), 6);
  ASSERT_EQ(::write(pty_.master(), answer6.data(), answer6.size()), 8);
  ASSERT_EQ(read_all(8, &first), 8u);
  EXPECT_TRUE(first.after_commands.answered_by(answer6));
  EXPECT_TRUE(first.after_commands.answered_by(std::vector<std::uint8_t>{0x00, 0xEB, 0x0B}));  // the plain one's
  // Bytes wait unread when the command goes out: the data after it begins with them.
  ASSERT_EQ(::write(pty_.master(), "tail", 4), 4);
  link->wait_readable(5000ms);
  ASSERT_TRUE(run(connection.send(std::vector<std::uint8_t>{0xAD, 1, 0, 7})).has_value());
  ASSERT_EQ(read_all(4, &first), 4u);
  EXPECT_TRUE(first.after_commands.empty());
  // A purge that threw bytes away after the command: what it threw away may have been the answer.
  ASSERT_TRUE(run(connection.send(std::vector<std::uint8_t>{0xAD, 1, 0, 8})).has_value());
  ASSERT_EQ(::write(pty_.master(), "stale", 5), 5);
  link->wait_readable(5000ms);
  EXPECT_EQ(run(link->clear_buffers()).value(), 5u);
  ASSERT_EQ(::write(pty_.master(), "x", 1), 1);
  ASSERT_EQ(read_all(1, &first), 1u);
  EXPECT_TRUE(first.after_commands.empty());
}

// A pty written at full speed, cleared ten times on the way: each clear counts what it threw away,
// and that with what was read adds up to every byte written (a flush of the terminal would throw
// away its own buffers too, beyond what FIONREAD tells).
TEST_F(SerialPty, ClearsOfAFullSpeedLineCountEveryByteTheyThrowAway) {
  auto link = run(SerialConnection::create(pty_.name(), 115200));
  ASSERT_TRUE(link.has_value());
  Connection connection(*link);
  constexpr std::size_t kTotal = 16 << 20;
  std::atomic<std::size_t> written{0};
  std::thread board([&] {
    std::vector<char> chunk(65536, 'b');
    pollfd p{pty_.master(), POLLOUT, 0};
    while (written < kTotal) {
      const ssize_t n = ::write(pty_.master(), chunk.data(), std::min(chunk.size(), kTotal - written));
      if (n > 0)
        written += static_cast<std::size_t>(n);
      else
        (void)::poll(&p, 1, 100);
    }
  });
  std::vector<std::uint8_t> buffer(4096);
  std::uint64_t read = 0, discarded = 0, most = 0;  // `most`: the most one clear threw away
  int clears = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read + discarded < kTotal && std::chrono::steady_clock::now() < deadline) {
    link->wait_readable(10ms);
    const auto n = run(connection.recv(buffer));
    if (n) read += *n;
    // Ten clears spread over the stream (a clear throws at most 1 MiB away), each once the line
    // holds more than FIONREAD could ever tell (the board writes on while nothing is read). A
    // clear reads until a read finds nothing: bytes the terminal had not yet handed to its line
    // discipline then are read after it.
    if (clears < 10 && read + discarded > static_cast<std::uint64_t>(clears + 1) << 20) {
      ASSERT_TRUE(quill_test::eventually([&] { return written - (read + discarded) > 8192; }));
      const std::uint64_t thrown = run(link->clear_buffers()).value();
      most = std::max(most, thrown);
      discarded += thrown;
      ++clears;
    }
  }
  board.join();
  EXPECT_EQ(clears, 10);
  EXPECT_GT(most, 4095u);
  EXPECT_EQ(read + discarded, kTotal);
}

TEST_F(SerialPty, MissingPortFailsAndTheLastCloneClosesThePort) {
  logging::CaptureGuard capture;
  auto missing = run(SerialConnection::create("/dev/quill-no-such-port", 9600));
  EXPECT_EQ(missing.error(), ConnectionError::ConnectFailed);
  EXPECT_THAT(event_lines(capture), ElementsAre("INFO Attempting to connect serial device @ new",
                                                "ERROR @ new error=failed to connect"));
  auto not_a_terminal = run(SerialConnection::create("/dev/null", 9600));
  EXPECT_EQ(not_a_terminal.error(), ConnectionError::ConnectFailed);

  std::size_t before = open_fd_count();
  std::optional<SerialConnection> link = run(SerialConnection::create(pty_.name(), 9600)).value();
  std::optional<SerialConnection> clone = *link;
  EXPECT_EQ(open_fd_count(), before + 1);
  link.reset();
  EXPECT_EQ(open_fd_count(), before + 1);
  EXPECT_TRUE(run(clone->send(std::vector<std::uint8_t>{1, 2})).has_value());  // still usable
  clone.reset();
  EXPECT_EQ(open_fd_count(), before);
}

// A port that refuses what the test tells it to.
struct Refusals {
  bool open = false, baud = false, flow = false, clear_input = false, write = false;
  int clear_output_calls = 0;
  bool closed = false;
};

class RefusingPort : public serial::Port {
 public:
  explicit RefusingPort(std::shared_ptr<Refusals> r) : r_(std::move(r)) {}
  ~RefusingPort() override { r_->closed = true; }
  boost::system::error_code set_baud_rate(std::uint32_t) override { return refuse(r_->baud); }
  boost::system::error_code set_flow_control(bool) override { return refuse(r_->flow); }
  boost::system::result<std::size_t> clear_input() override {
    if (r_->clear_input) return refuse(true);
    return std::size_t{0};
  }
  boost::system::error_code clear_output() override {
    ++r_->clear_output_calls;
    return {};
  }
  boost::system::result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
    if (r_->write) return refuse(true);
    return bytes.size();
  }
  boost::system::result<std::size_t> try_read(std::span<std::uint8_t>) override { return refuse(true); }
  std::string debug() const override { return "RefusingPort"; }

 private:
  static boost::system::error_code refuse(bool yes) {
    return yes ? boost::system::errc::make_error_code(boost::system::errc::invalid_argument)
               : boost::system::error_code();
  }
  std::shared_ptr<Refusals> r_;
};

class RefusingBackend : public serial::Backend {
 public:
  explicit RefusingBackend(std::shared_ptr<Refusals> r) : r_(std::move(r)) {}
  boost::system::result<std::unique_ptr<serial::Port>> open(const std::string&, std::uint32_t) override {
    if (r_->open) return boost::system::errc::make_error_code(boost::system::errc::device_or_resource_busy);
    return std::unique_ptr<serial::Port>(new RefusingPort(r_));
  }
  boost::system::result<std::vector<std::string>> list_ports() override { return std::vector<std::string>{}; }

 private:
  std::shared_ptr<Refusals> r_;
};

class SerialRefusals : public testing::Test {
 protected:
  void SetUp() override { serial::set_backend(std::make_shared<RefusingBackend>(refusals_)); }
  void TearDown() override { serial::set_backend(nullptr); }
  std::shared_ptr<Refusals> refusals_ = std::make_shared<Refusals>();
};

TEST_F(SerialRefusals, OpeningFailures) {
  struct Case {
    bool open, flow;
    ConnectionError error;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {true, false, ConnectionError::ConnectFailed, {"ERROR @ new error=failed to connect"}},
      {false, true, ConnectionError::ConfigureFailed,
       {"ERROR @ new/set_flow_control_rts_cts error=failed to configure connection",
        "ERROR @ new error=failed to configure connection"}},
  };
  for (const auto& c : cases) {
    *refusals_ = Refusals{};
    refusals_->open = c.open;
    refusals_->flow = c.flow;
    logging::CaptureGuard capture;
    auto link = run(SerialConnection::create("/dev/ttyFAKE", 9600));
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), c.error);
    std::vector<std::string> errors;
    for (const auto& line : event_lines(capture))
      if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
    EXPECT_EQ(errors, c.errors);
    if (c.flow) {
      EXPECT_TRUE(refusals_->closed);  // the port is closed again
    }
  }
}

TEST_F(SerialRefusals, RefusedSettingsKeepTheCellsAndClearsStopEarly) {
  auto link = run(SerialConnection::create("/dev/ttyFAKE", 9600)).value();
  auto clone = link;
  refusals_->baud = true;
  refusals_->flow = true;
  refusals_->clear_input = true;
  refusals_->write = true;
  logging::CaptureGuard capture;
  EXPECT_EQ(run(clone.set_baud_rate(57600)).error(), ConnectionError::ConfigureFailed);
  EXPECT_EQ(run(clone.set_flow_control_rts_cts(true)).error(), ConnectionError::ConfigureFailed);
  EXPECT_EQ(link.info(), (SerialConnectionInfo{"/dev/ttyFAKE", 9600, false}));
  EXPECT_EQ(run(link.clear_buffers()).error(), ConnectionError::Other);
  EXPECT_EQ(refusals_->clear_output_calls, 0);
  EXPECT_THAT(event_lines(capture),
              ElementsAre("INFO Setting baud rate @ set_baud_rate",
                          "ERROR @ set_baud_rate error=failed to configure connection",
                          "DEBUG Setting flow control (RTS/CTS) to true @ set_flow_control_rts_cts",
                          "ERROR @ set_flow_control_rts_cts error=failed to configure connection",
                          "ERROR @ clear_input_buffer error=some other error"));
  capture.clear();
  EXPECT_EQ(run(Connection(link).send(std::vector<std::uint8_t>{1})).error(), ConnectionError::Timeout);
  EXPECT_EQ(run(Connection(link).recv(std::span<std::uint8_t>())), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
  refusals_->clear_input = false;
  EXPECT_TRUE(run(link.clear_buffers()).has_value());
  EXPECT_EQ(refusals_->clear_output_calls, 1);
}

}  // namespace
