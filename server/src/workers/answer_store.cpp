// The answer store: answers filed by key behind an async lock, the claims of live reads (each
// woken when its answer is filed, and by a ticker every millisecond besides), the queue of
// plain reads that answers without id are handed to, and the write turn of plain reads.
#include "workers/answers.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/rw_lock.hpp"

namespace quillon_backend::workers::answers {

namespace asio = boost::asio;
using asio::awaitable;

struct Answers::Claim::Registration : std::enable_shared_from_this<Registration> {
  std::shared_ptr<State> state;
  std::uint16_t key = 0;
  runtime::Notify filed;  // an answer was filed under the key, or the next look is due
  std::optional<Bytes> handed;  // key 0: the answer handed to this read; under `claims_mutex`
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
  std::unordered_multimap<std::uint16_t, Claim::Registration*> claims;  // keys other than 0
  std::deque<Claim::Registration*> plain;  // claims on key 0, oldest first

  runtime::AsyncMutex plain_write;

  bool claimed(std::uint16_t key) {
    std::lock_guard g(claims_mutex);
    return claims.count(key) != 0;
  }
  void wake(std::uint16_t key) {
    std::lock_guard g(claims_mutex);
    auto [from, to] = claims.equal_range(key);
    for (auto it = from; it != to; ++it) it->second->filed.notify_one();
  }
  // Gives an answer without id to the oldest waiting plain read; false when none waits.
  bool hand_to_plain_read(Bytes& answer) {
    std::lock_guard g(claims_mutex);
    if (plain.empty()) return false;
    Claim::Registration* reg = plain.front();
    plain.pop_front();
    reg->handed = std::move(answer);
    reg->filed.notify_one();
    return true;
  }
  void leave_plain_queue(Claim::Registration* reg) {  // with `claims_mutex` held
    if (auto it = std::find(plain.begin(), plain.end(), reg); it != plain.end()) plain.erase(it);
  }
};

Answers::Answers(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

awaitable<void> Answers::insert(std::uint16_t key, Bytes answer) const {
  auto st = state_;
  {
    auto guard = co_await st->lock.write();
    if (key == 0 && st->hand_to_plain_read(answer)) co_return;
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
  if (key_ == 0) {
    st.leave_plain_queue(reg_.get());
    return;
  }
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
  if (key == 0)
    state_->plain.push_back(c.reg_.get());
  else
    state_->claims.emplace(key, c.reg_.get());
  return c;
}

awaitable<std::optional<Bytes>> Answers::wait_answer(Claim& claim,
                                                     std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto st = state_;
  auto reg = claim.reg_;
  const std::uint16_t key = claim.key_;
  reg->start_ticking(co_await asio::this_coro::executor);
  if (key == 0) {
    // Answers without id are handed over, never looked up: the deadline check and leaving the
    // queue happen under the same lock as the hand-over, so no answer is lost in between.
    for (;;) {
      {
        std::lock_guard g(st->claims_mutex);
        if (reg->handed) {
          std::optional<Bytes> answer = std::move(reg->handed);
          reg->handed.reset();
          co_return answer;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
          st->leave_plain_queue(reg.get());
          co_return std::nullopt;
        }
      }
      co_await reg->filed.wait();
    }
  }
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

awaitable<runtime::AsyncMutex::Guard> Answers::plain_write_turn() const {
  auto st = state_;
  co_return co_await st->plain_write.lock();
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

}  // namespace quillon_backend::workers::answers
