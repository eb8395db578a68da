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
