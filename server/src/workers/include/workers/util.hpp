// The request layer between the server and the connection, package and storage workers.
//
// A requester puts a `WorkerCommand` with a fresh, process-wide unique id on the worker's
// command channel and waits, for at most 5 s, for the `WorkerResponse` with that id. The
// worker's command loop answers every command once, in queue order, through its
// `ResponseSender`, which hands each response straight to the request waiting for its id
// (any number of requests may wait at once; responses may come in any order). The waiting
// request sleeps until its response or its deadline: no polling. A response whose requester
// has given up is dropped at once, so nothing it carries (a link clone, say) outlives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quillstore/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace quillon_backend::workers {

inline constexpr std::string_view kTarget = "quillon_backend::workers";
// How long a requester waits for its response.
inline constexpr std::chrono::seconds kRequestTimeout{5};

using quillstore::err;
using quillstore::Result;

template <class C>
struct WorkerCommand {
  std::uint64_t id;
  C inner;
};

template <class R>
struct WorkerResponse {
  std::uint64_t id;
  R inner;
};

// Why a request got no response.
enum class RequestFailure : std::uint8_t {
  NotSent,   // the command channel has no receiver left: the worker was never started
  TimedOut,  // no response within the 5 s (the worker is busy, or its loop has ended)
};

// A worker-level request that got no response. The message names the worker, e.g. "storage
// worker request failed; the channels were dropped"; `reason()` tells the two cases apart.
class WorkerRequestFailed : public std::runtime_error {
 public:
  explicit WorkerRequestFailed(const char* message, RequestFailure reason = RequestFailure::TimedOut)
      : std::runtime_error(message), reason_(reason) {}
  RequestFailure reason() const { return reason_; }

 private:
  RequestFailure reason_;
};

// The process-wide request id counter (first id 0), shared by every worker.
std::uint64_t next_request_id();

namespace detail {

template <class R>
struct ResponseRoute {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, runtime::Sender<R>> waiting;  // one slot per live request
  std::size_t senders = 0;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class R>
class ResponseReceiver;

// The command loop's end of a response channel. Copy = clone.
template <class R>
class ResponseSender {
 public:
  ResponseSender() = default;
  explicit ResponseSender(std::shared_ptr<detail::ResponseRoute<R>> route) : route_(std::move(route)) {
    add();
  }
  ResponseSender(const ResponseSender& o) : route_(o.route_) { add(); }
  ResponseSender(ResponseSender&& o) noexcept : route_(std::move(o.route_)) {}
  ResponseSender& operator=(ResponseSender o) noexcept {
    std::swap(route_, o.route_);
    return *this;
  }
  ~ResponseSender() {
    if (route_) {
      std::lock_guard lock(route_->mutex);
      --route_->senders;
    }
  }

  // Hands the response to the request waiting for its id, or drops it when nobody waits for
  // it (its requester gave up). False when every receiving end is gone.
  bool send(WorkerResponse<R> response) {
    if (!route_) return false;
    runtime::Sender<R> slot;
    {
      std::lock_guard lock(route_->mutex);
      if (route_->receivers == 0) return false;
      auto it = route_->waiting.find(response.id);
      if (it == route_->waiting.end()) return true;  // nobody waits: dropped here, at once
      slot = std::move(it->second);
      route_->waiting.erase(it);
    }
    slot.try_send(std::move(response.inner));
    return true;
  }

  bool is_closed() const {
    if (!route_) return true;
    std::lock_guard lock(route_->mutex);
    return route_->receivers == 0;
  }

 private:
  void add() {
    if (route_) {
      std::lock_guard lock(route_->mutex);
      ++route_->senders;
    }
  }
  std::shared_ptr<detail::ResponseRoute<R>> route_;
};

// The requesters' end of a response channel. Copy = clone; clones share the waiting requests.
template <class R>
class ResponseReceiver {
 public:
  ResponseReceiver() = default;
  explicit ResponseReceiver(std::shared_ptr<detail::ResponseRoute<R>> route) : route_(std::move(route)) {
    add();
  }
  ResponseReceiver(const ResponseReceiver& o) : route_(o.route_) { add(); }
  ResponseReceiver(ResponseReceiver&& o) noexcept : route_(std::move(o.route_)) {}
  ResponseReceiver& operator=(ResponseReceiver o) noexcept {
    std::swap(route_, o.route_);
    return *this;
  }
  ~ResponseReceiver() {
    if (!route_) return;
    std::unordered_map<std::uint64_t, runtime::Sender<R>> dropped;  // released outside the lock
    std::lock_guard lock(route_->mutex);
    if (--route_->receivers == 0) dropped.swap(route_->waiting);
  }

