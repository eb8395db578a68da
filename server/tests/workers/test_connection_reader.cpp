// The connection reader over each kind of link: UDP against the simulator and plain sockets,
// serial over a pseudo-terminal, D2XX over the fake vendor library.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>

#include <fmt/format.h>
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
#include "workers/udp_reader.hpp"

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
  runtime::TaskHandle packager;
  std::pair<runtime::Sender<Bytes>, runtime::Receiver<Bytes>> answers = runtime::unbounded_channel<Bytes>();

  void start(Link link, std::shared_ptr<BufferPool> pool = nullptr,
             std::optional<std::chrono::steady_clock::time_point> opened = std::nullopt) {
    auto [tx, rx] = runtime::bounded_channel<KeepAlive>(1);
    keep_alive = std::move(tx);
    task = rt.spawn(run_reader_impl(std::move(link), raw.first, std::move(rx), {}, nullptr, std::move(pool), opened));
  }
  // A link socket to the simulator's board port, which sends to it from now on.
  quillon_backend::connection::UdpSocket udp_link_to(board_sim::Simulator& sim) {
    auto socket = udp_link(rt, sim.port());
    sim.set_peer("127.0.0.1", socket->local_endpoint().port());
    return socket;
  }
  // The bytes of the next block of data (a link's end, which holds none, is passed over).
  std::optional<Bytes> chunk(std::chrono::milliseconds limit = 5s) {
    auto block = raw.second.recv_blocking(limit);
    while (block && block->is_mark()) block = raw.second.recv_blocking(limit);
    if (!block) return std::nullopt;
    return std::move(block->bytes());
  }
  // A packager task behind the reader, sharing `pool` with it, whose events come on the channel
  // returned. Returns once it runs (it drops the raw blocks waiting when it starts).
  runtime::Receiver<EventBatch> start_packager(const packager::PackagerConfig& format,
                                               std::shared_ptr<BufferPool> pool,
                                               const logging::CaptureGuard& capture) {
    auto [events_tx, events_rx] = runtime::unbounded_channel<EventBatch>();
    packager = rt.spawn(packager::run_packager_impl(format, raw.second, events_tx, answers.first, {}, nullptr, pool));
    EXPECT_TRUE(eventually([&] { return has_prefix(capture, "Running package worker with config: "); }));
    return events_rx;
  }
  ~ReaderRun() {
    keep_alive.reset();
    if (task.valid()) task.abort();
    if (packager.valid()) packager.abort();
    rt.shutdown();
  }
};

Bytes datagram(std::size_t size) {
  Bytes d(size);
  for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return d;
}

// The losses that the UDP loss warnings report for datagrams longer than the receive buffer,
// summed over the captured warnings: datagrams and bytes, and the last total since the reader
// started.
struct CutTails {
  std::uint64_t datagrams = 0, bytes = 0, total = 0;
};
CutTails reported_cut_tails(const logging::CaptureGuard& capture) {
  CutTails sum;
  each_loss_clause(capture, " datagrams longer than the receive buffer lost their last ", [&](const char* text) {
    unsigned long long datagrams = 0, bytes = 0, total = 0;
    if (std::sscanf(text,
                    "%llu datagrams longer than the receive buffer lost their last %llu bytes (%llu since the "
                    "reader started)",
                    &datagrams, &bytes, &total) != 3)
      return;
    sum.datagrams += datagrams;
    sum.bytes += bytes;
    sum.total = total;
  });
  return sum;
}

TEST(UdpReader, ForwardsEachDatagramWithoutItsHeader) {
  board_sim::Simulator sim;
  ReaderRun r;
  auto socket = r.udp_link_to(sim);
  logging::CaptureGuard capture;
  r.start(Link(socket));
  struct Case {
    std::size_t size;
    std::size_t forwarded;
  } cases[] = {{17, 1}, {1472, 1456}, {1500, 1484}, {2000, 1484}};
  for (auto& c : cases) {
    Bytes d = datagram(c.size);
    const auto sent = std::chrono::steady_clock::now();
    sim.send_datagram(d);
    auto got = r.raw.second.recv_blocking(5s);
    const auto received = std::chrono::steady_clock::now();
    ASSERT_TRUE(got) << c.size;
    EXPECT_EQ(got->bytes(), Bytes(d.begin() + 16, d.begin() + 16 + static_cast<std::ptrdiff_t>(c.forwarded)))
        << c.size;
    // Stamped with the time the system received it (time rules about the data go by it): after
    // it was sent, and before the block was taken here.
    ASSERT_TRUE(got->first_arrival()) << c.size;
    EXPECT_EQ(got->first_arrival(), got->last_arrival()) << c.size;
    EXPECT_GE(*got->first_arrival(), sent) << c.size;
    EXPECT_LE(*got->first_arrival(), received) << c.size;
  }
  // The cut datagram is reported in the loss warning, not silently shortened.
  EXPECT_TRUE(eventually([&] { return reported_cut_tails(capture).datagrams == 1; }));
  EXPECT_EQ(reported_cut_tails(capture).bytes, 500u);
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
    auto socket = r.udp_link_to(sim);
    logging::CaptureGuard capture;
    r.start(Link(socket));
    sim.send_datagram(datagram(c.size));
    EXPECT_TRUE(eventually([&] { return r.task.is_finished(); })) << c.size;
    EXPECT_TRUE(capture.contains(c.message)) << c.size;
    sim.send_datagram(datagram(40));  // no longer read
    EXPECT_EQ(r.chunk(200ms), std::nullopt);
  }
}

