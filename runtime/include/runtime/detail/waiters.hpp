#pragma once
// Queue of suspended parties (coroutines or blocked threads) shared by the
// channel, the mutexes and Notify. Everything here is guarded by the owner's
// mutex; completions of coroutines are posted after that mutex is released.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace runtime::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waiter;
using WaiterPtr = std::shared_ptr<Waiter>;
using WaiterList = std::list<WaiterPtr>;

// Called when a granted wake-up is dropped without reaching its coroutine
// (its frame destroyed at runtime teardown): gives back what it was granted.
using DropHook = void (*)(const std::shared_ptr<void>& owner, bool exclusive);

struct Waiter {
  asio::any_completion_handler<void(error_code)> handler;  // empty for a blocked thread
  asio::any_io_executor executor;                           // where the handler resumes
  std::condition_variable cv;                               // for a blocked thread
  bool linked = false;                                      // still in its list
  bool woken = false;                                       // woken / granted
  bool exclusive = false;                                   // writer (reader-writer lock)
  WaiterList::iterator pos;
};

// Guarded state of a primitive: its mutex and the hook run when a waiting
// coroutine is cancelled (it may let the next waiters through).
struct WaitOwner {
  std::mutex mutex;
  virtual ~WaitOwner() = default;
  // Under `mutex`, after a cancelled waiter left `list`. Appends waiters to wake.
  virtual void on_cancelled(std::vector<WaiterPtr>& wake) {}
};

// Gives back a grant whose completion was destroyed without running.
struct GrantToken {
  std::shared_ptr<void> owner;
  DropHook hook = nullptr;
  bool exclusive = false;
  GrantToken() = default;
  GrantToken(std::shared_ptr<void> o, DropHook h, bool x) : owner(std::move(o)), hook(h), exclusive(x) {}
  GrantToken(GrantToken&& o) noexcept : owner(std::move(o.owner)), hook(std::exchange(o.hook, nullptr)), exclusive(o.exclusive) {}
  GrantToken& operator=(GrantToken&&) = delete;
  void disarm() { hook = nullptr; }
  ~GrantToken() {
    if (hook) hook(owner, exclusive);
  }
};

// Removes `w` from `list` and marks it woken; returns it for `complete`.
inline WaiterPtr unlink(WaiterList& list, const WaiterPtr& w) {
  list.erase(w->pos);
  w->linked = false;
  w->woken = true;
  return w;
}

inline WaiterPtr pop_front(WaiterList& list) {
  WaiterPtr w = list.front();
  return unlink(list, w);
}

// Wakes a waiter taken off its list. A blocked thread is signalled (its flag
// was set under the owner's mutex); a coroutine is resumed on its executor.
inline void complete(const WaiterPtr& w, error_code ec = {}, GrantToken token = {}) {
  if (!w->handler) {
    token.disarm();  // a woken thread always takes its grant
    w->cv.notify_one();
    return;
  }
  auto handler = std::move(w->handler);
  asio::post(w->executor, [h = std::move(handler), ec, t = std::move(token)]() mutable {
    t.disarm();
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

inline void complete_all(std::vector<WaiterPtr>& ws) {
  for (auto& w : ws) complete(w);
  ws.clear();
}

// (Boost 1.81's move assignment of any_completion_handler recurses: swap instead.)
template <class Handler>
void set_handler(Waiter& w, Handler&& h) {
  asio::any_completion_handler<void(error_code)> erased(std::forward<Handler>(h));
  w.handler.swap(erased);
}

struct CancelWaiter {
  std::shared_ptr<WaitOwner> owner;
  WaiterList* list;
  WaiterPtr waiter;
  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none)
      return;
    std::vector<WaiterPtr> wake;
    {
      std::lock_guard lk(owner->mutex);
      if (!waiter->linked) return;  // already woken: the wake-up wins
      list->erase(waiter->pos);
      waiter->linked = false;
      owner->on_cancelled(wake);
    }
    complete(waiter, asio::error::operation_aborted);
    complete_all(wake);
  }
};

// Waits in `list` until woken, as an asynchronous operation for any completion token (the
// handler is erased and completed on its own executor, always by a post). `ready` runs under
// the owner's mutex just before queueing; if it returns true the operation does not wait. Ends
// with operation_aborted when cancelled while queued. Where the token defers the start (as
// `asio::deferred` does), `ready` and `list` must outlive the operation.
template <class Ready, class Token>
auto async_wait_in(std::shared_ptr<WaitOwner> owner, WaiterList& list, Ready ready, Token&& token,
                   bool exclusive = false) {
  return asio::async_initiate<Token, void(error_code)>(
      [owner = std::move(owner), &list, ready = std::move(ready), exclusive](auto handler) mutable {
        std::unique_lock lk(owner->mutex);
        auto w = std::make_shared<Waiter>();
        // Untracked: the runtime keeps its io_context alive; a waiter never
        // woken must not keep a finished io_context busy.
        w->executor = asio::get_associated_executor(handler);
        if (ready()) {
          lk.unlock();
          set_handler(*w, std::move(handler));
          complete(w);
          return;
        }
        w->exclusive = exclusive;
        set_handler(*w, std::move(handler));
        // The type-erased handler forwards its caller's cancellation to a slot
        // of its own (installed when it was made): listen there.
        auto slot = asio::get_associated_cancellation_slot(w->handler);
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{owner, &list, w});
        w->linked = true;
        w->pos = list.insert(list.end(), w);
      },
      token);
}

// Suspends the calling coroutine in `list` until it is woken (`async_wait_in`). Throws
// operation_aborted when cancelled while queued.
template <class Ready>
asio::awaitable<void> wait_async(std::shared_ptr<WaitOwner> owner, WaiterList& list, Ready ready,
                                 bool exclusive = false) {
  co_await async_wait_in(std::move(owner), list, std::move(ready), asio::use_awaitable, exclusive);
}

// Blocks the calling thread in `list` until woken or until `deadline`.
// `lk` holds the owner's mutex. Returns false on time-out (no longer queued).
inline bool wait_blocking(std::unique_lock<std::mutex>& lk, WaiterList& list, bool exclusive = false,
                          std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  auto w = std::make_shared<Waiter>();
  w->exclusive = exclusive;
  w->linked = true;
  w->pos = list.insert(list.end(), w);
  if (!deadline) {
    w->cv.wait(lk, [&] { return w->woken; });
    return true;
  }
  if (w->cv.wait_until(lk, *deadline, [&] { return w->woken; })) return true;
  list.erase(w->pos);
  w->linked = false;
  return false;
}

}  // namespace runtime::detail
