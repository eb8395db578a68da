// The HTTP server end to end over loopback: routing, rejections, keep-alive, bodies, the
// server endpoints over the real workers, their end with the server, and the drain on SIGINT.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include "logging/capture.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "web_api/errors.hpp"
#include "web_api/json_reader.hpp"
#include "web_api/mod.hpp"
#include "web_api/models.hpp"
#include "quillstore/acquisition/acquisition.hpp"
#include "quillstore/acquisition/acquisition_lock.hpp"
#include "quillstore/acquisition/chunk.hpp"
#include "quill_test/support.hpp"
#include "web_api/config.hpp"
#include "web_api/http_accept_failures.hpp"
#include "http_test_support.hpp"

namespace {

using namespace http_test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace quillon_backend::web_api;
using namespace std::chrono_literals;

// An extra route reading a JSON body, for the body and rejection tests.
Router routes_with_echo() {
  Router r = build_router();
  r.route("PUT", "/echo", [](ServerState, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto query = extract_query<DataFormatConfig>(request);
    if (auto* rejection = std::get_if<HttpResponse>(&query)) co_return std::move(*rejection);
    auto body = co_await extract_json<DataPackages>(request);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    auto& packages = std::get<DataPackages>(body);
    co_return json_response(nlohmann::ordered_json{{"count", packages.packages.size()}});
  });
  r.route("PUT", "/raw", [](ServerState, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto query = extract_query<DataFormatConfig>(request);
    if (auto* rejection = std::get_if<HttpResponse>(&query)) co_return std::move(*rejection);
    auto body = co_await extract_bytes(request);
    if (auto* rejection = std::get_if<HttpResponse>(&body)) co_return std::move(*rejection);
    co_return bytes_response(std::get<std::string>(std::move(body)));
  });
  r.route("GET", "/echo", [](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return bytes_response(std::string("\x00\x01\xff", 3));
  });
  return r;
}

struct HttpServerTest : ::testing::Test {
  ServeOptions options() {
    ServeOptions o;
    o.routes = routes_with_echo;
    return o;
  }
};

TEST_F(HttpServerTest, RoutingAnswers) {
  TestServer server(options());
  ASSERT_FALSE(server.bind_result());
  Client c(server.port());
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/nothing", 404, "<none>"},
      {"GET", "/the/route/does/not/matter", 404, "<none>"},
      {"PUT", "/server/shutdown/", 404, "<none>"},  // a trailing slash is another path
      {"GET", "/server/data-format", 405, "PUT"},
      {"POST", "/echo", 405, "PUT,GET,HEAD"},
      {"DELETE", "/server/shutdown", 405, "PUT"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    auto r = c.request(k.method, k.target);  // one keep-alive connection for all
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(r.header("allow"), k.allow);
  }
}

TEST_F(HttpServerTest, HeadIsAnsweredByGetWithoutBody) {
  TestServer server(options());
  Client c(server.port());
  auto get = c.request("GET", "/echo");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(get.header("content-type"), "application/octet-stream");
  auto head = c.request("HEAD", "/echo");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "3");
  EXPECT_EQ(head.header("content-type"), "application/octet-stream");
  // The connection is still in step: the next answer is read whole.
  EXPECT_EQ(c.request("GET", "/nothing").status, 404);
}

TEST_F(HttpServerTest, DataFormatAndShutdown) {
  TestServer server(options());
  Client c(server.port());
  logging::CaptureGuard capture;

  auto ok = c.request("PUT", "/server/data-format?model=lumetv3&events=FA5A&answers=ab01");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(ok.header("content-type"), "application/json");
  const std::string started = "Starting packager: " + PackagerConfig{"lumetv3", {0xFA, 0x5A}, {0xAB, 0x01}}.debug();
  EXPECT_EQ(capture.find(started).size(), 1u);

  struct Case {
    const char* target;
    unsigned status;
    const char* type;
    const char* body;
  };
  const Case rejected[] = {
      {"/server/data-format?model=x&events=F&answers=ab", 400, "application/json",
       R"({"error_id":1,"message":"invalid arguments"})"},
      {"/server/data-format?model=x&events=ab&answers=zz", 400, "application/json",
       R"({"error_id":1,"message":"invalid arguments"})"},
      {"/server/data-format", 400, "text/plain; charset=utf-8",
       "Failed to deserialize query string: missing field `model`"},
      {"/server/data-format?model=x&model=y&events=&answers=", 400, "text/plain; charset=utf-8",
       "Failed to deserialize query string: duplicate field `model`"},
  };
  for (const auto& k : rejected) {
    SCOPED_TRACE(k.target);
    auto r = c.request("PUT", k.target);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("content-type"), k.type);
    EXPECT_EQ(r.body, k.body);
  }
  // Bad hex never reaches the package worker: the earlier data format stays in force.
  std::size_t restarts = 0;
  for (const auto& e : capture.events()) restarts += e.message.rfind("Starting packager: ", 0) == 0;
  EXPECT_EQ(restarts, 1u);
  // Hex errors are logged as the kind's message inside the handler's span.
  auto errors = capture.find("");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].field("error"), "invalid arguments");
  ASSERT_FALSE(errors[0].spans.empty());
  EXPECT_EQ(errors[0].spans.back().name, "set_packager_configuration");

  auto down = c.request("PUT", "/server/shutdown");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body, "");
  EXPECT_EQ(down.header("content-type"), "<none>");
  EXPECT_TRUE(capture.contains("Shutting down server..."));

  EXPECT_TRUE(capture.contains("Trying to stop package worker"));
  EXPECT_TRUE(capture.contains("Stopping storage worker"));

  // The workers no longer answer: time-out after the request layer's 5 s, while the server
  // goes on serving.
  auto asked = std::chrono::steady_clock::now();
  auto late = c.request("PUT", "/server/data-format?model=x&events=ab&answers=cd");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
  EXPECT_EQ(late.status, 408);
  EXPECT_EQ(late.body, R"({"error_id":13,"message":"timed out while waiting for a response"})");
  EXPECT_EQ(c.request("GET", "/nothing").status, 404);
  EXPECT_EQ(c.request("PUT", "/server/shutdown").status, 200);  // a second shutdown too
  EXPECT_FALSE(server.wait_finished(0s));
}

