// The answer store and register reads against an in-process board.
#include "workers/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <memory>
#include <set>
#include <thread>

#include "board_sim/board_sim.hpp"
#include "logging/capture.hpp"
#include "quill_test/support.hpp"
#include "runtime/runtime.hpp"
#include "workers/bounded_hash_map.hpp"

namespace quillon_backend::workers::answers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by a few threads, as the server's runtime would be.
class Pool {
 public:
  Pool() : guard_(ctx_.get_executor()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Pool() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future).get();
  }
  void run(asio::awaitable<void> a) { asio::co_spawn(ctx_, std::move(a), asio::use_future).get(); }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A board in the same process: every command written is recorded and answered at once on the
// answers channel (as the packager would send it), unless muted. With `hold_until` set it keeps
// its answers until it has that many commands, then sends them all in the order received.
struct FakeBoard {
  runtime::Sender<Bytes> answers_tx;
  std::mutex mutex;
  std::condition_variable written_cv;
  std::vector<Bytes> written;
  std::vector<std::chrono::steady_clock::time_point> written_at;
  std::function<bool(const Bytes&)> mute;
  std::function<bool(const Bytes&)> refuse;  // the write fails
  std::size_t hold_until = 0;
  std::vector<Bytes> held;
  Bytes stop{0xEB, 0x0B};

  bool write(std::span<const std::uint8_t> command) {
    Bytes c(command.begin(), command.end());
    std::lock_guard g(mutex);
    if (refuse && refuse(c)) return false;
    written.push_back(c);
    written_at.push_back(std::chrono::steady_clock::now());
    if (!mute || !mute(c))
      if (auto a = board_sim::answer_for(c, stop, true)) held.push_back(std::move(*a));
    if (written.size() >= hold_until) {
      for (auto& a : held) answers_tx.try_send(std::move(a));
      held.clear();
    }
    written_cv.notify_all();
    return true;
  }
  void wait_written(std::size_t count) {
    std::unique_lock g(mutex);
    written_cv.wait(g, [&] { return written.size() >= count; });
  }
};

CommandWriter writer_for(std::shared_ptr<FakeBoard> board) {
  return [board](std::span<const std::uint8_t> command) -> asio::awaitable<bool> {
    return [](std::shared_ptr<FakeBoard> b, Bytes c) -> asio::awaitable<bool> {
      co_return b->write(c);
    }(board, Bytes(command.begin(), command.end()));
  };
}

Bytes answer_to(const Bytes& stamped) { return *board_sim::answer_for(stamped, Bytes{0xEB, 0x0B}, true); }

// ---------------------------------------------------------------------------------------------