  // Opens the slot in which the response with `id` will arrive.
  runtime::Receiver<R> expect(std::uint64_t id) {
    auto [tx, rx] = runtime::bounded_channel<R>(1);
    std::lock_guard lock(route_->mutex);
    route_->waiting.insert_or_assign(id, std::move(tx));
    return std::move(rx);
  }
  // Gives up waiting for `id`: a response that comes later is dropped.
  void forget(std::uint64_t id) {
    runtime::Sender<R> slot;
    std::lock_guard lock(route_->mutex);
    auto it = route_->waiting.find(id);
    if (it == route_->waiting.end()) return;
    slot = std::move(it->second);
    route_->waiting.erase(it);
  }
  // The number of requests waiting for a response.
  std::size_t waiting() const {
    std::lock_guard lock(route_->mutex);
    return route_->waiting.size();
  }

 private:
  void add() {
    if (route_) {
      std::lock_guard lock(route_->mutex);
      ++route_->receivers;
    }
  }
  std::shared_ptr<detail::ResponseRoute<R>> route_;
};

template <class R>
std::pair<ResponseSender<R>, ResponseReceiver<R>> response_channel() {
  auto route = std::make_shared<detail::ResponseRoute<R>>();
  return {ResponseSender<R>(route), ResponseReceiver<R>(route)};
}

// Sends commands of type C to one worker and waits for its responses of type R.
// Copies share the command channel and the waiting requests.
template <class C, class R>
class WorkerResponseHandler {
 public:
  using Command = WorkerCommand<C>;
  using Response = WorkerResponse<R>;

  WorkerResponseHandler(runtime::Sender<Command> tx, ResponseReceiver<R> rx)
      : tx_(std::move(tx)), rx_(std::move(rx)) {}

  static std::uint64_t next_id() { return next_request_id(); }

  // Queues the command with a fresh id and waits for its response: none when the command
  // channel has no receiver left (at once) or when the 5 s pass first.
  boost::asio::awaitable<std::optional<R>> request(C command) {
    auto exchange_op = exchange(std::move(command));
    Result<R, RequestFailure> result = co_await std::move(exchange_op);
    if (!result.ok()) co_return std::nullopt;
    co_return std::move(result).value();
  }

  // `request`, telling why there is no response.
  boost::asio::awaitable<Result<R, RequestFailure>> exchange(C command) {
    const std::uint64_t id = next_id();
    runtime::Receiver<R> slot = rx_.expect(id);
    // However the wait ends (also when the waiting task is destroyed), the slot is closed.
    struct Forget {
      ResponseReceiver<R>& rx;
      std::uint64_t id;
      ~Forget() { rx.forget(id); }
    } forget{rx_, id};
    if (tx_.try_send(Command{id, std::move(command)}) != runtime::TrySend::ok)
      co_return err(RequestFailure::NotSent);
    std::optional<R> response = co_await try_receive(id, slot);
    if (!response) co_return err(RequestFailure::TimedOut);
    co_return std::move(*response);
  }

  // The worker-level request: the response, or WorkerRequestFailed with `failure_text`.
  boost::asio::awaitable<R> request_or_throw(C command, const char* failure_text) {
    auto exchange_op = exchange(std::move(command));
    Result<R, RequestFailure> result = co_await std::move(exchange_op);
    if (!result.ok()) throw WorkerRequestFailed(failure_text, result.error());
    co_return std::move(result).value();
  }

  // Waits for the response with `id` in its slot, for at most the time-out.
  boost::asio::awaitable<std::optional<R>> try_receive(std::uint64_t id, runtime::Receiver<R>& slot) {
    auto bounded = runtime::with_timeout(slot.recv(), timeout_);
    std::optional<std::optional<R>> got = co_await std::move(bounded);
    if (got && *got) co_return std::move(**got);
    rx_.forget(id);
    // A response that arrived between the deadline and `forget` still counts.
    co_return slot.try_recv();
  }

  std::chrono::nanoseconds timeout() const { return timeout_; }
  // Requests of all copies waiting for their responses now.
  std::size_t waiting() const { return rx_.waiting(); }
  bool same_channel(const WorkerResponseHandler& o) const { return tx_.same_channel(o.tx_); }

  // WorkerResponseHandler { responses: 0 waiting, tx: Sender, rx: ResponseReceiver, timeout: 5s }
  std::string debug() const {
    return "WorkerResponseHandler { responses: " + std::to_string(waiting()) +
           " waiting, tx: Sender, rx: ResponseReceiver, timeout: " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) + "s }";
  }

 private:
  runtime::Sender<Command> tx_;
  ResponseReceiver<R> rx_;
  std::chrono::nanoseconds timeout_ = kRequestTimeout;
};

}  // namespace quillon_backend::workers

// Note for coroutines in this library: g++ 12 destroys twice a class temporary that lives in a
// full-expression with co_await (such as an argument passed by value to the awaited call).
// Such calls are therefore made in two steps: `auto op = f(args); co_await std::move(op);`.
