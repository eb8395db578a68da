#pragma once
// Helpers for running coroutines in tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "quill_test/support.hpp"

namespace runtime::test {

using quill_test::eventually;

// An io_context run by a few threads for the duration of a test.
class Pool {
 public:
  explicit Pool(int n = 4) : guard_(ioc_.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Pool() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& ctx() { return ioc_; }
  // Runs `a` on a strand of the pool and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(boost::asio::make_strand(ioc_), std::move(a), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace runtime::test
