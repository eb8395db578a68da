// The serial-port layer under SerialConnection: open a port by name, change its settings,
// clear its buffers, try one non-blocking write or read, and list the ports. The system
// implementation drives terminals through termios and lists ports with libserialport; tests
// put their own implementation in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace quillon_backend::connection::serial {

class Port {
 public:
  virtual ~Port() = default;
  virtual boost::system::error_code set_baud_rate(std::uint32_t baud_rate) = 0;
  virtual boost::system::error_code set_flow_control(bool rts_cts) = 0;
  // Discards what the port received and no read took: the count of bytes discarded. Every byte
  // thrown away is counted (the system port reads them rather than flush them unseen).
  virtual boost::system::result<std::size_t> clear_input() = 0;
  // Bytes received and not yet read, as far as the system tells (none: it does not).
  virtual std::optional<std::size_t> input_waiting() { return std::nullopt; }
  virtual boost::system::error_code clear_output() = 0;  // written, not yet sent
  // One non-blocking attempt each; "would block" is a failure.
  virtual boost::system::result<std::size_t> try_write(std::span<const std::uint8_t> bytes) = 0;
  virtual boost::system::result<std::size_t> try_read(std::span<std::uint8_t> buffer) = 0;
  // Waits at most `timeout` for bytes to read (or an error to report); safe to call while
  // another thread uses the port. The default does not wait.
  virtual void wait_readable(std::chrono::milliseconds timeout) {}
  // Debug form, for example `SerialPort { fd: 7 }`.
  virtual std::string debug() const = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Opens the port with 8 data bits, no parity, 1 stop bit, no flow control, a 10 ms time-out
  // and the given baud rate, in non-blocking mode.
  virtual boost::system::result<std::unique_ptr<Port>> open(const std::string& name, std::uint32_t baud_rate) = 0;
  virtual boost::system::result<std::vector<std::string>> list_ports() = 0;
};

// termios for the ports, libserialport for the listing.
std::shared_ptr<Backend> system_backend();

// The process-wide backend (the system one unless replaced).
std::shared_ptr<Backend> backend();
// Replaces it (tests); a null argument restores the system backend.
void set_backend(std::shared_ptr<Backend> replacement);

}  // namespace quillon_backend::connection::serial
