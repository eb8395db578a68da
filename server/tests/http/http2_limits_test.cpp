// What one HTTP/2 client can cost: streams it resets count against its connection until their
// work has ended, the answers it has not taken stay within its connection's budget whatever
// their size, and an answer waiting for the client keeps the connection only while the client
// takes answer bytes. Driven by hand-made frames over loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "runtime/runtime.hpp"
#include "web_api/config.hpp"
#include "web_api/mod.hpp"

namespace {

using namespace http_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace quillon_backend::web_api;
using namespace std::chrono_literals;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                       kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1;
constexpr std::uint32_t kRefusedStream = 7, kCancel = 8;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload = "") {
  std::string f = be32(static_cast<std::uint32_t>(payload.size())).substr(1);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  return f + be32(stream) + payload;
}

// A header field as an HPACK literal without indexing: `index` names it from the static table,
// or 0 for a literal name. Short names and values only.
std::string literal(std::uint8_t index, const std::string& name, const std::string& value) {
  std::string out(1, static_cast<char>(index));
  if (index == 0) out += static_cast<char>(name.size()) + name;
  return out + static_cast<char>(value.size()) + value;
}

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  std::uint32_t code() const {  // RST_STREAM's error code
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < payload.size(); ++i) v = v << 8 | static_cast<std::uint8_t>(payload[i]);
    return v;
  }
};

// A client connection with prior knowledge that sends frames made here and reads the server's
// frames one at a time (acknowledging its SETTINGS, as a client must).
class Peer {
 public:
  // `initial_window`: the SETTINGS_INITIAL_WINDOW_SIZE the client announces (the default when
  // unset).
  explicit Peer(std::uint16_t port, std::optional<std::uint32_t> initial_window = std::nullopt) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string settings;
    if (initial_window) settings = std::string("\x00\x04", 2) + be32(*initial_window);
    send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, settings));
  }

  static std::string request(std::uint32_t stream, const std::string& method, const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& extra = {},
                             bool end_stream = true) {
    std::string block = literal(2, "", method) + "\x86" + literal(4, "", path) + literal(1, "", "x");
    for (const auto& [n, v] : extra) block += literal(0, n, v);
    return frame(kHeaders, 0x4 | (end_stream ? kEndStream : 0), stream, block);
  }
  static std::string reset(std::uint32_t stream) { return frame(kRstStream, 0, stream, be32(kCancel)); }
  static std::string ping() { return frame(kPing, 0, 0, "12345678"); }
  static std::string window_update(std::uint32_t stream, std::uint32_t bytes) {
    return frame(kWindowUpdate, 0, stream, be32(bytes));
  }

  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Like `send`, but a connection the server has closed is no failure.
  void try_send(const std::string& bytes) {
    boost::system::error_code ignored;
    asio::write(socket_, asio::buffer(bytes), ignored);
  }

  // The next frame; none once the server has closed the connection. Waits up to `limit` for
  // it (none when it passes: see `timed_out`).
  std::optional<Frame> next(std::chrono::milliseconds limit = 60s) {
    timed_out_ = false;
    for (;;) {
      if (auto f = parse()) {
        if (f->type == kSettings && !(f->flags & kAck)) send(frame(kSettings, kAck, 0));
        return f;
      }
      if (closed_) return std::nullopt;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
        timed_out_ = true;
        return std::nullopt;
      }
      char chunk[16384];
      auto n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  bool closed() const { return closed_; }
  bool timed_out() const { return timed_out_; }

 private:
  std::optional<Frame> parse() {
    if (buffer_.size() < 9) return std::nullopt;
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(buffer_[i])); };
    const std::size_t length = b(0) << 16 | b(1) << 8 | b(2);
    if (buffer_.size() < 9 + length) return std::nullopt;
    Frame f{static_cast<std::uint8_t>(b(3)), static_cast<std::uint8_t>(b(4)),
            (b(5) & 0x7f) << 24 | b(6) << 16 | b(7) << 8 | b(8), buffer_.substr(9, length)};
    buffer_.erase(0, 9 + length);
    return f;
  }

  asio::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
  bool closed_ = false;
  bool timed_out_ = false;
};

