#include "connection/connection.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "connection/link_util.hpp"

namespace quillon_backend::connection {

namespace {
// A UDP send waits for room in a full send buffer in steps of this long, so that its task can
// be aborted between them.
constexpr int kUdpSendPollMs = 100;
}  // namespace

boost::asio::awaitable<ConnectionResult<std::size_t>> Connection::send(std::span<const std::uint8_t> bytes) const {
  switch (kind()) {
    case Kind::Udp: {
      // Clones of the socket send from many tasks at once while the reader receives on it:
      // each send is one system call on the descriptor (which the kernel serialises), never an
      // operation on the shared socket object. A full send buffer is waited for on the
      // blocking pool.
      const int fd = std::get<UdpSocket>(link_)->native_handle();
      // Before it goes out: its answer arrives after this time.
      udp_writes_->wrote(std::chrono::steady_clock::now(), bytes);
      for (;;) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) co_return static_cast<std::size_t>(sent);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ConnectionError::Timeout;
        auto wait_writable = [fd] {
          pollfd p{fd, POLLOUT, 0};
          return ::poll(&p, 1, kUdpSendPollMs) >= 0 || errno == EINTR;
        };
        if (!co_await device_call(std::move(wait_writable))) co_return ConnectionError::Timeout;
      }
    }
    case Kind::Serial:
      co_return co_await std::get<SerialConnection>(link_).send(bytes);
    case Kind::D2xx:
      co_return co_await std::get<D2xxConnection>(link_).send(bytes);
    case Kind::D3xx:
      co_return co_await std::get<D3xxConnection>(link_).send(bytes);
  }
  co_return ConnectionError::Other;
}

boost::asio::awaitable<std::optional<std::size_t>> Connection::recv(std::span<std::uint8_t> buffer,
                                                                     ReadMarks* marks) const {
  if (marks) *marks = ReadMarks{};
  switch (kind()) {
    case Kind::Udp:
      co_return std::nullopt;
    case Kind::Serial:
      co_return co_await std::get<SerialConnection>(link_).recv(buffer, marks);
    case Kind::D2xx:
      co_return co_await std::get<D2xxConnection>(link_).recv(buffer, marks);
    case Kind::D3xx:
      co_return co_await std::get<D3xxConnection>(link_).recv(buffer);
  }
  co_return std::nullopt;
}

std::string Connection::debug() const {
  switch (kind()) {
    case Kind::Udp: {
      const auto& socket = std::get<UdpSocket>(link_);
      return fmt::format("Udp(UdpSocket {{ fd: {} }})",
                         socket && socket->is_open() ? std::to_string(socket->native_handle()) : std::string("-1"));
    }
    case Kind::Serial:
      return "Serial(" + std::get<SerialConnection>(link_).debug() + ")";
    case Kind::D2xx:
      return "D2xx(" + std::get<D2xxConnection>(link_).debug() + ")";
    case Kind::D3xx:
      return "D3xx(" + std::get<D3xxConnection>(link_).debug() + ")";
  }
  return "Unknown";
}

boost::asio::awaitable<ConnectionResult<ConnectionInfo>> ConnectionInfo::from(const Connection& connection,
                                                                             logging::Span parent) {
  switch (connection.kind()) {
    case Connection::Kind::Udp: {
      auto info = UdpConnectionInfo::create(**connection.udp());
      if (!info) co_return info.error();
      co_return ConnectionInfo{std::move(*info)};
    }
    case Connection::Kind::Serial:
      co_return ConnectionInfo{connection.serial()->info()};
    case Connection::Kind::D2xx: {
      auto info = co_await connection.d2xx()->info(parent);
      co_return ConnectionInfo{std::move(info)};
    }
    case Connection::Kind::D3xx: {
      auto info = co_await connection.d3xx()->info(parent);
      if (!info) co_return info.error();
      co_return ConnectionInfo{std::move(*info)};
    }
  }
  co_return ConnectionError::Other;
}

}  // namespace quillon_backend::connection