TEST_F(HttpServerTest, RootIsCanonicalWhenItExists) {
  auto base = std::filesystem::temp_directory_path() / ("http_root_" + std::to_string(::getpid()));
  std::filesystem::create_directories(base / "real");
  std::filesystem::create_symlink(base / "real", base / "link");
  struct Case {
    std::filesystem::path output;
    std::string root;
  };
  const Case cases[] = {
      {base / "link" / "." , logging::debug_path(std::filesystem::canonical(base / "real"))},
      {"relative/missing", "\"relative/missing\""},  // kept as given
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.output.string());
    logging::CaptureGuard capture;
    {
      TestServer server(options(), false, k.output);
      Client c(server.port());
      EXPECT_EQ(c.request("PUT", "/server/shutdown").status, 200);
    }
    auto events = capture.find("Shutting down server...");
    ASSERT_EQ(events.size(), 1u);
    ASSERT_FALSE(events[0].spans.empty());
    const auto& span = events[0].spans.back();
    EXPECT_EQ(span.name, "shutdown");
    EXPECT_EQ(span.target, "quillon_backend::web_api::config");
    ASSERT_EQ(span.fields.size(), 1u);
    EXPECT_EQ(span.fields[0].name, "state");
    EXPECT_EQ(span.fields[0].value.rfind("ServerState { root: " + k.root + ", workers: Workers { connection: ", 0), 0u)
        << span.fields[0].value;
    EXPECT_TRUE(capture.contains("Creating server"));
  }
  std::filesystem::remove_all(base);
}

TEST(DataFormatHandler, UnsentRequestIsWorkersNotStarted) {
  runtime::Runtime rt(2);
  ServerState state("/nonexistent/root");
  state.workers.package.command_rx = {};  // the only receiving end: no command can be sent
  DataFormatConfig payload{"x", "ab", "cd"};
  auto started = std::chrono::steady_clock::now();
  HttpResponse r = rt.block_on(set_packager_configuration(state, payload));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // at once, not by the time-out
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, R"({"error_id":12,"message":"workers were not started"})");
}

// Routes that reach the storage worker directly, for tests of how the server ends.
Router routes_with_storage() {
  Router r = build_router();
  r.route("PUT", "/test/output", [](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto body = co_await extract_bytes(request);
    auto set = state.workers.storage.set_output(std::get<std::string>(std::move(body)));
    auto result = co_await std::move(set);
    co_return empty_response(result.ok() ? 200 : 500);
  });
  r.route("PUT", "/test/event", [](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto body = co_await extract_bytes(request);
    const auto& bytes = std::get<std::string>(body);
    state.workers.package.events_tx.try_send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    co_return empty_response(200);
  });
  // Opens a UDP link: the body is "<board port> <receiver port>" on 127.0.0.1.
  r.route("PUT", "/test/udp", [](ServerState state, HttpRequest& request) -> asio::awaitable<HttpResponse> {
    auto body = co_await extract_bytes(request);
    std::istringstream ports(std::get<std::string>(body));
    unsigned short board = 0, receiver = 0;
    ports >> board >> receiver;
    auto loopback = asio::ip::make_address("127.0.0.1");
    auto connect = state.workers.connection.connect_udp({loopback, board}, {loopback, receiver});
    auto result = co_await std::move(connect);
    co_return empty_response(result.ok() ? 200 : 500);
  });
  r.route("GET", "/test/queued", [](ServerState state, HttpRequest&) -> asio::awaitable<HttpResponse> {
    co_return bytes_response(std::to_string(state.workers.storage.events_rx.size()));
  });
  return r;
}

