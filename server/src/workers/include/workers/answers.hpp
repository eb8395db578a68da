// The answer worker: files the board's answers by command id and pairs them with register reads.
//
// A register read (a command of at least 4 bytes starting with 0xAD) is stamped with a fresh
// 16-bit id in its bytes 2-3; the board repeats the id in bytes 4-5 of its answer. The answer
// task takes each answer package with the key it carries (its id, 0 for an answer without one);
// a read waits for the answer under its key. Reads write their commands straight to the link.
//
// An answer goes straight to the read that waits for its key (the one whose command was written
// longest ago, when several do): it wakes that read alone, and nothing is looked at until it
// comes. Only an answer no read waits for is filed in the store (a late answer, or one nobody
// asked for), where the next read of its key drops it. Commands without id ("plain" reads) all
// wait under key 0; the board answers them in the order it receives them, so each plain read
// gets its own answer, and plain reads of one or several requests wait side by side.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "connection/connection.hpp"
#include "error/worker_error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "workers/bounded_hash_map.hpp"

namespace quillon_backend::workers::answers {

inline constexpr std::string_view kTarget = "quillon_backend::workers::answers";

using Bytes = std::vector<std::uint8_t>;
using error::AnswerWorkerError;
template <class T>
using AnswerResult = boost::system::result<T, AnswerWorkerError>;

inline constexpr std::size_t kCapacity = 128;
inline constexpr std::chrono::milliseconds kTimePerCommand{50};
inline constexpr std::size_t kMaxTimedCommands = 100;

// The next command id: 1, 2, ..., 65535, 1, ... (0 is skipped). Process-wide.
std::uint16_t next_command_id();

// The key an answer is filed under: bytes 4-5 (big-endian) of an answer of at least 6 bytes
// starting with 0xAD, else 0.
std::uint16_t answer_key(std::span<const std::uint8_t> answer);

// Writes `id` into bytes 2-3 of a register read and returns the key its answer comes under:
// `id` for a command of at least 4 bytes starting with 0xAD, else 0 (the command is unchanged).
std::uint16_t stamp_command(Bytes& command, std::uint16_t id);

// The time limit of each read of a `read_all` with `count` commands: 50 ms per command,
// counted up to 100 commands.
std::chrono::milliseconds read_all_limit(std::size_t count);

// The answer store: at most 128 answers by key, newest first, and the claims of the reads
// waiting for answers, behind one lock that is held for a few steps and never across a wait.
// Copies share one store; any thread may use it.
class Answers {
 public:
  explicit Answers(std::size_t capacity = kCapacity);

  // Gives the answer to the oldest read that claims `key` and wakes it; files it (replacing one
  // under the same key, evicting the oldest key of a full store) when no read claims the key.
  boost::asio::awaitable<void> insert(std::uint16_t key, Bytes answer) const;
  boost::asio::awaitable<std::optional<Bytes>> remove(std::uint16_t key) const;
  // Empties the store (answers already given to a waiting read are that read's).
  boost::asio::awaitable<void> clear() const;

  // Takes the answer filed under `key` or, when there is none, waits for the next one under the
  // key, and returns it. No time limit.
  boost::asio::awaitable<Bytes> wait_answer(std::uint16_t key) const;

  // A live read's hold on its key, from before its command is written until its wait ends:
  // every answer under the key goes to the oldest claim on it, which leaves the key's queue
  // with it (or when its wait gives up or the claim is dropped). Joining and leaving the queue
  // cost the same whatever its length.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
    std::uint16_t key() const { return key_; }

   private:
    friend class Answers;
    struct Registration;
    std::shared_ptr<Registration> reg_;
    std::uint16_t key_ = 0;
  };
  // Drops an answer filed under `key` (a late one of an earlier read, or one nobody asked for)
  // and claims the key, in one step: only an answer that comes from now on reaches the claim.
  boost::asio::awaitable<Claim> claim(std::uint16_t key) const;
  // The wait of a claimed read: the answer given to the claim, or none once `deadline` has
  // passed without it (the claim then leaves its key's queue). Woken only by its answer and by
  // its deadline: the answer is returned as soon as it comes.
  boost::asio::awaitable<std::optional<Bytes>> wait_answer(
      Claim& claim, std::optional<std::chrono::steady_clock::time_point> deadline) const;

  // Held by a plain read from its claim through the write of its command, so that plain
  // commands reach the board in the order of their claims. Not held while waiting.
  boost::asio::awaitable<runtime::AsyncMutex::Guard> plain_write_turn() const;