TEST(BoundedHashMap, KeepsTheNewestAndEvictsTheOldest) {
  BoundedHashMap<int, std::string> m(3);
  m.insert(1, "a");
  m.insert(2, "b");
  m.insert(3, "c");
  m.insert(1, "a2");  // a refresh: moves to the front, evicts nothing
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ((std::vector<int>(m.order().begin(), m.order().end())), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(*m.find(1), "a2");
  m.insert(4, "d");  // 2 is now the oldest
  EXPECT_FALSE(m.contains(2));
  EXPECT_EQ((std::vector<int>(m.order().begin(), m.order().end())), (std::vector<int>{4, 1, 3}));
  EXPECT_EQ(m.remove(1), std::optional<std::string>("a2"));
  EXPECT_EQ(m.remove(1), std::nullopt);
  EXPECT_EQ((std::vector<int>(m.order().begin(), m.order().end())), (std::vector<int>{4, 3}));
  m.clear();
  EXPECT_EQ(m.size(), 0u);
  EXPECT_TRUE(m.order().empty());
  EXPECT_THROW((BoundedHashMap<int, int>(0)), std::invalid_argument);
}

TEST(CommandIds, CountFromOneSkipZeroAndWrap) {
  std::uint16_t previous = next_command_id();
  ASSERT_NE(previous, 0);
  bool wrapped = false;
  for (int i = 0; i < 70000; ++i) {
    std::uint16_t id = next_command_id();
    ASSERT_NE(id, 0);
    if (previous == 65535) {
      EXPECT_EQ(id, 1);
      wrapped = true;
    } else {
      EXPECT_EQ(id, previous + 1);
    }
    previous = id;
  }
  EXPECT_TRUE(wrapped);
}

TEST(CommandIds, StampingAndAnswerKeys) {
  struct Case {
    Bytes command;
    std::uint16_t key;
    Bytes sent;
  } cases[] = {
      {{0xAD, 0x01, 0x00, 0x00}, 0x1234, {0xAD, 0x01, 0x12, 0x34}},
      {{0xAD, 0x01, 0xFF, 0xFF, 0x09}, 0x1234, {0xAD, 0x01, 0x12, 0x34, 0x09}},
      {{0xAD, 0x01, 0x00}, 0, {0xAD, 0x01, 0x00}},        // too short: unchanged, key 0
      {{0x01, 0x02, 0x03, 0x04}, 0, {0x01, 0x02, 0x03, 0x04}},  // not a read
      {{}, 0, {}},
  };
  for (auto& c : cases) {
    Bytes cmd = c.command;
    EXPECT_EQ(stamp_command(cmd, 0x1234), c.key);
    EXPECT_EQ(cmd, c.sent);
  }
  EXPECT_EQ(answer_key(Bytes{0xAD, 0, 0, 0, 0x01, 0x02}), 0x0102);
  EXPECT_EQ(answer_key(Bytes{0xAD, 0, 0, 0, 0x01}), 0);        // 5 bytes: no id
  EXPECT_EQ(answer_key(Bytes{0xAC, 0, 0, 0, 0x01, 0x02}), 0);  // not a read answer
  EXPECT_EQ(read_all_limit(0), 0ms);
  EXPECT_EQ(read_all_limit(3), 150ms);
  EXPECT_EQ(read_all_limit(100), 5000ms);
  EXPECT_EQ(read_all_limit(150), 5000ms);
}

TEST(AnswersStore, SameKeyReplacesAndMovesToTheFront) {
  Pool pool;
  Answers a(128);
  pool.run([](Answers a) -> asio::awaitable<void> {
    co_await a.insert(7, Bytes(1, 1));
    co_await a.insert(8, Bytes(1, 2));
    co_await a.insert(7, Bytes(1, 3));
  }(a));
  auto s = pool.run(a.snapshot());
  EXPECT_EQ(s.order, (std::vector<std::uint16_t>{7, 8}));
  EXPECT_EQ(s.entries.front().second, Bytes{3});
}

// An answer a read waits for is never filed, so no newcomer evicts it: the store's 128 places
// hold only answers nobody waits for.
TEST(AnswersStore, The129thKeyEvictsTheOldestButNotAnAnswerAReadWaitsFor) {
  Pool pool;
  Answers a(128);
  auto snapshot = [&] { return pool.run(a.snapshot()); };
  auto contains = [](const Answers::Snapshot& s, std::uint16_t k) {
    return std::find(s.order.begin(), s.order.end(), k) != s.order.end();
  };
  pool.run([](Answers a) -> asio::awaitable<void> {
    for (std::uint16_t k = 1; k <= 129; ++k) co_await a.insert(k, Bytes(1, static_cast<std::uint8_t>(k)));
  }(a));
  auto s = snapshot();
  EXPECT_EQ(s.order.size(), 128u);
  EXPECT_FALSE(contains(s, 1));
  EXPECT_TRUE(contains(s, 2));

  // A claim drops what was filed under its key; the answer that comes next is its own.
  Answers::Claim claim = pool.run(a.claim(2));
  EXPECT_FALSE(contains(snapshot(), 2));
  pool.run([](Answers a) -> asio::awaitable<void> {
    co_await a.insert(2, Bytes(1, 0x22));
    for (std::uint16_t k = 1000; k < 1200; ++k) co_await a.insert(k, Bytes());
  }(a));
  s = snapshot();
  EXPECT_EQ(s.order.size(), 128u);
  EXPECT_FALSE(contains(s, 2));
  EXPECT_EQ(pool.run(a.wait_answer(claim, std::nullopt)), Bytes{0x22});
}

// Two reads can wait for one key (ids wrap after 65535): each answer goes to the read that
// claimed the key first among those still waiting, as answers without id do.
TEST(AnswersStore, AnswersUnderOneKeyGoToItsReadsOldestFirst) {
  Pool pool;
  Answers a;
  auto within = [](auto limit) { return std::optional(std::chrono::steady_clock::now() + limit); };
  Answers::Claim first = pool.run(a.claim(5)), second = pool.run(a.claim(5));
  pool.run(a.insert(5, Bytes{1}));
  pool.run(a.insert(5, Bytes{2}));
  EXPECT_EQ(pool.run(a.wait_answer(second, within(10s))), Bytes{2});
  EXPECT_EQ(pool.run(a.wait_answer(first, within(10s))), Bytes{1});
  EXPECT_TRUE(pool.run(a.snapshot()).order.empty());  // handed over, not filed
  pool.run(a.insert(5, Bytes{3}));  // nobody waits any more: filed
  EXPECT_EQ(pool.run(a.snapshot()).order, std::vector<std::uint16_t>{5});
}

// Answers without id carry nothing that names their read: each goes to the plain read that
// claimed key 0 first among those still waiting, none replaces another, and one that comes
// while no plain read waits is filed under key 0.
TEST(AnswersStore, AnswersWithoutIdGoToWaitingPlainReadsOldestFirst) {
  Pool pool;
  Answers a;
  auto key0 = [&]() -> std::optional<Bytes> {
    auto s = pool.run(a.snapshot());
    if (s.order.empty()) return std::nullopt;
    EXPECT_EQ(s.order, std::vector<std::uint16_t>{0});
    return s.entries.front().second;
  };
  auto within = [](auto limit) { return std::optional(std::chrono::steady_clock::now() + limit); };
  pool.run(a.insert(0, Bytes{9}));  // nobody waits
  EXPECT_EQ(key0(), Bytes{9});

  Answers::Claim first = pool.run(a.claim(0));
  EXPECT_EQ(key0(), std::nullopt);  // the stale answer is dropped by the first claim
  Answers::Claim second = pool.run(a.claim(0)), gives_up = pool.run(a.claim(0)), last = pool.run(a.claim(0));
  pool.run(a.insert(0, Bytes{1}));
  pool.run(a.insert(0, Bytes{2}));  // right behind, before anyone looks
  EXPECT_EQ(key0(), std::nullopt);  // handed over, not filed
  EXPECT_EQ(pool.run(a.wait_answer(second, within(10s))), Bytes{2});
  EXPECT_EQ(pool.run(a.wait_answer(first, within(10s))), Bytes{1});
  // A read whose limit passed leaves the queue: the next answer goes past it.
  EXPECT_EQ(pool.run(a.wait_answer(gives_up, within(0s))), std::nullopt);
  pool.run(a.insert(0, Bytes{3}));
  EXPECT_EQ(pool.run(a.wait_answer(last, within(10s))), Bytes{3});
  pool.run(a.insert(0, Bytes{4}));  // the queue is empty again
  EXPECT_EQ(key0(), Bytes{4});
}

TEST(AnswersStore, WaitTakesAnAnswerFiledLaterAndClearEmpties) {
  Pool pool;
  Answers a;
  auto waiting = asio::co_spawn(pool.executor(), a.wait_answer(42), asio::use_future);
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  pool.run(a.insert(41, Bytes{1}));
  pool.run(a.insert(42, Bytes{2}));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Bytes{2});
  auto s = pool.run(a.snapshot());
  EXPECT_EQ(s.order, std::vector<std::uint16_t>{41});  // taken out, the other one stays
  pool.run(a.clear());
  EXPECT_TRUE(pool.run(a.snapshot()).order.empty());
}