// However the server ends (shutdown request, task cancelled, runtime freed), the storage
// write loop finishes on its own thread and finalizes its chunk: every event taken is in the
// acquisition, the chunk cut back to its data, and nothing hangs (the UDP link's receive job
// on the blocking pool ends too).
TEST(ServerEnd, LastChunkIsFinalized) {
  enum class End { ShutdownThenCancel, Cancel, FreeRuntime };
  const std::string metadata = "params:\n  model: mavik\n";
  const std::vector<std::string> events = {"first", std::string(3000, 'x'), std::string("\x00\xad\xff", 3)};
  std::uint64_t data = 0;
  for (const auto& e : events) data += e.size();
  for (End end : {End::ShutdownThenCancel, End::Cancel, End::FreeRuntime}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto root = std::filesystem::temp_directory_path() /
                ("http_end_" + std::to_string(::getpid()) + "_" + std::to_string(static_cast<int>(end)));
    std::filesystem::create_directories(root / "a");
    std::ofstream(root / "a" / "metadata.yml", std::ios::binary) << metadata;
    {
      ServeOptions o;
      o.routes = routes_with_storage;
      TestServer server(std::move(o), false, root);
      Client c(server.port());
      asio::io_context io;
      asio::ip::udp::socket board(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const auto receiver = probe.local_endpoint().port();
      probe.close();
      ASSERT_EQ(c.request("PUT", "/test/udp", "",
                          std::to_string(board.local_endpoint().port()) + " " + std::to_string(receiver))
                    .status,
                200);
      ASSERT_EQ(c.request("PUT", "/server/data-format?model=m&events=ab&answers=cd").status, 200);  // a packager runs
      ASSERT_EQ(c.request("PUT", "/test/output", "", "a").status, 200);
      for (const auto& e : events) ASSERT_EQ(c.request("PUT", "/test/event", "", e).status, 200);
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (c.request("GET", "/test/queued").body != "0" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      if (end == End::ShutdownThenCancel) {
        EXPECT_EQ(c.request("PUT", "/server/shutdown").status, 200);
      }
      if (end == End::FreeRuntime) server.free_runtime();
    }  // cancels the task (when still running) and ends the runtime, joining its threads
    auto acq = quillstore::acquisition::Acquisition::open(root / "a");
    ASSERT_TRUE(acq.ok());
    ASSERT_EQ(*acq->len(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
      EXPECT_EQ(*acq->get(i), std::vector<std::uint8_t>(events[i].begin(), events[i].end()));
    EXPECT_EQ(std::filesystem::file_size(root / "a" / "0.bin"), 8 + metadata.size() + data);
    std::filesystem::remove_all(root);
  }
}

// Another writer (another server) holds the last chunk of "run1", and that of "sub/run2" after it
// went on to its second chunk, and has chosen "run3" without a chunk yet. Deleting any of them
// (or the directory holding one) and moving them are refused, with the reason in the log, and
// leave every file as it is: the writers go on, and every event they wrote reads back once they
// have closed their chunks. Let go, all go ahead.
TEST(HeldAcquisition, DeleteAndMoveAreRefusedWhileAnotherWriterHoldsIt) {
  namespace chunk = quillstore::acquisition::chunk;
  using quillstore::acquisition::Acquisition;
  quill_test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  for (const char* name : {"run1", "sub/run2", "run3"}) {
    std::filesystem::create_directories(root / name);
    std::ofstream(root / name / "metadata.yml") << "params:\n  model: m\n";
  }
  auto chosen = quillstore::acquisition::lock_acquisition(root / "run3");
  ASSERT_TRUE(chosen.ok() && chosen->has_value());
  ASSERT_TRUE((*chosen)->hold());  // as a server marks its output
  const auto open_chunk = [&](const char* name, std::uint64_t n) {
    auto opened = chunk::WriteChunkFileBuilder().metadata("m").capacity(100'000).open(root / name, n);
    EXPECT_TRUE(opened.ok());
    return std::move(opened).value();
  };
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> written;
  const auto write = [&](chunk::WriteChunkFile& to, const char* name, int count) {
    for (int k = 0; k < count; ++k) {
      auto& e = written[name].emplace_back(100 + k, static_cast<std::uint8_t>(written[name].size()));
      ASSERT_TRUE(to.write(e).ok());
    }
  };
  chunk::WriteChunkFile first = open_chunk("run1", 0);
  write(first, "run1", 5);
  {
    chunk::WriteChunkFile closed = open_chunk("sub/run2", 0);
    write(closed, "sub/run2", 3);
  }
  chunk::WriteChunkFile second = open_chunk("sub/run2", 1);
  write(second, "sub/run2", 4);
  // Every file with its size and a digest of its bytes.
  const auto files = [&] {
    std::map<std::string, std::pair<std::size_t, std::size_t>> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) {
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes(std::istreambuf_iterator<char>(in), {});
        out[e.path().lexically_relative(root).string()] = {bytes.size(), std::hash<std::string>()(bytes)};
      }
    return out;
  };
  const auto before = files();

  TestServer server({}, false, root);
  Client c(server.port());
  logging::CaptureGuard capture;
  const std::string delete_refused = R"({"error_id":9,"message":"no acquisition with the given name"})";
  const std::string move_refused = R"({"error_id":1,"message":"invalid arguments"})";
  struct Case {
    std::string method, target, answer, line;
  };
  const Case cases[] = {
      {"DELETE", "/acq?name=run1", delete_refused, "Could not delete acquisition: InvalidPath (chunk 0 of \"run1\" is held open by another writer)"},
      {"DELETE", "/acq?name=sub", delete_refused, "Could not delete acquisition: InvalidPath (chunk 1 of \"sub/run2\" is held open by another writer)"},
      {"DELETE", "/acq?name=sub/run2", delete_refused,
       "Could not delete acquisition: InvalidPath (chunk 1 of \"sub/run2\" is held open by another writer)"},
      {"PUT", "/acq/move?source_name=run1&dest_name=moved", move_refused,
       "Could not move acquisition: InvalidPath (chunk 0 of \"run1\" is held open by another writer)"},
      {"PUT", "/acq/move?source_name=sub/run2&dest_name=moved", move_refused,
       "Could not move acquisition: InvalidPath (chunk 1 of \"sub/run2\" is held open by another writer)"},
      {"DELETE", "/acq?name=run3", delete_refused,
       "Could not delete acquisition: InvalidPath (\"run3\" is the output of another writer)"},
      {"PUT", "/acq/move?source_name=run3&dest_name=moved", move_refused,
       "Could not move acquisition: InvalidPath (\"run3\" is the output of another writer)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    capture.clear();
    const Response r = c.request(k.method, k.target);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, k.answer);
    EXPECT_EQ(capture.find(k.line).size(), 1u);
    EXPECT_EQ(files(), before);
  }

  write(first, "run1", 5);
  write(second, "sub/run2", 5);
  first.close();
  second.close();
  for (const char* name : {"run1", "sub/run2"}) {
    auto acquisition = Acquisition::open(root / name);
    ASSERT_TRUE(acquisition.ok());
    std::vector<std::vector<std::uint8_t>> read;
    for (std::uint64_t i = 0; i < *acquisition->len(); ++i) read.push_back(*acquisition->get(i));
    EXPECT_EQ(read, written[name]) << name;
  }
  **chosen = quillstore::acquisition::AcquisitionLock();
  EXPECT_EQ(c.request("PUT", "/acq/move?source_name=run3&dest_name=run4").status, 200u);
  EXPECT_EQ(c.request("DELETE", "/acq?name=run4").status, 200u);
  EXPECT_EQ(c.request("DELETE", "/acq?name=run1").status, 200u);
  EXPECT_EQ(c.request("PUT", "/acq/move?source_name=sub/run2&dest_name=moved").status, 200u);
  EXPECT_FALSE(std::filesystem::exists(root / "run1"));
  EXPECT_TRUE(std::filesystem::exists(root / "moved" / "1.bin"));
}

// Endpoints whose blocking jobs get no thread (the system out of threads or address space, and
// none in the pool) answer as ever: the jobs run on the request's own thread. Among them the
// storage worker's check of a new output, which its command loop waits for: an error in its
// place ended the loop, and the worker never answered again.
TEST_F(HttpServerTest, JobsWithoutAThreadAreAnsweredAndTheWorkersGoOn) {
  quill_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "run1");
  std::ofstream(dir.path() / "run1" / "metadata.yml") << "params:\n  model: m\n";
  TestServer server(options(), false, dir.path());
  ASSERT_EQ(server.runtime().blocking_threads(), 0u) << "the pool has a thread already";
  Client c(server.port());
  runtime::detail::service_of(server.runtime().executor()).refuse_new_pool_threads(true);
  const auto shown = c.request("GET", "/acq/show-all?chunk_count=1");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(shown.body, R"({"run1":{"path":null,"metadata":null,"len":null,"chunk_count":0,"total_size":null}})");
  EXPECT_EQ(c.request("PUT", "/acq/output?name=run1").status, 200);
  const auto output = c.request("GET", "/acq/output");
  EXPECT_EQ(output.status, 200);
  EXPECT_EQ(output.body, R"({"name":"run1"})");
  EXPECT_GE(server.runtime().refused_blocking_threads(), 2u);
  EXPECT_EQ(server.runtime().blocking_threads(), 0u);
}

// A dedicated thread the system refuses (out of threads or address space) fails the one request
// that needed it: a choice of output (its write loop's thread) or a connect (its reader's). The
// output being written goes on storing what arrives, the refused choice leaves its acquisition's
// locks free for another server, the refused connect lets go of its receiver port, and once
// threads start again both workers answer as ever. (A refused thread ended a worker's command
// loop before: every later request to it failed.)
TEST(RefusedThreads, AChoiceOrAConnectFailsAloneAndTheWorkersGoOn) {
  quill_test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  for (const char* name : {"run1", "run2"}) {
    std::filesystem::create_directories(root / name);
    std::ofstream(root / name / "metadata.yml") << "params:\n  model: m\n";
  }
  ServeOptions o;
  o.routes = routes_with_storage;
  TestServer server(std::move(o), false, root);
  Client c(server.port());
  logging::CaptureGuard capture;
  asio::io_context io;
  asio::ip::udp::socket board(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string connect = "/connection/udp?board=127.0.0.1:" + std::to_string(board.local_endpoint().port()) +
                              "&receiver=127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  const auto all_taken = [&] {
    return quill_test::eventually([&] { return c.request("GET", "/test/queued").body == "0"; }, 60s);
  };
  ASSERT_EQ(c.request("PUT", "/acq/output?name=run1").status, 200u);
  ASSERT_EQ(c.request("PUT", "/test/event", "", "first").status, 200u);
  ASSERT_TRUE(all_taken());

  auto& service = runtime::detail::service_of(server.runtime().executor());
  service.refuse_new_dedicated_threads(true);
  struct Case {
    std::string target, answer, line;
  };
  const Case cases[] = {
      {"/acq/output?name=run2", R"({"error_id":9,"message":"no acquisition with the given name"})",
       "Could not open acquisition for writing: the system refused a thread for its write loop (Resource "
       "temporarily unavailable)"},
      {connect, R"({"error_id":5,"message":"failed to open a connection"})",
       "Could not start a reader for the new link: the system refused a thread (Resource temporarily unavailable)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.target);
    capture.clear();
    const Response r = c.request("PUT", k.target);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, k.answer);
    EXPECT_EQ(capture.find(k.line).size(), 1u);
  }
  EXPECT_EQ(server.runtime().refused_dedicated_threads(), 2u);
  ASSERT_EQ(c.request("PUT", "/test/event", "", "second").status, 200u);
  ASSERT_TRUE(all_taken());
  EXPECT_EQ(c.request("GET", "/acq/output").body, R"({"name":"run1"})");
  EXPECT_EQ(c.request("GET", "/connection/info").body,
            R"({"connected":false,"connection_type":null,"connection_info":null})");
  {
    // Another server's look at run2 finds it free.
    auto look = quillstore::acquisition::lock_acquisition(root / "run2");
    ASSERT_TRUE(look.ok());
    EXPECT_TRUE(look->has_value());
  }

  service.refuse_new_dedicated_threads(false);
  EXPECT_EQ(c.request("PUT", "/acq/output?name=run2").status, 200u);
  EXPECT_EQ(c.request("GET", "/acq/output").body, R"({"name":"run2"})");
  EXPECT_EQ(c.request("PUT", connect).status, 200u);  // the same receiver port
  EXPECT_EQ(c.request("GET", "/connection/info").body.rfind(R"({"connected":true,)", 0), 0u);
  auto run1 = quillstore::acquisition::Acquisition::open(root / "run1");
  ASSERT_TRUE(run1.ok());
  ASSERT_EQ(*run1->len(), 2u);
  EXPECT_EQ(*run1->get(0), (std::vector<std::uint8_t>{'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(*run1->get(1), (std::vector<std::uint8_t>{'s', 'e', 'c', 'o', 'n', 'd'}));
}

// Failed accepts make a line at once after a quiet second, and then one a second at most, each
// with the count since the line before; a count held back is due a second after that line.
TEST(AcceptFailures, AtMostOneLineASecondWithTheCountSinceTheLast) {
  using Clock = AcceptFailures::Clock;
  const Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  AcceptFailures failures;
  EXPECT_EQ(failures.due(), std::nullopt);
  auto first = failures.failed(at(0), "Too many open files");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->count, 1u);
  EXPECT_EQ(AcceptFailures::message(*first),
            "Failed to accept a connection 1 time since the last report; trying again every 10 ms");
  EXPECT_EQ(first->error, "Too many open files");
  for (int ms = 10; ms < 1000; ms += 10) EXPECT_FALSE(failures.failed(at(ms), "Too many open files")) << ms;
  EXPECT_EQ(failures.due(), at(1000));
  // The next failure after the second makes the line, with every failure since the first.
  auto second = failures.failed(at(1003), "Too many open files");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count, 100u);
  EXPECT_EQ(AcceptFailures::message(*second),
            "Failed to accept a connection 100 times since the last report; trying again every 10 ms");
  EXPECT_EQ(failures.due(), std::nullopt);
  // Failures that stop: their count is taken at its due time (the listener's timer), or at the end.
  EXPECT_FALSE(failures.failed(at(1500), "Too many open files"));
  EXPECT_FALSE(failures.failed(at(1510), "Connection aborted"));
  EXPECT_EQ(failures.due(), at(2003));
  EXPECT_FALSE(failures.take_due(at(2002)));  // a loop that comes by before it is due
  auto held = failures.take_due(at(2003));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->count, 2u);
  EXPECT_EQ(held->error, "Connection aborted");  // the last one's
  EXPECT_EQ(failures.take(at(2500)), std::nullopt);
  EXPECT_EQ(failures.due(), std::nullopt);
  // A quiet second later the next failure is logged at once again.
  auto later = failures.failed(at(3003), "Too many open files");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->count, 1u);
}

// Out of descriptors (a connection waits while the process has none left), the listener tries
// again every 10 ms as before, but the log gets a line at most once a second, each with the
// count of the failed accepts since the one before; the connection that waited is taken once
// descriptors are free again.
TEST_F(HttpServerTest, OutOfDescriptorsTheListenerLogsOnceASecondWithACount) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan (built with ASan here) opens a pipe to check a vtable it has not seen yet, and takes
  // the failure for a bad object when no descriptor is left.
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  logging::CaptureGuard capture;
  TestServer server(options());
  Client(server.port()).request("GET", "/nothing");  // the listener is up and has taken one
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made while there are descriptors
  ASSERT_GE(waiting, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor up to the limit taken: the kernel still completes the connection, but the
  // listener has no descriptor to take it with.
  rlimit lowered{static_cast<rlim_t>(waiting) + 64, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  auto give_back = [&] {
    for (int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &before);
  };
  const auto started = std::chrono::steady_clock::now();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    give_back();
    FAIL() << "connect: " << std::strerror(errno);
  }
  auto lines = [&] {
    std::vector<logging::CapturedEvent> out;
    for (auto& e : capture.events())
      if (e.message.rfind("Failed to accept a connection ", 0) == 0) out.push_back(e);
    return out;
  };
  // Three lines: two seconds and more of failed accepts.
  const bool three = quill_test::eventually([&] { return lines().size() >= 3; }, 60s);
  give_back();
  ASSERT_TRUE(three) << lines().size() << " lines";
  // The connection that waited is taken and answered.
  const std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  pollfd answer{waiting, POLLIN, 0};
  ASSERT_EQ(::poll(&answer, 1, 60'000), 1);
  char head[12] = {};
  ASSERT_EQ(::recv(waiting, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 404");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(waiting);

  const auto logged = lines();
  EXPECT_LE(static_cast<double>(logged.size()), seconds + 2) << "in " << seconds << " s";
  for (std::size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(logged[i].message);
    unsigned long count = 0;
    ASSERT_EQ(std::sscanf(logged[i].message.c_str(), "Failed to accept a connection %lu time", &count), 1);
    // The first at once; after it, every line counts the tries of a second (100 at 10 ms each).
    if (i == 0) {
      EXPECT_EQ(count, 1u);
    } else {
      EXPECT_GE(count, 2u);
    }
    EXPECT_EQ(logged[i].field("error"), "Too many open files");
    EXPECT_EQ(logged[i].level, logging::Level::Warn);
  }
}

TEST_F(HttpServerTest, JsonBodies) {
  TestServer server(options());
  Client c(server.port());
  const std::string q = "/echo?model=m&events=&answers=";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string target, headers, body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {q, json, R"({"packages":["ad01"]})", 200, R"({"count":1})"},
      {q, "Content-Type: application/json; charset=utf-8\r\n", R"([["a","b"]])", 200, R"({"count":2})"},
      {q, "", R"({"packages":[]})", 415, "Expected request with `Content-Type: application/json`"},
      {q, "Content-Type: text/plain\r\n", R"({"packages":[]})", 415,
       "Expected request with `Content-Type: application/json`"},
      {q, json, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `packages` at line 1 column 2"},
      {q, json, R"({"packages": ["ad")", 400,
       "Failed to parse the request body as JSON: packages: EOF while parsing a list at line 1 column 18"},
      // The query is refused before the body is looked at.
      {"/echo", json, "not json", 400, "Failed to deserialize query string: missing field `model`"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto r = c.request("PUT", k.target, k.headers, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.answer);
  }
  // A body of several megabytes is read in full; no size limit.
  std::string big = "{\"packages\":[";
  const std::string item = "\"" + std::string(1000, 'a') + "\"";
  for (int i = 0; i < 8000; ++i) big += (i ? "," : "") + item;
  big += "]}";
  auto r = c.request("PUT", q, json, big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"count":8000})");
  // A body nobody reads is skipped; the next request on the connection is answered.
  EXPECT_EQ(c.request("PUT", "/server/data-format?model=x&events=ab&answers=cd", "", big).status, 200);
  EXPECT_EQ(c.request("GET", "/nothing").status, 404);
}

TEST_F(HttpServerTest, RawBodiesComeBackUnchanged) {
  TestServer server(options());
  Client c(server.port());
  std::string bytes("\x00\x01\xfe\xff\r\n\r\n", 8);
  auto r = c.request("PUT", "/raw?model=m&events=&answers=", "Content-Type: text/yaml\r\n", bytes);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.body, bytes);
  // Chunked bodies are read whole too.
  c.send("PUT /raw?model=m&events=&answers= HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read().body, "abcde");
  // The query is refused first.
  EXPECT_EQ(c.request("PUT", "/raw", "", bytes).status, 400);
}

// Requests sent back to back in one piece are answered in order, each whole: heads and bodies
// that arrived with an earlier request, an answer larger than the socket takes at once, and
// a bad head after good ones (answered 400, then the connection ends).
TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(options());
  Client c(server.port());
  const std::string big(6 * 1024 * 1024, 'q');
  const std::string raw = "PUT /raw?model=m&events=&answers= HTTP/1.1\r\nHost: x\r\n";
  std::string all = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  all += raw + "Content-Length: 5\r\n\r\nabcde";
  all += raw + "Transfer-Encoding: chunked\r\n\r\n3\r\nfgh\r\n0\r\n\r\n";
  all += raw + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big;
  all += "PUT /echo?model=m&events=&answers= HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 15\r\n\r\n{\"packages\":[]}";
  all += "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  all += "NOT A HEAD\r\n\r\n";
  c.send(all);
  struct Expected {
    unsigned status;
    std::string body;
  };
  const Expected answers[] = {
      {404, ""}, {200, "abcde"}, {200, "fgh"}, {200, big}, {200, R"({"count":0})"},
      {200, std::string("\x00\x01\xff", 3)}, {400, ""},
  };
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(i);
    auto r = c.read();
    EXPECT_EQ(r.status, answers[i].status);
    EXPECT_TRUE(r.body == answers[i].body) << r.body.size() << " bytes";
  }
  EXPECT_TRUE(c.closed_by_server());
}

TEST_F(HttpServerTest, ExpectContinueGetsItsGoAhead) {
  TestServer server(options());
  Client c(server.port());
  c.send("PUT /echo?model=m&events=&answers= HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Expect: 100-continue\r\nContent-Length: 16\r\n\r\n");
  auto go = c.read();
  EXPECT_EQ(go.status, 100);
  c.send(R"({"packages":[]})" " ");
  auto r = c.read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"count":0})");
}

// A declared body length is not memory taken: a head that declares 100 TB, or more than a
// string can hold, is answered 400 as soon as its body fails (the client stops sending, or the
// first byte comes of a body too long to hold), and the server goes on. A body of a few
// megabytes, longer than the first reservation and arriving in many reads, comes back whole.
TEST_F(HttpServerTest, DeclaredBodyLengthIsNotReserved) {
  TestServer server(options());
  const std::string big(3 * 1024 * 1024 + 7, 'b');
  const std::string refused = "Failed to buffer the request body: ";
  struct Case {
    const char* name;
    std::string length;  // the Content-Length sent
    std::string body;    // what is sent of it before the client half-closes
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"100 TB, a few bytes", "100111111111111", "abc", 400, refused + "partial message"},
      {"100 TB, no byte", "100111111111111", "", 400, refused + "partial message"},
      {"2^64-1, a few bytes", "18446744073709551615", "abc", 400, refused + "buffer overflow"},
      {"2^64-1, no byte", "18446744073709551615", "", 400, refused + "partial message"},
      {"a few megabytes, all of it", std::to_string(big.size()), big, 200, big},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(server.port());
    c.send("PUT /raw?model=m&events=&answers= HTTP/1.1\r\nHost: x\r\nContent-Length: " + k.length + "\r\n\r\n");
    c.send(k.body);
    c.finish_sending();
    auto r = c.read();
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(r.body == k.answer) << r.body.substr(0, 100);
    EXPECT_TRUE(c.closed_by_server());
    // A new connection is answered.
    EXPECT_EQ(Client(server.port()).request("GET", "/nothing").status, 404);
  }
}

TEST_F(HttpServerTest, BindFailureIsReported) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = holder.local_endpoint().port();
  asio::io_context server_io;
  std::error_code bound;
  ServeOptions o = options();
  o.on_bound = [&](const std::error_code& ec) { bound = ec; };
  o.handle_interrupt = false;
  bool finished = false;
  asio::co_spawn(server_io,
                 serve_forever(*SocketAddress::parse("127.0.0.1:" + std::to_string(port)), "/tmp", false, o),
                 [&](std::exception_ptr) { finished = true; });
  server_io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_EQ(bound, std::errc::address_in_use);
}