  // A consistent copy, for tests and the debug form.
  struct Snapshot {
    std::size_t capacity;
    std::vector<std::uint16_t> order;  // newest first
    std::vector<std::pair<std::uint16_t, Bytes>> entries;  // in `order`
  };
  boost::asio::awaitable<Snapshot> snapshot() const;
  // Answers { answers: .. } (without taking the lock).
  std::string debug() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Writes one command to the link: true when every byte was written.
using CommandWriter = std::function<boost::asio::awaitable<bool>(std::span<const std::uint8_t>)>;

// Writes through `connection`: true only when the link took every byte (a command written in
// part is a failed write).
CommandWriter link_writer(quillon_backend::connection::Connection connection);

// The answer worker's handle (no command loop of its own).
class AnswerWorker {
 public:
  AnswerWorker(runtime::Receiver<Bytes> answers_rx, Answers answers);

  // Spawns the answer task on `executor`: it files every answer package until the answers
  // channel has no sender left. Returns at once.
  void start(const boost::asio::any_io_executor& executor) const;
  // Empties the store.
  boost::asio::awaitable<void> reset() const;

  // One register read through `writer`: stamps the command, drops a stale answer under its
  // key, writes it and waits up to `timeout` (counted after the write) for the answer.
  boost::asio::awaitable<AnswerResult<Bytes>> read_with_timeout(const CommandWriter& writer, Bytes command,
                                                                std::chrono::nanoseconds timeout) const;
  // Reads every command; the answers in command order or the first failure in command order.
  // Every command is written at once, in command order, each read's limit counting from its
  // own write; then the reads wait side by side, each until its answer or its limit.
  boost::asio::awaitable<AnswerResult<std::vector<Bytes>>> read_all(const CommandWriter& writer,
                                                                    std::vector<Bytes> commands) const;

  // The same, writing through the open link (a clone of the connection worker's).
  boost::asio::awaitable<AnswerResult<Bytes>> read_with_timeout(const quillon_backend::connection::Connection& connection,
                                                                Bytes command, std::chrono::nanoseconds timeout) const;
  boost::asio::awaitable<AnswerResult<std::vector<Bytes>>> read_all(
      const quillon_backend::connection::Connection& connection, std::vector<Bytes> commands) const;
  // Writes one command to the link: `SendFailed` when the write fails or is short.
  static boost::asio::awaitable<AnswerResult<void>> send_command(const quillon_backend::connection::Connection& connection,
                                                                 std::span<const std::uint8_t> command);

  // `read_with_timeout` with a given id (taken earlier from `next_command_id`).
  boost::asio::awaitable<AnswerResult<Bytes>> read_with_id(const CommandWriter& writer, Bytes command,
                                                           std::uint16_t id,
                                                           std::chrono::nanoseconds timeout) const;

  // The first half of a read: its command written (or failed), its answer claimed.
  struct SentRead {
    Answers::Claim claim;
    std::chrono::steady_clock::time_point deadline;
    bool sent = false;  // false: the write failed and nothing is claimed
  };
  // Stamps the command, drops a stale answer under its key and claims it, and writes the
  // command; the limit `timeout` counts from the completed write (its end rounded up to a whole
  // millisecond of the steady clock).
  boost::asio::awaitable<SentRead> send_read(const CommandWriter& writer, Bytes command, std::uint16_t id,
                                             std::chrono::nanoseconds timeout) const;
  // The same for consecutive commands of one request (`ids` beside them), appended to `sent` in
  // command order, all within one plain turn when any of them is plain: requests side by side
  // pass the turn to each other once a batch, not once a command.
  boost::asio::awaitable<void> send_reads(const CommandWriter& writer, std::span<Bytes> commands,
                                          std::span<const std::uint16_t> ids, std::chrono::nanoseconds timeout,
                                          std::vector<SentRead>& sent) const;
  // The second half: the answer, `ReceiveTimeout` once the limit has passed without it, or
  // `SendFailed`. Releases the claim.
  boost::asio::awaitable<AnswerResult<Bytes>> receive(SentRead& read) const;

  const Answers& answers() const { return answers_; }
  const runtime::Receiver<Bytes>& answers_rx() const { return answers_rx_; }
  // AnswerWorker { answers_rx: .., answers: .. }
  std::string debug() const;

 private:
  runtime::Receiver<Bytes> answers_rx_;
  Answers answers_;
};

// The answer task: files answers from `answers_rx` into `answers` until the channel closes.
boost::asio::awaitable<void> run_answer_task(runtime::Receiver<Bytes> answers_rx, Answers answers);

}  // namespace quillon_backend::workers::answers
