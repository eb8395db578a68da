// The simulator is the board every data-path test and benchmark talks to: check that its stream
// and its answers are what the tests later compare against.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board_sim/board_sim.hpp"

using board_sim::Bytes;
using namespace std::chrono_literals;

namespace {

// A plain UDP socket on loopback standing in for the server's link.
struct Peer {
  int fd;
  std::uint16_t port;
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd); }
  void send_to(std::uint16_t to, const Bytes& bytes) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram, or none within the time.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 5000ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
};

Bytes concat_events(const board_sim::EventPattern& p, std::uint64_t first, std::uint64_t count) {
  Bytes out;
  for (std::uint64_t i = first; i < first + count; ++i) {
    auto e = p.event(i);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

}  // namespace

TEST(BoardSimPattern, EventsEndInStopWordAndNeverContainEitherStopWord) {
  board_sim::StreamConfig c;
  c.event_stop_word = {0x11, 0x22, 0x33};
  c.answer_stop_word = {0x44, 0x55};
  c.event_size = 300;
  board_sim::EventPattern p(c);
  for (std::uint64_t i : {0ull, 1ull, 17ull, 123456789ull}) {
    Bytes e = p.event(i);
    ASSERT_EQ(e.size(), 300u);
    EXPECT_TRUE(std::equal(c.event_stop_word.begin(), c.event_stop_word.end(), e.end() - 3));
    for (std::size_t k = 0; k + 3 < e.size(); ++k) {
      ASSERT_NE(e[k], 0x11) << "event " << i << " byte " << k;
      ASSERT_NE(e[k], 0x44) << "event " << i << " byte " << k;
    }
    EXPECT_EQ(e, p.event(i));
  }
  EXPECT_NE(p.event(1), p.event(2));
  EXPECT_NE(p.event(1), p.event(1 + 65536));  // the index is spelled out, not only the body offset
}

// Every event spells its index, which `index_of` reads back; with key runs, the events of one
// run carry one key (a SONDREL package's bytes 3 to 5) and the next run's key lies 4096 away.
TEST(BoardSimPattern, EventsSpellTheirIndexAndKeyRunsChangeTheirKey) {
  for (std::size_t run : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(run);
    board_sim::StreamConfig c;
    c.event_size = 64;
    c.key_run = run;
    board_sim::EventPattern p(c);
    const auto key = [](const Bytes& e) { return (e[3] & 0x0F) << 12 | (e[4] & 0x0F) << 8 | e[5]; };
    for (std::uint64_t i : {0ull, 1ull, 2ull, 3ull, 47ull, 48ull, 0x123456789ABCDEFull}) {
      const Bytes e = p.event(i);
      EXPECT_EQ(p.index_of(e), i);
      if (run == 0) continue;
      EXPECT_EQ(key(e), (i / run % 16) * 4096 + 0x30) << i;
      for (std::size_t k = 0; k + 2 < e.size(); ++k) ASSERT_TRUE(e[k] != 0xFA && e[k] != 0xEB) << i << " " << k;
    }
    EXPECT_EQ(p.index_of(Bytes(15 + (run ? 6 : 0), 0x30)), std::nullopt);  // too short
    Bytes other = p.event(5);
    other[run ? 8 : 2] = 0x01;  // no digit
    EXPECT_EQ(p.index_of(other), std::nullopt);
  }
}

TEST(BoardSimAnswer, AnswersFollowTheIdRules) {
  const Bytes stop{0xEB, 0x0B};
  struct Case {
    Bytes command;
    bool plain;
    std::optional<Bytes> head;  // expected answer without value bytes and stop word
  } cases[] = {
      {{0xAD, 0x01, 0x12, 0x34}, false, Bytes{0xAD, 0x01, 0x00, 0x00, 0x12, 0x34}},
      {{0xAD, 0x07, 0xBE, 0xEF, 0x09, 0x0A}, false, Bytes{0xAD, 0x07, 0x09, 0x0A, 0xBE, 0xEF}},
      {{0xAD, 0x01, 0x12}, false, std::nullopt},          // too short to carry an id
      {{0x01, 0x02, 0x03, 0x04}, false, std::nullopt},    // a write: no answer
      {{0x01, 0x02, 0x03}, true, Bytes{0x00, 0x01, 0x02, 0x03}},
  };
  for (const auto& c : cases) {
    auto a = board_sim::answer_for(c.command, stop, c.plain);
    ASSERT_EQ(a.has_value(), c.head.has_value());
    if (!a) continue;
    EXPECT_TRUE(std::equal(c.head->begin(), c.head->end(), a->begin()));
    EXPECT_TRUE(std::equal(stop.begin(), stop.end(), a->end() - 2));
    EXPECT_LE(a->size(), 16u);
  }
  // The value depends on the register, not on the id.
  auto a1 = *board_sim::answer_for(Bytes{0xAD, 0x01, 0x00, 0x01}, stop, false);
  auto a2 = *board_sim::answer_for(Bytes{0xAD, 0x01, 0x00, 0x02}, stop, false);
  auto a3 = *board_sim::answer_for(Bytes{0xAD, 0x02, 0x00, 0x01}, stop, false);
  EXPECT_TRUE(std::equal(a1.begin() + 6, a1.end(), a2.begin() + 6));
  EXPECT_FALSE(std::equal(a1.begin() + 6, a1.end(), a3.begin() + 6));
}

TEST(BoardSimStream, DatagramsCarryHeaderAndTheEventStreamInOrder) {
  Peer peer;
  board_sim::Simulator sim;
  sim.set_peer("127.0.0.1", peer.port);
  board_sim::StreamConfig c;
  c.events = 200;
  c.header.fill(0x77);
  auto stats = sim.stream(c);
  EXPECT_EQ(stats.events, 200u);
  Bytes payload;
  std::uint64_t number = 0;
  while (auto d = peer.receive(number < stats.datagrams ? 5000ms : 0ms)) {
    ASSERT_GT(d->size(), board_sim::kHeaderSize);
    ASSERT_LE(d->size(), c.datagram_size);
    for (int i = 0; i < 8; ++i) EXPECT_EQ((*d)[i], 0x77);
    std::uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | (*d)[i];
    EXPECT_EQ(seq, number++);
    payload.insert(payload.end(), d->begin() + 16, d->end());
  }
  EXPECT_EQ(number, stats.datagrams);
  EXPECT_EQ(payload, concat_events(board_sim::EventPattern(c), 0, 200));
}

// Pauses between sends longer than kReportedPause are reported with the datagram after each: a
// stream paced to a datagram every 30 ms.
TEST(BoardSimStream, PausesBetweenSendsAreReported) {
  Peer peer;
  board_sim::Simulator sim;
  sim.set_peer("127.0.0.1", peer.port);
  board_sim::StreamConfig c;
  c.events = 5;
  c.event_size = 200;
  c.datagram_size = 216;                       // an event per datagram
  c.rate_bits_per_second = 216 * 8 / 0.03;     // one every 30 ms
  const auto stats = sim.stream(c);
  ASSERT_EQ(stats.datagrams, 5u);
  // At least the longest of the four gaps (120 ms in all; a late send shortens the gap after it).
  ASSERT_FALSE(stats.pauses.empty());
  std::uint64_t after = 0;
  for (const auto& p : stats.pauses) {
    EXPECT_GT(p.datagram, after);
    EXPECT_LE(p.datagram, 4u);
    EXPECT_GT(p.gap, board_sim::kReportedPause);
    after = p.datagram;
  }
}

TEST(BoardSimAnswer, ReadIsAnsweredAndRecordedAndMuteSilencesIt) {
  Peer peer;
  board_sim::Simulator sim;
  Bytes read{0xAD, 0x03, 0x00, 0x2A};
  peer.send_to(sim.port(), read);
  auto d = peer.receive();
  ASSERT_TRUE(d);
  Bytes answer(d->begin() + 16, d->end());
  EXPECT_EQ(answer, *board_sim::answer_for(read, Bytes{0xEB, 0x0B}, false));
  EXPECT_EQ(sim.received(), std::vector<Bytes>{read});

  sim.set_mute([](const Bytes& c) { return c.size() > 1 && c[1] == 0x03; });
  peer.send_to(sim.port(), read);
  ASSERT_TRUE(sim.wait_received(2, 5000ms));
  EXPECT_FALSE(peer.receive(100ms));
}

TEST(BoardSimStream, AnswersDuringAStreamSitBetweenTwoEvents) {
  Peer peer;
  board_sim::Simulator sim;
  sim.set_peer("127.0.0.1", peer.port);
  board_sim::StreamConfig c;
  c.events = 2000;
  c.event_size = 100;
  c.rate_bits_per_second = 20e6;  // about 100 ms
  sim.start_stream(c);
  Bytes read{0xAD, 0x05, 0x00, 0x07};
  peer.send_to(sim.port(), read);
  auto stats = sim.join_stream();
  Bytes payload;
  while (auto d = peer.receive(200ms)) payload.insert(payload.end(), d->begin() + 16, d->end());
  Bytes answer = *board_sim::answer_for(read, Bytes{0xEB, 0x0B}, false);
  ASSERT_EQ(stats.answers + sim.answers_sent(), 1u);
  auto at = std::search(payload.begin(), payload.end(), answer.begin(), answer.end());
  ASSERT_NE(at, payload.end());
  std::size_t offset = static_cast<std::size_t>(at - payload.begin());
  EXPECT_EQ(offset % 100, 0u);
  payload.erase(at, at + static_cast<std::ptrdiff_t>(answer.size()));
  EXPECT_EQ(payload, concat_events(board_sim::EventPattern(c), 0, 2000));
}

// A board started and stopped by register writes: it streams only once the start command came,
// answers it as a plain command before the first event and the stop command after the event in
// progress, and a stream started again numbers its events on. A start while it streams, or a stop
// while it does not, is only answered.
TEST(BoardSimStream, StartsAndStopsOnCommandsAnsweringThemAroundTheEvents) {
  Peer peer;
  board_sim::Simulator sim;
  board_sim::StreamConfig c;
  c.event_size = 100;
  c.rate_bits_per_second = 20e6;
  const Bytes start{0x0C, 0x00, 0x00, 0x01}, stop{0x0C, 0x00, 0x00, 0x00}, stop_word{0xEB, 0x0B};
  std::mutex m;
  std::condition_variable cv;
  std::vector<board_sim::StreamStats> ended;
  sim.stream_on_commands(c, start, stop, [&](const board_sim::StreamStats& s) {
    std::lock_guard lock(m);
    ended.push_back(s);
    cv.notify_all();
  });
  const auto wait_ended = [&](std::size_t streams) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return ended.size() >= streams; });
  };
  // Every payload byte that came, in order (the stream is over: loopback has delivered it all).
  const auto drain = [&] {
    Bytes payload;
    while (auto d = peer.receive(0ms)) payload.insert(payload.end(), d->begin() + 16, d->end());
    return payload;
  };
  const board_sim::EventPattern pattern(c);

  // Before the start: a read is answered, and nothing streams.
  const Bytes read{0xAD, 0x01, 0x00, 0x02};
  peer.send_to(sim.port(), read);
  auto d = peer.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->begin() + 16, d->end()), *board_sim::answer_for(read, stop_word, false));

  std::uint64_t first = 0;
  for (std::size_t run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    peer.send_to(sim.port(), start);
    auto head = peer.receive();  // the stream has begun
    ASSERT_TRUE(head);
    peer.send_to(sim.port(), start);  // answered between two events
    peer.send_to(sim.port(), stop);
    ASSERT_TRUE(wait_ended(run));
    Bytes payload(head->begin() + 16, head->end());
    const Bytes rest = drain();
    payload.insert(payload.end(), rest.begin(), rest.end());
    const std::uint64_t events = ended.back().events;
    ASSERT_GT(events, 0u);
    EXPECT_EQ(ended.back().answers, 3u);
    // The start's answer, the events with the second start's answer between two of them, and
    // the stop's answer after the last event.
    const Bytes start_answer = *board_sim::answer_for(start, stop_word, true);
    const Bytes stop_answer = *board_sim::answer_for(stop, stop_word, true);
    ASSERT_GE(payload.size(), 2 * start_answer.size() + stop_answer.size());
    EXPECT_TRUE(std::equal(start_answer.begin(), start_answer.end(), payload.begin()));
    EXPECT_TRUE(std::equal(stop_answer.begin(), stop_answer.end(), payload.end() - static_cast<std::ptrdiff_t>(stop_answer.size())));
    Bytes body(payload.begin() + static_cast<std::ptrdiff_t>(start_answer.size()),
               payload.end() - static_cast<std::ptrdiff_t>(stop_answer.size()));
    auto at = std::search(body.begin(), body.end(), start_answer.begin(), start_answer.end());
    ASSERT_NE(at, body.end());
    EXPECT_EQ(static_cast<std::size_t>(at - body.begin()) % c.event_size, 0u);
    body.erase(at, at + static_cast<std::ptrdiff_t>(start_answer.size()));
    EXPECT_EQ(body, concat_events(pattern, first, events));
    first += events;
  }

  // A stop while nothing streams is answered on its own.
  peer.send_to(sim.port(), stop);
  d = peer.receive();
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->begin() + 16, d->end()), *board_sim::answer_for(stop, stop_word, true));
  sim.stop_streaming_on_commands();
  EXPECT_EQ(ended.size(), 2u);
}
