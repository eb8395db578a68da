#include "workers/packager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "logging/capture.hpp"

namespace quillon_backend::workers::packager {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::vector<Bytes> Bs(std::initializer_list<std::string_view> list) {
  std::vector<Bytes> out;
  for (auto s : list) out.push_back(B(s));
  return out;
}
PackagerConfig Cfg(std::string_view events, std::string_view answers, std::string model = "mavik") {
  return PackagerConfig{std::move(model), B(events), B(answers)};
}

TEST(PackagerConfig, DebugFormQuotesTheModelAndListsTheBytes) {
  PackagerConfig c{"sondrelv1_evalr2", {1, 2}, {3}};
  EXPECT_EQ(c.debug(),
            "PackagerConfig { model: \"sondrelv1_evalr2\", event_stop_word: [1, 2], "
            "answer_stop_word: [3] }");
}

// One call of `packages` on a whole buffer.
TEST(Packages, StopWordTable) {
  const std::string e20(20, 'e');
  struct Case {
    const char* name;
    PackagerConfig config;
    std::string data;
    std::vector<Bytes> events;
    std::vector<Bytes> answers;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"answer then event", Cfg("EV", "AN"), "0123AN" + e20 + "EV",
       Bs({e20 + "EV"}), Bs({"0123AN"}), 28},
      {"answer of exactly 16 bytes", Cfg("EV", "AN"), std::string(14, 'a') + "AN",
       {}, Bs({std::string(14, 'a') + "AN"}), 16},
      {"17 bytes through the answer word is no answer", Cfg("EV", "AN"),
       std::string(15, 'a') + "AN" + "bbEV", Bs({std::string(15, 'a') + "ANbbEV"}), {}, 21},
      {"shortest event is 17 bytes", Cfg("EV", "AN"), std::string(15, 'a') + "EV",
       Bs({std::string(15, 'a') + "EV"}), {}, 17},
      {"a 10-byte run ending in the event word runs on", Cfg("EV", "AN"),
       "abcdefghEV" + std::string(10, 'c') + "EV", Bs({"abcdefghEV" + std::string(10, 'c') + "EV"}),
       {}, 22},
      {"answer word 30 bytes on is no boundary", Cfg("EV", "AN"),
       std::string(28, 'a') + "AN" + "EV", Bs({std::string(28, 'a') + "ANEV"}), {}, 32},
      {"repeated answer word XX on XXX", Cfg("EV", "XX"), "abXXX", {}, Bs({"abXX", "X"}), 5},
      {"answer word as the event word's tail gives empty answers", Cfg("wxyz", "yz"),
       e20 + "wxyz" + e20 + "wxyz", Bs({e20 + "wxyz", e20 + "wxyz"}), Bs({"", ""}), 48},
      {"answer word inside the event word is skipped", Cfg("wxyz", "xy"),
       e20 + "wxyz" + "12xy", Bs({e20 + "wxyz"}), Bs({"12xy"}), 28},
      {"empty answer word matches wherever it is tested", Cfg("EV", ""), "abc", {},
       Bs({"", "a", "b"}), 2},
      {"bytes after the last stop word stay", Cfg("EV", "AN"), "12AN" + std::string(5, 'z'), {},
       Bs({"12AN"}), 4},
      {"no stop word, nothing consumed", Cfg("EV", "AN"), std::string(100, 'q'), {}, {}, 0},
      {"answer word longer than 16 never ends a package", Cfg("EV", std::string(17, 'A')),
       std::string(17, 'A') + e20 + "EV", Bs({std::string(17, 'A') + e20 + "EV"}), {}, 39},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = B(c.data);
    const auto r = packages(data, c.config, 0);
    EXPECT_EQ(r.packages.events, c.events);
    EXPECT_EQ(r.packages.answers, c.answers);
    EXPECT_EQ(r.consumed, c.consumed);
  }
}

TEST(Packages, ResumeRescansOnlyTheLongerStopWordBack) {
  const auto cfg = Cfg("EVNT", "AN");
  const Bytes data = B(std::string(30, 'a') + "EVNT");
  // Resuming at 30 rescans from 26 and finds the stop word that starts at 30.
  EXPECT_EQ(packages(data, cfg, 30).packages.events.size(), 1u);
  // A stop word that lies wholly before resume minus its length is not looked at again.
  const Bytes early = B(std::string(20, 'a') + "EVNT" + std::string(20, 'b'));
  EXPECT_TRUE(packages(early, cfg, 44).packages.events.empty());
}

