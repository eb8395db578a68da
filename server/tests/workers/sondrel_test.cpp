#include "workers/sondrel.hpp"

#include <gtest/gtest.h>

namespace quillon_backend::workers::packager::sondrel {
namespace {

using namespace std::chrono_literals;
using TimePoint = EventAssembler::TimePoint;

// An event package with key `key`; the high nibbles of bytes 3 and 4 are set to show that they
// do not count, and `tag` marks the package so that assembled events can be told apart.
Bytes Package(std::uint16_t key, std::uint8_t tag = 0) {
  return Bytes{tag, 0xAA, 0xBB, static_cast<std::uint8_t>(0xF0 | (key >> 12)),
               static_cast<std::uint8_t>(0xF0 | ((key >> 8) & 0x0F)),
               static_cast<std::uint8_t>(key & 0xFF), 0x01, 0x02};
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Sondrel, PackageKeyUsesTheLowNibblesOfBytes3And4AndByte5) {
  EXPECT_EQ(package_key(Bytes{9, 9, 9, 0xAB, 0xCD, 0xEF}), 0xBDEF);
  EXPECT_EQ(package_key(Package(65535)), 65535);
  EXPECT_EQ(package_key(Bytes{1, 2, 3, 4, 5}), std::nullopt);
}

// Feeds packages at one instant and collects what is sent, then what the end of the stream sends.
std::vector<Bytes> Assemble(const std::vector<Bytes>& packages) {
  EventAssembler a(TimePoint{});
  std::vector<Bytes> sent;
  for (const auto& p : packages)
    if (auto e = a.on_event_package(p)) sent.push_back(std::move(*e));
  if (auto e = a.take()) sent.push_back(std::move(*e));
  return sent;
}

TEST(Sondrel, KeyRuleTable) {
  struct Case {
    const char* name;
    std::vector<Bytes> packages;
    std::vector<Bytes> events;
  };
  const Bytes short5{1, 2, 3, 0x0F, 0x0F};
  const Case cases[] = {
      {"keys 1500 apart form one event", {Package(1000, 1), Package(2500, 2)},
       {Concat({Package(1000, 1), Package(2500, 2)})}},
      {"keys 1501 apart split", {Package(1000, 1), Package(2501, 2)},
       {Package(1000, 1), Package(2501, 2)}},
      {"no wrap-around: 65500 and 100 split", {Package(65500, 1), Package(100, 2)},
       {Package(65500, 1), Package(100, 2)}},
      {"distance counts from the event's first key", {Package(1000, 1), Package(2000, 2), Package(2600, 3)},
       {Concat({Package(1000, 1), Package(2000, 2)}), Package(2600, 3)}},
      {"downwards too", {Package(3000, 1), Package(1499, 2)}, {Package(3000, 1), Package(1499, 2)}},
      {"a 5-byte package is dropped and sets no key", {short5, Package(5000, 1), Package(5100, 2)},
       {Concat({Package(5000, 1), Package(5100, 2)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Assemble(c.packages), c.events);
  }
}

// Board bytes lost before the next data (by a reader, or by the system): an event is stored
// whole or not at all. The event in progress at the loss is discarded with its rest; an event
// that starts after the loss is discarded too only where the first package after the loss does
// not go on with the event cut short (its start may be in the lost bytes). Storing resumes at
// the next far key or after a pause. Each event discarded counts once.
TEST(Sondrel, ALossDiscardsTheEventItCutAndOnlyAnEventWhoseStartItMayHaveTaken) {
  struct Step {
    enum Kind { kPackage, kLoss, kPause } kind;
    std::uint16_t key = 0;
    std::uint8_t tag = 0;
    std::optional<std::uint16_t> pending;  // kLoss: the key of the package pending at it
  };
  const auto p = [](std::uint16_t key, std::uint8_t tag) { return Step{Step::kPackage, key, tag, std::nullopt}; };
  const Step loss{Step::kLoss, 0, 0, std::nullopt};
  const auto loss_pending = [](std::uint16_t key) { return Step{Step::kLoss, 0, 0, key}; };
  const Step pause{Step::kPause, 0, 0, std::nullopt};  // 51 ms without data
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Bytes> events;  // sent, then taken at the end of the stream
    std::uint64_t cut_events;
    std::size_t discarded;  // packages
  };
  const Case cases[] = {
      // The first package after the loss goes on with the event cut short.
      {"a loss inside an event: its rest within 1500 of its key, then a whole event",
       {p(1000, 1), p(1001, 2), loss, p(1002, 3), p(2500, 4), p(2501, 5), p(2600, 6), p(5000, 7), p(5001, 8)},
       {Concat({Package(2501, 5), Package(2600, 6)}), Concat({Package(5000, 7), Package(5001, 8)})},
       1,
       4},
      {"the first package after the loss exactly 1500 from the event's key goes on with it",
       {p(1000, 1), loss, p(2500, 2), p(5000, 3)},
       {Package(5000, 3)},
       1,
       2},
      {"an event closed before the loss is sent as usual",
       {p(1000, 1), p(5000, 2), loss, p(5001, 3), p(9000, 4), p(13000, 5)},
       {Package(1000, 1), Package(9000, 4), Package(13000, 5)},
       1,
       2},
      {"a pending package with a close key is part of the event in progress",
       {p(1000, 1), loss_pending(1001), p(1002, 2), p(5000, 3), p(9000, 4)},
       {Package(5000, 3), Package(9000, 4)},
       1,
       2},
      {"a pending package with a far key closes the event before it, which is whole",
       {p(1000, 1), p(1001, 2), loss_pending(5000), p(5001, 3), p(9000, 4), p(13000, 5)},
       {Concat({Package(1000, 1), Package(1001, 2)}), Package(9000, 4), Package(13000, 5)},
       1,
       1},
      {"a pending package with nothing assembled is the event in progress",
       {loss_pending(1000), p(1001, 1), p(5000, 2), p(9000, 3)},
       {Package(5000, 2), Package(9000, 3)},
       1,
       1},
      {"a pause ends the discarding: close keys start a new event",
       {p(1000, 1), loss, p(1001, 2), pause, p(1002, 3), p(1003, 4)},
       {Concat({Package(1002, 3), Package(1003, 4)})},
       1,
       2},
      // The first package after the loss does not go on with an event cut short: its event may
      // have lost its start.
      {"a loss across two events: the first package after it is far",
       {p(1000, 1), loss, p(5000, 2), p(5001, 3), p(9000, 4)},
       {Package(9000, 4)},
       2,
       3},
      {"the first package after the loss 1501 from the event's key starts an event discarded too",
       {p(1000, 1), loss, p(2501, 2), p(2502, 3), p(5000, 4)},
       {Package(5000, 4)},
       2,
       3},
      {"nothing assembled: the first packages after the loss, up to a far key",
       {loss, p(1000, 1), p(1001, 2), p(5000, 3)},
       {Package(5000, 3)},
       1,
       2},
      {"a loss with a pause before the data after it: the event before and the first after",
       {p(1000, 1), p(1001, 2), loss, pause, p(1002, 3), p(1003, 4), p(5000, 5)},
       {Package(5000, 5)},
       2,
       4},
      {"a pending package with a far key, and a far key after the loss",
       {p(1000, 1), loss_pending(5000), p(9000, 2), p(9001, 3), p(13000, 4)},
       {Package(1000, 1), Package(13000, 4)},
       2,
       2},
      // A second loss while discarding: the same rule for the package after it.
      {"a second loss during the rest of a cut event, which goes on after it",
       {p(1000, 1), loss, p(1001, 2), loss, p(1002, 3), p(5000, 4), p(9000, 5)},
       {Package(5000, 4), Package(9000, 5)},
       1,
       3},
      {"a second loss during the rest of a cut event, a far key after it",
       {p(1000, 1), loss, p(1001, 2), loss, p(5000, 3), p(5001, 4), p(9000, 5)},
       {Package(9000, 5)},
       2,
       4},
      {"a second loss during the first event after one, which goes on after it",
       {p(1000, 1), loss, p(5000, 2), loss, p(5001, 3), p(9000, 4), p(13000, 5)},
       {Package(9000, 4), Package(13000, 5)},
       2,
       3},
      {"a second loss during the first event after one, a far key after it",
       {p(1000, 1), loss, p(5000, 2), loss, p(9000, 3), p(13000, 4)},
       {Package(13000, 4)},
       3,
       3},
      {"a second loss before any whole package after the first",
       {p(1000, 1), loss, loss, p(1001, 2), p(5000, 3)},
       {Package(5000, 3)},
       1,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint t{};
    EventAssembler a(t);
    std::vector<Bytes> sent;
    std::optional<Step> lost;  // a loss before the next data
    for (const Step& step : c.steps) {
      if (step.kind == Step::kLoss) {
        // Two losses in a row: data without a whole package came between them.
        if (lost)
          if (auto e = a.on_data_after_drop(t, lost->pending)) sent.push_back(std::move(*e));
        lost = step;
      } else if (step.kind == Step::kPause) {
        t += 51ms;
      } else {
        if (lost) {
          if (auto e = a.on_data_after_drop(t, lost->pending)) sent.push_back(std::move(*e));
          EXPECT_EQ(a.flush_deadline(), std::nullopt);  // nothing to send while discarding
          lost.reset();
        } else if (auto e = a.on_data(t)) {
          sent.push_back(std::move(*e));
        }
        if (auto e = a.on_event_package(Package(step.key, step.tag))) sent.push_back(std::move(*e));
      }
    }
    if (auto e = a.take()) sent.push_back(std::move(*e));
    EXPECT_EQ(sent, c.events);
    EXPECT_EQ(a.take_cut_events(), c.cut_events);
    EXPECT_EQ(a.take_cut_events(), 0u);
    EXPECT_EQ(a.take_discarded(), c.discarded * Package(0).size());
    EXPECT_EQ(a.take_discarded(), 0u);
  }
}

// Seams. At a source's end nothing continues the event in progress: it is discarded and counted
// unless the source was found empty more than 50 ms after its last data (then it is whole, as the
// idle timer would have sent it); a pending package far from its key shows it whole. The next
// source starts afresh, with no event to go on. After the first package of a seam was dropped
// unseen (`on_seam_cut`), the next package's event is discarded as after a loss.
TEST(Sondrel, ASeamEndsTheEventInProgressAndNothingContinuesAcrossIt) {
  const TimePoint t0{};
  struct Case {
    const char* name;
    std::chrono::milliseconds quiet;  // after the last data, when the source ended
    std::optional<std::uint16_t> pending;
    std::vector<Bytes> events;  // sent at the end, then by the next source's packages
    std::uint64_t cut_events;
    std::size_t discarded;  // bytes
  } cases[] = {
      {"the end right after data", 10ms, std::nullopt, {Package(5000, 3)}, 1, 2 * Package(0).size()},
      {"the end after 50 ms", 50ms, std::nullopt, {Package(5000, 3)}, 1, 2 * Package(0).size()},
      {"the end after more than 50 ms", 51ms, std::nullopt,
       {Concat({Package(1000, 1), Package(1001, 2)}), Package(5000, 3)}, 0, 0},
      {"a pending package with a close key", 10ms, 1002, {Package(5000, 3)}, 1, 2 * Package(0).size()},
      {"a pending package with a far key", 10ms, 9000,
       {Concat({Package(1000, 1), Package(1001, 2)}), Package(5000, 3)}, 1, 0},
      {"a pending package after more than 50 ms", 51ms, 1002,
       {Concat({Package(1000, 1), Package(1001, 2)}), Package(5000, 3)}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventAssembler a(t0);
    std::vector<Bytes> sent;
    EXPECT_FALSE(a.on_data(t0));
    EXPECT_FALSE(a.on_event_package(Package(1000, 1)));
    EXPECT_FALSE(a.on_event_package(Package(1001, 2)));
    if (auto e = a.on_source_end(t0 + c.quiet, c.pending)) sent.push_back(std::move(*e));
    EXPECT_EQ(a.key(), std::nullopt);
    EXPECT_EQ(a.flush_deadline(), std::nullopt);
    // The next source's first package, close to the old key, starts an event of its own.
    EXPECT_FALSE(a.on_data(t0 + c.quiet + 1ms));
    EXPECT_FALSE(a.on_event_package(Package(1003, 3)));
    EXPECT_EQ(a.take(), Package(1003, 3));
    EXPECT_FALSE(a.on_event_package(Package(5000, 3)));
    if (auto e = a.take()) sent.push_back(std::move(*e));
    EXPECT_EQ(sent, c.events);
    EXPECT_EQ(a.take_cut_events(), c.cut_events);
    EXPECT_EQ(a.take_discarded(), c.discarded);
  }
  // The first package of a new source dropped unseen: the next package's event is discarded with
  // its packages; storing resumes at the next far key.
  EventAssembler a(t0);
  a.on_seam_cut();
  for (const auto& [key, tag] : {std::pair{1000, 1}, {1001, 2}, {5000, 3}, {5001, 4}})
    EXPECT_FALSE(a.on_event_package(Package(static_cast<std::uint16_t>(key), static_cast<std::uint8_t>(tag))));
  EXPECT_EQ(a.take(), Concat({Package(5000, 3), Package(5001, 4)}));
  EXPECT_EQ(a.take_cut_events(), 1u);
  EXPECT_EQ(a.take_discarded(), 2 * Package(0).size());
}

TEST(Sondrel, AShortPackageDoesNotMoveTheKey) {
  EventAssembler a(TimePoint{});
  EXPECT_FALSE(a.on_event_package(Package(1000)));
  EXPECT_FALSE(a.on_event_package(Bytes{0, 0, 0, 0x0F, 0xFF}));
  EXPECT_EQ(a.key(), 1000);
  EXPECT_EQ(a.event(), Package(1000));
}

TEST(Sondrel, GapRuleOnArrival) {
  const TimePoint t0{};
  {
    EventAssembler a(t0);
    EXPECT_FALSE(a.on_data(t0));
    EXPECT_FALSE(a.on_event_package(Package(1000, 1)));
    // Exactly 50 ms is no gap: the close key joins the event.
    EXPECT_FALSE(a.on_data(t0 + 50ms));
    EXPECT_FALSE(a.on_event_package(Package(1001, 2)));
    // 51 ms later the event is sent, and the next package starts a new event though its key is close.
    EXPECT_EQ(a.on_data(t0 + 101ms), Concat({Package(1000, 1), Package(1001, 2)}));
    EXPECT_EQ(a.key(), std::nullopt);
    EXPECT_FALSE(a.on_event_package(Package(1002, 3)));
    EXPECT_EQ(a.take(), Package(1002, 3));
  }
  {
    // A pause with nothing assembled sends nothing.
    EventAssembler a(t0);
    EXPECT_FALSE(a.on_data(t0 + 1s));
  }
}

TEST(Sondrel, IdleTimerSendsTheLastEventOfABurst) {
  const TimePoint t0{};
  EventAssembler a(t0);
  EXPECT_EQ(a.flush_deadline(), std::nullopt);
  a.on_data(t0 + 10ms);
  a.on_event_package(Package(7, 1));
  a.on_event_package(Package(8, 2));
  EXPECT_EQ(a.flush_deadline(), t0 + 60ms + 1ns);
  EXPECT_FALSE(a.on_idle(t0 + 60ms));  // exactly 50 ms: not yet
  EXPECT_EQ(a.on_idle(t0 + 60ms + 1ns), Concat({Package(7, 1), Package(8, 2)}));
  EXPECT_EQ(a.flush_deadline(), std::nullopt);
  EXPECT_FALSE(a.on_idle(t0 + 1s));
  // The next data after the flush starts afresh.
  EXPECT_FALSE(a.on_data(t0 + 2s));
  EXPECT_FALSE(a.on_event_package(Package(9000, 3)));
  EXPECT_EQ(a.key(), 9000);
}

}  // namespace
}  // namespace quillon_backend::workers::packager::sondrel
