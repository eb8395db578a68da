// Span context across co_await on a multi-threaded io_context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "logging/capture.hpp"
#include "logging/format.hpp"
#include "logging/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::string_view kTarget = "quillon_backend::workers";

std::atomic<int> g_thread_changes{0};
std::atomic<bool> g_holding{false};

// Waits a little so that another thread may resume the coroutine; counts when it does. One
// coroutine at a time holds the thread it leaves until it has resumed on another one, so that
// coroutines do move between threads however the threads are scheduled (the other threads are
// never held, so one of them resumes it).
asio::awaitable<void> hop(int delay_us) {
  const auto before = std::this_thread::get_id();
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(delay_us));
  if (g_holding.exchange(true)) {
    co_await timer.async_wait(asio::use_awaitable);
  } else {
    auto resumed = std::make_shared<std::promise<void>>();
    // Started once the coroutine is suspended; waits on the thread it was suspended on.
    auto wait_and_hold = [&timer, resumed](auto handler) {
      auto elsewhere = resumed->get_future();
      timer.async_wait(std::move(handler));
      elsewhere.wait();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        wait_and_hold, asio::use_awaitable);
    resumed->set_value();
    g_holding.store(false);
  }
  if (std::this_thread::get_id() != before) g_thread_changes.fetch_add(1);
}

asio::awaitable<void> nested(logging::Span parent, int id, int delay_us) {
  auto span = logging::Span::enter(parent, logging::Level::Debug, kTarget, "nested",
                                   {{"depth", "2"}});
  co_await hop(delay_us);
  QLOG_INFO(span, kTarget, "in nested", {"id", std::to_string(id)});
  co_await hop(delay_us);
}

asio::awaitable<void> task(int id, int delay_us) {
  auto root = logging::Span::enter({}, logging::Level::Info, kTarget, "task",
                                   {{"id", std::to_string(id)}});
  for (int step = 0; step < 3; ++step) {
    auto child = logging::Span::enter(root, logging::Level::Info, kTarget, "step",
                                      {{"n", std::to_string(step)}});
    co_await hop(delay_us);
    QLOG_INFO(child, kTarget, "tick", {"id", std::to_string(id)}, {"n", std::to_string(step)});
    co_await nested(child, id, delay_us);
    QLOG_INFO(child, kTarget, "back", {"id", std::to_string(id)}, {"n", std::to_string(step)});
  }
  co_await hop(delay_us);
  QLOG_INFO(root, kTarget, "done", {"id", std::to_string(id)});
}

TEST(Spans, NestedSpansStayWithTheirCoroutineAcrossThreads) {
  logging::CaptureGuard capture;
  constexpr int kTasks = 32;
  asio::io_context io(4);
  std::mt19937 random(7);
  for (int id = 0; id < kTasks; ++id)
    asio::co_spawn(io, task(id, static_cast<int>(random() % 500)), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();

  const auto events = capture.events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kTasks * 10));
  std::map<std::string, int> per_task;
  for (const auto& e : events) {
    const std::string id = e.field("id");
    ++per_task[id];
    ASSERT_FALSE(e.spans.empty());
    // The outermost span is always the task that logged the event.
    EXPECT_EQ(e.spans[0].name, "task");
    ASSERT_EQ(e.spans[0].fields.size(), 1u);
    EXPECT_EQ(e.spans[0].fields[0].value, id) << e.message;
    const auto time = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
    if (e.message == "done") {
      EXPECT_EQ(e.spans.size(), 1u);
      EXPECT_EQ(logging::console_line(e, time, 5),
                "2024-01-01T00:00:00.000000Z  INFO ThreadId(05) task: " + std::string(logging::display_file(e.file)) +
                    ":" + std::to_string(e.line) + ": done id=" + id + " id=" + id + "\n");
    } else if (e.message == "in nested") {
      ASSERT_EQ(e.spans.size(), 3u);
      EXPECT_EQ(e.spans[1].name, "step");
      EXPECT_EQ(e.spans[2].name, "nested");
      EXPECT_EQ(logging::file_line(e, time),
                "2024-01-01T00:00:00.000000Z  INFO task{id=" + id + "}:step{n=" +
                    e.spans[1].fields[0].value + "}:nested{depth=2}: " + std::string(kTarget) +
                    ": in nested id=" + id + "\n");
    } else {
      // "tick" and "back": inside the step whose number the event carries, not inside "nested".
      ASSERT_EQ(e.spans.size(), 2u) << e.message;
      EXPECT_EQ(e.spans[1].name, "step");
      EXPECT_EQ(e.spans[1].fields[0].value, e.field("n"));
      EXPECT_EQ(logging::file_line(e, time),
                "2024-01-01T00:00:00.000000Z  INFO task{id=" + id + "}:step{n=" + e.field("n") +
                    "}: " + std::string(kTarget) + ": " + e.message + " id=" + id +
                    " n=" + e.field("n") + "\n");
    }
  }
  EXPECT_EQ(per_task.size(), static_cast<std::size_t>(kTasks));
  for (const auto& [id, count] : per_task) EXPECT_EQ(count, 10) << id;
  // The point of the test: coroutines did move between threads.
  EXPECT_GT(g_thread_changes.load(), 0);
}

TEST(Spans, FilteredSpanIsNotRecorded) {
  // No capture and no set-up: nothing is enabled, so entering returns the parent.
  logging::Span parent;
  {
    logging::CaptureGuard capture;
    parent = logging::Span::enter({}, logging::Level::Info, kTarget, "outer");
  }
  EXPECT_FALSE(logging::enabled(logging::Level::Error, kTarget));
  const auto child = logging::Span::enter(parent, logging::Level::Info, kTarget, "inner");
  EXPECT_EQ(child.node(), parent.node());
  EXPECT_TRUE(logging::Span::enter({}, logging::Level::Error, kTarget, "x").empty());
}

TEST(Spans, CaptureRecordsEveryTargetAndLevelWhileAlive) {
  {
    logging::CaptureGuard capture;
    QLOG_TRACE(logging::Span{}, "some_library::x", "trace from a library");
    QLOG_ERROR(logging::Span{}, "quillstore::acquisition", "store error", {"error", "\"x\""});
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, logging::Level::Trace);
    EXPECT_EQ(events[1].field("error"), "\"x\"");
    EXPECT_EQ(events[1].file, __FILE__);
  }
  logging::CaptureGuard later;
  EXPECT_TRUE(later.events().empty());
}

}  // namespace
