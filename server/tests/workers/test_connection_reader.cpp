// The connection reader over each kind of link: UDP against the simulator and plain sockets,
// serial over a pseudo-terminal, D2XX over the fake vendor library.
#include <dlfcn.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "board_sim/board_sim.hpp"
#include "connection/d2xx_api.hpp"
#include "dataflow_support.hpp"
#include "fake_ftd2xx.h"
#include "runtime/runtime.hpp"
#include "workers/answers.hpp"
#include "workers/connection.hpp"
#include "workers/connection_reader.hpp"
#include "workers/package_worker.hpp"

namespace quillon_backend::workers::connection {
namespace {

using namespace dataflow_test;
namespace asio = boost::asio;

// A UDP link socket on loopback, connected to `board_port`, as the connection worker makes it.
quillon_backend::connection::UdpSocket udp_link(runtime::Runtime& rt, std::uint16_t board_port) {
  auto socket = std::make_shared<asio::ip::udp::socket>(rt.executor());
  socket->open(asio::ip::udp::v4());
  socket->bind(loopback(0));
  socket->connect(loopback(board_port));
  return socket;
}

struct ReaderRun {
  runtime::Runtime rt{2};
  std::pair<runtime::Sender<RawBlock>, runtime::Receiver<RawBlock>> raw = runtime::unbounded_channel<RawBlock>();
  std::optional<KeepAliveSender> keep_alive;
  runtime::TaskHandle task;

  void start(Link link, std::shared_ptr<BufferPool> pool = nullptr) {
    auto [tx, rx] = runtime::bounded_channel<KeepAlive>(1);
    keep_alive = std::move(tx);
    task = rt.spawn(run_reader_impl(std::move(link), raw.first, std::move(rx), {}, nullptr, std::move(pool)));
  }
  std::optional<Bytes> chunk(std::chrono::milliseconds limit = 5s) {
    auto block = raw.second.recv_blocking(limit);
    if (!block) return std::nullopt;
    return std::move(block->bytes());
  }
  ~ReaderRun() {
    keep_alive.reset();
    if (task.valid()) task.abort();
    rt.shutdown();
  }
};

Bytes datagram(std::size_t size) {
  Bytes d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return d;
}

TEST(UdpReader, ForwardsEachDatagramWithoutItsHeader) {
  board_sim::Simulator sim;
  ReaderRun r;
  auto socket = udp_link(r.rt, sim.port());
  sim.set_peer("127.0.0.1", socket->local_endpoint().port());
  logging::CaptureGuard capture;
  r.start(Link(socket));
  struct Case {
    std::size_t size;
    std::size_t forwarded;
  } cases[] = {{17, 1}, {1472, 1456}, {1500, 1484}, {2000, 1484}};
  for (auto& c : cases) {
    Bytes d = datagram(c.size);
    sim.send_datagram(d);
    auto got = r.chunk();
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(*got, Bytes(d.begin() + 16, d.begin() + 16 + static_cast<std::ptrdiff_t>(c.forwarded))) << c.size;
  }
  // The cut datagram is reported, not silently shortened.
  EXPECT_TRUE(capture.contains("Datagram of 2000 bytes is longer than the receive buffer of 1500 bytes; its last "
                               "500 bytes are lost"));
  EXPECT_FALSE(r.task.is_finished());
  // The receive loop runs on a thread of its own, not on the pool of short blocking jobs.
  EXPECT_EQ(r.rt.blocking_threads(), 0u);
}

TEST(UdpReader, MalformedAndEmptyDatagramsEndTheReader) {
  struct Case {
    std::size_t size;
    const char* message;
  } cases[] = {{16, "Return package is malformed, check IP address and/or firmware."},
               {1, "Return package is malformed, check IP address and/or firmware."},
               {0, "Error receiving data from the socket; aborting..."}};
  for (auto& c : cases) {
    board_sim::Simulator sim;
    ReaderRun r;
    auto socket = udp_link(r.rt, sim.port());
    sim.set_peer("127.0.0.1", socket->local_endpoint().port());
    logging::CaptureGuard capture;
    r.start(Link(socket));
    sim.send_datagram(datagram(c.size));
    EXPECT_TRUE(eventually([&] { return r.task.is_finished(); })) << c.size;
    EXPECT_TRUE(capture.contains(c.message)) << c.size;
    sim.send_datagram(datagram(40));  // no longer read
    EXPECT_EQ(r.chunk(200ms), std::nullopt);
  }
}

TEST(UdpReader, RefusedSendIsLoggedAndReceivingGoesOn) {
  // A board port without a listener: the link's send draws an ICMP report, and the next
  // receive on the socket fails once with ECONNREFUSED.
  std::uint16_t board_port;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, loopback(0));
    board_port = probe.local_endpoint().port();
  }
  ReaderRun r;
  auto socket = udp_link(r.rt, board_port);
  logging::CaptureGuard capture;
  r.start(Link(socket));
  Bytes command{0xAD, 0x01, 0x00, 0x01};
  socket->send(asio::buffer(command));
  ASSERT_TRUE(eventually([&] { return has_prefix(capture, "Error receiving data from the socket; receiving goes on"); }));
  auto events = capture.find("Error receiving data from the socket; receiving goes on. Error: Os { code: 111, kind: "
                             "ConnectionRefused, message: \"Connection refused\" }");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_FALSE(r.task.is_finished());

