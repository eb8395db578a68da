#include "workers/answers.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/rw_lock.hpp"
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

std::chrono::milliseconds read_all_limit(std::size_t count) {
  return kTimePerCommand * static_cast<int>(std::min(count, kMaxTimedCommands));
}

// ---------------------------------------------------------------------------------------------
// Store

struct Answers::Claim::Registration : std::enable_shared_from_this<Registration> {
  std::shared_ptr<State> state;
  std::uint16_t key = 0;
  runtime::Notify filed;  // an answer was filed under the key, or the next look is due
  std::atomic<bool> ended{false};
  std::optional<asio::steady_timer> ticker;  // touched only by `tick` once started

  // The fallback look: wakes the wait every millisecond until the claim ends.
  void start_ticking(const asio::any_io_executor& executor) {
    if (ticker) return;
    ticker.emplace(executor);
    tick();
  }
  void tick() {
    ticker->expires_after(kPollInterval);
    ticker->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->ended.load()) return;
      self->filed.notify_one();
      self->tick();
    });
  }
};

struct Answers::State {
  explicit State(std::size_t capacity) : map(capacity) {}

  runtime::AsyncRwLock lock;
  BoundedHashMap<std::uint16_t, Bytes> map;  // guarded by `lock`

  std::mutex claims_mutex;  // held only briefly, never across a wait
  std::unordered_multimap<std::uint16_t, Claim::Registration*> claims;

  runtime::AsyncMutex key0;

  bool claimed(std::uint16_t key) {
    std::lock_guard g(claims_mutex);
    return claims.count(key) != 0;
  }
  void wake(std::uint16_t key) {
    std::lock_guard g(claims_mutex);
    auto [from, to] = claims.equal_range(key);
    for (auto it = from; it != to; ++it) it->second->filed.notify_one();
  }
};

Answers::Answers(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

awaitable<void> Answers::insert(std::uint16_t key, Bytes answer) const {
  auto st = state_;
  {
    auto guard = co_await st->lock.write();
    st->map.insert(key, std::move(answer), [&](std::uint16_t k) { return st->claimed(k); });
  }
  st->wake(key);
}

awaitable<std::optional<Bytes>> Answers::remove(std::uint16_t key) const {
  auto st = state_;
  auto guard = co_await st->lock.write();
  co_return st->map.remove(key);
}

awaitable<void> Answers::clear() const {
  auto st = state_;
  auto guard = co_await st->lock.write();
  st->map.clear();
}

Answers::Claim::Claim(Claim&& other) noexcept : reg_(std::move(other.reg_)), key_(other.key_) {}

Answers::Claim& Answers::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Claim dropped(std::move(*this));
    reg_ = std::move(other.reg_);
    key_ = other.key_;
  }
  return *this;
}

Answers::Claim::~Claim() {
  if (!reg_) return;
  reg_->ended = true;  // the ticker stops at its next tick
  auto& st = *reg_->state;
  std::lock_guard g(st.claims_mutex);
  auto [from, to] = st.claims.equal_range(key_);
  for (auto it = from; it != to; ++it) {
    if (it->second == reg_.get()) {
      st.claims.erase(it);
      break;
    }
  }
}

Answers::Claim Answers::claim(std::uint16_t key) const {
  Claim c;
  c.reg_ = std::make_shared<Claim::Registration>();
  c.reg_->state = state_;
  c.reg_->key = key;
  c.key_ = key;
  std::lock_guard g(state_->claims_mutex);
  state_->claims.emplace(key, c.reg_.get());
  return c;
}

awaitable<std::optional<Bytes>> Answers::wait_answer(Claim& claim,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto st = state_;
  auto reg = claim.reg_;
  const std::uint16_t key = claim.key_;
  reg->start_ticking(co_await asio::this_coro::executor);
  for (;;) {
    bool present;
    {
      auto guard = co_await st->lock.read();
      present = st->map.contains(key);
    }
    if (present) {
      auto guard = co_await st->lock.write();
      if (auto answer = st->map.remove(key)) co_return std::move(answer);
      continue;  // another waiter (or a clear) took it first: look again
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::nullopt;
    // Woken as soon as an answer under the key is filed, and by the ticker every millisecond.
    co_await reg->filed.wait();
  }
}

awaitable<Bytes> Answers::wait_answer(std::uint16_t key) const {
  Claim c = claim(key);
  co_return *co_await wait_answer(c, std::nullopt);
}

awaitable<runtime::AsyncMutex::Guard> Answers::key0_turn() const {
  auto st = state_;
  co_return co_await st->key0.lock();
}

awaitable<Answers::Snapshot> Answers::snapshot() const {
  auto st = state_;
  auto guard = co_await st->lock.read();
  Snapshot s{st->map.capacity(), {}, {}};
  for (auto key : st->map.order()) {
    s.order.push_back(key);
    if (auto* v = st->map.find(key)) s.entries.emplace_back(key, *v);
  }
  co_return s;
}

std::string Answers::debug() const {
  return logging::DebugRecord("Answers").field("answers", "RwLock { .. }").str();
}

// ---------------------------------------------------------------------------------------------
// Worker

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

awaitable<AnswerResult<Bytes>> AnswerWorker::read_with_id(const CommandWriter& writer, Bytes command,
                                                         std::uint16_t id,
                                                         std::chrono::nanoseconds timeout) const {
  Answers answers = answers_;
  const std::uint16_t key = stamp_command(command, id);
  // Answers without id all come under key 0: such reads take turns, so each gets the answer
  // to its own command.
  runtime::AsyncMutex::Guard turn;
  if (key == 0) turn = co_await answers.key0_turn();
  Answers::Claim claim = answers.claim(key);
  // Only an answer that arrives from now on may satisfy this read.
  co_await answers.remove(key);
  if (!co_await writer(command)) co_return AnswerWorkerError::SendFailed;

  // The limit counts from the completed write; the wait looks at least every millisecond, so
  // it ends at most about one millisecond after the limit.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Bytes> answer = co_await answers.wait_answer(claim, deadline);
  if (answer) co_return std::move(*answer);
  co_return AnswerWorkerError::ReceiveTimeout;
}

awaitable<AnswerResult<Bytes>> AnswerWorker::read_with_timeout(const CommandWriter& writer, Bytes command,
                                                               std::chrono::nanoseconds timeout) const {
  std::uint16_t id = next_command_id();
  co_return co_await read_with_id(writer, std::move(command), id, timeout);
}

namespace {

// What the reads of one read_all share: their outcomes and the count of reads still running.
// Shared, so that reads outliving an abandoned read_all still write somewhere valid.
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
