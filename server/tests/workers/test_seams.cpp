// Seams in the stream, through the whole worker graph against the board simulator and a board on
// a serial line: wherever the stream starts again (a link opened onto a board that streams
// already, a reconnect, a switch of the receiver and back, a clear with or without a purge of the
// device, a data format set again), nothing stored is anything but whole board events, and what is
// stored and every count of what was dropped add up to what the board sent; a board that starts
// after the link opened, or stops before it closes, is stored whole; a change of the output stores
// each event once, in the output its packages came for. For both packagers: the
// default one, whose events are the board's events, and the SONDREL one, which assembles runs of
// packages with one key into an event.
#include "seams_support.hpp"

namespace quillon_backend::workers {
namespace {

using namespace seams_test;

// A board that streams all the while; the server's link opens onto it, then the stream starts again
// 40 times: reconnects, switches to another receiver and back, clears, the data format set again.
// At each the packager drops what the seam cut short, and counts it.
TEST_P(Seams, NothingStoredIsAnythingButWholeBoardEvents) {
  logging::CaptureGuard capture;
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  const std::uint16_t receiver = free_udp_port(), other = free_udp_port();
  sim.set_peer("127.0.0.1", receiver);
  stream_.rate_bits_per_second = 200e6;
  sim.start_stream(stream_);
  ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
  choose_output();
  // Runs `change` once the stream is stored again.
  std::uint64_t seen = 0;
  const auto flowing = [&] { expect_flowing(seen); };
  connect(sim.port(), receiver);
  for (int k = 0; k < 40; ++k) {
    flowing();
    switch (k % 4) {
      case 0:
        ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
        connect(sim.port(), receiver);
        break;
      case 1:
        connect(sim.port(), other);  // the board goes on sending to the first receiver
        connect(sim.port(), receiver);
        break;
      case 2:
        ASSERT_TRUE(run(workers_->package.reset()).ok());
        break;
      case 3:
        ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
        break;
    }
  }
  flowing();
  sim.stop_stream();
  const board_sim::StreamStats sent = sim.join_stream();
  run(workers_->stop());

  const std::vector<Bytes> events = read_back();
  ASSERT_GT(events.size(), 40u);
  std::size_t excused = 0;
  EXPECT_TRUE(whole_board_events(events, nullptr, sent.pauses, &excused));
  // (A stream held up more than 50 ms mid-event, on a busy machine, now and then; not every time.)
  EXPECT_LT(excused, 40u);
  // What the seams cut short was counted and reported.
  EXPECT_GT(workers_->package.pool->drops().cut_events, 0u);
  bool reported = false;
  for (const auto& e : capture.events())
    reported = reported || (e.message.rfind("Board data lost: ", 0) == 0 &&
                            e.message.find(" events cut short by these losses or at seams (") != std::string::npos);
  EXPECT_TRUE(reported);
  EXPECT_LT(events.size() * std::max<std::size_t>(GetParam().key_run, 1), sent.events);
}

// The board starts after the link has been quiet for more than 50 ms since it opened, and since
// the answers to register reads made right after it opened (the link's first data, which tell
// nothing of where the board's packages start, but a pause after them does): every event is
// stored, and every read answered.
TEST_P(Seams, ABoardThatStartsAfterTheLinkOpenedIsStoredWhole) {
  logging::CaptureGuard capture;
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  const std::uint16_t receiver = free_udp_port();
  connect(sim.port(), receiver);
  sim.set_peer("127.0.0.1", receiver);
  ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
  // (Raw data that waits when the packager first runs is dropped: the reads go once it runs.)
  ASSERT_TRUE(eventually([&] { return has_prefix(capture, "Running package worker with config: "); }));
  auto link = run(workers_->connection.connection());
  ASSERT_TRUE(link);
  // (100 reads give each the longest time limit, 5 s, so that a loaded machine does not fail them.)
  std::vector<Bytes> reads;
  for (std::uint8_t r = 1; r <= 100; ++r) reads.push_back({0xAD, r, 0, 0});
  auto answers = run(workers_->answer.read_all(*link, reads));
  ASSERT_TRUE(answers.has_value());
  const auto answered_by = std::chrono::steady_clock::now();
  const std::vector<Bytes> received = sim.received();
  ASSERT_EQ(received.size(), 100u);
  for (const Bytes& command : received)
    EXPECT_EQ(answers->at(command[1] - 1u), *board_sim::answer_for(command, kAnswerStop, false));
  link.reset();
  choose_output();
  // The board starts once the reader has found the link quiet for more than 50 ms.
  ASSERT_TRUE(link_found_quiet(*workers_->package.pool, answered_by));

  constexpr std::uint64_t kEvents = 2000;  // a multiple of kKeyRun
  stream_.events = kEvents;
  stream_.rate_bits_per_second = 100e6;
  sim.start_stream(stream_);
  ASSERT_EQ(sim.join_stream().events, kEvents);
  const std::uint64_t expected = GetParam().key_run == 0 ? kEvents : kEvents / GetParam().key_run;
  ASSERT_TRUE(eventually([&] { return stored() == expected; }, 30s)) << stored() << " of " << expected;
  std::vector<std::uint64_t> firsts;
  const std::vector<Bytes> events = read_back();
  EXPECT_TRUE(whole_board_events(events, &firsts));
  ASSERT_EQ(firsts.size(), expected);
  EXPECT_EQ(firsts.front(), 0u);
  EXPECT_EQ(workers_->package.pool->drops(), DropCounts{});
}

// A clear of a serial link purges what the device held, then restarts the packager; the purge is a
// seam too: nothing read after it is joined to what was read before, even by the packager task that
// runs until the restart (here it cuts an event from what came after the purge before the restart).
// What the purge threw away is counted with the restart's drops, so that what is stored and every
// count add up to what the board wrote. The board writes pieces that end inside events, and goes on
// through ten clears.
TEST_P(Seams, ASerialClearJoinsNothingAcrossItsPurgeAndCountsWhatItThrewAway) {
  logging::CaptureGuard capture;
  const auto line = record_serial_line();
  std::uint64_t seen = 0;
  const auto flowing = [&] { expect_flowing(seen); };
  for (int k = 0; k < 10; ++k) {
    flowing();
    clear(flowing);
  }
  flowing();
  run(workers_->stop());
  line->stop();

  EXPECT_TRUE(whole_board_events(read_back()));
  EXPECT_EQ(stored_bytes() + counted_drops(capture) + line->waiting(), line->written());
}

// The workers' stop while a board streams: the reader ends before the packager counts what it
// drops, and the packager task before the storage worker counts, so that what is stored and every
// count add up to what the board wrote (what the line still holds aside).
TEST_P(Seams, AStopCountsEverythingTheReaderForwarded) {
  logging::CaptureGuard capture;
  const auto line = record_serial_line();
  ASSERT_TRUE(eventually([&] { return stored() > 20; }, 30s));
  run(workers_->stop());
  line->stop();
  EXPECT_TRUE(whole_board_events(read_back()));
  EXPECT_EQ(stored_bytes() + counted_drops(capture) + line->waiting(), line->written());
}

// A board stopped a few milliseconds before its link is closed: the link's end waits for the pause
// rule, so that the last event, whole, is stored (the SONDREL packager keeps an event open until a
// pause or the next key).
TEST_P(Seams, ABoardStoppedBeforeItsLinkClosesHasItsLastEventStored) {
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  const std::uint16_t receiver = free_udp_port();
  ASSERT_NO_FATAL_FAILURE(link_quiet_board(sim, receiver));
  choose_output();
  const std::uint64_t board_events = 3;
  stream_.events = board_events * std::max<std::size_t>(GetParam().key_run, 1);
  sim.start_stream(stream_);
  ASSERT_EQ(sim.join_stream().events, stream_.events);
  // The reader has taken everything (it found the socket empty since), and the link closes soon
  // after, well within the pause rule's 50 ms.
  const auto sent_by = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] {
    const auto empty = workers_->package.pool->reads().last_empty();
    return empty && *empty > sent_by;
  }));
  ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
  ASSERT_TRUE(eventually([&] { return stored() == board_events; }, 30s)) << stored() << " of " << board_events;
  std::vector<std::uint64_t> firsts;
  EXPECT_TRUE(whole_board_events(read_back(), &firsts));
  EXPECT_EQ(firsts.size(), board_events);
  EXPECT_EQ(workers_->package.pool->drops(), DropCounts{});
}