// A board port without a listener: each datagram the link sends there draws an ICMP report,
// and the next receive on the socket fails once with ECONNREFUSED (a send that comes first takes
// the error instead and fails itself). Receiving goes on, and the refused receives are logged at
// most once a second with their count: the first at once, the next a second after it (whether
// or not more come by then), and what is left when the reader ends.
TEST(UdpReader, RefusedReceivesAreLoggedOnceASecondWithTheirCountAndReceivingGoesOn) {
  std::uint16_t board_port;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, loopback(0));
    board_port = probe.local_endpoint().port();
  }
  ReaderRun r;
  auto socket = udp_link(r.rt, board_port);
  logging::CaptureGuard capture;
  const auto started = std::chrono::steady_clock::now();
  r.start(Link(socket));
  const std::string refused_text =
      " since the last report; receiving goes on. Last error: Os { code: 111, kind: ConnectionRefused, message: "
      "\"Connection refused\" }";
  // The refused receives' lines, and the counts they report.
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events())
      if (e.message.rfind("Error receiving data from the socket ", 0) == 0) {
        EXPECT_EQ(e.level, logging::Level::Warn) << e.message;
        out.push_back(e.message);
      }
    return out;
  };
  auto counts = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& line : lines()) {
      unsigned long long count = 0;
      char times[8] = {};
      EXPECT_EQ(std::sscanf(line.c_str(), "Error receiving data from the socket %llu %5s since", &count, times), 2)
          << line;
      EXPECT_EQ(std::string(times), count == 1 ? "time" : "times") << line;
      EXPECT_TRUE(line.ends_with(refused_text)) << line;
      out.push_back(count);
    }
    return out;
  };
  auto sum = [](const std::vector<std::uint64_t>& c) { return std::accumulate(c.begin(), c.end(), std::uint64_t{0}); };
  // Sends until `done`, a datagram every few milliseconds: the system sends about 1000 ICMP
  // reports a second at most, for every program on the machine.
  std::uint64_t sent = 0;
  const Bytes command{0xAD, 0x01, 0x00, 0x01};
  auto send_until = [&](const std::function<bool()>& done) {
    int looks = 0;
    return eventually(
        [&] {
          boost::system::error_code refused;
          if (looks++ % 5 == 0 && socket->send(asio::buffer(command), 0, refused) == command.size()) ++sent;
          return done();
        },
        60s);
  };
  ASSERT_TRUE(send_until([&] { return !lines().empty(); }));
  EXPECT_EQ(lines().front(), "Error receiving data from the socket 1 time" + refused_text);
  // Many refused receives, in a few lines.
  ASSERT_TRUE(send_until([&] { return lines().size() >= 2 && sum(counts()) >= 20; }));
  EXPECT_FALSE(r.task.is_finished());

  // The board comes up on that port; its datagrams are forwarded.
  board_sim::Simulator sim(board_sim::Options{.port = board_port});
  sim.set_peer("127.0.0.1", socket->local_endpoint().port());
  sim.send_payload(Bytes{0x42});
  EXPECT_EQ(r.chunk(), Bytes{0x42});

  r.keep_alive.reset();
  r.task.abort();
  ASSERT_TRUE(eventually([&] { return r.task.is_finished(); }));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  // One line a second at most, and one when the reader ended, each with a count of one or more:
  // together no more refused receives than datagrams sent.
  const auto all = counts();
  EXPECT_LE(all.size(), 2 + static_cast<std::size_t>(seconds.count()));
  for (auto count : all) EXPECT_GE(count, 1u);
  EXPECT_LE(sum(all), sent);
}

TEST(UdpReader, ClosedKeepAliveEndsTheReaderAfterTheNextDatagram) {
  board_sim::Simulator sim;
  ReaderRun r;
  auto socket = r.udp_link_to(sim);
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

// A link's start and end are seams: the reader marks the link's first data unless it found the link
// empty in a read that began more than 50 ms after the link opened (only then is the board known
// to have been quiet since), and its last block, however it ends, is the link's end, carrying the
// start of its last read that found the link empty after the data (a pause the packager may
// count) or, when its last read brought data, that data's time.
TEST(UdpReader, MarksTheLinksFirstDataAndEndsWithTheLinksEnd) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> opened_ago;
    bool waiting;  // the first datagram waits before the reader starts; else after an empty read
    bool marked;
    bool aborted;  // or ended by its keep-alive after a datagram
  } cases[] = {
      {"data waiting at the start", 0ms, true, true, true},
      {"data waiting at the start, long after the opening", 60ms, true, true, false},
      {"data after the link was quiet for more than 50 ms", 60ms, false, false, true},
      {"no opening told", std::nullopt, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_sim::Simulator sim;
    ReaderRun r;
    auto socket = r.udp_link_to(sim);
    std::optional<std::chrono::steady_clock::time_point> opened;
    if (c.opened_ago) opened = std::chrono::steady_clock::now() - *c.opened_ago;
    const auto pool = BufferPool::create();
    if (c.waiting) {
      ASSERT_TRUE(sim.send_payload(Bytes{0x01}));
    }
    r.start(Link(socket), pool, opened);
    if (!c.waiting) {
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(eventually([&] { return pool->reads().last_empty() > started; }));
      ASSERT_TRUE(sim.send_payload(Bytes{0x01}));
    }
    auto first = r.raw.second.recv_blocking(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes(), Bytes{0x01});
    EXPECT_EQ(first->unknown_start(), c.marked);
    RawBlock last_data = std::move(*first);
    std::optional<RawBlock> end;
    if (c.aborted) {
      ASSERT_TRUE(sim.send_payload(Bytes{0x02}));
      auto second = r.raw.second.recv_blocking(5s);
      ASSERT_TRUE(second);
      EXPECT_FALSE(second->unknown_start());
      last_data = std::move(*second);
      // Ended while idle: its last read found the link empty after the data.
      const auto before = pool->reads().last_empty();
      ASSERT_TRUE(eventually([&] { return pool->reads().last_empty() != before; }));
      r.task.abort();
      end = r.raw.second.recv_blocking(5s);
    } else {
      // Told to end after its next datagram: that is this one, or, had it looked after the first
      // was taken here, the first.
      r.keep_alive.reset();
      ASSERT_TRUE(sim.send_payload(Bytes{0x02}));
      for (end = r.raw.second.recv_blocking(5s); end && !end->is_link_end(); end = r.raw.second.recv_blocking(5s)) {
        EXPECT_FALSE(end->unknown_start());
        last_data = std::move(*end);
      }
    }
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->is_link_end());
    EXPECT_TRUE(end->bytes().empty());
    ASSERT_TRUE(end->first_arrival());
    if (c.aborted)
      EXPECT_GT(*end->first_arrival(), *last_data.last_arrival());
    else
      EXPECT_EQ(*end->first_arrival(), *last_data.last_arrival());
    EXPECT_TRUE(eventually([&] { return r.task.is_finished(); }));
    EXPECT_EQ(r.raw.second.recv_blocking(100ms), std::nullopt);
  }
}