// Builds a stream of events and answers whose stop words occur nowhere else.
struct Stream {
  Bytes bytes;
  std::vector<Bytes> events;
  std::vector<Bytes> answers;
};
Stream MakeStream(const PackagerConfig& cfg, int n, unsigned seed) {
  std::mt19937 rng(seed);
  Stream s;
  for (int k = 0; k < n; ++k) {
    const bool answer = rng() % 3 == 0;
    Bytes p;
    const std::size_t body = answer ? rng() % (kMaxAnswerLength - cfg.answer_stop_word.size() + 1)
                                    : 20 + rng() % 200;
    for (std::size_t i = 0; i < body; ++i) p.push_back(static_cast<std::uint8_t>('a' + rng() % 20));
    const Bytes& word = answer ? cfg.answer_stop_word : cfg.event_stop_word;
    p.insert(p.end(), word.begin(), word.end());
    s.bytes.insert(s.bytes.end(), p.begin(), p.end());
    (answer ? s.answers : s.events).push_back(std::move(p));
  }
  return s;
}

TEST(StreamCutter, StopWordsSplitAcrossBlocksAreFoundAtEveryBlockSize) {
  const auto cfg = Cfg("\xFE\xFF\xFE\xFF", "\xA5\x5A");
  const Stream s = MakeStream(cfg, 200, 7);
  for (std::size_t block : {1u, 2u, 3u, 5u, 16u, 17u, 1000u, 4096u}) {
    SCOPED_TRACE(block);
    StreamCutter cutter(cfg);
    // The same cut with the events in batches over a pool's buffers.
    StreamCutter batching(cfg);
    auto pool = BufferPool::create();
    Packages got, batched;
    for (std::size_t off = 0; off < s.bytes.size(); off += block) {
      const std::size_t len = std::min(block, s.bytes.size() - off);
      cutter.append(std::span(s.bytes).subspan(off, len));
      auto p = cutter.cut({});
      for (auto& e : p.events) got.events.push_back(std::move(e));
      for (auto& a : p.answers) got.answers.push_back(std::move(a));
      batching.append(std::span(s.bytes).subspan(off, len));
      BatchCut b = batching.cut_batch({}, *pool);
      for (auto& e : b.events.to_vectors()) batched.events.push_back(std::move(e));
      for (auto& a : b.answers) batched.answers.push_back(std::move(a));
    }
    EXPECT_EQ(got.events, s.events);
    EXPECT_EQ(got.answers, s.answers);
    EXPECT_TRUE(cutter.buffer().empty());
    EXPECT_EQ(batched.events, s.events);
    EXPECT_EQ(batched.answers, s.answers);
    EXPECT_EQ(pool->in_flight(), 0u);  // every batch dropped gave its buffer back
    EXPECT_GT(pool->peak(), 0u);
  }
}

TEST(StreamCutter, KeepsTheUncutTailForTheNextBlock) {
  StreamCutter cutter(Cfg("EV", "AN"));
  cutter.append(B(std::string(20, 'x') + "E"));
  auto first = cutter.cut({});
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(cutter.buffer().size(), 21u);
  cutter.append(B("V12AN"));
  auto second = cutter.cut({});
  EXPECT_EQ(second.events, Bs({std::string(20, 'x') + "EV"}));
  EXPECT_EQ(second.answers, Bs({"12AN"}));
  EXPECT_TRUE(cutter.buffer().empty());
}