// ---------------------------------------------------------------------------------------------

class ReadTest : public ::testing::Test {
 protected:
  ReadTest() {
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    board->answers_tx = tx;
    worker.emplace(rx, Answers());
    worker->start(pool.executor());
  }
  Pool pool;
  std::shared_ptr<FakeBoard> board = std::make_shared<FakeBoard>();
  std::optional<AnswerWorker> worker;
};

TEST_F(ReadTest, ReadAllStampsIdsInCommandOrderAndReturnsAnswersInOrder) {
  std::vector<Bytes> commands{{0xAD, 0x01, 0, 0}, {0xAD, 0x02, 0, 0, 0x05}, {0xAD, 0x03, 0, 0}};
  auto result = pool.run(worker->read_all(writer_for(board), commands));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(board->written.size(), 3u);
  std::vector<Bytes> sent = board->written;
  std::sort(sent.begin(), sent.end(), [](const Bytes& x, const Bytes& y) { return x[1] < y[1]; });
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*result)[i], answer_to(sent[i]));
    EXPECT_EQ(sent[i][1], commands[i][1]);
    if (i > 0) {
      std::uint16_t prev = static_cast<std::uint16_t>(sent[i - 1][2] << 8 | sent[i - 1][3]);
      std::uint16_t id = static_cast<std::uint16_t>(sent[i][2] << 8 | sent[i][3]);
      EXPECT_EQ(static_cast<std::uint16_t>(prev + 1 == 0 ? 1 : prev + 1), id);
    }
  }
}

