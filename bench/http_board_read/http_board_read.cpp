// Register round trips through the board endpoints, as a client sees them: GET /board/raw (one
// register read) and PUT /board/raw (one write, answered by the board), each over one
// keep-alive TCP connection to a server on loopback whose UDP link goes to the board
// simulator. The baseline, measured in the same run and process, is the same operation on the
// workers directly (`read_all` on a link clone, `send_write_commands`) against a simulator of
// its own. Prints median, 99th percentile and mean, what HTTP adds to the median, and the ratios
// of the HTTP figures to the baseline's.
//
// The server runs as `Server.start()` runs it: logging set up with its default filter. Its
// console lines (a debug line per write) go to /dev/null and its log file to a temporary data
// directory; the figures are written to the original standard output.
//
//   http_board_read [--reads N]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "board_sim/board_sim.hpp"
#include "logging/setup.hpp"
#include "runtime/runtime.hpp"
#include "web_api/mod.hpp"
#include "workers/workers.hpp"
#include "bench_support/bench_support.hpp"
#include "bench_support/options.hpp"
#include "bench_support/scratch_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Micros = std::vector<double>;
namespace web = quillon_backend::web_api;
using quillon_backend::workers::Workers;

namespace {

using bench_support::Figures;
using bench_support::figures;
using bench_support::ReservedPort;

const board_sim::Bytes kEventStop{0xFA, 0x5A};
const board_sim::Bytes kAnswerStop{0xEB, 0x0B};

// One keep-alive HTTP/1.1 connection; responses framed by Content-Length.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~HttpClient() { ::close(fd_); }

  // The status and the body.
  std::pair<int, std::string> request(const std::string& method, const std::string& target,
                                      const std::string& body = "") {
    std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n" + body;
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buffer_.substr(0, head_end);
    std::size_t length = 0;
    for (std::string key : {"content-length:", "Content-Length:"}) {
      if (auto at = head.find(key); at != std::string::npos) length = std::stoul(head.substr(at + key.size()));
    }
    while (buffer_.size() < head_end + 4 + length) fill();
    std::string response_body = buffer_.substr(head_end + 4, length);
    buffer_.erase(0, head_end + 4 + length);
    return {std::stoi(head.substr(9, 3)), response_body};
  }

 private:
  void fill() {
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  int fd_;
  std::string buffer_;
};

std::string endpoint(const board_sim::Simulator& sim) { return "127.0.0.1:" + std::to_string(sim.port()); }

Micros http_round_trips(HttpClient& client, const std::string& method, const std::string& body, int count,
                        int expect_status, int* failures, const std::string& target = "/board/raw") {
  Micros out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto [status, text] = client.request(method, target, body);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (status != expect_status) ++*failures;
  }
  return out;
}

boost::asio::awaitable<Micros> direct_reads(Workers workers, quillon_backend::connection::Connection link, int count,
                                            int* failures) {
  Micros out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::vector<board_sim::Bytes> commands{{0xAD, 0x01, 0x00, 0x00}};
    auto start = Clock::now();
    auto reads = workers.answer.read_all(link, std::move(commands));
    auto answers = co_await std::move(reads);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!answers.has_value()) ++*failures;
  }
  co_return out;
}

// The request every board read makes first: a clone of the link from the connection worker.
boost::asio::awaitable<Micros> direct_gets(Workers workers, int count) {
  Micros out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto request = workers.connection.connection();
    auto clone = co_await std::move(request);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return out;
}

boost::asio::awaitable<Micros> direct_writes(Workers workers, int count, int* failures) {
  Micros out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::vector<board_sim::Bytes> commands{{0x0A, 0x0B}};
    auto start = Clock::now();
    auto writes = workers.send_write_commands(std::move(commands));
    auto sent = co_await std::move(writes);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!sent.ok()) ++*failures;
  }
  co_return out;
}

void print_row(std::FILE* out, const char* name, const Figures& f) {
  fmt::print(out, "  {:<28} median {:8.1f} us, p99 {:8.1f} us, mean {:8.1f} us\n", name, f.median, f.p99, f.mean);
}

}  // namespace

