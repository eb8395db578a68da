#include "workers/util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_support.hpp"

namespace quillon_backend::workers {
namespace {

using namespace testing;
namespace asio = boost::asio;

// A command carrying a number; the response carries the command's number times ten.
using Handler = WorkerResponseHandler<int, int>;

struct Worker {
  runtime::Receiver<WorkerCommand<int>> command_rx;
  ResponseSender<int> response_tx;
  std::optional<Handler> handler;
  Worker() {
    auto [ctx, crx] = runtime::unbounded_channel<WorkerCommand<int>>();
    auto [rtx, rrx] = response_channel<int>();
    command_rx = std::move(crx);
    response_tx = std::move(rtx);
    handler.emplace(std::move(ctx), std::move(rrx));
  }
};

// A request made on a handler copy of its own (kept in the coroutine frame).
asio::awaitable<std::optional<int>> Request(Handler h, int k) { co_return co_await h.request(k); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(WorkerResponseHandler, OutOfOrderResponsesReachTheirOwnRequests) {
  TestRuntime rt;
  Worker w;
  // The worker collects three commands and answers them last to first.
  auto worker = rt.start([](Worker& w) -> asio::awaitable<void> {
    std::vector<WorkerCommand<int>> held;
    while (held.size() < 3) held.push_back(*co_await w.command_rx.recv());
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      EXPECT_TRUE(w.response_tx.send({it->id, it->inner * 10}));
  }(w));
  std::vector<std::future<std::optional<int>>> requests;
  for (int k = 1; k <= 3; ++k) {
    Handler copy = *w.handler;  // every requester works on its own copy
    requests.push_back(rt.start(Request(copy, k)));
  }
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(requests[k - 1].get(), k * 10);
  worker.get();
  EXPECT_EQ(w.handler->waiting(), 0u);
}

TEST(WorkerResponseHandler, ManyMoreWaitersThanThreadsAllGetTheirResponses) {
  // Waiting must not hold a thread: with 64 requests waiting on 2 threads, the worker still
  // runs and answers each (slowly) well within the time limit.
  TestRuntime rt(2);
  Worker w;
  constexpr int kRequests = 64;
  auto worker = rt.start([](Worker& w) -> asio::awaitable<void> {
    for (int n = 0; n < kRequests; ++n) {
      auto c = co_await w.command_rx.recv();
      co_await sleep_for(1ms);
      w.response_tx.send({c->id, c->inner * 10});
    }
  }(w));
  std::vector<std::future<std::optional<int>>> requests;
  for (int k = 0; k < kRequests; ++k)
    requests.push_back(rt.start(Request(*w.handler, k)));
  for (int k = 0; k < kRequests; ++k) EXPECT_EQ(requests[k].get(), k * 10);
  worker.get();
}

TEST(WorkerResponseHandler, NoResponseAtOnceWhenTheCommandChannelHasNoReceiver) {
  TestRuntime rt;
  Worker w;
  w.command_rx = {};  // the only receiving end is gone
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.run(w.handler->request(1)), std::nullopt);
  const auto failure = rt.run(w.handler->exchange(2));
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error(), RequestFailure::NotSent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(w.handler->waiting(), 0u);
}

TEST(WorkerResponseHandler, TimesOutAfterFiveSecondsAndReleasesTheLateResponseAtOnce) {
  TestRuntime rt;
  using Payload = std::shared_ptr<int>;
  runtime::Receiver<WorkerCommand<int>> command_rx;
  ResponseSender<Payload> response_tx;
  auto [ctx, crx] = runtime::unbounded_channel<WorkerCommand<int>>();
  auto [rtx, rrx] = response_channel<Payload>();
  command_rx = std::move(crx);
  response_tx = std::move(rtx);
  WorkerResponseHandler<int, Payload> handler(std::move(ctx), std::move(rrx));
  EXPECT_EQ(handler.timeout(), 5s);

  const auto start = std::chrono::steady_clock::now();
  const auto failure = rt.run(handler.exchange(7));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  ASSERT_FALSE(failure.ok());
  EXPECT_EQ(failure.error(), RequestFailure::TimedOut);

  // The command was queued all the same; its late response (think of a link clone) is
  // dropped as soon as the worker sends it, not parked for the next request to find.
  auto command = command_rx.try_recv();
  ASSERT_TRUE(command);
  auto payload = std::make_shared<int>(42);
  std::weak_ptr<int> watch = payload;
  EXPECT_TRUE(response_tx.send({command->id, std::move(payload)}));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(handler.waiting(), 0u);

  // The next request is not confused by it.
  auto next = rt.start(handler.request(8));
  auto second = *command_rx.recv_blocking(5s);
  EXPECT_EQ(second.inner, 8);
  response_tx.send({second.id, std::make_shared<int>(80)});
  auto got = next.get();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 80);
}

TEST(WorkerResponseHandler, AnEndedRequestLeavesNothingBehind) {
  // Answered: no slot stays open, and nothing of the request (its deadline included) counts
  // as a receiving end once the handler is gone.
  {
    TestRuntime rt;
    Worker w;
    auto answered = rt.start(Request(*w.handler, 4));
    auto command = *w.command_rx.recv_blocking(5s);
    EXPECT_TRUE(w.response_tx.send({command.id, command.inner * 10}));
    EXPECT_EQ(answered.get(), 40);
    EXPECT_EQ(w.handler->waiting(), 0u);
    w.handler.reset();
    EXPECT_TRUE(w.response_tx.is_closed());
  }
  // Aborted while it waits: its id is forgotten, and the response that comes later is dropped
  // at once.
  {
    TestRuntime rt;
    using Payload = std::shared_ptr<int>;
    auto [ctx, command_rx] = runtime::unbounded_channel<WorkerCommand<int>>();
    auto [response_tx, rrx] = response_channel<Payload>();
    WorkerResponseHandler<int, Payload> handler(std::move(ctx), std::move(rrx));
    auto task = rt.rt().spawn([](WorkerResponseHandler<int, Payload> h) -> asio::awaitable<void> {
      (void)co_await h.exchange(5);
    }(handler));
    auto command = *command_rx.recv_blocking(5s);
    EXPECT_EQ(handler.waiting(), 1u);
    task.abort();
    task.join_blocking();
    EXPECT_TRUE(task.was_aborted());
    EXPECT_EQ(handler.waiting(), 0u);
    auto payload = std::make_shared<int>(50);
    std::weak_ptr<int> watch = payload;
    EXPECT_TRUE(response_tx.send({command.id, std::move(payload)}));
    EXPECT_TRUE(watch.expired());
  }
}

TEST(ResponseSender, FailsOnceEveryReceivingEndIsGone) {
  Worker w;
  EXPECT_TRUE(w.response_tx.send({99, 1}));  // nobody waits for 99: dropped, but deliverable
  w.handler.reset();
  EXPECT_TRUE(w.response_tx.is_closed());
  EXPECT_FALSE(w.response_tx.send({100, 1}));
}

TEST(WorkerResponseHandler, DebugFormNamesItsFields) {
  Worker w;
  EXPECT_EQ(w.handler->debug(),
            "WorkerResponseHandler { responses: 0 waiting, tx: Sender, rx: ResponseReceiver, timeout: 5s }");
}

}  // namespace
}  // namespace quillon_backend::workers