// Handlers in flight, counted per connection (the client names its connection in a header).
struct InFlight {
  std::mutex m;
  std::condition_variable changed;
  std::map<std::string, int> now, most;
  int started_jobs = 0;   // blocking jobs that began
  int completed = 0;      // handlers that reached their end
  bool gate_open = false;

  struct Count {
    InFlight& in;
    std::string peer;
    Count(InFlight& i, std::string p) : in(i), peer(std::move(p)) {
      std::lock_guard lock(in.m);
      in.most[peer] = std::max(in.most[peer], ++in.now[peer]);
    }
    ~Count() {
      std::lock_guard lock(in.m);
      --in.now[peer];
      in.changed.notify_all();
    }
  };
  static std::string peer_of(const HttpRequest& request) {
    return std::string(request.header("x-peer").value_or(""));
  }
  int total_now() {
    int n = 0;
    for (auto& [peer, count] : now) n += count;
    return n;
  }
  // Waits (at most a minute, so that a fault fails rather than hangs) until `done` holds.
  template <class Done>
  bool wait(Done done) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, 60s, done);
  }
};

// Which handlers a client that goes may leave dropped: reads, not changes, and not a board read.
TEST(Http2Limits, RouterTellsWhichRequestsADepartedClientDrops) {
  Router r = build_router();
  r.route("POST", "/test/read", [](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return empty_response(200);
  }, WhenClientGoes::drop);
  struct Case {
    const char* method;
    const char* target;
    bool drops;
  };
  const Case cases[] = {
      {"GET", "/acq/list", true},
      {"HEAD", "/acq/list", true},         // served by GET
      {"GET", "/server/debug-info?x=1", true},
      {"PUT", "/acq/output?name=a", false},
      {"POST", "/acq?name=a", false},
      {"DELETE", "/acq?name=a", false},
      {"GET", "/board/raw", false},         // its commands are out: it runs to its end
      {"PUT", "/board/raw", false},
      {"POST", "/test/read", true},         // a route may say otherwise
      {"GET", "/no/such/route", true},      // answered at once anyway
  };
  for (const auto& k : cases) {
    HttpRequest request;
    request.method = k.method;
    request.target = k.target;
    EXPECT_EQ(r.drops_when_client_goes(request), k.drops) << k.method << " " << k.target;
  }
}