// The first datagram that arrives after commands were written to the link starts a block marked
// with them, so that the packager can tell their answer (a read's carries its id) from other
// bytes; the datagrams after it, and those that came before the commands, are not marked.
TEST(UdpReader, MarksTheFirstDatagramAfterCommandsWithThem) {
  board_sim::Simulator sim;
  sim.set_mute([](const Bytes&) { return true; });  // the test sends the board's data itself
  ReaderRun r;
  Link link(r.udp_link_to(sim));
  const auto pool = BufferPool::create();
  r.start(link.clone(), pool);
  const auto block = [&] {
    auto b = r.raw.second.recv_blocking(5s);
    while (b && b->is_mark()) b = r.raw.second.recv_blocking(5s);
    return b;
  };
  ASSERT_TRUE(sim.send_payload(Bytes{0x01}));
  auto before = block();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->after_commands());

  const Bytes read{0xAD, 0x01, 0x00, 0x07}, answer{0xAD, 0x01, 0x00, 0x00, 0x00, 0x07, 0xEB, 0x0B};
  ASSERT_TRUE(r.rt.block_on(link.send(read)).has_value());
  ASSERT_TRUE(sim.send_payload(answer));
  auto first = block();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes(), answer);
  ASSERT_TRUE(first->after_commands());
  EXPECT_TRUE(first->commands().answered_by(answer));
  EXPECT_FALSE(first->commands().answered_by(Bytes{0xAD, 0x01, 0x00, 0x00, 0x00, 0x08, 0xEB, 0x0B}));
  ASSERT_TRUE(sim.send_payload(Bytes{0x02}));
  auto next = block();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->after_commands());

  // A command, then two datagrams back to back: the block begins with the first and carries the mark.
  ASSERT_TRUE(r.rt.block_on(link.send(Bytes{0x0A, 0x0B})).has_value());
  ASSERT_TRUE(sim.send_payload(Bytes{0x03}));
  ASSERT_TRUE(sim.send_payload(Bytes{0x04}));
  auto plain = block();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes().front(), 0x03);
  EXPECT_TRUE(plain->commands().answered_by(Bytes{0x00, 0xEB, 0x0B}));
  if (plain->bytes().size() == 1) {
    auto rest = block();
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->after_commands());
  }
}

// Nothing takes the raw blocks on (the packager is behind): the reader forwards into the room
// that the events leave under the cap and the raw bound beyond it, then drops what it receives
// and goes on receiving; the drops are reported, and the first block forwarded after them is
// marked. With the cap full of events the raw bound alone is left. Events that a packager dropped
// because such drops cut them short are reported with them, once there are any.
TEST(UdpReader, DropsWhatIsBeyondTheRawBoundAndReportsIt) {
  constexpr std::size_t kCap = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::size_t room;  // left under the cap by the events held
    std::size_t forwarded;
    std::uint64_t cut_events;  // counted as a packager counts them
  } cases[] = {
      // 5000 bytes: the first block at or past the raw bound of 4096.
      {"events fill the cap", 0, 5, 0},
      // 7000 bytes: the first at or past 2500 + 4096.
      {"events leave room under the cap", 2500, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board_sim::Simulator sim;
    ReaderRun r;
    auto socket = r.udp_link_to(sim);
    logging::CaptureGuard capture;
    auto pool = BufferPool::create(kCap, 4096);
    const PooledBuffer events = pool->take(kCap - c.room);
    ASSERT_EQ(pool->events_in_flight(), kCap - c.room);
    r.start(Link(socket), pool);
    const Bytes payload(1000, 0x42);
    // One datagram at a time, each handled before the next, so that each is a block of its own.
    for (std::size_t k = 1; k <= 20; ++k) {
      ASSERT_TRUE(sim.send_payload(payload));
      ASSERT_TRUE(eventually([&] { return r.raw.second.size() + pool->drops().raw_blocks == k; })) << k;
    }
    const std::uint64_t dropped = 20 - c.forwarded;
    pool->drop_cut(c.cut_events, c.cut_events * 150);
    EXPECT_EQ(r.raw.second.size(), c.forwarded);
    EXPECT_EQ(pool->drops(), (DropCounts{.raw_blocks = dropped,
                                         .raw_bytes = dropped * 1000,
                                         .cut_events = c.cut_events,
                                         .cut_bytes = c.cut_events * 150}));
    // Reported within a second, in one warning or more, beside the system's drops (none here).
    std::string last;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : capture.events())
        if (e.message.rfind("Board data lost: ", 0) == 0) last = e.message;
      return reported_losses(capture).raw_bytes == dropped * 1000 &&
             (c.cut_events == 0 || last.find(" events cut short") != std::string::npos);
    }));
    EXPECT_EQ(last.rfind("Board data lost: 0 receives dropped by the system (receive queue full; 0 since the reader "
                         "started; each a datagram, or a run of datagrams the system had joined), 0 datagrams "
                         "dropped here (0 since the reader started), 0 events (0 bytes) dropped at the in-flight "
                         "cap (0 since the reader started), ",
                         0),
              0u)
        << last;
    const std::string cut =
        c.cut_events == 0 ? ""
                          : fmt::format(", {} events cut short by these losses or at seams (a link's start or end, a "
                                        "restart of the packager), whose other {} bytes were dropped too ({} since the "
                                        "reader started)",
                                        c.cut_events, c.cut_events * 150, c.cut_events);
    EXPECT_TRUE(last.ends_with(fmt::format("dropped while the packager was behind ({} since the reader started){}; 1 "
                                           "MiB of 1 MiB in flight",
                                           dropped, cut)))
        << last;

    for (RawBlock& block : r.raw.second.drain()) EXPECT_FALSE(block.after_drop());
    ASSERT_TRUE(sim.send_payload(Bytes{0x01, 0x02}));
    auto next = r.raw.second.recv_blocking(5s);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->after_drop());
    EXPECT_EQ(next->bytes(), (Bytes{0x01, 0x02}));
  }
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