TEST_F(ReadTest, CommandsWithoutIdEachGetTheirOwnAnswer) {
  // Three commands without id and one read: the board answers each at once. Had the answers
  // without id been filed for the key-0 reads to find, each would replace the one before.
  std::vector<Bytes> commands{{0x10, 1}, {0xAD, 0x07, 0, 0}, {0x10, 2}, {0x10, 3}};
  auto result = pool.run(worker->read_all(writer_for(board), commands));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)[0], answer_to(commands[0]));
  EXPECT_EQ((*result)[2], answer_to(commands[2]));
  EXPECT_EQ((*result)[3], answer_to(commands[3]));
  EXPECT_EQ((*result)[1][1], 0x07);
  // The key-0 commands were written in command order.
  std::vector<Bytes> plain;
  for (auto& w : board->written)
    if (w[0] == 0x10) plain.push_back(w);
  EXPECT_EQ(plain, (std::vector<Bytes>{commands[0], commands[2], commands[3]}));
}

// `count` plain commands {tag, i}, or (`mixed`) every other one a register read {0xAD, tag + i}.
std::vector<Bytes> plain_commands(std::uint8_t tag, std::uint8_t count = 20, bool mixed = false) {
  std::vector<Bytes> out;
  for (std::uint8_t i = 0; i < count; ++i)
    out.push_back(mixed && i % 2 == 0 ? Bytes{0xAD, static_cast<std::uint8_t>(tag + i), 0, 0} : Bytes{tag, i});
  return out;
}

// Plain commands of one request, and of requests running at once, go out without waiting for
// answers in between: this board answers nothing until it holds every command of the case,
// then answers them all in the order received. Each read still gets its own answer.
TEST_F(ReadTest, PlainCommandsGoOutTogetherAndEachGetsItsOwnAnswer) {
  // 20 commands per request: a limit of 1 s for the board's wait for the last command.
  auto plain = [](std::uint8_t tag) { return plain_commands(tag); };
  auto mixed = [](std::uint8_t tag) { return plain_commands(tag, 20, true); };
  // Ten requests of 150 commands (a limit of 5 s), each written in several turns that alternate
  // with the others'.
  std::vector<std::vector<Bytes>> ten;
  for (std::uint8_t r = 0; r < 10; ++r) ten.push_back(plain_commands(static_cast<std::uint8_t>(0x60 + r), 150, r % 2));
  struct Case {
    const char* name;
    std::vector<std::vector<Bytes>> requests;
  } cases[] = {
      {"one request", {plain(0x10)}},
      {"plain commands between reads with id", {mixed(0x20)}},
      {"three requests at once", {plain(0x30), mixed(0x40), plain(0x50)}},
      {"ten long requests at once", ten},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (auto& r : c.requests) total += r.size();
    {
      std::lock_guard g(board->mutex);
      board->hold_until = board->written.size() + total;
    }
    const CommandWriter writer = writer_for(board);  // outlives the reads, which refer to it
    std::vector<std::future<AnswerResult<std::vector<Bytes>>>> running;
    for (auto& r : c.requests)
      running.push_back(asio::co_spawn(pool.executor(), worker->read_all(writer, r), asio::use_future));
    for (std::size_t k = 0; k < running.size(); ++k) {
      auto result = running[k].get();
      ASSERT_TRUE(result.has_value()) << "request " << k;
      const auto& commands = c.requests[k];
      ASSERT_EQ(result->size(), commands.size());
      for (std::size_t i = 0; i < commands.size(); ++i) {
        if (commands[i][0] == 0xAD) {
          EXPECT_EQ((*result)[i][1], commands[i][1]) << "request " << k << " command " << i;
        } else {
          EXPECT_EQ((*result)[i], answer_to(commands[i])) << "request " << k << " command " << i;
        }
      }
    }
  }
}