int g_host_handler_calls = 0;
extern "C" void host_handler(int) { ++g_host_handler_calls; }

TEST_F(HttpServerTest, InterruptDrainsAndGivesTheHandlerBack) {
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(::sigaction(SIGINT, &host, nullptr), 0);
  logging::CaptureGuard capture;
  {
    ServeOptions o = options();
    o.limits.drain_head = 1h;  // the head in flight is finished whenever the test gets to it
    TestServer server(std::move(o), /*interrupt=*/true);
    ASSERT_FALSE(server.bind_result());
    Client busy(server.port());
    busy.send("PUT /server/data-format?model=x&events=ab&answers=cd HTTP/1.1\r\nHost: x\r\n");  // in flight
    // Connections are accepted in order: once the later one is answered, the server holds both.
    Client idle(server.port());
    EXPECT_EQ(idle.request("GET", "/nothing").status, 404);
    ::raise(SIGINT);
    // The idle connection is closed, the one in flight finishes its request.
    EXPECT_TRUE(idle.closed_by_server());
    busy.send("\r\n");
    auto r = busy.read();
    EXPECT_EQ(r.status, 408);  // the workers were stopped by the interrupt
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(server.wait_finished(30s));
    EXPECT_THROW(Client late(server.port()), boost::system::system_error);
  }
  EXPECT_TRUE(capture.contains("Interrupted. Cleaning up..."));
  EXPECT_TRUE(capture.contains("Cleanup successful"));
  // The host's handler is back: raising SIGINT calls it (instead of ending the test).
  ::raise(SIGINT);
  EXPECT_EQ(g_host_handler_calls, 1);
  signal(SIGINT, SIG_DFL);
}