// The bytes of `first` and of the chunks after it, until `count` bytes came.
Bytes collect_after(ReaderRun& r, RawBlock first, std::size_t count) {
  Bytes all = std::move(first.bytes());
  if (all.size() < count) {
    Bytes rest = collect(r, count - all.size());
    all.insert(all.end(), rest.begin(), rest.end());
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
  const auto written = std::chrono::steady_clock::now();
  pty.write(Bytes{'a', 'b', 'c'});
  auto first = r.raw.second.recv_blocking(5s);
  ASSERT_TRUE(first);
  // Stamped when it was read (time rules about the data go by it).
  ASSERT_TRUE(first->first_arrival());
  EXPECT_EQ(first->first_arrival(), first->last_arrival());
  EXPECT_GE(*first->first_arrival(), written);
  EXPECT_LE(*first->first_arrival(), std::chrono::steady_clock::now());
  EXPECT_EQ(collect_after(r, std::move(*first), 3), (Bytes{'a', 'b', 'c'}));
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
  // Its last block is the link's end.
  std::optional<RawBlock> end = r.raw.second.recv_blocking(5s);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->is_link_end());
}

// A device link's first data is marked unless the reader found the link quiet for more than 50 ms
// since it opened.
TEST(SerialReader, MarksTheLinksFirstDataUnlessTheLinkWasFoundQuiet) {
  for (const bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "found quiet for more than 50 ms" : "data waiting at the start");
    Pty pty;
    ReaderRun r;
    auto link = r.rt.block_on(quillon_backend::connection::SerialConnection::create(pty.slave_name, 115200));
    ASSERT_TRUE(link.has_value());
    const auto pool = BufferPool::create();
    const auto opened = std::chrono::steady_clock::now() - (quiet ? 60ms : 0ms);
    if (!quiet) pty.write(Bytes{'a'});
    r.start(Link(*link), pool, opened);
    if (quiet) {
      ASSERT_TRUE(eventually([&] { return pool->reads().last_empty() > opened + 50ms; }));
      pty.write(Bytes{'a'});
    }
    auto first = r.raw.second.recv_blocking(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->unknown_start(), !quiet);
    pty.write(Bytes{'b'});
    auto second = r.raw.second.recv_blocking(5s);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->unknown_start());
    r.keep_alive.reset();
    r.task.abort();
  }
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

// With a small cap and nothing taking the data on, the serial reader reads the whole line all the
// same: the events beyond the cap (of either packager) are dropped as they are cut, or, without a
// packager, the reads beyond the raw bound. Every drop is reported, what is handed on is what
// the board sent, in order, and once the backlog is freed new data comes through again.
TEST(SerialReader, ReadsOnAtTheCapAndReportsWhatIsDropped) {
  constexpr std::size_t kCap = std::size_t{256} << 10;
  constexpr std::size_t kSmallRawBound = std::size_t{32} << 10;
  constexpr std::size_t kEventSize = 1000;
  const std::vector<Bytes> events = far_keyed_events(2049, kEventSize);  // 8 times the cap, and one more
  const std::vector<Bytes> streamed(events.begin(), events.end() - 1);
  Bytes stream;
  for (const Bytes& e : streamed) stream.insert(stream.end(), e.begin(), e.end());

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
    // Without a packager a small raw bound, which the reads reach; with one, a raw bound the
    // stream never reaches, so that every event lost is an event dropped at the cap.
    auto pool = BufferPool::create(kCap, c.model ? kRawBound : kSmallRawBound);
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
    // Nothing is taken on while the board writes: a reader that stopped at the cap would leave
    // the writer blocked on a full line. (Should it, the backlog is freed so that the writer ends.)
    const bool read_on = eventually([&] { return written.load(); }, 30s);
    EXPECT_TRUE(read_on) << "the reader stopped reading";
    if (!read_on)
      (void)eventually([&] {
        (void)events_rx.drain();
        if (!c.model) (void)r.raw.second.drain();
        return written.load();
      });
    writer.join();

    // Everything the board sent is handed on or reported dropped.
    if (c.model) {
      // Nothing is taken on before the packager has cut all that the reader gave it: however far
      // behind the reader it ran, the events beyond the cap are dropped then.
      EXPECT_TRUE(eventually([&] { return pool->raw_in_flight() == 0; }, 30s))
          << pool->raw_in_flight() << " bytes of raw blocks still wait";
      std::vector<Bytes> got;
      const auto take = [&] {
        for (EventBatch& batch : events_rx.drain())
          for (Bytes& e : batch.to_vectors()) got.push_back(std::move(e));
        return got.size();
      };
      EXPECT_TRUE(eventually([&] { return take() + reported_losses(capture).events == streamed.size(); }, 30s))
          << got.size() << " events handed on, " << reported_losses(capture).events << " reported dropped";
      EXPECT_GT(pool->drops().events, 0u);
      EXPECT_EQ(reported_losses(capture).events, pool->drops().events);
      // In order, as the board sent them.
      auto next = streamed.begin();
      for (const Bytes& e : got) {
        next = std::find(next, streamed.end(), e);
        ASSERT_NE(next, streamed.end()) << "an event handed on is no event sent after the previous one";
        ++next;
      }
      // Above the cap: at most the events of one pass (a quarter of the cap, one read and the
      // event assembled before), in a buffer of up to twice their size; and the raw blocks.
      EXPECT_LE(pool->peak(), kCap + 2 * (kCap / 4 + kDeviceBufferSize + kEventSize) + pool->raw_peak());
      // The backlog freed, the next event comes through.
      pty.write(events.back());
      EXPECT_TRUE(eventually([&] { return take() > 0 && got.back() == events.back(); }, 10s));
    } else {
      // Nothing takes the blocks on: the first reads wait, in the room under the cap (no events
      // take any) and the raw bound beyond it, the rest are dropped. (A waiting block counts its
      // bytes: a read's vector is made to its size.)
      EXPECT_TRUE(eventually([&] { return pool->raw_in_flight() + pool->drops().raw_bytes == stream.size(); }, 30s))
          << pool->raw_in_flight() << " bytes waiting, " << pool->drops().raw_bytes << " dropped";
      EXPECT_TRUE(eventually([&] { return reported_losses(capture).raw_bytes == pool->drops().raw_bytes; }));
      EXPECT_GT(pool->drops().raw_bytes, 0u);
      EXPECT_GT(pool->raw_peak(), kCap);
      EXPECT_LE(pool->raw_peak(), kCap + kSmallRawBound + kDeviceBufferSize);
      Bytes got;
      for (RawBlock& block : r.raw.second.drain()) {
        EXPECT_FALSE(block.after_drop());
        got.insert(got.end(), block.bytes().begin(), block.bytes().end());
      }
      EXPECT_EQ(got, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(got.size())));
      EXPECT_EQ(got.size() + pool->drops().raw_bytes, stream.size());
      // The backlog freed, the next read comes through, marked as coming after dropped bytes.
      pty.write(events.back());
      auto block = r.raw.second.recv_blocking(10s);
      ASSERT_TRUE(block);
      EXPECT_TRUE(block->after_drop());
      EXPECT_EQ(collect_after(r, std::move(*block), events.back().size()), events.back());
    }
    for (const auto& e : capture.events()) {
      if (e.message.rfind("Board data lost: ", 0) == 0) {
        EXPECT_EQ(e.level, logging::Level::Warn) << e.message;
      }
    }
    if (packager_task.valid()) packager_task.abort();
  }
}