TEST(StreamCutter, UnmatchedDataIsCappedWithOneWarningAndTheFragmentDropped) {
  logging::CaptureGuard capture;
  const std::size_t cap = 64;
  StreamCutter cutter(Cfg("EV", "AN"), cap);
  // 10 blocks of 30 junk bytes: far past the cap, and the last block ends with half a stop word.
  for (int k = 0; k < 10; ++k) {
    cutter.append(B(std::string(k == 9 ? 29 : 30, 'j') + (k == 9 ? "E" : "")));
    const auto p = cutter.cut({});
    EXPECT_TRUE(p.events.empty() && p.answers.empty());
    EXPECT_LE(cutter.buffer().size(), cap);
  }
  const auto warnings = [&] {
    int n = 0;
    for (const auto& e : capture.events())
      if (e.level == logging::Level::Warn && e.target == kTarget) ++n;
    return n;
  };
  EXPECT_EQ(warnings(), 1);
  // The split stop word still ends the runaway package, which is dropped as a fragment; what
  // follows is cut as usual, short answers included.
  cutter.append(B("V" + std::string(20, 'g') + "EV" + "12AN"));
  const auto p = cutter.cut({});
  EXPECT_EQ(p.events, Bs({std::string(20, 'g') + "EV"}));
  EXPECT_EQ(p.answers, Bs({"12AN"}));
  EXPECT_TRUE(cutter.buffer().empty());
  // A second runaway package warns again.
  cutter.append(B(std::string(100, 'j')));
  cutter.cut({});
  EXPECT_EQ(warnings(), 2);
}

TEST(StreamCutter, ShortPackageAfterTheCapIsStillPartOfTheRunawayPackage) {
  StreamCutter cutter(Cfg("EV", "AN"), 32);
  cutter.append(B(std::string(40, 'j')));
  cutter.cut({});
  // An answer word right after the drop would be a short answer if the dropped bytes were
  // forgotten; it belongs to the runaway package, which ends only at the event word.
  cutter.append(B("1AN" + std::string(20, 'k') + "EV" + "2AN"));
  const auto p = cutter.cut({});
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.answers, Bs({"2AN"}));
}

// Bytes lost before a block cut packages short on both sides: the start of one (the unmatched
// tail) and the rest of one (up to the next event stop word, even past a short answer's) are
// dropped, with the bytes dropped of them counted. Stop words cannot tell whether the lost bytes
// held the end of the one and the start of the other, so they count as two events; with no
// tail, the loss began at a package boundary and cut one. What follows is cut as usual.
TEST(StreamCutter, BytesDroppedBeforeABlockDropThePackageTheyCutShort) {
  StreamCutter cutter(Cfg("EV", "AN"));
  cutter.append(B(std::string(20, 'a') + "EV" + std::string(10, 'b')));
  EXPECT_EQ(cutter.cut({}).events, Bs({std::string(20, 'a') + "EV"}));
  EXPECT_EQ(cutter.take_cut(), DropCounts{});
  EXPECT_EQ(cutter.pending().size(), 10u);
  cutter.drop_pending();
  EXPECT_EQ(cutter.take_cut(), (DropCounts{.cut_events = 2, .cut_bytes = 10}));
  EXPECT_TRUE(cutter.pending().empty());
  cutter.append(B("1AN" + std::string(20, 'c')));
  EXPECT_TRUE(cutter.cut({}).events.empty());
  // A second loss before that package ended: its start was counted already; the package that
  // ends after this loss may be another.
  cutter.append(B(std::string(5, 'c')));
  EXPECT_TRUE(cutter.pending().empty());  // its start was lost
  cutter.drop_pending();
  cutter.append(B(std::string(7, 'c') + "EV" + "2AN" + std::string(20, 'd') + "EV"));
  const auto p = cutter.cut({});
  EXPECT_EQ(p.events, Bs({std::string(20, 'd') + "EV"}));
  EXPECT_EQ(p.answers, Bs({"2AN"}));
  EXPECT_TRUE(cutter.buffer().empty());
  EXPECT_EQ(cutter.take_cut(), (DropCounts{.cut_events = 1, .cut_bytes = 23 + 5 + 9}));
  // A loss right after a package: only the package that ends after it was cut.
  cutter.drop_pending();
  cutter.append(B(std::string(4, 'e') + "EV" + std::string(20, 'f') + "EV"));
  EXPECT_EQ(cutter.cut({}).events, Bs({std::string(20, 'f') + "EV"}));
  EXPECT_EQ(cutter.take_cut(), (DropCounts{.cut_events = 1, .cut_bytes = 6}));
  // A runaway package (no stop word within the cap) is no event cut short by the reader.
  StreamCutter runaway(Cfg("EV", "AN"), 32);
  runaway.append(B(std::string(40, 'j')));
  runaway.cut({});
  runaway.append(B("EV" + std::string(20, 'k') + "EV"));
  EXPECT_EQ(runaway.cut({}).events, Bs({std::string(20, 'k') + "EV"}));
  EXPECT_EQ(runaway.take_cut(), DropCounts{});
}

