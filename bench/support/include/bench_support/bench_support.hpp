// Helpers the benchmarks share: latency figures of a sample and free loopback ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace bench_support {

struct Figures {
  double median, p99, mean;
};

// Median, 99th percentile and mean of `samples` (which must not be empty).
inline Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.5), at(0.99), std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size())};
}

// Binds `fd` to 127.0.0.1 on a port the system chooses; returns that port.
inline std::uint16_t bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 that was free a moment ago: TCP, or UDP with SOCK_DGRAM.
inline std::uint16_t free_port(int type = SOCK_STREAM) {
  const int fd = ::socket(AF_INET, type, 0);
  const std::uint16_t port = bind_loopback(fd);
  ::close(fd);
  return port;
}

// A port on 127.0.0.1 for a server of this process, kept bound here (SO_REUSEADDR, never
// listening) for this object's life: no other socket on the machine is given it meanwhile, while
// the server, which binds with SO_REUSEADDR, binds and listens on it. A port only found free and
// closed again could be taken by a program running beside (a test run in parallel) before the
// server binds it.
class ReservedPort {
 public:
  ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    port_ = bind_loopback(fd_);
  }
  ~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace bench_support