// The usual start of a run: the link opens (or is cleared) onto a quiet board, the server reads
// registers, and the board starts right after the last answer. The first data after a command
// written while the link was quiet begins at a package boundary, so nothing of the run is lost:
// over UDP and over a serial line, after a connect and after a clear, with answers 5 or 20 ms
// apart.
TEST_P(Seams, ARunStartedAfterRegisterReadsKeepsItsFirstEvent) {
  constexpr std::uint64_t kEvents = 5;
  struct Case {
    const char* name;
    bool serial;
    bool clear;
    std::chrono::milliseconds apart;
  } cases[] = {{"UDP connect", false, false, 5ms}, {"UDP connect", false, false, 20ms},
               {"serial connect", true, false, 5ms}, {"serial connect", true, false, 20ms},
               {"serial clear", true, true, 5ms}, {"serial clear", true, true, 20ms}};
  ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", answers " + std::to_string(c.apart.count()) + " ms apart");
    std::optional<board_sim::Simulator> sim;
    std::optional<PtyBoard> pty;
    if (c.serial) {
      pty.emplace();
      ASSERT_TRUE(run(workers_->connection.connect_serial(pty->name(), 115200)).ok());
    } else {
      sim.emplace(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
      const std::uint16_t receiver = free_udp_port();
      sim->set_peer("127.0.0.1", receiver);
      connect(sim->port(), receiver);
    }
    if (c.clear) {
      // The board answered a read a while ago; the link has been quiet since.
      read_register(9);
      const auto answered = std::chrono::steady_clock::now();
      ASSERT_TRUE(link_found_quiet(*workers_->package.pool, answered));
      clear();
    }
    fs::remove_all(root_ / "run");
    drops_before_ = workers_->package.pool->drops();
    choose_output();
    for (std::uint8_t r = 1; r <= 3; ++r) {
      read_register(r);
      std::this_thread::sleep_for(c.apart);
    }
    if (c.serial) {
      pty->write(board_events(0, kEvents));
    } else {
      stream_.events = kEvents * std::max<std::size_t>(GetParam().key_run, 1);
      sim->start_stream(stream_);
      ASSERT_EQ(sim->join_stream().events, stream_.events);
    }
    expect_stored(0, kEvents);
    ASSERT_TRUE(run(workers_->storage.set_output(std::nullopt)).ok());
    ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
  }
}