// A reset stream's handler: dropped at its next wait where its route allows, never before
// the blocking job it started has ended; either way the stream counts against its connection
// until then, and new streams are refused meanwhile. Once the work has ended the connection
// serves again.
TEST(Http2Limits, ResetStreamsCountUntilTheirWorkEnds) {
  struct Case {
    const char* method;
    bool handler_completes;  // GET handlers are dropped; others run to their end
  };
  for (const Case k : {Case{"GET", false}, Case{"PUT", true}}) {
    SCOPED_TRACE(k.method);
    auto in = std::make_shared<InFlight>();
    ServeOptions o;
    o.routes = [in] {
      Router r = build_router();
      auto hold = [in](ServerState, HttpRequest& request) -> asio::awaitable<HttpResponse> {
        InFlight::Count count(*in, InFlight::peer_of(request));
        // In two steps: g++ 12 destroys a temporary of a co_await expression twice when the
        // awaited operation throws (as it does here when the handler is dropped).
        auto job = runtime::run_blocking([in] {
          std::unique_lock lock(in->m);
          ++in->started_jobs;
          in->changed.notify_all();
          in->changed.wait(lock, [&] { return in->gate_open; });
        });
        co_await std::move(job);
        std::lock_guard lock(in->m);
        ++in->completed;
        co_return bytes_response("held");
      };
      r.route("GET", "/test/hold", hold);
      r.route("PUT", "/test/hold", hold);
      r.route("GET", "/test/quick", [](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
        co_return bytes_response("quick");
      });
      return r;
    };
    TestServer server(std::move(o));
    Peer peer(server.port());

    std::string heads, resets;
    for (std::uint32_t id = 1; id <= 199; id += 2) {
      heads += Peer::request(id, k.method, "/test/hold");
      resets += Peer::reset(id);
    }
    peer.send(heads);
    ASSERT_TRUE(in->wait([&] { return in->started_jobs == 100; }));
    peer.send(resets);
    // 20 more: refused while the 100 reset streams' jobs run.
    std::string more;
    for (std::uint32_t id = 201; id <= 239; id += 2) more += Peer::request(id, "GET", "/test/quick");
    peer.send(more);
    std::size_t refused = 0;
    while (refused < 20) {
      auto f = peer.next();
      ASSERT_TRUE(f) << "the connection ended";
      if (f->type == kRstStream && f->stream >= 201) {
        EXPECT_EQ(f->code(), kRefusedStream) << "stream " << f->stream;
        ++refused;
      }
      EXPECT_FALSE(f->type == kHeaders && f->stream >= 201) << "stream " << f->stream << " was served";
    }
    {
      std::lock_guard lock(in->m);
      EXPECT_EQ(in->total_now(), 100) << "the reset streams' handlers wait for their jobs";
      EXPECT_EQ(in->most[""], 100);
      EXPECT_EQ(in->started_jobs, 100);
      in->gate_open = true;
      in->changed.notify_all();
    }
    ASSERT_TRUE(in->wait([&] { return in->total_now() == 0; })) << in->total_now() << " completed " << in->completed;
    EXPECT_EQ(in->completed, k.handler_completes ? 100 : 0);

    // The work has ended: the connection takes streams again.
    std::optional<Frame> answer;
    for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
      const std::uint32_t id = 241 + 2 * static_cast<std::uint32_t>(attempt);
      peer.send(Peer::request(id, "GET", "/test/quick"));
      for (auto f = peer.next(); f; f = peer.next()) {
        if (f->stream != id) continue;
        if (f->type == kHeaders) answer = f;
        if (f->type == kHeaders || f->type == kRstStream) break;
      }
      ASSERT_FALSE(peer.closed());
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(static_cast<std::uint8_t>(answer->payload.at(0)), 0x88) << ":status 200";
  }
}

// Several connections each send GET /server/debug-info streams and reset every one at once:
// no connection ever has more than 100 handlers in flight, and another client's request that
// needs the blocking pool as they do is answered without waiting behind them.
TEST(Http2Limits, RapidResetBurstLeavesOtherClientsServed) {
  auto in = std::make_shared<InFlight>();
  ServeOptions o;
  o.routes = [in] {
    Router r = build_router();
    r.route("GET", "/test/debug-info", [in](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
      InFlight::Count count(*in, InFlight::peer_of(request));
      auto answer = debug_info(std::move(state));
      co_return co_await std::move(answer);
    });
    return r;
  };
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("http2_limits_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  {
    TestServer server(std::move(o), false, root);
    constexpr int kPeers = 4, kStreams = 250;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int p = 0; p < kPeers; ++p) {
      peers.push_back(std::make_unique<Peer>(server.port()));
      std::string burst;
      for (std::uint32_t i = 0; i < kStreams; ++i) {
        burst += Peer::request(1 + 2 * i, "GET", "/test/debug-info", {{"x-peer", std::to_string(p)}});
        burst += Peer::reset(1 + 2 * i);
      }
      peers.back()->send(burst);
    }
    const auto asked = std::chrono::steady_clock::now();
    Client other(server.port());
    auto list = other.request("GET", "/acq/list");
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(list.status, 200u) << list.body;
    // A generous bound for a loaded machine: behind 1,000 snapshots of 200 ms each on the
    // blocking pool it would wait for many of them.
    EXPECT_LT(waited, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // Every stream was either never started or dropped: all are over once the peers have been
    // answered (a frame after the burst's resets, here a PING's ACK).
    for (auto& peer : peers) {
      peer->send(Peer::ping());
      for (auto f = peer->next(); f && !(f->type == kPing && (f->flags & kAck)); f = peer->next()) {
      }
    }
    ASSERT_TRUE(in->wait([&] { return in->total_now() == 0; }));
    std::lock_guard lock(in->m);
    for (int p = 0; p < kPeers; ++p) EXPECT_LE(in->most[std::to_string(p)], 100) << "connection " << p;
  }
  std::filesystem::remove_all(root);
}

