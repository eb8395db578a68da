// The answer store: answers filed by key, the claims of live reads (each key's claims in a
// queue, oldest first, that an answer for the key is handed to), and the write turn of plain
// reads.
//
// A read costs what its answer costs: a claim joins and leaves its queue in constant time, an
// answer wakes the one read it is handed to, and a read that waits sets one timer, for its
// deadline; nothing looks for answers on a clock. The store's lock is a plain mutex held for a
// few steps, never across a wait: reads of requests side by side, on other threads, meet it
// briefly, where a lock of the runtime would hand it from one to the next through the scheduler
// once a command.
#include "workers/answers.hpp"

#include <list>
#include <unordered_map>
#include <utility>

#include "logging/log.hpp"
#include "runtime/notify.hpp"

namespace quillon_backend::workers::answers {

namespace asio = boost::asio;
using asio::awaitable;

struct Answers::Claim::Registration {
  std::shared_ptr<State> state;
  std::uint16_t key = 0;
  // Under the store's `mutex`:
  bool queued = false;                       // in its key's queue
  std::list<Registration*>::iterator place;  // there
  std::optional<Bytes> handed;               // the answer handed over, until the wait takes it
  // Made by the first wait that has to sleep (most reads of a large request find their answer,
  // or their deadline passed, when their turn comes); a hand-over wakes it.
  std::unique_ptr<runtime::Notify> wake;
};

struct Answers::State {
  explicit State(std::size_t capacity) : map(capacity) {}

  // Held only briefly, never across a wait. A claim drops a stale answer and joins its queue
  // under it in one step, so that an answer is either filed before the drop or handed to the
  // claim.
  std::mutex mutex;
  BoundedHashMap<std::uint16_t, Bytes> map;
  std::unordered_map<std::uint16_t, std::list<Claim::Registration*>> queues;  // no empty queue

  runtime::AsyncMutex plain_write;

  void join(Claim::Registration* reg) {  // with `mutex` held
    auto& queue = queues[reg->key];
    reg->place = queue.insert(queue.end(), reg);
    reg->queued = true;
  }
  void leave(Claim::Registration* reg) {  // with `mutex` held
    if (!reg->queued) return;
    auto queue = queues.find(reg->key);
    queue->second.erase(reg->place);
    if (queue->second.empty()) queues.erase(queue);
    reg->queued = false;
  }
  // Gives `answer` to the oldest claim on `key` and wakes it; false when the key has none.
  bool hand_over(std::uint16_t key, Bytes& answer) {  // with `mutex` held
    auto queue = queues.find(key);
    if (queue == queues.end()) return false;
    Claim::Registration* reg = queue->second.front();
    leave(reg);
    reg->handed = std::move(answer);
    if (reg->wake) reg->wake->notify_one();
    return true;
  }
  Claim join_new(std::uint16_t key, const std::shared_ptr<State>& self) {  // with `mutex` held
    Claim c;
    c.reg_ = std::make_shared<Claim::Registration>();
    c.reg_->state = self;
    c.reg_->key = key;
    c.key_ = key;
    join(c.reg_.get());
    return c;
  }
};

Answers::Answers(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

awaitable<void> Answers::insert(std::uint16_t key, Bytes answer) const {
  auto keep = state_;
  auto& st = *keep;
  std::lock_guard g(st.mutex);
  if (st.hand_over(key, answer)) co_return;
  st.map.insert(key, std::move(answer));
}

awaitable<std::optional<Bytes>> Answers::remove(std::uint16_t key) const {
  auto keep = state_;
  auto& st = *keep;
  std::lock_guard g(st.mutex);
  co_return st.map.remove(key);
}

awaitable<void> Answers::clear() const {
  auto keep = state_;
  std::lock_guard g(keep->mutex);
  keep->map.clear();
  co_return;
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
  auto& st = *reg_->state;
  std::lock_guard g(st.mutex);
  st.leave(reg_.get());
}

awaitable<Answers::Claim> Answers::claim(std::uint16_t key) const {
  auto keep = state_;
  auto& st = *keep;
  std::lock_guard g(st.mutex);
  st.map.remove(key);
  co_return st.join_new(key, keep);
}

awaitable<std::optional<Bytes>> Answers::wait_answer(Claim& claim,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto reg = claim.reg_;
  auto& st = *reg->state;
  for (;;) {
    runtime::Notify* wake;
    {
      // The deadline is checked and the queue left under the lock of the hand-over: an answer
      // is either handed to this read before it gives up, or filed for nobody.
      std::lock_guard g(st.mutex);
      if (reg->handed) {
        std::optional<Bytes> answer = std::move(reg->handed);
        reg->handed.reset();
        co_return answer;
      }
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        st.leave(reg.get());
        co_return std::nullopt;
      }
      if (!reg->wake) reg->wake = std::make_unique<runtime::Notify>();
      wake = reg->wake.get();
    }
    // A hand-over between the look above and this wait leaves its wake-up for it.
    if (deadline)
      co_await wake->wait_until(*deadline);
    else
      co_await wake->wait();
  }
}

awaitable<Bytes> Answers::wait_answer(std::uint16_t key) const {
  auto keep = state_;
  auto& st = *keep;
  Claim c;
  {
    std::lock_guard g(st.mutex);
    if (auto filed = st.map.remove(key)) co_return std::move(*filed);
    c = st.join_new(key, keep);
  }
  co_return *co_await wait_answer(c, std::nullopt);
}

awaitable<runtime::AsyncMutex::Guard> Answers::plain_write_turn() const {
  auto st = state_;
  co_return co_await st->plain_write.lock();
}

awaitable<Answers::Snapshot> Answers::snapshot() const {
  auto keep = state_;
  auto& st = *keep;
  std::lock_guard g(st.mutex);
  Snapshot s{st.map.capacity(), {}, {}};
  for (auto key : st.map.order()) {
    s.order.push_back(key);
    if (auto* v = st.map.find(key)) s.entries.emplace_back(key, *v);
  }
  co_return s;
}

std::string Answers::debug() const {
  return logging::DebugRecord("Answers").field("answers", "RwLock { .. }").str();
}

}  // namespace quillon_backend::workers::answers