// A clear of a serial link whose board has been quiet for a while throws nothing away: it is no
// seam. The board starts 10 ms after it, or 100 ms after it, with no command written: every event
// is stored.
TEST_P(Seams, AClearOfAQuietSerialLinkIsNoSeam) {
  PtyBoard pty;
  ASSERT_TRUE(run(workers_->connection.connect_serial(pty.name(), 115200)).ok());
  const auto opened = std::chrono::steady_clock::now();  // after the device opened
  ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
  choose_output();
  ASSERT_TRUE(link_found_quiet(*workers_->package.pool, opened));
  pty.write(board_events(0, 3));
  ASSERT_TRUE(eventually([&] { return stored() == 3; }, 30s));
  std::uint64_t next = 3;
  for (const auto later : {10ms, 100ms}) {
    SCOPED_TRACE(std::to_string(later.count()) + " ms after the clear");
    ASSERT_TRUE(link_found_quiet(*workers_->package.pool, std::chrono::steady_clock::now()));
    clear();
    std::this_thread::sleep_for(later);
    pty.write(board_events(next, 3));
    next += 3;
    ASSERT_TRUE(eventually([&] { return stored() == next; }, 30s)) << stored() << " of " << next;
  }
  expect_stored(0, next);
}

// Over UDP, bytes that are no package (three stray bytes), held by the packager at a clear, are
// never joined to what comes after it: a register read 60 ms later is answered, and the board's
// events after it are stored. The head of an event, a pause, a clear and the event's tail, with no
// command written, still lose the tail (it is never stored as an event of its own), and so do a
// disconnect and a connect in the pause: the new link's first package goes on with what the old
// one left unfinished (unless the data format was set again in between).
TEST_P(Seams, WhatThePackagerHeldIsNeverJoinedToAnAnswerNorStoredInPart) {
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  const std::uint16_t receiver = free_udp_port();
  ASSERT_NO_FATAL_FAILURE(link_quiet_board(sim, receiver));
  choose_output();
  // The board's bytes in datagrams of at most 1024 bytes, back to back.
  const auto send = [&](const Bytes& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 1024)
      ASSERT_TRUE(sim.send_payload(std::span<const std::uint8_t>(bytes).subspan(at, std::min<std::size_t>(1024, bytes.size() - at))));
  };
  // Stray bytes, a clear, then a register read and the board's events.
  send(Bytes{0x11, 0x22, 0x33});
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return workers_->package.pool->reads().last_empty() > sent; }));
  clear();
  std::this_thread::sleep_for(60ms);
  read_register(1);
  send(board_events(0, 2));
  ASSERT_TRUE(eventually([&] { return stored() == 2; }, 30s)) << stored();
  // Heads of events (inside their first package) cut by a pause with a clear in it, and by a
  // reconnect in it.
  std::uint64_t next = 2;
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "a reconnect in the pause" : "a clear in the pause");
    const Bytes event = board_events(next, 1);
    const std::size_t head = kEventSize * 2 / 5;
    const std::uint64_t before = stored();
    send(Bytes(event.begin(), event.begin() + static_cast<std::ptrdiff_t>(head)));
    std::this_thread::sleep_for(60ms);
    if (reconnect) {
      ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
      connect(sim.port(), receiver);
      ASSERT_TRUE(link_found_quiet(*workers_->package.pool, std::chrono::steady_clock::now()));
    } else {
      clear();
    }
    std::this_thread::sleep_for(60ms);
    Bytes rest(event.begin() + static_cast<std::ptrdiff_t>(head), event.end());
    const Bytes after = board_events(next + 1, 2);
    rest.insert(rest.end(), after.begin(), after.end());
    send(rest);
    ASSERT_TRUE(eventually([&] { return stored() == before + 2; }, 30s)) << stored();
    next += 3;
  }
  // A link that ends inside an event, the data format set again, and a new link onto a board that
  // starts afresh: the packager held nothing at the restart, and the new run is stored whole.
  {
    const Bytes event = board_events(next, 1);
    const std::uint64_t before = stored();
    send(Bytes(event.begin(), event.begin() + static_cast<std::ptrdiff_t>(kEventSize * 2 / 5)));
    std::this_thread::sleep_for(60ms);
    ASSERT_TRUE(run(workers_->connection.disconnect()).ok());
    ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
    connect(sim.port(), receiver);
    ASSERT_TRUE(link_found_quiet(*workers_->package.pool, std::chrono::steady_clock::now()));
    send(board_events(next + 1, 2));
    ASSERT_TRUE(eventually([&] { return stored() == before + 2; }, 30s)) << stored();
  }
  run(workers_->stop());
  // Stored: the two events after the answer, the two after each cut one, and the new run.
  std::vector<std::uint64_t> firsts;
  EXPECT_TRUE(whole_board_events(read_back(), &firsts));
  const std::uint64_t r = std::max<std::size_t>(GetParam().key_run, 1);
  EXPECT_EQ(firsts, (std::vector<std::uint64_t>{0, r, 3 * r, 4 * r, 6 * r, 7 * r, 9 * r, 10 * r}));
  EXPECT_GE(workers_->package.pool->drops().cut_events, 2u);  // each cut event, counted
}