// A connection with no stream is closed at the idle limit whatever else its client sends (a
// PING every 50 ms here), counted from its start or from its last stream's end; a client that
// keeps asking keeps it.
TEST(Http2Limits, OnlyNewStreamsKeepAnIdleConnection) {
  ServeOptions o;
  o.limits.keep_alive = 1s;
  TestServer server(std::move(o));
  struct Case {
    const char* name;
    int requests;  // asked one after another, every 100 ms, before the PINGs
  };
  const Case cases[] = {{"PINGs from the start", 0}, {"PINGs after answers", 15}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer(server.port());
    std::uint32_t stream = 1;
    int answered = 0;
    auto next_turn = std::chrono::steady_clock::now();
    // A minute at most, so that a server that never closes fails the case rather than hangs.
    const auto give_up = next_turn + 60s;
    while (!peer.closed() && std::chrono::steady_clock::now() < give_up) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_turn) {
        if (static_cast<int>(stream / 2) < k.requests) {
          peer.try_send(Peer::request(stream, "GET", "/server/api"));
          stream += 2;
          next_turn = now + 100ms;
        } else {
          peer.try_send(Peer::ping());
          next_turn = now + 50ms;
        }
      }
      auto f = peer.next(10ms);
      if (f && f->type == kHeaders) ++answered;
    }
    EXPECT_TRUE(peer.closed());
    // Fifteen requests 100 ms apart span more than the limit: each kept the connection.
    EXPECT_EQ(answered, k.requests);
  }
}

// An answer the client does not take keeps its connection only while answer bytes go: other
// frames (PING, SETTINGS, window for the connection alone) do not count, and the connection
// ends after the write limit. A client that takes its answer slowly, a little each time,
// gets all of it.
TEST(Http2Limits, OnlyAnswerBytesTakenKeepAWaitingAnswer) {
  const std::string big(256 * 1024, 'b');
  ServeOptions o;
  o.routes = [big] {
    Router r = build_router();
    r.route("GET", "/test/big", [big](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return bytes_response(big);
    });
    return r;
  };
  o.limits.io_step = 300ms;
  TestServer server(std::move(o));
  struct Case {
    const char* name;
    bool end_stream;        // false: the request's body never ends (its answer waits for it)
    std::string each_turn;  // sent every 50 ms
    bool slow_reader;       // gives 16 KB of window to the stream and the connection every 100 ms
    bool closed;            // what the client sees: closed by the server, or the whole answer
  };
  const Case cases[] = {
      {"PINGs", true, Peer::ping(), false, true},
      {"SETTINGS and connection window", true, frame(kSettings, 0, 0) + Peer::window_update(0, 1), false, true},
      {"PINGs while the body never ends", false, Peer::ping(), false, true},
      {"slow reader", true, "", true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer(server.port(), 0);  // no answer bytes may go until the client gives window
    peer.send(Peer::request(1, "GET", "/test/big", {}, k.end_stream));
    std::size_t data = 0;
    bool ended = false;
    auto next_turn = std::chrono::steady_clock::now();
    auto next_window = next_turn;
    // A minute at most, so that a server that never closes fails the case rather than hangs.
    const auto give_up = next_turn + 60s;
    while (!peer.closed() && !ended && std::chrono::steady_clock::now() < give_up) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_turn) {
        peer.try_send(k.each_turn);
        next_turn = now + 50ms;
      }
      if (k.slow_reader && now >= next_window) {
        peer.try_send(Peer::window_update(1, 16384) + Peer::window_update(0, 16384));
        next_window = now + 100ms;
      }
      auto f = peer.next(10ms);
      if (!f) continue;
      if (f->type == kData && f->stream == 1) {
        data += f->payload.size();
        ended = f->flags & kEndStream;
      }
    }
    EXPECT_EQ(peer.closed(), k.closed);
    EXPECT_EQ(ended, !k.closed);
    EXPECT_EQ(data, k.closed ? 0 : big.size());
  }
}

