// In a process of its own: the request ids start at 0 and are shared by every worker.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "workers/util.hpp"

namespace quillon_backend::workers {
namespace {

using namespace testing;

TEST(RequestIds, FirstIdOfTheProcessIs0AndTheCounterIsSharedByAllWorkers) {
  TestRuntime rt;
  auto [a_tx, a_rx] = runtime::unbounded_channel<WorkerCommand<int>>();
  auto [a_resp_tx, a_resp_rx] = response_channel<int>();
  auto [b_tx, b_rx] = runtime::unbounded_channel<WorkerCommand<std::string>>();
  auto [b_resp_tx, b_resp_rx] = response_channel<std::string>();
  WorkerResponseHandler<int, int> a(a_tx, a_resp_rx);
  WorkerResponseHandler<std::string, std::string> b(b_tx, b_resp_rx);

  auto first = rt.start(a.request(1));
  auto c1 = *a_rx.recv_blocking(5s);
  auto second = rt.start(b.request("x"));
  auto c2 = *b_rx.recv_blocking(5s);
  EXPECT_EQ(c1.id, 0u);
  EXPECT_EQ(c2.id, 1u);
  a_resp_tx.send({c1.id, 10});
  b_resp_tx.send({c2.id, "y"});
  EXPECT_EQ(first.get(), 10);
  EXPECT_EQ(second.get(), "y");
}

}  // namespace
}  // namespace quillon_backend::workers