// A connection that sends nothing, or stops in the middle of a head, is closed when its time
// limit runs out (each case shortens only the limit it is about).
TEST_F(HttpServerTest, TimeLimitsCloseSilentAndStalledConnections) {
  struct Case {
    const char* name;
    ConnectionLimits limits;
    const char* sent;
  };
  const Case cases[] = {
      {"sends nothing", {.keep_alive = 50ms, .request_head = 1h}, ""},
      {"stops in the middle of a head", {.keep_alive = 1h, .request_head = 50ms}, "GET /nothing HTTP/1.1\r\nHo"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ServeOptions o = options();
    o.limits = k.limits;
    TestServer server(std::move(o));
    Client c(server.port());
    if (*k.sent) c.send(k.sent);
    EXPECT_TRUE(c.closed_by_server());
    // The server goes on: a new connection is answered.
    EXPECT_EQ(Client(server.port()).request("GET", "/nothing").status, 404);
  }
}

// The drain closes at once a connection that waits for a request, and one whose head stopped
// arriving once the drain's short allowance for heads has passed; the server then ends.
TEST_F(HttpServerTest, DrainClosesIdleAndStalledConnections) {
  ServeOptions o = options();
  o.limits.drain_head = 50ms;
  TestServer server(std::move(o), /*interrupt=*/true);
  ASSERT_FALSE(server.bind_result());
  Client silent(server.port());
  Client stalled(server.port());
  stalled.send("PUT /server/data-format?model=x&events=ab&answers=cd HTTP/1.1\r\nHo");
  Client idle(server.port());
  EXPECT_EQ(idle.request("GET", "/nothing").status, 404);  // all three are accepted by now
  ::raise(SIGINT);
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(stalled.closed_by_server());
  EXPECT_TRUE(server.wait_finished(60s));
}

// A request target in absolute form reaches the route of its path and query.
TEST_F(HttpServerTest, AbsoluteFormReachesTheSameRoute) {
  TestServer server(options());
  Client c(server.port());
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string method, target, body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"PUT", "http://" + authority + "/echo?model=m&events=&answers=", R"({"packages":["ad01","02"]})", 200,
       R"({"count":2})"},
      {"GET", "HTTP://" + authority + "/echo", "", 200, std::string("\x00\x01\xff", 3)},
      {"GET", "http://elsewhere/echo#fragment", "", 200, std::string("\x00\x01\xff", 3)},
      {"PUT", "http://" + authority + "/raw", "x", 400, "Failed to deserialize query string: missing field `model`"},
      {"GET", "http://" + authority + "/nothing", "", 404, ""},
      {"POST", "http://" + authority + "/echo", "", 405, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    auto r = c.request(k.method, k.target, "Content-Type: application/json\r\n", k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.answer);
  }
  auto data_format = c.request("PUT", "http://" + authority + "/server/data-format?model=m&events=ab&answers=cd");
  EXPECT_EQ(data_format.status, 200);
  EXPECT_EQ(data_format.body, "null");
}