// What the system holds for a socket: the bytes queued and its count of datagrams dropped
// (receive queue full).
struct SocketMemory {
  std::uint32_t queued = 0, drops = 0;
  friend bool operator==(const SocketMemory&, const SocketMemory&) = default;
};
SocketMemory socket_memory(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len), 0);
  return {info[SK_MEMINFO_RMEM_ALLOC], info[SK_MEMINFO_DROPS]};
}

// The system drops datagrams in the middle of events (a reader held up, a small receive buffer,
// a flood): the datagrams flooded into the socket before the reader starts overflow its buffer.
// The reader marks the data after each gap as after a drop, so that the packager stores every
// event that arrived whole and none in part (two events joined, or a tail), and the loss warning
// counts the events it dropped. Some of the datagrams the reader finds queued carry a drop count
// lower than the one at its start (queued between two floods, before it started): they make
// neither a gap nor a count of their own. Each event is three datagrams; a few events of one
// datagram go first, some of which the test reads off the socket itself to make room for one
// more datagram between the floods.
TEST(UdpReader, DatagramsTheSystemDropsCutNoStoredEventShort) {
  constexpr std::size_t kPayload = 1000;
  constexpr std::size_t kPerEvent = 3;
  constexpr std::size_t kSingles = 10;
  std::vector<Bytes> events = far_keyed_events(kSingles, kPayload);
  for (Bytes& e : far_keyed_events(64, kPerEvent * kPayload)) events.push_back(std::move(e));
  std::vector<Bytes> datagrams;
  std::vector<std::size_t> event_of;  // the event of each datagram
  for (std::size_t e = 0; e < events.size(); ++e)
    for (std::size_t at = 0; at < events[e].size(); at += kPayload) {
      datagrams.emplace_back(events[e].begin() + static_cast<std::ptrdiff_t>(at),
                             events[e].begin() + static_cast<std::ptrdiff_t>(at + kPayload));
      event_of.push_back(e);
    }
  const auto first_of_event = [&](std::size_t d) { return d == 0 || event_of[d - 1] != event_of[d]; };

  board_sim::Simulator sim;
  ReaderRun r;
  auto socket = r.udp_link_to(sim);
  const int fd = socket->native_handle();
  // As the connection worker makes it (each datagram carries the system's drop count), but with a
  // small receive buffer.
  const int on = 1, small = 16384;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on), 0);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  std::vector<bool> delivered(datagrams.size(), false);
  std::size_t next = 0;  // datagram
  // Sends the next datagram and waits until the socket has queued or dropped it.
  const auto send = [&]() -> bool {
    const SocketMemory before = socket_memory(fd);
    EXPECT_TRUE(sim.send_payload(datagrams.at(next)));
    SocketMemory after;
    EXPECT_TRUE(eventually([&] { return (after = socket_memory(fd)) != before; })) << "datagram " << next;
    const bool queued = after.drops == before.drops;
    delivered[next++] = queued;
    return queued;
  };
  // Floods until a datagram is dropped, then on until the first datagram of an event is dropped:
  // the gap cuts the event before it (if it began in the middle of one) and the one after it.
  const auto flood = [&] {
    while (send()) ASSERT_LT(next, datagrams.size());
    while (!first_of_event(next - 1)) ASSERT_FALSE(send()) << "the queue took datagram " << next - 1;
  };
  ASSERT_NO_FATAL_FAILURE(flood());
  ASSERT_GT(next, kSingles) << "the queue holds fewer datagrams than the test's first events";
  // Room for a datagram (or a few) queued with the drop count of the first flood (the system
  // may give back the memory of the datagrams read only a few at a time); then a second flood.
  const std::uint32_t full = socket_memory(fd).queued;
  std::size_t read_off = 0;
  Bytes slot(2048);
  do {
    ASSERT_LT(read_off, kSingles) << "reading the first events off the socket made no room";
    ASSERT_EQ(::recv(fd, slot.data(), slot.size(), MSG_DONTWAIT), static_cast<ssize_t>(16 + kPayload));
    delivered[read_off++] = false;
  } while (socket_memory(fd).queued >= full);
  ASSERT_TRUE(send()) << "no datagram was queued between the floods";
  ASSERT_NO_FATAL_FAILURE(flood());
  const std::uint32_t dropped = socket_memory(fd).drops;
  ASSERT_GT(dropped, 0u);

  // The reader, with the packager behind it; the rest comes once it reads, into a large buffer.
  logging::CaptureGuard capture;
  auto pool = BufferPool::create();
  runtime::Receiver<EventBatch> events_rx = r.start_packager(kStreamFormat, pool, capture);
  const int large = 1 << 20;  // (the system may grant less: enough for the few events to come)
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large), 0);
  r.start(Link(socket), pool);
  const std::size_t last_event = event_of[next] + 3;
  for (; next < datagrams.size() && event_of[next] < last_event; ++next) {
    ASSERT_TRUE(sim.send_payload(datagrams[next]));
    delivered[next] = true;
  }
  ASSERT_TRUE(eventually([&] { return socket_memory(fd).queued == 0; }));  // all read
  ASSERT_EQ(socket_memory(fd).drops, dropped) << "datagrams sent after the floods were dropped";

  // Stored: each event that arrived whole. Dropped by the packager and counted: each that arrived
  // in part.
  std::vector<std::size_t> whole;  // events, by index
  std::uint64_t in_part = 0;
  for (std::size_t e = 0; e < event_of[next - 1] + 1; ++e) {
    std::size_t got = 0, of = 0;
    for (std::size_t d = 0; d < next; ++d)
      if (event_of[d] == e) {
        ++of;
        got += delivered[d] ? 1 : 0;
      }
    if (got == of) whole.push_back(e);
    if (got > 0 && got < of) ++in_part;
  }
  ASSERT_GE(in_part, 2u);  // before the first gap (perhaps), after it, after the second
  std::vector<std::size_t> stored;  // events, by index (events.size(): one not sent)
  const auto take = [&] {
    for (EventBatch& batch : events_rx.drain())
      for (const Bytes& e : batch.to_vectors())
        stored.push_back(static_cast<std::size_t>(std::find(events.begin(), events.end(), e) - events.begin()));
    return stored.size();
  };
  // The totals since the reader started in the last loss warning: the number after `clause`, or
  // in the parenthesis after it.
  const auto reported = [&](std::string_view clause, bool in_parenthesis) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> total;
    for (const auto& e : capture.events()) {
      if (e.message.rfind("Board data lost: ", 0) != 0) continue;
      auto at = e.message.find(clause);
      if (at == std::string::npos) continue;
      at = in_parenthesis ? e.message.find('(', at) + 1 : at + clause.size();
      total = std::stoull(e.message.substr(at));
    }
    return total;
  };
  const auto cut = [&] { return reported(" bytes were dropped too (", false); };
  EXPECT_TRUE(eventually([&] { return take() >= whole.size() && cut() == in_part; }))
      << take() << " events handed on of " << whole.size() << "; " << cut().value_or(0) << " reported cut short of "
      << in_part;
  take();
  EXPECT_EQ(stored, whole);
  EXPECT_EQ(pool->drops().cut_events, in_part);
  // The system's drops were all before the reader started: none is its own.
  EXPECT_EQ(reported(" receives dropped by the system (receive queue full; ", false), 0u);
}