// Answers read from stored data and larger than a handler's share (events and misc data
// records of 3 MiB; events, records and metadata of 9 MiB: more than the whole 8 MiB budget; the
// listing of a root whose names come to 3 MiB of JSON), asked on many streams by a client whose
// window is 0. Whenever an answer's head arrives, the
// answers the client has been sent and not taken, with it, stay within the budget, or it is
// alone; each arrives whole once the client opens the window of the oldest. Streams the client
// resets while they wait for room leave the queue: the answers after them still come.
TEST(Http2Limits, AnswersOfStoredDataWaitForRoomInTheBudget) {
  using namespace quillstore::acquisition;
  constexpr std::size_t kBudget = 8 << 20, kMiB = 1 << 20;
  const auto pattern = [](std::size_t size, int seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 16));
    return bytes;
  };
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("http2_answers_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  Metadata metadata;
  metadata.params.model = "mavik";
  auto created = Acquisition::create(root / "run", metadata);
  ASSERT_TRUE(created.ok());
  {
    auto chunk = chunk::WriteChunkFileBuilder().metadata(created->metadata_str().value()).open(created->path, 0);
    ASSERT_TRUE(chunk.ok());
    ASSERT_TRUE(chunk->write(pattern(3 * kMiB, 1)).ok());
    ASSERT_TRUE(chunk->write(pattern(9 * kMiB, 2)).ok());
  }
  ASSERT_TRUE(created->set_misc_data({MiscDataKind::ReadoutMetadata, pattern(3 * kMiB, 3)}).ok());
  ASSERT_TRUE(created->set_misc_data({MiscDataKind::PedestalsCalibration, pattern(9 * kMiB, 4)}).ok());
  metadata.params.extra.emplace_back("notes", YamlValue(std::string(9 * kMiB, 'n')));
  ASSERT_TRUE(Acquisition::create(root / "noted", metadata).ok());
  struct Target {
    std::string path;
    std::string bytes;
    Target(std::string p, const std::vector<std::uint8_t>& b) : path(std::move(p)), bytes(b.begin(), b.end()) {}
    Target(std::string p, std::string b) : path(std::move(p)), bytes(std::move(b)) {}
  };
  const Target event3("/acq/event?acquisition=run&index=0", pattern(3 * kMiB, 1));
  const Target event9("/acq/event?acquisition=run&index=1", pattern(9 * kMiB, 2));
  const Target misc3("/acq/misc-data?acquisition=run&type=readout_metadata", pattern(3 * kMiB, 3));
  const Target misc9("/acq/misc-data?acquisition=run&type=pedestals_calibration", pattern(9 * kMiB, 4));

  // A root of its own whose listing is 3 MiB of JSON: 2,200 names of control characters, each
  // written as six bytes (a directory named metadata.yml makes an acquisition too).
  const std::filesystem::path names_root = root.string() + "_names";
  std::filesystem::remove_all(names_root);
  std::filesystem::create_directories(names_root);
  for (int i = 0; i < 2200; ++i) {
    const auto dir = names_root / (std::string(240, '\x01') + "-" + std::to_string(i));
    std::filesystem::create_directory(dir);
    std::filesystem::create_directory(dir / "metadata.yml");
  }

  TestServer server({}, false, root);
  TestServer names_server({}, false, names_root);
  // The answer as HTTP/1.1 gives it, one at a time.
  const auto fetched = [](const TestServer& from, const std::string& path, std::size_t more_than) {
    auto answer = Client(from.port()).request("GET", path);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_GT(answer.body.size(), more_than);
    return Target(path, std::move(answer.body));
  };
  const Target show9 = fetched(server, "/acq/show?name=noted&metadata=1", 9 * kMiB);
  const Target show_all9 = fetched(server, "/acq/show-all?metadata=1&path=1", 9 * kMiB);
  const Target list3 = fetched(names_server, "/acq/list", 3 * kMiB);
  struct Case {
    const char* name;
    std::vector<const Target*> targets;  // taken in turn by the streams
    int streams;
    int resets;  // streams reset once the first answer's head has come, among those not answered
    const TestServer* to;
  };
  const Case cases[] = {
      {"3 MiB", {&event3, &misc3}, 40, 0, &server},
      {"9 MiB, larger than the budget", {&event9, &misc9}, 6, 0, &server},
      {"9 MiB, resets while waiting", {&misc9, &event9}, 6, 3, &server},
      {"9 MiB of metadata", {&show9, &show_all9}, 6, 0, &server},
      {"3 MiB of names", {&list3}, 8, 0, &names_server},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peer peer(k.to->port(), 0);
    std::map<std::uint32_t, const Target*> asked;
    std::string heads;
    for (int i = 0; i < k.streams; ++i) {
      const auto id = static_cast<std::uint32_t>(1 + 2 * i);
      asked[id] = k.targets[static_cast<std::size_t>(i) % k.targets.size()];
      heads += Peer::request(id, "GET", asked[id]->path);
    }
    peer.send(heads);
    const std::size_t fit = std::max<std::size_t>(1, kBudget / asked.begin()->second->bytes.size());
    std::map<std::uint32_t, std::string> got;  // the answers whose head has come, as far as taken
    std::deque<std::uint32_t> untaken;         // their streams, oldest first
    std::set<std::uint32_t> opened, reset;
    int answered = 0, whole = 0;
    std::size_t most_held = 0;  // untaken bytes with an answer that came while others were
    while (whole + static_cast<int>(reset.size()) < k.streams) {
      auto f = peer.next();
      ASSERT_TRUE(f) << "the connection ended after " << whole << " answers";
      if (reset.count(f->stream)) continue;
      if (f->type == kHeaders) {
        ASSERT_EQ(static_cast<std::uint8_t>(f->payload.at(0)), 0x88) << ":status 200, stream " << f->stream;
        if (!untaken.empty()) {
          std::size_t held = asked[f->stream]->bytes.size();
          for (auto id : untaken) held += asked[id]->bytes.size() - got[id].size();
          most_held = std::max(most_held, held);
        }
        untaken.push_back(f->stream);
        got[f->stream];
        if (++answered == 1 && k.resets > 0) {
          std::string resets;
          for (auto it = asked.rbegin(); it != asked.rend() && static_cast<int>(reset.size()) < k.resets; ++it) {
            if (it->first == f->stream) continue;
            reset.insert(it->first);
            resets += Peer::reset(it->first);
          }
          peer.send(resets);
        }
      } else if (f->type == kData) {
        auto& bytes = got.at(f->stream);
        bytes += f->payload;
        if (f->flags & kEndStream) {
          EXPECT_TRUE(bytes == asked[f->stream]->bytes) << "stream " << f->stream << ": " << bytes.size() << " bytes";
          untaken.erase(std::find(untaken.begin(), untaken.end(), f->stream));
          std::string().swap(bytes);
          ++whole;
        }
      }
      // The client takes the oldest answer once the budget has room for no other (or none is left).
      const bool all_answered = answered + static_cast<int>(reset.size()) == k.streams;
      if (!untaken.empty() && !opened.count(untaken.front()) && (untaken.size() >= fit || all_answered)) {
        const auto id = untaken.front();
        opened.insert(id);
        const auto size = static_cast<std::uint32_t>(asked[id]->bytes.size());
        peer.send(Peer::window_update(id, size) + Peer::window_update(0, size));
      }
    }
    EXPECT_EQ(whole, k.streams - k.resets);
    EXPECT_LE(most_held, kBudget);
  }
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(names_root);
}

}  // namespace