// Connection tasks belong to the runtime: ending it ends a request whose handler waits, so
// nothing of the connection outlives the runtime.
TEST_F(HttpServerTest, RuntimeShutdownEndsConnectionTasks) {
  struct Shared {
    runtime::Notify never;  // nobody notifies it
    std::promise<void> entered;
    std::atomic<bool> handler_ended{false};
  };
  auto shared = std::make_shared<Shared>();
  ServeOptions o;
  o.routes = [shared] {
    Router r = build_router();
    r.route("GET", "/test/wait", [shared](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
      struct Ended {
        Shared& s;
        ~Ended() { s.handler_ended = true; }
      } ended{*shared};
      shared->entered.set_value();
      co_await shared->never.wait();
      co_return empty_response(200);
    });
    return r;
  };
  TestServer server(std::move(o));
  Client c(server.port());
  c.send("GET /test/wait HTTP/1.1\r\nHost: x\r\n\r\n");
  shared->entered.get_future().wait();
  server.free_runtime();
  EXPECT_TRUE(shared->handler_ended);
  EXPECT_TRUE(c.closed_by_server());
}

// ---------------------------------------------------------------- HTTP/2 (prior knowledge)

// Runs a shell command and returns what it printed (and its exit status).
struct Command {
  int status = -1;
  std::string out;
};
Command run_command(const std::string& command) {
  Command result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.out.append(chunk, n);
  result.status = ::pclose(pipe);
  return result;
}