// The steady times read around the sends of a run of datagrams: the system received each in
// between. A receive time on the steady clock is never early, but may be late by the spread of
// the reader's two clock reads (microseconds; more only where its thread is held up between
// them): far less than the 60 ms the reader starts late, which a time it got to the datagrams
// would show.
struct SendWindow {
  static constexpr std::chrono::milliseconds kLateBy{5};
  std::chrono::steady_clock::time_point before, after;
  bool holds(std::chrono::steady_clock::time_point t) const { return t >= before && t <= after + kLateBy; }
};
// Sends each of `payloads` (with the simulator's header) in one go, and says when.
SendWindow send_all(board_sim::Simulator& sim, const std::vector<Bytes>& payloads) {
  SendWindow w{std::chrono::steady_clock::now(), {}};
  for (const Bytes& p : payloads) EXPECT_TRUE(sim.send_payload(p));
  w.after = std::chrono::steady_clock::now();
  return w;
}

// Waits until the system stamps datagrams when they arrive. It starts a moment after the first
// socket asks for receive times (until then a datagram is stamped when it is read), which a
// datagram on a probe socket shows: stamped before it is read.
void wait_for_arrival_stamps() {
  const int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int on = 1;
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  EXPECT_TRUE(eventually([&] {
    const std::uint8_t probe = 1;
    if (::sendto(tx, &probe, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address) != 1) return false;
    timespec before_read{};
    ::clock_gettime(CLOCK_REALTIME, &before_read);
    std::uint8_t byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timespec))];
    msghdr h{};
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    if (::recvmsg(rx, &h, 0) != 1) return false;
    const cmsghdr* c = CMSG_FIRSTHDR(&h);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) return false;
    timespec stamp{};
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    return std::pair(stamp.tv_sec, stamp.tv_nsec) < std::pair(before_read.tv_sec, before_read.tv_nsec);
  })) << "the system does not stamp datagrams when they arrive";
  ::close(rx);
  ::close(tx);
}

