// Requests to a worker: a requester puts a `WorkerCommand` with a fresh, process-wide unique id
// on the worker's command channel and waits, for at most 5 s, for the `WorkerResponse` with that
// id (response_channel.hpp). The waiting request sleeps until its response or its deadline: no
// polling.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillstore/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "workers/response_channel.hpp"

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

// Nothing is sent on a channel of these: it closes when its sender goes.
struct Ended {};
// The end of another worker's stop, for a stop that must come after it (`Workers::stop`): the
// package worker counts the raw data it drops once the connection worker's reader has ended, the
// storage worker the events once the package worker's task has. None: nothing to wait for.
using StopAfter = std::optional<runtime::Receiver<Ended>>;
// Returns once the channel of `after` has closed (at once for none).
boost::asio::awaitable<void> wait_for(StopAfter after);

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

  // Waits for the response with `id` in its slot, for at most the time-out. The deadline
  // closes the slot (the request forgets its id, so the slot loses its sender) and the
  // receive ends empty; the response alone wakes the request, and the timer is not waited
  // for once the response is in.
  boost::asio::awaitable<std::optional<R>> try_receive(std::uint64_t id, runtime::Receiver<R>& slot) {
    boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, timeout_);
    deadline.async_wait([forget = rx_.forgetter(id)](const boost::system::error_code& ec) {
      if (!ec) forget();
    });
    auto receive = slot.recv();
    std::optional<R> got = co_await std::move(receive);
    if (got) co_return got;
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