// A scratch directory of this process.
struct Scratch {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("http2_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
  Scratch() { std::filesystem::create_directories(dir); }
  ~Scratch() { std::filesystem::remove_all(dir); }
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// One exchange made with curl, over HTTP/1.1 or HTTP/2 with prior knowledge.
struct CurlAnswer {
  unsigned status = 0;
  std::string version;  // "1.1" or "2"
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string printed;                         // what curl printed, for failure messages
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};
CurlAnswer curl(bool http2, std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& content_type = "", const std::string& body_file = "") {
  Scratch scratch;
  std::string command = "curl -s -S " + std::string(http2 ? "--http2-prior-knowledge" : "--http1.1") +
                        " -o " + (scratch.dir / "body").string() + " -D " + (scratch.dir / "head").string() +
                        " -w '%{http_code} %{http_version}'";
  command += method == "HEAD" ? " -I" : " -X " + method;
  if (!content_type.empty()) command += " -H 'Content-Type: " + content_type + "'";
  if (!body_file.empty()) command += " --data-binary @" + body_file;
  command += " 'http://127.0.0.1:" + std::to_string(port) + target + "' 2>&1";
  auto result = run_command(command);
  CurlAnswer answer;
  answer.printed = result.out;
  std::istringstream summary(result.out);
  summary >> answer.status >> answer.version;
  answer.body = scratch.read("body");
  std::istringstream head(scratch.read("head"));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.headers[name] = value;
  }
  return answer;
}

// Every kind of answer is the same over HTTP/2 as over HTTP/1.1: status, body and headers.
TEST_F(HttpServerTest, Http2AnswersAsHttp11Does) {
  TestServer server(options());
  Scratch files;
  std::string big_json = "{\"packages\":[";
  for (int i = 0; i < 8000; ++i) big_json += std::string(i ? "," : "") + "\"" + std::string(1000, 'a') + "\"";
  big_json += "]}";
  std::string big_raw;
  for (int i = 0; i < 3'000'000; ++i) big_raw += static_cast<char>(i * 7 % 256);
  const auto json_file = files.write("big.json", big_json);
  const auto raw_file = files.write("big.raw", big_raw);
  const auto small_file = files.write("small.json", R"({"packages":["ad01"]})");
  struct Case {
    std::string name, method, target, type, body_file;
    unsigned status;
    std::string body, content_type, allow;
  };
  const std::string q = "?model=m&events=&answers=";
  const Case cases[] = {
      {"404", "GET", "/nothing", "", "", 404, "", "<none>", "<none>"},
      {"405 with Allow", "POST", "/echo", "", "", 405, "", "<none>", "PUT,GET,HEAD"},
      {"JSON answer", "PUT", "/echo" + q, "application/json", small_file, 200, R"({"count":1})", "application/json",
       "<none>"},
      {"handler over the workers", "PUT", "/server/data-format?model=m&events=ab&answers=cd", "", "", 200, "null",
       "application/json", "<none>"},
      {"raw byte answer", "GET", "/echo", "", "", 200, std::string("\x00\x01\xff", 3), "application/octet-stream",
       "<none>"},
      {"HEAD", "HEAD", "/echo", "", "", 200, "<not compared>", "application/octet-stream", "<none>"},
      {"query rejection", "PUT", "/server/data-format", "", "", 400,
       "Failed to deserialize query string: missing field `model`", "text/plain; charset=utf-8", "<none>"},
      {"large JSON body", "PUT", "/echo" + q, "application/json", json_file, 200, R"({"count":8000})",
       "application/json", "<none>"},
      {"large raw body both ways", "PUT", "/raw" + q, "application/octet-stream", raw_file, 200, big_raw,
       "application/octet-stream", "<none>"},
      {"large body nobody reads", "PUT", "/server/data-format?model=m&events=ab&answers=cd", "text/plain", raw_file,
       200, "null", "application/json", "<none>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto one = curl(false, server.port(), k.method, k.target, k.type, k.body_file);
    auto two = curl(true, server.port(), k.method, k.target, k.type, k.body_file);
    EXPECT_EQ(one.version, "1.1");
    EXPECT_EQ(two.version, "2") << two.printed;
    for (const auto* a : {&one, &two}) {
      EXPECT_EQ(a->status, k.status);
      if (k.method == "HEAD") {  // curl writes the head where the body would go
        EXPECT_EQ(a->header("content-length"), "3");
      } else {
        EXPECT_TRUE(a->body == k.body) << a->body.size() << " bytes: " << a->body.substr(0, 200);
      }
      EXPECT_EQ(a->header("content-type"), k.content_type);
      EXPECT_EQ(a->header("allow"), k.allow);
    }
    EXPECT_EQ(two.header("content-length"), one.header("content-length"));
  }
  // A client that asks to upgrade gets its HTTP/1.1 answer.
  auto upgrade = run_command("curl -s -S --http2 -w ' %{http_code} %{http_version}' http://127.0.0.1:" +
                             std::to_string(server.port()) + "/echo?x 2>&1 | tail -c 8");
  EXPECT_EQ(upgrade.out, " 200 1.1");
}

// Many streams on one connection, more than it may have open at once, all complete.
TEST_F(HttpServerTest, Http2ManyConcurrentStreamsComplete) {
  TestServer server(options());
  auto result = run_command("h2load -n 3000 -c 2 -m 250 http://127.0.0.1:" + std::to_string(server.port()) +
                            "/echo 2>&1");
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("Application protocol: h2c"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("requests: 3000 total, 3000 started, 3000 done, 3000 succeeded, 0 failed"),
            std::string::npos)
      << result.out;
}

// The frames of an HTTP/2 connection, read until the server closes it.
struct Frame {
  std::uint8_t type;
  std::uint32_t stream;
  std::string payload;
};
// `closed` tells whether the server closed it; a minute without any event gives up.
std::vector<Frame> frames_until_closed(tcp::socket& socket, bool& closed) {
  std::string bytes;
  char chunk[16384];
  closed = false;
  for (;;) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) break;
    auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed = n == 0 || errno == ECONNRESET;
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  std::vector<Frame> frames;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    std::size_t length = (b(0) << 16) | (b(1) << 8) | b(2);
    std::uint32_t stream = ((b(5) & 0x7f) << 24) | (b(6) << 16) | (b(7) << 8) | b(8);
    if (at + 9 + length > bytes.size()) break;
    frames.push_back({b(3), stream, bytes.substr(at + 9, length)});
    at += 9 + length;
  }
  return frames;
}