// The two halves of a stream, `gap` apart, queued on a link socket (made as the connection
// worker makes it) before its reader starts, and the reader started more than 50 ms after the
// second: a reader held up on a busy machine finds them so. `start` starts the reader. Returns
// the windows of the two halves' sends, or none when the machine took so long over the sends
// that the halves may have arrived more than 50 ms apart although `gap` is shorter.
std::optional<std::pair<SendWindow, SendWindow>> queue_halves_then_start(
    board_sim::Simulator& sim, const quillon_backend::connection::UdpSocket& socket,
    const std::vector<Bytes>& first, std::chrono::milliseconds gap, const std::vector<Bytes>& second,
    const std::function<void()>& start) {
  mark_receives(socket->native_handle());
  wait_for_arrival_stamps();
  const SendWindow a = send_all(sim, first);
  std::this_thread::sleep_for(gap);
  const SendWindow b = send_all(sim, second);
  if (gap <= kArrivalGapLimit && b.after - a.before > kArrivalGapLimit) return std::nullopt;
  std::this_thread::sleep_for(kArrivalGapLimit + 10ms);  // the reader held up
  start();
  return std::pair{a, b};
}

// A reader that finds the datagrams queued stamps each block with the system's receive times of
// its first and last datagram, not with the time it got to them, and ends a block where two
// datagrams arrived more than 50 ms apart, also inside one batch.
TEST(UdpReader, BlocksCarryTheReceiveTimesOfTheirDatagramsAndEndAtAPause) {
  const std::vector<Bytes> first{Bytes(100, 0x11), Bytes(100, 0x12), Bytes(100, 0x13)};
  const std::vector<Bytes> second{Bytes(100, 0x21), Bytes(100, 0x22), Bytes(100, 0x23)};
  const auto joined = [](const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  for (const auto gap : {15ms, 60ms}) {
    SCOPED_TRACE(std::to_string(gap.count()) + " ms apart");
    std::optional<std::pair<SendWindow, SendWindow>> sent;
    std::vector<RawBlock> blocks;
    // A machine too busy to send the halves within 50 ms of each other gets more tries.
    for (int attempt = 0; attempt < 10 && !sent; ++attempt) {
      board_sim::Simulator sim;
      ReaderRun r;
      auto socket = r.udp_link_to(sim);
      sent = queue_halves_then_start(sim, socket, first, gap, second, [&] { r.start(Link(socket)); });
      if (!sent) continue;
      std::size_t bytes = 0;
      while (bytes < 600) {
        auto block = r.raw.second.recv_blocking(5s);
        ASSERT_TRUE(block) << bytes << " bytes came";
        bytes += block->bytes().size();
        blocks.push_back(std::move(*block));
      }
    }
    if (!sent) GTEST_SKIP() << "the machine never sent the halves within 50 ms of each other";
    const auto& [a, b] = *sent;
    for (const RawBlock& block : blocks) {
      ASSERT_TRUE(block.first_arrival() && block.last_arrival());
      EXPECT_FALSE(block.after_drop());
    }
    if (gap <= kArrivalGapLimit) {
      ASSERT_EQ(blocks.size(), 1u);
      EXPECT_EQ(blocks[0].bytes(), joined({joined(first), joined(second)}));
      EXPECT_TRUE(a.holds(*blocks[0].first_arrival()));
      EXPECT_TRUE(b.holds(*blocks[0].last_arrival()));
    } else {
      ASSERT_EQ(blocks.size(), 2u);
      EXPECT_EQ(blocks[0].bytes(), joined(first));
      EXPECT_EQ(blocks[1].bytes(), joined(second));
      EXPECT_TRUE(a.holds(*blocks[0].first_arrival()) && a.holds(*blocks[0].last_arrival()));
      EXPECT_TRUE(b.holds(*blocks[1].first_arrival()) && b.holds(*blocks[1].last_arrival()));
    }
  }
}

// An event package for the SONDREL packager whose key is `key`: `size` bytes ending with the
// stop word of `kStreamFormat`, its other bytes below 0xE0.
Bytes keyed_package(std::uint16_t key, std::size_t size) {
  Bytes p(size);
  for (std::size_t j = 0; j < size; ++j) p[j] = static_cast<std::uint8_t>((key * 31 + j * 7) % 0xE0);
  p[3] = static_cast<std::uint8_t>(key >> 12);
  p[4] = static_cast<std::uint8_t>((key >> 8) & 0x0F);
  p[5] = static_cast<std::uint8_t>(key & 0xFF);
  p[size - 2] = 0xFA;
  p[size - 1] = 0x5A;
  return p;
}

// The SONDREL packager behind a reader held up (started late) while the halves of an event
// arrive: halves 15 ms apart form one event, halves 60 ms apart two, though the reader reads
// both in one batch; the last event is closed once the reader has found the socket empty (the
// stream still open).
TEST(SondrelStall, AReaderHeldUpWhileAnEventArrivesSplitsItOnlyAtARealPause) {
  const std::vector<Bytes> first{keyed_package(1000, 200), keyed_package(1001, 200)};
  const std::vector<Bytes> second{keyed_package(1002, 200), keyed_package(1003, 200)};
  const auto joined = [](std::initializer_list<std::vector<Bytes>> halves) {
    Bytes out;
    for (const auto& half : halves)
      for (const Bytes& p : half) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::chrono::milliseconds gap;
    std::vector<Bytes> events;
  } cases[] = {{15ms, {joined({first, second})}}, {60ms, {joined({first}), joined({second})}}};
  const packager::PackagerConfig format{std::string(packager::kSondrelModel), {0xFA, 0x5A}, {0xEB, 0x0B}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap.count()) + " ms apart");
    std::vector<Bytes> events;
    bool sent = false;
    for (int attempt = 0; attempt < 10 && !sent; ++attempt) {
      board_sim::Simulator sim;
      ReaderRun r;
      auto socket = r.udp_link_to(sim);
      logging::CaptureGuard capture;
      auto pool = BufferPool::create();
      runtime::Receiver<EventBatch> events_rx = r.start_packager(format, pool, capture);
      sent = queue_halves_then_start(sim, socket, first, c.gap, second, [&] { r.start(Link(socket), pool); })
                 .has_value();
      while (sent && events.size() < c.events.size()) {
        auto batch = events_rx.recv_blocking(10s);
        ASSERT_TRUE(batch) << events.size() << " events came";
        for (Bytes& e : batch->to_vectors()) events.push_back(std::move(e));
      }
    }
    if (!sent) GTEST_SKIP() << "the machine never sent the halves within 50 ms of each other";
    EXPECT_EQ(events, c.events);
  }
}