// A request of unanswered plain commands writes them all at once and ends after about one
// limit (10 commands: 500 ms), not one limit per command.
TEST_F(ReadTest, UnansweredPlainCommandsEndAfterOneLimit) {
  board->mute = [](const Bytes& c) { return !c.empty() && c[0] == 0x10; };
  std::vector<Bytes> commands;
  for (std::uint8_t i = 0; i < 10; ++i) commands.push_back({0x10, i});
  const auto limit = read_all_limit(commands.size());
  ASSERT_EQ(limit, 500ms);
  // A timer of one limit, started with the request and run by the same threads: a pause of the
  // whole process (a loaded machine) delays its end as much as the request's, so the request's
  // end is measured from the timer's rather than by the clock alone.
  auto one_limit = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
  auto one_limit_ended = one_limit->get_future();
  asio::steady_timer reference(pool.executor(), limit);
  reference.async_wait([one_limit](const boost::system::error_code&) {
    one_limit->set_value(std::chrono::steady_clock::now());
  });
  auto started = std::chrono::steady_clock::now();
  auto result = pool.run(worker->read_all(writer_for(board), commands));
  auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AnswerWorkerError::ReceiveTimeout);
  EXPECT_GE(ended - started, limit);
  // Within a limit of the timer's end: one limit per command would end 9 limits after it.
  EXPECT_LT(ended - one_limit_ended.get(), limit);
  ASSERT_EQ(board->written, commands);
  EXPECT_LT(board->written_at.back() - board->written_at.front(), 500ms);

  // The reads that gave up left the queue: the next plain read gets its own answer.
  Bytes next{0x11, 0x01};
  auto after = pool.run(worker->read_with_timeout(writer_for(board), next, 5s));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, answer_to(next));
}

// Requests side by side to a board that answers nothing: each ends with its time-out, its plain
// commands reach the board in command order, and none leaves a claim behind, so the next reads
// (plain and with id) get their own answers. 70 commands each: more than one turn's writes.
TEST_F(ReadTest, RequestsSideBySideToASilentBoardEachTimeOutAndLeaveNothingBehind) {
  board->mute = [](const Bytes& c) { return c.size() > 1 && c[1] != 0xFF; };
  std::vector<std::vector<Bytes>> requests;
  for (std::uint8_t r = 0; r < 10; ++r) requests.push_back(plain_commands(static_cast<std::uint8_t>(0x60 + r), 70, r % 2));
  const CommandWriter writer = writer_for(board);  // outlives the reads, which refer to it
  std::vector<std::future<AnswerResult<std::vector<Bytes>>>> running;
  for (auto& r : requests) running.push_back(asio::co_spawn(pool.executor(), worker->read_all(writer, r), asio::use_future));
  for (std::size_t k = 0; k < running.size(); ++k) {
    auto result = running[k].get();
    ASSERT_FALSE(result.has_value()) << "request " << k;
    EXPECT_EQ(result.error(), AnswerWorkerError::ReceiveTimeout) << "request " << k;
  }
  {
    std::lock_guard g(board->mutex);
    EXPECT_EQ(board->written.size(), 700u);
    // Every register read had an id of its own.
    std::size_t reads = 0;
    std::set<std::uint16_t> ids;
    for (auto& w : board->written)
      if (w[0] == 0xAD) {
        ++reads;
        ids.insert(static_cast<std::uint16_t>(w[2] << 8 | w[3]));
      }
    EXPECT_EQ(reads, 175u);  // five mixed requests of 35 each
    EXPECT_EQ(ids.size(), reads);
    for (auto& commands : requests) {
      std::vector<Bytes> plain, sent;
      for (auto& c : commands)
        if (c[0] != 0xAD) plain.push_back(c);
      for (auto& w : board->written)
        if (w[0] == commands[1][0]) sent.push_back(w);
      EXPECT_EQ(sent, plain);
    }
  }
  std::vector<Bytes> next{{0x11, 0xFF}, {0xAD, 0xFF, 0, 0}, {0x12, 0xFF}};
  auto after = pool.run(worker->read_all(writer, next));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)[0], answer_to(next[0]));
  EXPECT_EQ((*after)[1][1], 0xFF);
  EXPECT_EQ((*after)[2], answer_to(next[2]));
  EXPECT_TRUE(pool.run(worker->answers().snapshot()).order.empty());
}