  // The board comes up on that port; its datagrams are forwarded.
  board_sim::Simulator sim(board_sim::Options{.port = board_port});
  sim.set_peer("127.0.0.1", socket->local_endpoint().port());
  sim.send_payload(Bytes{0x42});
  EXPECT_EQ(r.chunk(), Bytes{0x42});
}

TEST(UdpReader, ClosedKeepAliveEndsTheReaderAfterTheNextDatagram) {
  board_sim::Simulator sim;
  ReaderRun r;
  auto socket = udp_link(r.rt, sim.port());
  sim.set_peer("127.0.0.1", socket->local_endpoint().port());
  logging::CaptureGuard capture;
  r.start(Link(socket));
  ASSERT_TRUE(eventually([&] { return capture.contains("Running connection reader"); }));
  r.keep_alive.reset();  // told to stop, but not aborted: it goes on waiting
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.task.is_finished());
  sim.send_payload(Bytes{0x01, 0x02});
  EXPECT_EQ(r.chunk(), (Bytes{0x01, 0x02}));
  EXPECT_TRUE(eventually([&] { return r.task.is_finished(); }));
  EXPECT_TRUE(capture.contains("Received disconnect request; aborting..."));
  // The reader's span carries its arguments.
  auto e = capture.find("Running connection reader").at(0);
  ASSERT_FALSE(e.spans.empty());
  EXPECT_EQ(e.spans.back().name, "run_reader_impl");
  EXPECT_EQ(e.spans.back().fields.at(0).name, "connection");
  EXPECT_EQ(e.spans.back().fields.at(0).value.rfind("Udp(UdpSocket { fd: ", 0), 0u);
}

// ---------------------------------------------------------------------------------------------

