// The server behind the Python `Server` class, with a plain interface: the Python binding
// file stays free of the asynchronous runtime and the HTTP library.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace quillon_backend::bindings {

// start()'s failures, raised in Python as OSError (with `error_number`, when non-zero) or
// TimeoutError.
class StartError : public std::runtime_error {
 public:
  enum class Kind { Os, Timeout };
  StartError(Kind kind, const std::string& message, int error_number = 0)
      : std::runtime_error(message), kind_(kind), error_number_(error_number) {}
  Kind kind() const { return kind_; }
  int error_number() const { return error_number_; }

 private:
  Kind kind_;
  int error_number_;
};

// start(), stop() and is_running() take turns (stop() runs without Python's interpreter lock,
// so calls from two Python threads may overlap); address() and output() never change.
class ServerHost {
 public:
  // Start-up probe limit and retry pause; stop() and is_running() bound their network calls.
  static constexpr auto kBringupTimeout = std::chrono::seconds(1);
  static constexpr auto kProbeRetry = std::chrono::milliseconds(10);
  static constexpr auto kShutdownRequestLimit = std::chrono::seconds(10);
  static constexpr auto kConnectLimit = std::chrono::seconds(1);

  // `host` must be a literal address (IPv6 in brackets); std::invalid_argument otherwise.
  // Builds the runtime (a thread per core) and loads the D3XX library if it can.
  ServerHost(const std::string& host, std::uint16_t port, std::filesystem::path output);
  ~ServerHost();
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  // Sets up logging, starts the server task and waits until it answers HTTP. Does nothing
  // while this object's server task still runs. StartError on a logging set-up failure, a
  // bind failure (the system's reason and the address) or no answer within 1 s.
  void start();
  // Asks the server to stop its workers, then cancels the server task and returns once its
  // listener is closed. Never throws; does nothing without a server task.
  void stop();
  // Whether this object's server task runs and its address accepts a TCP connection.
  bool is_running();

  // The IP address as text (IPv6 compressed, no brackets) and the port.
  std::pair<std::string, std::uint16_t> address() const;
  // The output path exactly as given.
  const std::filesystem::path& output() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon_backend::bindings