// Ids wrap after 65535 reads, so a read can meet an earlier one that still waits under its id
// (in one request of more than 65535 commands, or in requests side by side). Each gets its own
// answer: the board answers in the order it got the commands, and an answer goes to the read
// that waits for its id longest. Here the board keeps its answers until it has the commands of
// both requests, whose ids are the same.
TEST_F(ReadTest, ReadsWithTheSameIdEachGetTheirOwnAnswer) {
  // 40 commands each: a limit of 2 s for the second request to be written.
  std::vector<Bytes> first, second;
  for (std::uint8_t i = 0; i < 40; ++i) {
    first.push_back({0xAD, static_cast<std::uint8_t>(0x10 + i), 0, 0});
    second.push_back({0xAD, static_cast<std::uint8_t>(0x80 + i), 0, 0});
  }
  board->hold_until = first.size() + second.size();
  const CommandWriter writer = writer_for(board);  // outlives the reads, which refer to it
  auto first_read = asio::co_spawn(pool.executor(), worker->read_all(writer, first), asio::use_future);
  board->wait_written(first.size());
  // The ids run 1 to 65535 and round again: the next ids are the first request's.
  for (std::size_t i = 0; i < 65535 - first.size(); ++i) (void)next_command_id();
  auto second_read = asio::co_spawn(pool.executor(), worker->read_all(writer, second), asio::use_future);
  auto first_answers = first_read.get();
  auto second_answers = second_read.get();
  ASSERT_TRUE(first_answers.has_value());
  ASSERT_TRUE(second_answers.has_value());
  std::lock_guard g(board->mutex);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(answer_key(answer_to(board->written[i])), answer_key(answer_to(board->written[first.size() + i])));
    EXPECT_EQ((*first_answers)[i], answer_to(board->written[i])) << "command " << i;
    EXPECT_EQ((*second_answers)[i], answer_to(board->written[first.size() + i])) << "command " << i;
  }
}