// A seam in the stream: at a source's end the unmatched tail (a package that will never end) is
// dropped and counted, never joined to the next source's bytes; after a start whose first bytes
// may lie inside a package, the first event package is dropped and counted, also after answers
// (an event's bytes may hold the answer stop word), unless the data paused at a package boundary.
TEST(StreamCutter, ASeamDropsWhatItCutShortAndNothingIsJoinedAcrossIt) {
  const std::string tail(12, 't');  // the start of a package the old source never ended
  struct Case {
    const char* name;
    std::string before;   // what the cutter holds at the seam
    bool unknown_start;   // the data after the seam may begin inside a package
    std::string after;
    std::vector<Bytes> events, answers;
    DropCounts cut;
    bool seam_cut;  // the first event package after the start was dropped
  } cases[] = {
      {"a source's end, then data that starts whole", tail, false, std::string(20, 'n') + "EV",
       Bs({std::string(20, 'n') + "EV"}), {}, {.cut_events = 1, .cut_bytes = 12}, false},
      {"a source's end with nothing pending", "", false, std::string(20, 'n') + "EV",
       Bs({std::string(20, 'n') + "EV"}), {}, {}, false},
      {"a start inside a package", "", true, std::string(19, 'r') + "EV" + std::string(20, 'n') + "EV" + "1AN",
       Bs({std::string(20, 'n') + "EV"}), Bs({"1AN"}), {.cut_events = 1, .cut_bytes = 21}, true},
      {"a start after a source's end", tail, true, std::string(30, 'r') + "EV" + std::string(20, 'n') + "EV",
       Bs({std::string(20, 'n') + "EV"}), {}, {.cut_events = 2, .cut_bytes = 12 + 32}, true},
      // An answer that comes first is kept, but tells nothing of the event package after it.
      {"a start with an answer first", "", true, "1AN" + std::string(20, 'n') + "EV" + std::string(20, 'm') + "EV",
       Bs({std::string(20, 'm') + "EV"}), Bs({"1AN"}), {.cut_events = 1, .cut_bytes = 22}, true},
      // A start inside an event that holds the answer stop word: the bytes up to it pass for an
      // answer, and the event's tail after it is no event.
      {"a start inside an event with the answer stop word", "", true,
       std::string(9, 'r') + "AN" + std::string(20, 'r') + "EV" + std::string(20, 'n') + "EV",
       Bs({std::string(20, 'n') + "EV"}), Bs({std::string(9, 'r') + "AN"}), {.cut_events = 1, .cut_bytes = 22}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCutter cutter(Cfg("EV", "AN"));
    cutter.append(B(std::string(20, 'o') + "EV" + c.before));
    EXPECT_EQ(cutter.cut({}).events, Bs({std::string(20, 'o') + "EV"}));
    if (c.unknown_start)
      cutter.start_unknown();
    else
      cutter.end_source();
    EXPECT_TRUE(cutter.buffer().empty());
    EXPECT_TRUE(cutter.pending().empty());
    // Byte by byte: the seam's rule holds across blocks.
    Packages got;
    for (char ch : c.after) {
      cutter.append(B(std::string(1, ch)));
      Packages p = cutter.cut({});
      got.events.insert(got.events.end(), p.events.begin(), p.events.end());
      got.answers.insert(got.answers.end(), p.answers.begin(), p.answers.end());
    }
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.answers, c.answers);
    EXPECT_EQ(cutter.take_cut(), c.cut);
    EXPECT_EQ(cutter.take_seam_cut(), c.seam_cut);
  }
  // A loss before the first package after such a start: the package pending is counted (it had
  // bytes of its own), and the loss's fragment with it; only one rule drops the next package.
  StreamCutter cutter(Cfg("EV", "AN"));
  cutter.start_unknown();
  cutter.append(B(std::string(20, 'r')));
  EXPECT_TRUE(cutter.cut({}).events.empty());
  cutter.drop_pending();
  cutter.append(B(std::string(5, 'r') + "EV" + std::string(20, 'n') + "EV"));
  EXPECT_EQ(cutter.cut({}).events, Bs({std::string(20, 'n') + "EV"}));
  EXPECT_EQ(cutter.take_cut(), (DropCounts{.cut_events = 2, .cut_bytes = 20 + 7}));
  EXPECT_FALSE(cutter.take_seam_cut());
}

