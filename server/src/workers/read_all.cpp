// read_all: the reads of one board request, side by side where their ids allow, in command
// order where they share key 0.
#include "workers/answers.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/task.hpp"

namespace quillon_backend::workers::answers {

namespace asio = boost::asio;
using asio::awaitable;

std::chrono::milliseconds read_all_limit(std::size_t count) {
  return kTimePerCommand * static_cast<int>(std::min(count, kMaxTimedCommands));
}

namespace {

// What the reads of one read_all share: their outcomes and the count of reads still running.
// Shared, so that reads still ending after an abandoned read_all write somewhere valid.
struct ReadAllState {
  std::vector<Bytes> commands;
  std::vector<std::uint16_t> ids;
  std::vector<std::optional<AnswerResult<Bytes>>> results;
  runtime::Sender<char> done;  // one item per finished group of reads
};

// Reads the commands at `indices` one after another (one index for a read with id; every
// key-0 command, in command order, for the reads without).
awaitable<void> read_in_turn(AnswerWorker worker, CommandWriter writer, std::shared_ptr<ReadAllState> state,
                             std::vector<std::size_t> indices, std::chrono::nanoseconds limit) {
  for (std::size_t i : indices)
    state->results[i] = co_await worker.read_with_id(writer, std::move(state->commands[i]), state->ids[i], limit);
}

}  // namespace

awaitable<AnswerResult<std::vector<Bytes>>> AnswerWorker::read_all(const CommandWriter& writer,
                                                                   std::vector<Bytes> commands) const {
  const std::size_t n = commands.size();
  if (n == 0) co_return std::vector<Bytes>{};
  const std::chrono::nanoseconds limit = read_all_limit(n);
  // Ids are taken in command order, one per command, before any read starts.
  std::vector<std::uint16_t> ids(n);
  for (auto& id : ids) id = next_command_id();

  if (n == 1) {
    // A single read needs no tasks of its own.
    auto result = co_await read_with_id(writer, std::move(commands.front()), ids.front(), limit);
    if (!result) co_return result.error();
    co_return std::vector<Bytes>{std::move(*result)};
  }

  // Reads with an id run side by side, one task each; the reads without id share key 0 and
  // take turns in one task, in command order.
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::size_t> plain;
  for (std::size_t i = 0; i < n; ++i) {
    if (commands[i].size() >= 4 && commands[i][0] == 0xAD)
      groups.push_back({i});
    else
      plain.push_back(i);
  }
  if (!plain.empty()) groups.push_back(std::move(plain));

  auto [done_tx, done_rx] = runtime::unbounded_channel<char>();
  auto state = std::make_shared<ReadAllState>();
  state->commands = std::move(commands);
  state->ids = std::move(ids);
  state->results.resize(n);
  state->done = done_tx;
  auto executor = co_await asio::this_coro::executor;
  // The reads are tasks of the runtime: its shutdown ends them, and so does the end of this
  // read_all when it is abandoned (aborted) before they finish.
  struct Reads {
    std::vector<runtime::TaskHandle> tasks;
    ~Reads() {
      for (auto& task : tasks) task.abort();
    }
  } reads;
  for (auto& group : groups) {
    reads.tasks.push_back(runtime::spawn(
        executor, [worker = *this, writer, state, group = std::move(group), limit]() -> awaitable<void> {
          // Counted as finished however the group ends: done, failed or aborted.
          struct Done {
            std::shared_ptr<ReadAllState> state;
            ~Done() { state->done.try_send('.'); }
          } done{state};
          co_await read_in_turn(worker, writer, state, group, limit);
        }));
  }
  for (std::size_t finished = 0; finished < groups.size(); ++finished) (void)co_await done_rx.recv();

  std::vector<Bytes> out;
  out.reserve(n);
  for (auto& r : state->results) {
    if (!r || !r->has_value()) co_return r ? r->error() : AnswerWorkerError::ReceiveTimeout;
    out.push_back(std::move(**r));
  }
  co_return out;
}

}  // namespace quillon_backend::workers::answers
