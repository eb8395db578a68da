// The worker graph: the connection, package, storage and answer workers and the channels that
// join them (raw data: reader -> packager; events: packager -> storage; answers: packager ->
// answer task). Built once per server; copies share every channel and the answer store.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/worker_error.hpp"
#include "logging/log.hpp"
#include "workers/answers.hpp"
#include "workers/connection.hpp"
#include "workers/package_worker.hpp"
#include "workers/storager.hpp"
#include "workers/util.hpp"

namespace quillon_backend::workers {

using answers::AnswerWorker;
using Bytes = std::vector<std::uint8_t>;

class Workers {
 public:
  // Builds the graph; `root` is the acquisition root (taken over by the storage worker).
  // Starts nothing.
  // `pool` holds the bytes between reader and storage and caps them (by default a pool of its
  // own with the standard cap).
  explicit Workers(std::filesystem::path root, storager::StorageOptions storage_options = {},
                   std::shared_ptr<BufferPool> pool = nullptr);

  // Logs "Starting workers", spawns the answer task and runs the connection, package and
  // storage command loops side by side in the calling task until all three have ended.
  boost::asio::awaitable<void> run(logging::Span parent = {}) const;
  // Stops the connection, package and storage workers together (replies and failures are
  // discarded); the package worker counts the raw data it drops once the reader has ended, the
  // storage worker the events once the packager task has, so that nothing comes after a count.
  // The answer task goes on.
  boost::asio::awaitable<void> stop() const;

  // Writes the commands to the board in order, each through the connection worker; stops at
  // the first failure, which it returns. Throws WorkerRequestFailed when the worker does not
  // answer.
  boost::asio::awaitable<Result<void, error::WorkerError>> send_write_commands(std::vector<Bytes> commands) const;
  boost::asio::awaitable<Result<void, error::WorkerError>> send_write_command(Bytes command) const;

  // Workers { connection: .., package: .., storage: .., answer: .. }
  std::string debug() const;

  ConnectionWorker connection;
  PackageWorker package;
  StorageWorker storage;
  AnswerWorker answer;

 private:
  struct Channels;
  Workers(std::filesystem::path root, storager::StorageOptions storage_options, std::shared_ptr<BufferPool> pool,
          Channels channels);
};

}  // namespace quillon_backend::workers