// After a seam, a pause at a package boundary (the board answered a read, then was quiet before it
// started) ends the seam's rule: the data after it starts whole. A pause inside a package ends
// nothing.
TEST(StreamCutter, APauseAtAPackageBoundaryEndsASeamsRule) {
  StreamCutter cutter(Cfg("EV", "AN"));
  cutter.start_unknown();
  cutter.append(B("1AN"));
  EXPECT_EQ(cutter.cut({}).answers, Bs({"1AN"}));
  EXPECT_TRUE(cutter.seam_pending());
  cutter.paused();
  EXPECT_FALSE(cutter.seam_pending());
  cutter.append(B(std::string(20, 'n') + "EV"));
  EXPECT_EQ(cutter.cut({}).events, Bs({std::string(20, 'n') + "EV"}));
  EXPECT_EQ(cutter.take_cut(), DropCounts{});

  cutter.start_unknown();
  cutter.append(B("1AN" + std::string(5, 'r')));
  EXPECT_EQ(cutter.cut({}).answers, Bs({"1AN"}));
  cutter.paused();  // bytes pending: the pause lies inside a package
  EXPECT_TRUE(cutter.seam_pending());
  cutter.append(B(std::string(15, 'r') + "EV" + std::string(20, 'n') + "EV"));
  EXPECT_EQ(cutter.cut({}).events, Bs({std::string(20, 'n') + "EV"}));
  EXPECT_EQ(cutter.take_cut(), (DropCounts{.cut_events = 1, .cut_bytes = 22}));
}

