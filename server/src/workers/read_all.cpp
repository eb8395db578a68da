// read_all: the reads of one board request. Every command goes out at once, in command order;
// then the reads wait side by side on the request's own task.
#include "workers/answers.hpp"

#include <algorithm>
#include <utility>

namespace quillon_backend::workers::answers {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
// Commands of a request written in one plain turn: requests side by side hand the turn to each
// other (through the scheduler, to another thread) once a batch rather than once a command, and
// none waits for more than a batch of another's writes.
constexpr std::size_t kWriteBatch = 64;
}  // namespace

std::chrono::milliseconds read_all_limit(std::size_t count) {
  return kTimePerCommand * static_cast<int>(std::min(count, kMaxTimedCommands));
}

awaitable<AnswerResult<std::vector<Bytes>>> AnswerWorker::read_all(const CommandWriter& writer,
                                                                   std::vector<Bytes> commands) const {
  const std::size_t n = commands.size();
  const std::chrono::nanoseconds limit = read_all_limit(n);
  // Ids are taken in command order, one per command, before any read starts.
  std::vector<std::uint16_t> ids(n);
  for (auto& id : ids) id = next_command_id();

  // No read waits for an answer before the next command is written. The commands go out a
  // batch at a time, each batch within one plain turn.
  std::vector<SentRead> reads;
  reads.reserve(n);
  for (std::size_t at = 0; at < n; at += kWriteBatch) {
    const std::size_t size = std::min(kWriteBatch, n - at);
    co_await send_reads(writer, std::span(commands).subspan(at, size), std::span(ids).subspan(at, size), limit, reads);
  }

  // Every claim holds on to its answer from before its write, and the deadlines follow command
  // order, so each read is looked at by its deadline at the latest (the wait before it ended by
  // an earlier deadline): taking the answers one after another ends every read as waiting for
  // all of them at once would. Every read runs to its end; the first failure in command order
  // wins.
  std::vector<Bytes> answers;
  answers.reserve(n);
  std::optional<AnswerWorkerError> failure;
  for (auto& read : reads) {
    AnswerResult<Bytes> result = co_await receive(read);
    if (!result) {
      if (!failure) failure = result.error();
    } else if (!failure) {
      answers.push_back(std::move(*result));
    }
  }
  if (failure) co_return *failure;
  co_return answers;
}

}  // namespace quillon_backend::workers::answers