// The board sends some datagrams longer than the receive buffer: the reader keeps the first
// 1500 bytes of each (its payload's first 1484) and the rest is lost, inside an event. Neither
// packager stores that event in part or joined across the cut with what follows: every event
// stored is one the board sent, whole and in order, and every event away from a cut is stored.
// The cut tails are counted in the loss warning, and the events they cut short with the
// packager's own count of them.
TEST(UdpReader, DatagramsLongerThanTheBufferCutNoStoredEventShort) {
  constexpr std::size_t kEvents = 40, kEventSize = 1000;
  constexpr std::size_t kHead = 584;  // of the event after the first, in the long datagram
  const std::vector<Bytes> events = far_keyed_events(kEvents, kEventSize);
  // One event a datagram; every fourth time an event and the start of the next in one payload
  // of 1584 bytes (100 of them past the buffer, inside that next event), then the rest of it.
  std::vector<Bytes> payloads;
  std::vector<std::size_t> torn;  // events, by index
  for (std::size_t e = 0; e < kEvents;) {
    if (e % 4 == 2 && e + 2 < kEvents) {
      Bytes both = events[e];
      both.insert(both.end(), events[e + 1].begin(), events[e + 1].begin() + kHead);
      payloads.push_back(std::move(both));
      payloads.emplace_back(events[e + 1].begin() + kHead, events[e + 1].end());
      torn.push_back(e + 1);
      e += 2;
    } else {
      payloads.push_back(events[e++]);
    }
  }
  const std::uint64_t long_datagrams = torn.size();
  const auto near_a_cut = [&](std::size_t e) {
    return std::find(torn.begin(), torn.end(), e) != torn.end() ||
           (e > 0 && std::find(torn.begin(), torn.end(), e - 1) != torn.end());
  };

  for (const std::string& model : {std::string("mavik"), std::string(packager::kSondrelModel)}) {
    SCOPED_TRACE(model);
    board_sim::Simulator sim;
    ReaderRun r;
    auto socket = r.udp_link_to(sim);
    const int fd = socket->native_handle();
    const int large = 1 << 20;  // the stream fits, whenever the reader gets to it
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &large, sizeof large), 0);
    logging::CaptureGuard capture;
    auto pool = BufferPool::create();
    runtime::Receiver<EventBatch> events_rx = r.start_packager({model, {0xFA, 0x5A}, {0xEB, 0x0B}}, pool, capture);
    r.start(Link(socket), pool);
    for (const Bytes& p : payloads) ASSERT_TRUE(sim.send_payload(p));

    // The last event is whole and far from a cut: once it is stored, all before it were handled.
    std::vector<std::size_t> stored;  // events, by index (kEvents: none the board sent)
    ASSERT_TRUE(eventually([&] {
      for (EventBatch& batch : events_rx.drain())
        for (const Bytes& e : batch.to_vectors())
          stored.push_back(static_cast<std::size_t>(std::find(events.begin(), events.end(), e) - events.begin()));
      return !stored.empty() && stored.back() == kEvents - 1;
    })) << stored.size() << " events stored";
    ASSERT_EQ(socket_memory(fd).drops, 0u) << "the system dropped datagrams: the test's losses are not the only ones";
    for (std::size_t i = 0; i < stored.size(); ++i) {
      ASSERT_LT(stored[i], kEvents) << "stored event " << i << " is no event the board sent (torn or joined)";
      if (i > 0) {
        EXPECT_GT(stored[i], stored[i - 1]) << "out of order";
      }
      EXPECT_FALSE(std::find(torn.begin(), torn.end(), stored[i]) != torn.end()) << "event " << stored[i];
    }
    for (std::size_t e = 0; e < kEvents; ++e) {
      if (!near_a_cut(e)) {
        EXPECT_TRUE(std::find(stored.begin(), stored.end(), e) != stored.end()) << "event " << e;
      }
    }

    // The long datagrams counted in the loss warning, with their lost tails (and no line for each
    // of them), the events cut short counted.
    EXPECT_TRUE(capture.find("longer than the receive buffer of").empty());
    EXPECT_TRUE(eventually([&] { return reported_cut_tails(capture).datagrams == long_datagrams; }));
    const CutTails cut = reported_cut_tails(capture);
    EXPECT_EQ(cut.bytes, long_datagrams * 100);
    EXPECT_EQ(cut.total, long_datagrams);
    // The default packager counts the package pending at each cut and the one that ends after it.
    if (model == "mavik")
      EXPECT_EQ(pool->drops().cut_events, 2 * long_datagrams);
    else
      EXPECT_GE(pool->drops().cut_events, long_datagrams);
  }
}

class D2xxReader : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = use_fake_d2xx(FAKE_D2XX_SO);
    ASSERT_NE(fake_, nullptr);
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
    // Paced by its read time-out: at most one read per 5 ms (a loop that spins reads thousands
    // of times as often). Counted, not timed by CPU use, which instrumented builds inflate.
    const auto reads = [&] { return __atomic_load_n(&fake_->read_count, __ATOMIC_RELAXED); };
    const std::uint32_t before = reads();
    std::this_thread::sleep_for(1000ms);
    const std::uint32_t idle_reads = reads() - before;
    EXPECT_GT(idle_reads, 0u);
    EXPECT_LE(idle_reads, static_cast<std::uint32_t>(1000ms / kD2xxReadPace) + 10) << "idle D2XX reader read " << idle_reads << " times in 1 s";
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
