// The HTTP request path as a whole: the input bytes go to a real server over loopback (its
// connection code, the real router and handlers, a state with no board and an acquisition
// root of its own), then the client half-closes and reads until the server closes.
// Properties: the server always ends the exchange, and whatever it sends to an HTTP/1 client
// starts as an HTTP/1 response.
//
// Endpoints that would open a link (any address, port or device the input names) or stop the
// server answer 403 here; deleting and moving go through only for plain names, so a fault in
// the name checks cannot reach outside the fuzzing directory. The traversal tests cover those.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "connection/list_devices.hpp"
#include "fuzz_check.hpp"
#include "runtime/runtime.hpp"
#include "web_api/acquisition.hpp"
#include "web_api/acquisition_models.hpp"
#include "web_api/board.hpp"
#include "web_api/config.hpp"
#include "web_api/connection.hpp"
#include "web_api/mod.hpp"
#include "web_api/openapi_document.hpp"
#include "web_api/query.hpp"
#include "web_api/site.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace quillon_backend::web_api;

HttpResponse refused() {
  HttpResponse r;
  r.status = 403;
  return r;
}

bool plain(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Forwards to the real route when every text field of the query is a plain name.
template <class Query>
Handler plain_names_only(std::shared_ptr<const Router> real) {
  return [real](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto decoded = decode_query(request.query(), Query::kQueryFields);
    if (auto* values = std::get_if<QueryValues>(&decoded)) {
      for (std::size_t i = 0; i < Query::kQueryFields.size(); ++i) {
        if (!(*values)[i]) continue;
        if (auto* text = std::get_if<std::string>(&*(*values)[i]); text && !plain(*text)) co_return refused();
      }
    }
    co_return co_await real->dispatch(state, request);
  };
}

Router fuzz_routes() {
  auto real = std::make_shared<const Router>(build_router());
  Router r;
  // The first route of a method wins, so these go in before the real ones.
  Handler deny = [](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> { co_return refused(); };
  for (const char* path : {"/connection/udp", "/connection/serial", "/connection/d2xx", "/connection/d3xx"}) {
    r.route("PUT", path, deny);
  }
  r.route("PUT", "/server/shutdown", deny);
  r.route("DELETE", "/acq", plain_names_only<AcquisitionName>(real));
  r.route("PUT", "/acq/move", plain_names_only<AcquisitionMoveRequest>(real));
  add_board_routes(r);
  add_acquisition_routes(r);
  add_config_routes(r);
  add_connection_routes(r);
  add_site_routes(r, openapi::api_document());
  return r;
}

struct Server {
  fs::path dir;
  std::uint16_t port = 0;
  ::runtime::Runtime runtime{2};
  ::runtime::TaskHandle task;

  Server() {
    std::string pattern = (fs::temp_directory_path() / "http-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    fs::create_directories(dir / "inside" / "root");
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      asio::io_context io;
      asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      std::uint16_t candidate = probe.local_endpoint().port();
      probe.close();
      auto bound = std::make_shared<std::promise<std::error_code>>();
      auto result = bound->get_future();
      ServeOptions options;
      options.routes = fuzz_routes;
      options.handle_interrupt = false;
      options.on_bound = [bound](const std::error_code& ec) { bound->set_value(ec); };
      auto address = *SocketAddress::parse("127.0.0.1:" + std::to_string(candidate));
      auto spawned = runtime.spawn(serve_forever(address, dir / "inside" / "root", false, options));
      if (!result.get()) {
        port = candidate;
        task = std::move(spawned);
      }
    }
    if (port == 0) std::abort();
  }
};

Server& server() {
  static Server* s = [] {
    // The device listing loads the FTDI libraries once per process. Done here, on the thread that
    // lives as long as the process: the loader's failure leaves glibc a per-thread dlerror buffer,
    // which LeakSanitizer reports as a leak when it looks just as a short-lived blocking thread
    // that made it ends.
    (void)quillon_backend::connection::list_devices({});
    // The log file set-up is never installed, so the server logs nothing.
    auto* created = new Server();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(server().dir, ec);
    });
    return created;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& s = server();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");

  // Send and read side by side: the server may answer (and close) before it has read it all.
  // The fuzzer's own timer signal (SIGALRM, for -timeout) interrupts these calls now and then:
  // an interrupted call is made again, and the minute is counted from the last progress.
  std::string received;
  std::size_t sent = 0;
  bool write_open = true;
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::minutes(1);
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    FUZZ_CHECK(ready >= 0, "poll: %s", std::strerror(errno));
    FUZZ_CHECK(ready > 0, "the server neither answered nor closed within a minute");
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      deadline = Clock::now() + std::chrono::minutes(1);
      continue;
    }
    if (write_open && (p.revents & POLLOUT)) {
      if (sent < size) {
        ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          write_open = false;
          continue;
        }
        deadline = Clock::now() + std::chrono::minutes(1);
        sent += static_cast<std::size_t>(n);
      }
      if (sent == size) {
        ::shutdown(fd, SHUT_WR);
        write_open = false;
      }
    }
  }
  ::close(fd);
  // A connection that opens with the HTTP/2 preface is answered in HTTP/2 frames.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const bool http2 = std::string_view(reinterpret_cast<const char*>(data), size).starts_with(kPreface.substr(0, 3));
  if (!received.empty() && !http2) {
    FUZZ_CHECK(received.starts_with("HTTP/1.1 ") || received.starts_with("HTTP/1.0 "),
               "not an HTTP response: %.40s", received.c_str());
  }
  return 0;
}