// A pseudo-terminal written at full speed, cleared ten times on the way: every byte a clear throws
// away is counted (the serial layer reads what the port holds, a flush would empty the terminal's
// own buffers unseen), so that what is stored and every count add up to every byte written.
TEST_P(Seams, ClearsOfAFullSpeedSerialLineCountEveryByte) {
  logging::CaptureGuard capture;
  PtyBoard pty;
  ASSERT_TRUE(run(workers_->connection.connect_serial(pty.name(), 115200)).ok());
  ASSERT_TRUE(run(workers_->package.set_configuration(format())).ok());
  choose_output();
  pty.start_streaming(board_sim::EventPattern(stream_));
  std::uint64_t seen = 0;
  const auto flowing = [&] { expect_flowing(seen); };
  for (int k = 0; k < 10; ++k) {
    flowing();
    clear();
  }
  flowing();
  const std::uint64_t written = pty.stop_streaming();
  // Everything written has been read once the reader finds the line empty.
  ASSERT_TRUE(link_found_quiet(*workers_->package.pool, std::chrono::steady_clock::now()));
  run(workers_->stop());
  EXPECT_TRUE(whole_board_events(read_back()));
  EXPECT_EQ(stored_bytes() + counted_drops(capture), written);
}

// Three events, the board quiet, then the output changes a few milliseconds after the last package,
// well within the pause rule's 50 ms: the SONDREL packager still holds the last event, which only
// that pause closes. The change answers once the event is stored whole in the output it came for,
// and none goes to the next output: whether the output is cleared, switched to another, or chosen
// again. (The default packager holds no event, and its change waits for nothing.)
TEST_P(Seams, AnOutputChangeRightAfterABurstStoresItsLastEventInTheOutputItCameFor) {
  board_sim::Simulator sim(board_sim::Options{.answer_stop_word = kAnswerStop, .receive_buffer = 8 << 20});
  const std::uint16_t receiver = free_udp_port();
  ASSERT_NO_FATAL_FAILURE(link_quiet_board(sim, receiver));
  constexpr std::uint64_t kEvents = 3;
  // Stored before the change: for SONDREL each event but the last, closed by the next one's key.
  const std::uint64_t closed = GetParam().key_run > 0 ? kEvents - 1 : kEvents;
  struct Change {
    const char* what;
    std::optional<std::string> next;  // "": the output itself again
  } const changes[] = {{"a clear", std::nullopt}, {"a switch", "next"}, {"the same output again", ""}};
  int round = 0;
  std::vector<std::string> others;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string name = "run" + std::to_string(round++);
    choose_output(name);
    std::optional<std::string> next = change.next;
    if (next && next->empty()) {
      next = name;
    } else if (next) {
      *next += std::to_string(round);
      create(*next);
      others.push_back(*next);
    }
    stream_.events = kEvents * std::max<std::size_t>(GetParam().key_run, 1);
    sim.start_stream(stream_);
    ASSERT_EQ(sim.join_stream().events, stream_.events);
    ASSERT_TRUE(eventually([&] { return stored(name) >= closed; }, 30s)) << stored(name) << " of " << closed;
    ASSERT_TRUE(run(workers_->storage.set_output(next)).ok());
    std::vector<std::uint64_t> firsts;
    EXPECT_TRUE(whole_board_events(read_back(name), &firsts));
    EXPECT_EQ(firsts.size(), kEvents);
  }
  run(workers_->stop());
  for (const std::string& other : others) EXPECT_EQ(stored(other), 0u) << other;
  EXPECT_EQ(workers_->package.pool->drops(), DropCounts{});
}

