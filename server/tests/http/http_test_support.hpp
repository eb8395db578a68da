// A raw HTTP/1.1 client and a server task on its own runtime, for tests over loopback.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "web_api/mod.hpp"

namespace http_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace quillon_backend::web_api;
using namespace std::chrono_literals;

// A loopback port for a test server, held bound here (SO_REUSEADDR, never listening) for this
// object's life. Meanwhile the kernel gives it to no other socket on the machine (neither a bind
// to port 0 nor the local port of a connect), while the server, which binds with SO_REUSEADDR,
// binds and listens on it. A port only found free and closed again may be taken by another
// process of a parallel test run before the server binds it, or after the server has closed it
// while the test still connects to it.
class ReservedPort {
 public:
  ReservedPort() : socket_(io_, tcp::v4()) {
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

struct Response {
  unsigned status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::string header(std::string_view name) const {
    std::string lower_head;
    for (char c : head) lower_head += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto pos = lower_head.find("\r\n" + std::string(name) + ":");
    if (pos == std::string::npos) return "<none>";
    auto start = head.find(':', pos) + 1;
    while (head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// A client connection that sends raw bytes and reads responses framed by Content-Length.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Half-closes: the server reads the end of the stream, answers can still be read.
  void finish_sending() { socket_.shutdown(tcp::socket::shutdown_send); }
  Response read(bool head_request = false) {
    Response r;
    asio::read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n\r\n");
    std::string all = buffer_;
    auto end = all.find("\r\n\r\n") + 4;
    r.head = all.substr(0, end);
    buffer_.erase(0, end);
    r.status = static_cast<unsigned>(std::stoi(r.head.substr(9, 3)));
    std::size_t length = 0;
    if (auto cl = r.header("content-length"); cl != "<none>") length = std::stoull(cl);
    if (head_request) length = 0;
    if (buffer_.size() < length) {
      asio::read(socket_, asio::dynamic_buffer(buffer_), asio::transfer_exactly(length - buffer_.size()));
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }
  Response request(std::string_view method, std::string_view target, std::string_view extra = "",
                   std::string_view body = "") {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" +
                      std::string(extra);
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    send(req);
    return read(method == "HEAD");
  }
  // True when the server has closed the connection (reads EOF). Gives up (false) only after
  // a minute without any event, so that a server that never closes fails the test.
  bool closed_by_server() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return false;
    char c;
    auto n = ::recv(socket_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
};

class TestServer {
 public:
  explicit TestServer(ServeOptions options = {}, bool interrupt = false,
                      std::filesystem::path output = "/nonexistent/root")
      : port_(reserved_.port()) {
    auto bound = std::make_shared<std::promise<std::error_code>>();
    auto future = bound->get_future();
    options.on_bound = [bound](const std::error_code& ec) { bound->set_value(ec); };
    options.handle_interrupt = interrupt;
    SocketAddress addr = *SocketAddress::parse("127.0.0.1:" + std::to_string(port_));
    task_ = runtime_.spawn(serve_forever(addr, std::move(output), false, std::move(options)));
    bind_result_ = future.get();
  }
  ~TestServer() {
    task_.abort();
    task_.join_blocking();
    runtime_.shutdown();
  }
  std::uint16_t port() const { return port_; }
  runtime::Runtime& runtime() { return runtime_; }
  // What `Server.stop()` does after its shutdown request: the server task is cancelled.
  void cancel() {
    task_.abort();
    task_.join_blocking();
  }
  // What freeing a Python `Server` does: the runtime ends without any request or abort first.
  void free_runtime() { runtime_.shutdown(); }
  const std::error_code& bind_result() const { return bind_result_; }
  bool wait_finished(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task_.is_finished()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  ReservedPort reserved_;  // for the server's life and after, while the test may still connect
  std::uint16_t port_;
  runtime::Runtime runtime_{4};
  runtime::TaskHandle task_;
  std::error_code bind_result_;
};

}  // namespace http_test