// What a task that took over from another does with the rest of the package that one held part
// of: it is dropped whatever comes, and counted once. Where the part held was short, the package
// may be an answer: its rest ends at an answer stop word within an answer's length, and the
// answers after it are taken.
TEST(StreamCutter, TheRestOfAPackageHeldBeforeIsDroppedAndCountedOnce) {
  struct Case {
    const char* name;
    CutPackage cut;
    std::string rest;  // the package's rest; a whole answer and a whole event follow
    DropCounts dropped;
  } cases[] = {
      {"an event's rest", {false, 20}, std::string(8, 't') + "AN" + std::string(5, 't') + "EV",
       {.cut_events = 1, .cut_bytes = 17}},
      {"an event's rest, counted before", {true, 20}, std::string(8, 't') + "AN" + std::string(5, 't') + "EV",
       {.cut_events = 0, .cut_bytes = 17}},
      {"a rest of unknown length", {true, kUnknownLength}, std::string(3, 't') + "AN" + std::string(5, 't') + "EV",
       {.cut_events = 0, .cut_bytes = 12}},
      {"an answer's rest", {false, 5}, std::string(3, 't') + "AN", {.cut_events = 1, .cut_bytes = 5}},
      {"the rest of what an answer's start turned into an event", {false, 5}, std::string(12, 't') + "AN" + "EV",
       {.cut_events = 1, .cut_bytes = 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCutter cutter(Cfg("EV", "AN"));
    cutter.continue_cut(c.cut);
    cutter.append(B(c.rest + "1AN" + std::string(20, 'n') + "EV"));
    const Packages p = cutter.cut({});
    EXPECT_EQ(p.events, Bs({std::string(20, 'n') + "EV"}));
    EXPECT_EQ(p.answers, Bs({"1AN"}));
    EXPECT_EQ(cutter.take_cut(), c.dropped);
  }
  // What a cutter hands on of its pending package: its bytes so far, and whether it was counted.
  StreamCutter cutter(Cfg("EV", "AN"));
  cutter.append(B(std::string(20, 'h')));
  cutter.cut({});
  EXPECT_EQ(cutter.pending_cut().counted, false);
  EXPECT_EQ(cutter.pending_cut().before, 20u);
  cutter.drop_pending();
  cutter.append(B(std::string(3, 'h')));
  cutter.cut({});
  EXPECT_EQ(cutter.pending_cut().counted, true);
  EXPECT_EQ(cutter.pending_cut().before, kUnknownLength);
  // The rest of what a link's end cut short goes on to the next task still to be counted.
  (void)cutter.take_cut();
  cutter.continue_cut({true, 20, true});
  cutter.append(B(std::string(3, 'h')));
  cutter.cut({});
  EXPECT_EQ(cutter.take_cut().cut_events, 0u);
  EXPECT_TRUE(cutter.pending_cut().gap_after);
  EXPECT_EQ(cutter.pending_cut().before, 23u);
}

// After a seam (a link's start, the rest of a package a task before held, a link that ended inside
// a package), the first data after commands written to the board ends the seam's rule when it
// begins with the board's answer to one of them: the answer and what follows are cut whole, and
// what the cutter held before the answer is dropped and counted, never joined to it. Anything else
// as that first data ends nothing: an event's rest, an answer that carries another read's id, an
// answer after a loss. Until 16 bytes or the answer stop word have come, nothing is cut.
TEST(StreamCutter, TheBoardsAnswerToACommandEndsASeamsRule) {
  using quillon_backend::connection::CommandsWritten;
  const std::string answer = std::string("\xAD\x01\x00\x00\x12\x34", 6) + "vvAN";
  const std::string other = std::string("\xAD\x01\x00\x00\x56\x78", 6) + "vvAN";
  const std::string event = std::string(20, 'n') + "EV", event2 = std::string(20, 'm') + "EV";
  const std::string tail = std::string(8, 't') + "EV";
  CommandsWritten read, write;
  read.add(B(std::string("\xAD\x01\x12\x34", 4)));
  write.add(B("WR01"));
  enum Seam { kUnknown, kHeld, kLinkEnd, kLoss };
  struct Case {
    const char* name;
    Seam seam;
    const CommandsWritten& commands;
    std::vector<std::string> pieces;  // the data after the commands, appended and cut one by one
    bool at_answer;                   // the seam's rule ends at the answer
    std::vector<std::string> answers, events;
    DropCounts cut;
    std::string held = {};  // bytes after the seam, before the commands
  } cases[] = {
      {"a link's start, then a read's answer", kUnknown, read, {answer + event}, true, {answer}, {event}, {}},
      {"the answer in pieces", kUnknown, read, {answer.substr(0, 3), answer.substr(3, 4), answer.substr(7) + event},
       true, {answer}, {event}, {}},
      {"bytes held before it", kUnknown, read, {answer + event}, true, {answer}, {event},
       {.cut_events = 1, .cut_bytes = 3}, "ttt"},
      {"a write's answer", kUnknown, write, {"okAN" + event}, true, {"okAN"}, {event}, {}},
      {"an answer with another read's id", kUnknown, read, {other + event + event2}, false, {other}, {event2},
       {.cut_events = 1, .cut_bytes = 22}},
      {"an event's rest", kUnknown, read, {tail + event + event2}, false, {}, {event2},
       {.cut_events = 1, .cut_bytes = 32}},
      {"a restart that held part of a package", kHeld, read, {answer + event}, true, {answer}, {event},
       {.cut_events = 1}},
      {"... and its rest", kHeld, read, {tail + event}, false, {}, {event}, {.cut_events = 1, .cut_bytes = 10}},
      {"a link's end inside a package", kLinkEnd, read, {answer + event}, true, {answer}, {event}, {}},
      {"... and its rest", kLinkEnd, read, {tail + event}, false, {}, {event}, {.cut_events = 1, .cut_bytes = 10}},
      {"a loss", kLoss, read, {answer + event + event2}, false, {}, {event2}, {.cut_events = 1, .cut_bytes = 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCutter cutter(Cfg("EV", "AN"));
    switch (c.seam) {
      case kUnknown: cutter.start_unknown(); break;
      case kHeld: cutter.continue_cut({false, 20}); break;
      case kLinkEnd: cutter.continue_cut({true, 20, true}); break;
      case kLoss: cutter.drop_pending(); break;
    }
    if (!c.held.empty()) {
      cutter.append(B(c.held));
      EXPECT_TRUE(cutter.cut({}).events.empty());
    }
    cutter.expect_answer(c.commands);
    Packages got;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      cutter.append(B(c.pieces[i]));
      Packages p = cutter.cut({});
      if (i + 1 < c.pieces.size()) {
        EXPECT_TRUE(p.answers.empty() && p.events.empty()) << "piece " << i;
      }
      got.answers.insert(got.answers.end(), p.answers.begin(), p.answers.end());
      got.events.insert(got.events.end(), p.events.begin(), p.events.end());
    }
    std::vector<Bytes> answers, events;
    for (const auto& a : c.answers) answers.push_back(B(a));
    for (const auto& e : c.events) events.push_back(B(e));
    EXPECT_EQ(got.answers, answers);
    EXPECT_EQ(got.events, events);
    EXPECT_EQ(cutter.take_cut(), c.cut);
    EXPECT_EQ(cutter.take_answer_start(), c.at_answer);
  }
}

// What a restart drops uncut (the raw blocks waiting) is scanned for the stop words, so that the new
// task knows whether the stream goes on inside a package, and how much of it went before: a stop
// word split between two blocks is found, a package pending from what the task held goes on, a
// loss leaves a package of unknown length pending, and a link's end carries nothing over.
TEST(UncutBytes, TellWhereTheDroppedBytesLeaveTheStream) {
  const std::string event = std::string(20, 'n') + "EV";
  struct Case {
    const char* name;
    std::optional<CutPackage> held;  // the package the task left pending (its last bytes: "hh")
    std::vector<std::string> blocks;  // "|": a link's end; a leading "!": a loss before the block
    std::optional<CutPackage> pending;
  } const cases[] = {
      {"nothing held, whole events", std::nullopt, {event, event}, std::nullopt},
      {"nothing held, a head", std::nullopt, {event, std::string(30, 'h')}, CutPackage{false, 30}},
      {"the rest of what was held", CutPackage{false, 5}, {std::string(10, 't') + "EV"}, std::nullopt},
      {"more of what was held", CutPackage{true, 5}, {std::string(10, 't')}, CutPackage{true, 15}},
      {"a stop word split between blocks", std::nullopt, {std::string(20, 'n') + "E", "V"}, std::nullopt},
      {"... and a head after it", std::nullopt, {std::string(20, 'n') + "E", "V" + std::string(4, 'h')},
       CutPackage{false, 4}},
      {"an answer", std::nullopt, {event, "1AN"}, std::nullopt},
      {"an answer's start", std::nullopt, {event, "1A"}, CutPackage{false, 2}},
      {"a loss", std::nullopt, {event, "!" + std::string(10, 'r')}, CutPackage{false, kUnknownLength}},
      {"a loss, then an event's end", std::nullopt, {"!" + std::string(10, 'r') + "EV"}, std::nullopt},
      {"a link's end", CutPackage{false, 5}, {std::string(10, 't'), "|"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UncutBytes uncut;
    const Bytes tail = B("hh");
    uncut.start(c.held, c.held ? std::span<const std::uint8_t>(tail) : std::span<const std::uint8_t>());
    for (const std::string& block : c.blocks) {
      if (block == "|") {
        uncut.end_link();
      } else {
        const bool loss = block.front() == '!';
        uncut.add(B(loss ? block.substr(1) : block), loss, Cfg("EV", "AN"));
      }
    }
    const std::optional<CutPackage> pending = uncut.take();
    ASSERT_EQ(pending.has_value(), c.pending.has_value());
    if (pending) {
      EXPECT_EQ(pending->counted, c.pending->counted);
      EXPECT_EQ(pending->before, c.pending->before);
    }
    EXPECT_FALSE(uncut.take());
  }
}

// While the pool is at its cap, a cut's events are dropped and counted; its answers go on, and
// once the pool is below the cap again the next cut's events go on.
TEST(StreamCutter, AtTheCapACutsEventsAreDroppedAndCounted) {
  auto pool = BufferPool::create(1 << 20);
  StreamCutter cutter(Cfg("EV", "AN"));
  std::optional<PooledBuffer> backlog = pool->take(1 << 20);
  cutter.append(B(std::string(20, 'a') + "EV" + "1AN" + std::string(30, 'b') + "EV"));
  BatchCut at_cap = cutter.cut_batch({}, *pool);
  EXPECT_TRUE(at_cap.events.empty());
  EXPECT_EQ(at_cap.answers, Bs({"1AN"}));
  EXPECT_EQ(pool->drops(), (DropCounts{.events = 2, .event_bytes = 54}));
  EXPECT_EQ(pool->in_flight(), std::size_t{1} << 20);

  backlog.reset();
  cutter.append(B(std::string(20, 'c') + "EV"));
  BatchCut below = cutter.cut_batch({}, *pool);
  EXPECT_EQ(below.events.to_vectors(), Bs({std::string(20, 'c') + "EV"}));
  EXPECT_EQ(pool->drops().events, 2u);
}

}  // namespace
}  // namespace quillon_backend::workers::packager