// A pseudo-terminal: the reader reads the slave side, the test plays the board on the master.
struct Pty {
  int master = -1;
  std::string slave_name;
  int slave_keep = -1;  // keeps the line open between opens
  Pty() {
    char name[128];
    if (::openpty(&master, &slave_keep, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    slave_name = name;
  }
  ~Pty() {
    ::close(master);
    ::close(slave_keep);
  }
  void write(const Bytes& bytes) const { (void)!::write(master, bytes.data(), bytes.size()); }
};

// Collects chunks until `count` bytes came.
Bytes collect(ReaderRun& r, std::size_t count) {
  Bytes all;
  while (all.size() < count) {
    auto c = r.chunk();
    if (!c) break;
    all.insert(all.end(), c->begin(), c->end());
  }
  return all;
}

// CPU time the process uses over `wall` while the link is idle.
std::chrono::microseconds idle_cpu(std::chrono::milliseconds wall) {
  auto before = process_cpu_time();
  std::this_thread::sleep_for(wall);
  return process_cpu_time() - before;
}

TEST(SerialReader, ForwardsTheLineAndWaitsWithoutSpinning) {
  Pty pty;
  ReaderRun r;
  logging::CaptureGuard capture;
  auto link = r.rt.block_on(quillon_backend::connection::SerialConnection::create(pty.slave_name, 115200));
  ASSERT_TRUE(link.has_value());
  r.start(Link(*link));
  pty.write(Bytes{'a', 'b', 'c'});
  EXPECT_EQ(collect(r, 3), (Bytes{'a', 'b', 'c'}));
  Bytes big(10000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  pty.write(big);
  EXPECT_EQ(collect(r, big.size()), big);

  // An idle line costs next to no processor time (a read loop that spins would use a core).
  auto cpu = idle_cpu(1000ms);
  EXPECT_LT(cpu, 300ms) << "idle serial reader used " << cpu.count() << " us of CPU in 1 s";
  // Writes get the port while the reader waits for the line.
  auto sent = r.rt.block_on(Link(*link).send(Bytes{'w'}));
  ASSERT_TRUE(sent.has_value());
  char got = 0;
  EXPECT_EQ(::read(pty.master, &got, 1), 1);
  EXPECT_EQ(got, 'w');

  r.keep_alive.reset();
  r.task.abort();
  EXPECT_TRUE(eventually([&] { return capture.contains("Output channel dropped; aborting..."); }));
}

// A stream of `count` events of `size` bytes for the stop words of `kStreamFormat`, whose
// SONDREL keys lie far apart from one event to the next (so each package is an event of its own).
const packager::PackagerConfig kStreamFormat{"mavik", {0xFA, 0x5A}, {0xEB, 0x0B}};
std::vector<Bytes> far_keyed_events(std::size_t count, std::size_t size) {
  std::vector<Bytes> events;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes e(size);
    for (std::size_t j = 0; j < size; ++j) e[j] = static_cast<std::uint8_t>((i * 31 + j * 7) % 0xE0);
    e[3] = 0;
    e[4] = i % 2 == 0 ? 0x00 : 0x08;  // key 0 or 2048
    e[5] = 0;
    e[size - 2] = 0xFA;
    e[size - 1] = 0x5A;
    events.push_back(std::move(e));
  }
  return events;
}

// With a small cap and nothing taking the data on, the serial reader stops reading at the cap,
// whether the bytes wait as raw blocks or as events of either packager; it goes on once the
// backlog is freed, and nothing is lost.
TEST(SerialReader, StopsAtTheInFlightCapAndGoesOnWhenTheBacklogIsFreed) {
  constexpr std::size_t kCap = std::size_t{256} << 10;
  // Above the cap: one read, and a pass of the packager (at most a quarter of the cap, whose
  // blocks the reader may replace while the pass gathers), whose events may sit in a reused
  // buffer of up to twice their size.
  constexpr std::size_t kSlack = kCap;
  const std::vector<Bytes> events = far_keyed_events(2048, 1000);  // 8 times the cap
  Bytes stream;
  for (const Bytes& e : events) stream.insert(stream.end(), e.begin(), e.end());

  struct Case {
    const char* name;
    std::optional<std::string> model;  // none: no packager, the raw blocks wait
  } cases[] = {{"raw blocks", std::nullopt},
               {"events of the default packager", "mavik"},
               {"SONDREL events", std::string(packager::kSondrelModel)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ReaderRun r;
    logging::CaptureGuard capture;
    auto pool = BufferPool::create(kCap);
    auto [events_tx, events_rx] = runtime::unbounded_channel<EventBatch>();
    auto [answers_tx, answers_rx] = runtime::unbounded_channel<Bytes>();
    runtime::TaskHandle packager_task;
    if (c.model) {
      packager::PackagerConfig format = kStreamFormat;
      format.model = *c.model;
      packager_task =
          r.rt.spawn(packager::run_packager_impl(format, r.raw.second, events_tx, answers_tx, {}, nullptr, pool));
      ASSERT_TRUE(eventually([&] { return has_prefix(capture, "Running package worker with config: "); }));
    }
    auto link = r.rt.block_on(quillon_backend::connection::SerialConnection::create(pty.slave_name, 115200));
    ASSERT_TRUE(link.has_value());
    r.start(Link(*link), pool);

    std::atomic<bool> written{false};
    std::thread writer([&] {
      for (std::size_t at = 0; at < stream.size();) {
        const ssize_t n = ::write(pty.master, stream.data() + at, stream.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      written = true;
    });
    // (No early return from here on: freeing the backlog below lets the writer end.)
    EXPECT_TRUE(eventually([&] { return pool->in_flight() >= kCap; }));
    // A reader that went on would take the rest of the stream meanwhile.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(written.load());
    EXPECT_LE(pool->peak(), kCap + kSlack);

    // Freed as it comes, the whole stream arrives.
    if (c.model) {
      std::vector<Bytes> got;
      while (got.size() < events.size()) {
        auto batch = events_rx.recv_blocking(10s);
        if (!batch) break;
        for (Bytes& e : batch->to_vectors()) got.push_back(std::move(e));
      }
      EXPECT_EQ(got, events);
    } else {
      EXPECT_EQ(collect(r, stream.size()), stream);
    }
    writer.join();
    EXPECT_LE(pool->peak(), kCap + kSlack);
    if (packager_task.valid()) packager_task.abort();
  }
}

class D2xxReader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = quillon_backend::connection::d2xx::load_library(FAKE_D2XX_SO);
    ASSERT_NE(api, nullptr);
    quillon_backend::connection::d2xx::set_api(api);
    auto control = reinterpret_cast<FakeD2xxStateFn>(::dlsym(::dlopen(FAKE_D2XX_SO, RTLD_NOW), "fake_d2xx_state"));
    fake_ = control();
    std::memset(fake_, 0, sizeof *fake_);
    std::strcpy(fake_->open_serial, "FT4X2A");
  }
  void TearDown() override { quillon_backend::connection::d2xx::set_api(nullptr); }
  FakeD2xxState* fake_ = nullptr;
};

TEST_F(D2xxReader, ForwardsReadsPacesAnIdleDeviceAndReleasesItWhenStopped) {
  {
    // An idle device whose reads return at once with nothing (the fake has no time-out).
    ReaderRun r;
    logging::CaptureGuard capture;
    auto link = r.rt.block_on(quillon_backend::connection::D2xxConnection::create("FT4X2A", 3000000));
    ASSERT_TRUE(link.has_value());
    r.start(Link(std::move(*link)));
    link = quillon_backend::error::ConnectionError::Other;  // only the reader holds the device now
    auto cpu = idle_cpu(1000ms);
    EXPECT_LT(cpu, 300ms) << "idle D2XX reader used " << cpu.count() << " us of CPU in 1 s";
    r.keep_alive.reset();
    r.task.abort();
    EXPECT_TRUE(eventually([&] { return capture.contains("Received disconnect request; aborting..."); }));
    // The job's clone was the last (closed on the job's thread).
    EXPECT_TRUE(eventually([&] { return __atomic_load_n(&fake_->close_count, __ATOMIC_SEQ_CST) == 1; }));
  }
  {
    // A device with data: each read's bytes go out as one chunk.
    std::memcpy(fake_->read_data, "xyz", 3);
    fake_->read_length = 3;
    ReaderRun r;
    auto link = r.rt.block_on(quillon_backend::connection::D2xxConnection::create("FT4X2A", 3000000));
    ASSERT_TRUE(link.has_value());
    r.start(Link(std::move(*link)));
    EXPECT_EQ(r.chunk(), (Bytes{'x', 'y', 'z'}));
  }
}

TEST_F(D2xxReader, ACommandWrittenInPartIsAFailedSend) {
  fake_->write_limit = 2;  // the device takes two bytes of each write
  runtime::Runtime rt(2);
  auto [raw_tx, raw_rx] = runtime::unbounded_channel<RawBlock>();
  ConnectionWorker worker(raw_tx);
  auto loop = rt.spawn(worker.start());
  ASSERT_TRUE(rt.block_on(worker.connect_d2xx("FT4X2A", 3000000)).ok());
  auto sent = rt.block_on(worker.send_command(Bytes{0xAD, 0x01, 0x00, 0x02}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), error::ConnectionWorkerError::SendFailed);
  EXPECT_TRUE(rt.block_on(worker.send_command(Bytes{0x01, 0x02})).ok());  // a whole write

  // A register read through the link: written in part, so it fails without waiting.
  auto link = rt.block_on(worker.connection());
  ASSERT_TRUE(link);
  auto [answers_tx, answers_rx] = runtime::unbounded_channel<Bytes>();
  answers::AnswerWorker answer(answers_rx, answers::Answers());
  auto read = rt.block_on(answer.read_with_timeout(*link, Bytes{0xAD, 0x01, 0x00, 0x00}, 10s));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), error::AnswerWorkerError::SendFailed);
  link.reset();
  rt.block_on(worker.stop());
  rt.shutdown();
}

}  // namespace
}  // namespace quillon_backend::workers::connection