// A board that streams all the while as the output is switched between two acquisitions, chosen
// again and cleared: no event is stored twice or in part, each one stored lies in one output, and
// what both outputs hold and every count of what was dropped add up to what the board wrote.
TEST_P(Seams, AnOutputChangedWhileTheBoardStreamsStoresEachEventOnceOrCountsIt) {
  logging::CaptureGuard capture;
  const auto line = record_serial_line();  // into "run"
  create("other");
  const std::optional<std::string> changes[] = {"other", "run",   std::nullopt, "run",  "other",
                                                "other", std::nullopt, "other",  "run", "other"};
  std::optional<std::string> output = "run";
  for (const auto& next : changes) {
    if (output) {
      const std::uint64_t seen = stored(*output);
      EXPECT_TRUE(eventually([&] { return stored(*output) > seen; }, 30s)) << *output;
    }
    ASSERT_TRUE(run(workers_->storage.set_output(next)).ok());
    output = next;
  }
  EXPECT_TRUE(eventually([&] { return stored("other") > 0; }, 30s));
  run(workers_->stop());
  line->stop();

  std::vector<std::uint64_t> in_run, in_other;
  EXPECT_TRUE(whole_board_events(read_back("run"), &in_run));
  EXPECT_TRUE(whole_board_events(read_back("other"), &in_other));
  std::sort(in_run.begin(), in_run.end());
  for (const std::uint64_t first : in_other)
    EXPECT_FALSE(std::binary_search(in_run.begin(), in_run.end(), first)) << "board event " << first << " stored twice";
  EXPECT_EQ(stored_bytes("run") + stored_bytes("other") + counted_drops(capture) + line->waiting(), line->written());
}

INSTANTIATE_TEST_SUITE_P(Packagers, Seams,
                         ::testing::Values(Model{"default", "mavik", 0},
                                           Model{"sondrel", std::string(packager::kSondrelModel), kKeyRun}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillon_backend::workers
