// The answer worker: command ids and stamping, the answer task that files the board's answers,
// and single register reads.
#include "workers/answers.hpp"

#include <algorithm>
#include <utility>

#include "logging/log.hpp"
#include "runtime/task.hpp"

namespace quillon_backend::workers::answers {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
std::atomic<std::uint16_t> g_counter{1};
}

std::uint16_t next_command_id() {
  for (;;) {
    std::uint16_t id = g_counter.fetch_add(1, std::memory_order_relaxed);
    if (id != 0) return id;
  }
}

std::uint16_t answer_key(std::span<const std::uint8_t> answer) {
  if (answer.size() >= 6 && answer[0] == 0xAD) return static_cast<std::uint16_t>(answer[4] << 8 | answer[5]);
  return 0;
}

std::uint16_t stamp_command(Bytes& command, std::uint16_t id) {
  if (command.size() < 4 || command[0] != 0xAD) return 0;
  command[2] = static_cast<std::uint8_t>(id >> 8);
  command[3] = static_cast<std::uint8_t>(id & 0xFF);
  return id;
}

namespace {
// `timeout` from now, rounded up to a whole millisecond of the clock (as on a timer wheel): the
// reads written within one millisecond end together, after one timer, not one timer each.
std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() + timeout);
}
}  // namespace

AnswerWorker::AnswerWorker(runtime::Receiver<Bytes> answers_rx, Answers answers)
    : answers_rx_(std::move(answers_rx)), answers_(std::move(answers)) {}

awaitable<void> run_answer_task(runtime::Receiver<Bytes> answers_rx, Answers answers) {
  for (;;) {
    std::optional<Bytes> answer = co_await answers_rx.recv();
    if (!answer) {
      QLOG_DEBUG(logging::Span(), kTarget, "Stopping answer worker due to dropped channel");
      co_return;
    }
    std::uint16_t key = answer_key(*answer);
    co_await answers.insert(key, std::move(*answer));
  }
}

void AnswerWorker::start(const asio::any_io_executor& executor) const {
  // A task of the runtime (on a strand of its own): the runtime's shutdown ends it, also while
  // it waits for the next answer.
  runtime::spawn(executor, run_answer_task(answers_rx_, answers_));
}

awaitable<void> AnswerWorker::reset() const { co_await answers_.clear(); }

awaitable<AnswerWorker::SentRead> AnswerWorker::send_read(const CommandWriter& writer, Bytes command,
                                                          std::uint16_t id, std::chrono::nanoseconds timeout) const {
  std::vector<SentRead> sent;
  co_await send_reads(writer, std::span<Bytes>(&command, 1), std::span<const std::uint16_t>(&id, 1), timeout, sent);
  co_return std::move(sent.front());
}

awaitable<void> AnswerWorker::send_reads(const CommandWriter& writer, std::span<Bytes> commands,
                                         std::span<const std::uint16_t> ids, std::chrono::nanoseconds timeout,
                                         std::vector<SentRead>& sent) const {
  Answers answers = answers_;
  std::vector<std::uint16_t> keys(commands.size());
  for (std::size_t i = 0; i < commands.size(); ++i) keys[i] = stamp_command(commands[i], ids[i]);
  // Plain reads are handed their answers in the order of their claims: claim and write within
  // one turn, so that this order is also the order in which the board gets the commands.
  runtime::AsyncMutex::Guard turn;
  if (std::find(keys.begin(), keys.end(), 0) != keys.end()) turn = co_await answers.plain_write_turn();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Only an answer that arrives from now on may satisfy this read.
    Answers::Claim claim = co_await answers.claim(keys[i]);
    // A failed write leaves with its claim before the turn passes on: no answer is meant for it.
    if (!co_await writer(commands[i])) {
      sent.push_back(SentRead{});
      continue;
    }
    // The limit counts from the completed write.
    sent.push_back(SentRead{std::move(claim), deadline_after(timeout), true});
  }
}

awaitable<AnswerResult<Bytes>> AnswerWorker::receive(SentRead& read) const {
  if (!read.sent) co_return AnswerWorkerError::SendFailed;
  std::optional<Bytes> answer = co_await answers_.wait_answer(read.claim, read.deadline);
  read.claim = Answers::Claim();
  if (answer) co_return std::move(*answer);
  co_return AnswerWorkerError::ReceiveTimeout;
}

awaitable<AnswerResult<Bytes>> AnswerWorker::read_with_id(const CommandWriter& writer, Bytes command,
                                                         std::uint16_t id,
                                                         std::chrono::nanoseconds timeout) const {
  SentRead read = co_await send_read(writer, std::move(command), id, timeout);
  co_return co_await receive(read);
}

awaitable<AnswerResult<Bytes>> AnswerWorker::read_with_timeout(const CommandWriter& writer, Bytes command,
                                                               std::chrono::nanoseconds timeout) const {
  std::uint16_t id = next_command_id();
  co_return co_await read_with_id(writer, std::move(command), id, timeout);
}

CommandWriter link_writer(quillon_backend::connection::Connection connection) {
  return [connection = std::move(connection)](std::span<const std::uint8_t> command) -> awaitable<bool> {
    return [](quillon_backend::connection::Connection link, Bytes bytes) -> awaitable<bool> {
      auto sent = co_await AnswerWorker::send_command(link, bytes);
      co_return sent.has_value();
    }(connection, Bytes(command.begin(), command.end()));
  };
}

awaitable<AnswerResult<void>> AnswerWorker::send_command(const quillon_backend::connection::Connection& connection,
                                                         std::span<const std::uint8_t> command) {
  auto sent = co_await connection.send(command);
  if (!sent || *sent != command.size()) co_return AnswerWorkerError::SendFailed;
  co_return AnswerResult<void>{};
}

awaitable<AnswerResult<Bytes>> AnswerWorker::read_with_timeout(const quillon_backend::connection::Connection& connection,
                                                               Bytes command, std::chrono::nanoseconds timeout) const {
  co_return co_await read_with_timeout(link_writer(connection), std::move(command), timeout);
}

awaitable<AnswerResult<std::vector<Bytes>>> AnswerWorker::read_all(const quillon_backend::connection::Connection& connection,
                                                                   std::vector<Bytes> commands) const {
  co_return co_await read_all(link_writer(connection), std::move(commands));
}

std::string AnswerWorker::debug() const {
  return logging::DebugRecord("AnswerWorker")
      .field("answers_rx", "Receiver { .. }")
      .field("answers", answers_.debug())
      .str();
}

}  // namespace quillon_backend::workers::answers