int main(int argc, char** argv) {
  int reads = 10000;
  bench_support::Options cli("http_board_read",
                             "Register reads and writes through GET and PUT /board/raw against the board simulator,\n"
                             "beside the same operations on the workers directly (the baseline; ratio: HTTP's\n"
                             "round trip over the workers').");
  cli.add("--reads", "N", "round trips per case", reads);
  if (auto status = cli.parse(argc, argv)) return *status;

  // Figures to the original standard output; the server's console lines to /dev/null.
  std::FILE* out = ::fdopen(::dup(STDOUT_FILENO), "w");
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  ::close(devnull);
  const bench_support::ScratchDir data_dir("http_board_read");
  std::filesystem::create_directories(data_dir / "acquisitions");
  ::setenv("XDG_DATA_HOME", data_dir.path().c_str(), 1);
  if (!logging::setup_default_global_logging()) {
    fmt::print(stderr, "logging set-up failed\n");
    return 1;
  }

  runtime::Runtime rt;
  int result = 0;
  {
    // The server, as Server.start() runs it.
    const ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    auto bound = std::make_shared<std::promise<std::error_code>>();
    auto bound_future = bound->get_future();
    web::ServeOptions options;
    options.on_bound = [bound](const std::error_code& ec) { bound->set_value(ec); };
    options.handle_interrupt = false;
    auto address = *web::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
    auto server = rt.spawn(web::serve_forever(address, data_dir / "acquisitions", false, std::move(options)));
    if (bound_future.get()) {
      fmt::print(stderr, "could not bind the server\n");
      return 1;
    }
    board_sim::Simulator http_board(board_sim::Options{.answer_stop_word = kAnswerStop, .answer_plain = true});
    HttpClient client(port);
    auto setup = [&](const std::string& target) {
      auto [status, body] = client.request("PUT", target);
      if (status != 200) throw std::runtime_error(target + ": " + body);
    };
    setup("/connection/udp?board=" + endpoint(http_board) + "&receiver=127.0.0.1:0");
    setup("/server/data-format?model=mavik&events=fa5a&answers=eb0b");

    // The same on workers of their own, without HTTP.
    Workers workers(data_dir / "acquisitions");
    auto workers_task = rt.spawn(workers.run());
    board_sim::Simulator direct_board(board_sim::Options{.answer_stop_word = kAnswerStop, .answer_plain = true});
    auto board = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), direct_board.port());
    auto receiver = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    if (!rt.block_on(workers.connection.connect_udp(board, receiver)).ok()) return 1;
    if (!rt.block_on(workers.package.set_configuration({"mavik", kEventStop, kAnswerStop})).ok()) return 1;
    auto link = rt.block_on(workers.connection.connection());
    if (!link) return 1;

    const std::string read_body = R"({"packages":["ad010000"]})";
    const std::string write_body = R"({"packages":["0a0b"]})";
    int failures = 0;
    // Warm-up of both paths, then the measured runs, read and write alternating per path.
    (void)http_round_trips(client, "GET", read_body, 200, 200, &failures);
    (void)rt.block_on(direct_reads(workers, *link, 200, &failures));
    failures = 0;
    Figures http_read = figures(http_round_trips(client, "GET", read_body, reads, 200, &failures));
    Figures direct_read = figures(rt.block_on(direct_reads(workers, *link, reads, &failures)));
    Figures http_write = figures(http_round_trips(client, "PUT", write_body, reads, 200, &failures));
    Figures direct_write = figures(rt.block_on(direct_writes(workers, reads, &failures)));
    // Where the difference goes: HTTP alone (a path with no route), HTTP with one request to
    // the connection worker (the link description), a read of no command (HTTP, the JSON body
    // and the link request), and the link request alone on the workers.
    Figures http_only = figures(http_round_trips(client, "GET", "", reads, 404, &failures, "/no/route"));
    Figures http_info = figures(http_round_trips(client, "GET", "", reads, 200, &failures, "/connection/info"));
    Figures http_empty = figures(http_round_trips(client, "GET", R"({"packages":[]})", reads, 200, &failures));
    Figures direct_get = figures(rt.block_on(direct_gets(workers, reads)));

    fmt::print(out, "http_board_read: {} round trips each over one keep-alive connection ({} failed)\n", reads,
               failures);
    print_row(out, "GET /board/raw (1 read):", http_read);
    print_row(out, "read_all on the link:", direct_read);
    print_row(out, "PUT /board/raw (1 write):", http_write);
    print_row(out, "send_write_commands:", direct_write);
    print_row(out, "GET /no/route (404):", http_only);
    print_row(out, "GET /connection/info:", http_info);
    print_row(out, "link request on the workers:", direct_get);
    print_row(out, "GET /board/raw (no command):", http_empty);
    fmt::print(out, "  HTTP adds to the median: read {:.1f} us, write {:.1f} us (goal: under 100 us)\n",
               http_read.median - direct_read.median, http_write.median - direct_write.median);
    fmt::print(out, "  ratio HTTP / workers: read median {:.1f}x, p99 {:.1f}x; write median {:.1f}x, p99 {:.1f}x\n",
               http_read.median / direct_read.median, http_read.p99 / direct_read.p99,
               http_write.median / direct_write.median, http_write.p99 / direct_write.p99);
    std::fflush(out);
    result = failures == 0 ? 0 : 1;

    link.reset();
    rt.block_on(workers.stop());
    workers_task.join_blocking();
    server.abort();
    server.join_blocking();
  }
  rt.shutdown();
  return result;
}
