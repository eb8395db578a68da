// Helpers for the worker tests: a runtime to run coroutines on, waiting for conditions, and
// temporary acquisition roots.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quill_test/support.hpp"
#include "runtime/runtime.hpp"

namespace quillon_backend::workers::testing {

using namespace std::chrono_literals;

// A multi-threaded runtime; `run` blocks until a coroutine has finished and returns its value.
class TestRuntime {
 public:
  explicit TestRuntime(std::size_t threads = 4) : rt_(threads) {}

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return rt_.block_on(std::move(task));
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt_.executor(), std::move(task), boost::asio::use_future);
  }
  runtime::Runtime& rt() { return rt_; }

 private:
  runtime::Runtime rt_;
};

// The shared helpers (quill_test/support.hpp) under the names these tests use.
using quill_test::eventually;
using quill_test::TempDir;

// An acquisition directory: just its "metadata.yml", which is all a directory needs to be one.
inline std::filesystem::path make_acquisition(const std::filesystem::path& dir, const std::string& metadata) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "metadata.yml", std::ios::binary) << metadata;
  return dir;
}

using quill_test::read_file;

}  // namespace quillon_backend::workers::testing
