/*
 * Implements the serial backend on POSIX terminals. SystemBackend opens a device node
 * non-blocking, puts it in raw 8N1 mode without flow control, applies the baud rate, and lists
 * ports through libserialport. TermiosPort owns the descriptor, closes it on destruction, and
 * makes each read and write a single non-blocking attempt. One process-wide backend, created on
 * first use and replaceable, is guarded by a mutex.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <libserialport.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "connection/serial_port.hpp"

namespace quillon_backend::connection::serial {

// In serial_baud.cpp: termios2 needs kernel headers that clash with <termios.h>.
int set_any_baud_rate(int fd, std::uint32_t baud_rate);

namespace {

// Must be called right after the failing call, before anything else can change errno.
boost::system::error_code last_error() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// Maps rates that have a termios constant. B0 marks any other rate, which set_baud_rate then
// applies through termios2.
speed_t standard_speed(std::uint32_t baud_rate) {
  switch (baud_rate) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return B0;
  }
}

class TermiosPort final : public Port {
 public:
  explicit TermiosPort(int fd) : fd_(fd) {}
  ~TermiosPort() override { ::close(fd_); }

  boost::system::error_code set_baud_rate(std::uint32_t baud_rate) override {
    // Zero is refused up front, since B0 from the table means the custom-rate path.
    if (baud_rate == 0) return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    speed_t speed = standard_speed(baud_rate);
    if (speed == B0) {
      // The helper returns an errno value, or 0 on success, which becomes an empty error code.
      int error = set_any_baud_rate(fd_, baud_rate);
      return boost::system::error_code(error, boost::system::system_category());
    }
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return last_error();
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) return last_error();
    return {};
  }

  boost::system::error_code set_flow_control(bool rts_cts) override {
    termios tio{};
    if (tcgetattr(fd_, &tio) != 0) return last_error();
    if (rts_cts) {
      tio.c_cflag |= CRTSCTS;
    } else {
      tio.c_cflag &= ~CRTSCTS;
    }
    // Software flow control is always cleared, whichever way RTS/CTS is set.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (tcsetattr(fd_, TCSANOW, &tio) != 0) return last_error();
    return {};
  }

  // Reads what waits until a read finds nothing, rather than flush it: a flush also empties the
  // terminal's own buffers, beyond what FIONREAD sees (about 4 KiB of a pseudo-terminal's 60 and
  // more), and would throw those bytes away uncounted. A line that brings data as fast as it is
  // read ends the drain at `kDrainLimit`; what comes after is the data after the purge.
  boost::system::result<std::size_t> clear_input() override {
    std::uint8_t scratch[16384];
    std::size_t discarded = 0;
    // Each pass reads up to 16384 bytes. The check runs before each read, so the total can exceed
    // the 1 MiB limit by up to one buffer.
    while (discarded < kDrainLimit) {
      const ssize_t n = ::read(fd_, scratch, sizeof scratch);
      if (n > 0) {
        discarded += static_cast<std::size_t>(n);
        continue;
      }
      // End of file or would-block means nothing is left. EINTR retries without counting, and any
      // other error returns in place of the count so far.
      if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      return last_error();
    }
    return discarded;
  }
  std::optional<std::size_t> input_waiting() override {
    int waiting = 0;
    // Failures and negative counts give no value rather than an error, so the waiting count is
    // optional for callers.
    if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0) return std::nullopt;
    return static_cast<std::size_t>(waiting);
  }
  boost::system::error_code clear_output() override { return flush(TCOFLUSH); }

  boost::system::result<std::size_t> try_write(std::span<const std::uint8_t> bytes) override {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  boost::system::result<std::size_t> try_read(std::span<std::uint8_t> buffer) override {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
  }

  // The poll outcome is discarded: readiness, timeout and error all simply return.
  void wait_readable(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(timeout.count()));
  }

  std::string debug() const override { return fmt::format("SerialPort {{ fd: {} }}", fd_); }

 private:
  boost::system::error_code flush(int queue) {
    if (tcflush(fd_, queue) != 0) return last_error();
    return {};
  }

  static constexpr std::size_t kDrainLimit = std::size_t{1} << 20;
  int fd_;
};

class SystemBackend final : public Backend {
 public:
  boost::system::result<std::unique_ptr<Port>> open(const std::string& name, std::uint32_t baud_rate) override {
    // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK makes later
    // reads and writes return at once.
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return last_error();
    // The port owns the descriptor from here, so every early return below closes it through the
    // destructor.
    auto port = std::make_unique<TermiosPort>(fd);
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return last_error();  // not a terminal
    cfmakeraw(&tio);
    // Sets 8 data bits, no parity, one stop bit and no hardware flow control. CLOCAL ignores modem
    // lines and CREAD enables the receiver.
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads and writes are single non-blocking attempts; the 10 ms time-out of an opened
    // port (one tenth of termios' smallest unit) plays no part in them.
    tio.c_cc[VMIN] = 1;  // with O_NONBLOCK: "would block" when nothing waits
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return last_error();
    // The requested rate is applied last, after the raw settings are written, and its error fails
    // the whole open.
    if (auto ec = port->set_baud_rate(baud_rate)) return ec;
    return std::unique_ptr<Port>(std::move(port));
  }

  boost::system::result<std::vector<std::string>> list_ports() override {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
      return boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
    std::vector<std::string> names;
    // The list ends at a null pointer, and the names are copied before the list is freed.
    for (sp_port** p = ports; p != nullptr && *p != nullptr; ++p) names.emplace_back(sp_get_port_name(*p));
    sp_free_port_list(ports);
    return names;
  }
};

std::mutex g_backend_mutex;
std::shared_ptr<Backend> g_backend;

}  // namespace

std::shared_ptr<Backend> system_backend() { return std::make_shared<SystemBackend>(); }

// Created lazily under the mutex on the first call. Callers hold a shared pointer, so a later
// set_backend leaves a backend already handed out alive.
std::shared_ptr<Backend> backend() {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) g_backend = system_backend();
  return g_backend;
}

// Replaces the backend for later calls. Passing null makes the next backend() call create a new
// system backend.
void set_backend(std::shared_ptr<Backend> replacement) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(replacement);
}

}  // namespace quillon_backend::connection::serial
