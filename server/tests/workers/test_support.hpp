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

// Polls `condition` until it holds or `limit` passes; returns its last value.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quill-workers-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An acquisition directory: just its "metadata.yml", which is all a directory needs to be one.
inline std::filesystem::path make_acquisition(const std::filesystem::path& dir, const std::string& metadata) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "metadata.yml", std::ios::binary) << metadata;
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace quillon_backend::workers::testing
