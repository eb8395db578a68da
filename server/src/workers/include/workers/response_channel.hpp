// A response channel: the worker's command loop answers each command once through its
// `ResponseSender`, which hands the response straight to the request waiting for its id (any
// number of requests may wait at once; responses may come in any order). A response whose
// requester has given up is dropped at once, so nothing it carries (a link clone, say)
// outlives it. Both ends are thread-safe; copies are clones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "runtime/channel.hpp"

namespace quillon_backend::workers {

template <class R>
struct WorkerResponse {
  std::uint64_t id;
  R inner;
};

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

}  // namespace quillon_backend::workers