TEST_F(ReadTest, FirstFailureInCommandOrderWins) {
  board->mute = [](const Bytes& c) { return c[1] == 0x66; };
  board->refuse = [](const Bytes& c) { return c[1] == 0x77; };
  struct Case {
    std::vector<Bytes> commands;
    std::optional<AnswerWorkerError> error;
  } cases[] = {
      {{}, std::nullopt},
      {{{0xAD, 0x01, 0, 0}, {0xAD, 0x66, 0, 0}, {0xAD, 0x77, 0, 0}}, AnswerWorkerError::ReceiveTimeout},
      {{{0xAD, 0x01, 0, 0}, {0xAD, 0x77, 0, 0}, {0xAD, 0x66, 0, 0}}, AnswerWorkerError::SendFailed},
      {{{0x10, 0x77}, {0xAD, 0x02, 0, 0}}, AnswerWorkerError::SendFailed},
  };
  for (auto& c : cases) {
    auto result = pool.run(worker->read_all(writer_for(board), c.commands));
    if (!c.error) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->size(), c.commands.size());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

TEST_F(ReadTest, LateAnswerStaysAndAStaleKey0AnswerIsDropped) {
  board->mute = [](const Bytes& c) { return c[1] == 0x66; };
  Bytes cmd{0xAD, 0x66, 0, 0};
  auto r = pool.run(worker->read_with_timeout(writer_for(board), cmd, 30ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AnswerWorkerError::ReceiveTimeout);
  Bytes sent = board->written.back();
  Bytes late = answer_to(sent);
  board->answers_tx.try_send(Bytes(late));
  std::uint16_t key = answer_key(late);
  // The answer task files it under its id, where it stays.
  bool filed = false;
  for (int i = 0; i < 500 && !filed; ++i) {
    auto s = pool.run(worker->answers().snapshot());
    filed = std::find(s.order.begin(), s.order.end(), key) != s.order.end();
    if (!filed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(filed);

  // An unclaimed answer without id is dropped before the next key-0 read writes its command.
  board->answers_tx.try_send(Bytes{0x00, 0x99, 0xEB, 0x0B});
  for (int i = 0; i < 500; ++i) {
    auto s = pool.run(worker->answers().snapshot());
    if (std::find(s.order.begin(), s.order.end(), 0) != s.order.end()) break;
    std::this_thread::sleep_for(10ms);
  }
  Bytes plain{0x10, 0x42};
  auto p = pool.run(worker->read_with_timeout(writer_for(board), plain, 5s));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, answer_to(plain));
}

TEST_F(ReadTest, FailedWriteWaitsForNothingAndFreesTheKey0Turn) {
  board->refuse = [](const Bytes&) { return true; };
  auto r = pool.run(worker->read_with_timeout(writer_for(board), Bytes{0x10, 1}, 10s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AnswerWorkerError::SendFailed);
  board->refuse = nullptr;
  auto ok = pool.run(worker->read_with_timeout(writer_for(board), Bytes{0x10, 2}, 10s));
  EXPECT_TRUE(ok.has_value());
}

TEST(AnswerTask, EndsWithADebugLineWhenTheChannelCloses) {
  logging::CaptureGuard capture;
  Pool pool;
  Answers answers;
  {
    auto [tx, rx] = runtime::unbounded_channel<Bytes>();
    AnswerWorker worker(rx, answers);
    worker.start(pool.executor());
    tx.try_send(Bytes{0xAD, 0, 0, 0, 0x00, 0x05, 0xEB, 0x0B});
    tx.try_send(Bytes{0x01, 0xEB, 0x0B});
  }
  for (int i = 0; i < 500 && !capture.contains("Stopping answer worker due to dropped channel"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(capture.contains("Stopping answer worker due to dropped channel"));
  auto s = pool.run(answers.snapshot());
  EXPECT_EQ(s.order, (std::vector<std::uint16_t>{0, 5}));  // the store keeps its entries
}

// The answer task is a task of the runtime: shutting the runtime down ends it even while it
// waits for the next answer, so nothing of it outlives the runtime.
TEST(AnswerTask, EndsWithTheRuntimeWhileItWaits) {
  auto [tx, rx] = runtime::unbounded_channel<Bytes>();
  Answers answers;
  runtime::Runtime rt(2);
  AnswerWorker(std::move(rx), answers).start(rt.executor());
  ASSERT_EQ(tx.try_send(Bytes{0xAD, 0, 0, 0, 0x00, 0x07, 0xEB, 0x0B}), runtime::TrySend::ok);
  // Filed: the task has taken it and waits for the next answer.
  ASSERT_TRUE(quill_test::eventually([&] { return !rt.block_on(answers.snapshot()).order.empty(); }));
  EXPECT_FALSE(tx.is_closed());
  rt.shutdown();
  EXPECT_TRUE(tx.is_closed());  // its receiver, the last one, went with the task
}

}  // namespace
}  // namespace quillon_backend::workers::answers
