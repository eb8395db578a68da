// A blocking HTTP/1.1 client on one keep-alive loopback connection, for benchmarks that drive a
// running server. Not thread-safe: one client per thread. Throws std::runtime_error when the
// connection fails or an answer cannot be read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench_support {

// Holds one socket and a receive buffer; each request sends a whole message and then takes exactly
// one answer off the front of the buffer, so answers on the keep-alive connection are read in the
// order the requests were sent.
class HttpClient {
 public:
  struct Response {
    int status = 0;
    std::string body;
  };

  explicit HttpClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // TCP_NODELAY sends small requests at once rather than holding them back to coalesce.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~HttpClient() { ::close(fd_); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange: `target` is sent as written (path and query, already encoded); a non-empty
  // `body` goes with `content_type`.
  Response request(std::string_view method, std::string_view target, std::string_view body = {},
                   std::string_view content_type = "application/json") {
    std::string head;
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (!body.empty()) {
      head.append("Content-Type: ").append(content_type).append("\r\n");
      head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    } else if (method != "GET") {
      head.append("Content-Length: 0\r\n");
    }
    head.append("\r\n").append(body);
    send_all(head);

    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    Response out;
    // "HTTP/1.1 " is 9 bytes, so the status code starts at offset 9; atoi stops at the space after
    // it.
    out.status = std::atoi(buffer_.c_str() + 9);
    // Searched in a lowercased copy so the header name matches in any case; an answer without
    // content-length throws.
    std::string lower = buffer_.substr(0, head_end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("content-length:");
    if (at == std::string::npos) throw std::runtime_error("no content-length");
    // 15 is the length of "content-length:"; strtoull skips the spaces after the colon.
    const std::size_t length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    while (buffer_.size() < head_end + 4 + length) fill();
    out.body = buffer_.substr(head_end + 4, length);
    // Only this answer is erased; bytes already received of a later answer stay for the next call.
    buffer_.erase(0, head_end + 4 + length);
    return out;
  }

 private:
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes a closed peer an error return, thrown below, instead of a SIGPIPE;
      // short sends loop.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void fill() {
    char block[16384];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0) throw std::runtime_error("recv");
    buffer_.append(block, static_cast<std::size_t>(n));
  }

  int fd_;
  std::string buffer_;
};

}  // namespace bench_support