// Whether the server ends by SIGINT or by its task being cancelled (as `Server.stop()` does),
// an HTTP/2 connection gets GOAWAY: an idle one is closed, one with a stream in flight answers
// it first; an idle HTTP/1.1 connection is closed too.
TEST_F(HttpServerTest, Http2EndOfServerSendsGoawayAndFinishesStreams) {
  for (bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "SIGINT" : "task cancelled");
    struct Shared {
      runtime::Notify gate;
      std::promise<void> entered;
    };
    auto shared = std::make_shared<Shared>();
    ServeOptions o;
    o.routes = [shared] {
      Router r = build_router();
      r.route("GET", "/test/gate", [shared](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
        shared->entered.set_value();
        co_await shared->gate.wait();
        co_return bytes_response("through");
      });
      return r;
    };
    TestServer server(std::move(o), interrupt);
    ASSERT_FALSE(server.bind_result());
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // an empty SETTINGS frame
    asio::write(idle, asio::buffer("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings));
    Client idle11(server.port());
    EXPECT_EQ(idle11.request("GET", "/nothing").status, 404);

    auto in_flight = std::async(std::launch::async, [&] {
      return run_command("curl -s -S --http2-prior-knowledge -w ' %{http_code} %{http_version}' http://127.0.0.1:" +
                         std::to_string(server.port()) + "/test/gate 2>&1");
    });
    shared->entered.get_future().wait();
    if (interrupt) {
      ::raise(SIGINT);
    } else {
      server.cancel();
    }
    bool closed = false;
    auto frames = frames_until_closed(idle, closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.type == 7; }));  // GOAWAY
    EXPECT_TRUE(idle11.closed_by_server());
    shared->gate.notify_one();
    EXPECT_EQ(in_flight.get().out, "through 200 2");
    EXPECT_TRUE(server.wait_finished(60s));
  }
}

// A peer that asks for a large answer and never reads it (so never gives window) holds only
// what the window allows, and is closed when the time limit for progress runs out. The
// server's SETTINGS bound the streams a connection may open at once.
TEST_F(HttpServerTest, Http2ReaderThatStopsIsClosed) {
  const std::string big(4'000'000, 'b');
  ServeOptions o;
  o.routes = [big] {
    Router r = build_router();
    r.route("GET", "/test/big", [big](ServerState, HttpRequest&) -> asio::awaitable<HttpResponse> {
      co_return bytes_response(big);
    });
    return r;
  };
  o.limits.io_step = 50ms;
  TestServer server(std::move(o));
  asio::io_context io;
  tcp::socket peer(io);
  peer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  const std::string path = "/test/big";
  // HEADERS on stream 1 (END_STREAM, END_HEADERS): :method GET, :scheme http, then :path and
  // :authority as literals with indexed names.
  std::string block = "\x82\x86\x44" + std::string(1, static_cast<char>(path.size())) + path + "\x41\x01x";
  std::string headers("\x00\x00", 2);
  headers += static_cast<char>(block.size());
  headers += std::string("\x01\x05\x00\x00\x00\x01", 6) + block;
  asio::write(peer, asio::buffer("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
                                 headers));
  bool closed = false;
  auto frames = frames_until_closed(peer, closed);
  EXPECT_TRUE(closed);
  std::size_t data = 0;
  bool answered = false;
  std::map<int, std::uint32_t> settings;  // the server's first SETTINGS
  for (const auto& f : frames) {
    if (f.type == 0 && f.stream == 1) data += f.payload.size();
    if (f.type == 1 && f.stream == 1) answered = true;
    if (f.type == 4 && settings.empty()) {
      for (std::size_t i = 0; i + 6 <= f.payload.size(); i += 6) {
        auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(f.payload[i + k])); };
        settings[static_cast<int>(b(0) << 8 | b(1))] = b(2) << 24 | b(3) << 16 | b(4) << 8 | b(5);
      }
    }
  }
  EXPECT_EQ(settings[3], 100u);  // MAX_CONCURRENT_STREAMS: a bound on streams per connection
  EXPECT_TRUE(answered);
  EXPECT_EQ(data, 65535u);  // the peer's initial window, not a byte more
}

}  // namespace
