#pragma once
// The runtime owner: a multi-threaded io_context for coroutines, a pool for
// short blocking jobs that grows on demand, and dedicated threads for
// long-running loops (device reads, chunk writes) that are joined at teardown.
//
//   runtime::Runtime rt;                                  // one thread per core
//   rt.block_on(main_task());                            // from a plain thread
//   auto job = rt.spawn_blocking([] { return scan(); });  // co_await job.join()
//   auto loop = rt.spawn_thread([rx] { write_loop(rx); });
//
// Inside coroutines the same services are reached from any executor of the
// runtime: `co_await runtime::run_blocking(fn)`, `runtime::spawn_thread(ex, fn)`.
//
// The system may refuse a new thread (a limit on threads or address space). The pool then
// does without it; a dedicated thread cannot be done without, so `reserve_thread` and
// `spawn_thread` throw `ThreadRefused`, and a caller that must not change anything unless
// its loop gets its thread reserves the thread first and hands it the loop once it has.

#include "runtime/detail/service.hpp"
#include "runtime/detail/waiters.hpp"
#include "runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace runtime {

// Thrown by `JobHandle::join` for a job cancelled before it started.
class JobCancelled : public std::runtime_error {
 public:
  JobCancelled() : std::runtime_error("the job was cancelled before it started") {}
};

// Thrown where the system refuses a new thread (out of threads or address space): no thread
// was started, and the job meant for it never runs (what it captured is released). `code()`
// is the system's error (`resource_unavailable_try_again`, or `not_enough_memory`).
class ThreadRefused : public std::system_error {
 public:
  explicit ThreadRefused(std::error_code code) : std::system_error(code, "the system refused a new thread") {}
};

namespace detail {

template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// Awaits `task` and keeps its value in `out` (for a task without one, that it ended).
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<Stored<T>>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    out->emplace();
  } else {
    out->emplace(co_await std::move(task));
  }
}

template <class R>
struct JobState final : WaitOwner {
  explicit JobState(RuntimeService* s) : service(s) {}
  enum class Phase { queued, running, done, cancelled };
  Phase phase = Phase::queued;  // guarded by mutex
  std::optional<Stored<R>> result;
  std::exception_ptr error;
  WaiterList joiners;
  // The runtime that runs the job: it outlives the job's end (its teardown joins the job).
  // None for a job that no thread will run (an empty reservation's).
  RuntimeService* service;

  // A job cancelled before its handle was given out has no waiters, and touches no runtime:
  // a reservation's runtime may be gone by then.
  void wake_waiters(std::vector<WaiterPtr>& ws) {
    if (ws.empty()) return;
    if (service) service->wake_job_waiters(ws);
    else complete_all(ws);
  }

  bool ended() const { return phase == Phase::done || phase == Phase::cancelled; }

  // Cancels the job if it has not started; false otherwise.
  bool try_cancel() {
    std::vector<WaiterPtr> wake;
    {
      std::lock_guard lk(mutex);
      if (phase != Phase::queued) return false;
      phase = Phase::cancelled;
      while (!joiners.empty()) wake.push_back(pop_front(joiners));
    }
    wake_waiters(wake);
    return true;
  }

  void end(Phase p) {
    std::vector<WaiterPtr> wake;
    {
      std::lock_guard lk(mutex);
      phase = p;
      while (!joiners.empty()) wake.push_back(pop_front(joiners));
    }
    wake_waiters(wake);
  }
};

template <class F, class R>
struct JobImpl final : Job {
  JobImpl(F f, std::shared_ptr<JobState<R>> st) : fn(std::in_place, std::move(f)), state(std::move(st)) {}
  // Released once it has run, before the job's end is told: what it captured (a device it
  // kept open, say) is let go of when its joiner goes on.
  std::optional<F> fn;
  std::shared_ptr<JobState<R>> state;

  void run() override {
    {
      std::lock_guard lk(state->mutex);
      if (state->phase != JobState<R>::Phase::queued) return;
      state->phase = JobState<R>::Phase::running;
    }
    try {
      if constexpr (std::is_void_v<R>) {
        std::invoke(*fn);
        state->result.emplace();
      } else {
        state->result.emplace(std::invoke(*fn));
      }
    } catch (...) {
      state->error = std::current_exception();
    }
    fn.reset();
    state->end(JobState<R>::Phase::done);
  }
  void cancel() override { state->try_cancel(); }
};

}  // namespace detail

// Handle of a blocking job or dedicated thread. Dropping it detaches the job.
template <class R>
class JobHandle {
 public:
  JobHandle() = default;
  explicit JobHandle(std::shared_ptr<detail::JobState<R>> st) : st_(std::move(st)) {}

  // Stops the job from starting. Returns false if it already runs or ended;
  // a running job cannot be interrupted.
  bool cancel() const {
    return st_ && st_->try_cancel();
  }
  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mutex);
    return st_->ended();
  }

  // Waits for the job's result (once). Rethrows the job's exception; throws
  // JobCancelled if it never ran. Cancellable: the job itself goes on.
  boost::asio::awaitable<R> join() {
    auto st = st_;
    if (!st) throw std::logic_error("JobHandle::join on an empty handle");
    co_await detail::wait_async(st, st->joiners, [&] { return st->ended(); });
    co_return take(*st);
  }
  // Waits for the job's end (run or cancelled) without taking its result, deaf to cancellation:
  // for a caller whose state the job may still use, which must not go before it. A caller that
  // is being cancelled turns `this_coro::throw_if_cancelled` off around it (a cancelled task
  // otherwise throws at the co_await itself).
  boost::asio::awaitable<void> outlast() const {
    namespace asio = boost::asio;
    auto st = st_;
    if (!st) co_return;
    // No cancellation slot: nothing ends this wait but the job's end.
    co_await detail::async_wait_in(st, st->joiners, [&] { return st->ended(); },
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  }
  R join_blocking() {
    if (!st_) throw std::logic_error("JobHandle::join_blocking on an empty handle");
    {
      std::unique_lock lk(st_->mutex);
      if (!st_->ended()) detail::wait_blocking(lk, st_->joiners);
    }
    return take(*st_);
  }

  bool valid() const { return st_ != nullptr; }

 private:
  static R take(detail::JobState<R>& st) {
    if (st.phase == detail::JobState<R>::Phase::cancelled) throw JobCancelled();
    if (st.error) std::rethrow_exception(st.error);
    if constexpr (!std::is_void_v<R>) return std::move(*st.result);
  }
  std::shared_ptr<detail::JobState<R>> st_;
};

namespace detail {
template <class F>
auto make_job(RuntimeService* service, F&& f) {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  auto st = std::make_shared<JobState<R>>(service);
  return std::make_pair(std::make_unique<JobImpl<Fn, R>>(std::forward<F>(f), st), JobHandle<R>(st));
}
}  // namespace detail

// Runs `f` on the blocking pool of `ex`'s io_context (on the calling thread, before this
// returns, when the pool has no thread and the system refuses to start one).
template <class F>
auto spawn_blocking(const boost::asio::any_io_executor& ex, F&& f) {
  auto& service = detail::service_of(ex);
  auto [job, handle] = detail::make_job(&service, std::forward<F>(f));
  service.submit_blocking(std::move(job));
  return handle;
}

// A dedicated thread of the runtime, started and waiting for the one job it is to run
// (`reserve_thread`). Dropped without a job, or still waiting when the runtime shuts down, the
// thread ends without running anything. Move-only; used by one thread at a time.
class ReservedThread {
 public:
  ReservedThread() = default;
  ReservedThread(detail::RuntimeService& service, std::shared_ptr<detail::ThreadSeat> seat)
      : service_(&service), seat_(std::move(seat)) {}
  ReservedThread(ReservedThread&& o) noexcept = default;
  ReservedThread& operator=(ReservedThread&& o) noexcept {
    if (this != &o) {
      release();
      service_ = o.service_;
      seat_ = std::move(o.seat_);
    }
    return *this;
  }
  ~ReservedThread() { release(); }

  // Hands `f` to the thread, which runs it and ends; joined when the runtime shuts down. Once
  // the runtime's shutdown has ended the thread (also once the runtime is gone), or on an empty
  // reservation, `f` never runs: its handle's join throws JobCancelled. Leaves the reservation
  // empty.
  template <class F>
  auto run(F&& f) {
    auto seat = std::exchange(seat_, nullptr);
    auto [job, handle] = detail::make_job(seat ? service_ : nullptr, std::forward<F>(f));
    if (seat) seat->hand(std::move(job));
    else job->cancel();
    return handle;
  }
  bool valid() const { return seat_ != nullptr; }

 private:
  void release() {
    if (auto seat = std::exchange(seat_, nullptr)) seat->close();
  }
  detail::RuntimeService* service_ = nullptr;
  std::shared_ptr<detail::ThreadSeat> seat_;
};

// Starts a thread of its own for a long-running job to come. Throws ThreadRefused when the
// system refuses it.
inline ReservedThread reserve_thread(const boost::asio::any_io_executor& ex) {
  auto& service = detail::service_of(ex);
  return ReservedThread(service, service.reserve_thread());
}

// Runs `f` on a new thread of its own, joined when the runtime shuts down. Throws
// ThreadRefused when the system refuses the thread (`f` never runs).
template <class F>
auto spawn_thread(const boost::asio::any_io_executor& ex, F&& f) {
  return reserve_thread(ex).run(std::forward<F>(f));
}

// From a coroutine: runs `f` on the blocking pool and waits for its result. Cancelling the
// wait (as aborting the calling task, or the runtime's shutdown, does) keeps a job that has not
// started from ever starting; one that already runs cannot be stopped, and may use the caller's
// state (`f` may capture by reference), so the wait goes on, deaf to any further cancellation,
// until it ends, and then throws operation_aborted: the caller's task lasts as long as the work
// it started, and whoever counts tasks counts that work.
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F f) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  auto handle = spawn_blocking(executor, std::move(f));
  try {
    co_return co_await handle.join();
  } catch (const boost::system::system_error& e) {
    // The job's own failure comes with the job ended; a cancelled wait leaves it queued or running.
    if (e.code() != asio::error::operation_aborted || handle.is_finished()) throw;
  }
  if (!handle.cancel()) {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await handle.outlast();
    co_await asio::this_coro::throw_if_cancelled(throws);
  }
  throw boost::system::system_error(asio::error::operation_aborted, "run_blocking");
}

class Runtime {
 public:
  // `threads` worker threads; 0 means one per core. Throws ThreadRefused (with no thread left
  // running) when the system refuses one.
  explicit Runtime(std::size_t threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();  // shutdown()

  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context();
  std::size_t thread_count() const { return threads_.size(); }

  // Runs `task` on the runtime and blocks the calling thread until it ends;
  // returns its value or rethrows its exception. Not from a runtime thread.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    check_not_inside("block_on");
    auto out = std::make_shared<std::optional<detail::Stored<T>>>();
    auto h = spawn(detail::store_result(std::move(task), out));
    h.join_blocking();
    if (!*out) throw boost::system::system_error(boost::asio::error::operation_aborted, "block_on");
    if constexpr (!std::is_void_v<T>) return std::move(**out);
  }

  // Same for a callable returning the awaitable, kept alive while it runs.
  template <class F>
    requires std::is_invocable_v<std::decay_t<F>&>
  auto block_on(F&& f) {
    using A = std::invoke_result_t<std::decay_t<F>&>;
    return block_on([](std::decay_t<F> fn) -> A { co_return co_await fn(); }(std::forward<F>(f)));
  }

  TaskHandle spawn(boost::asio::awaitable<void> task) { return runtime::spawn(executor(), std::move(task)); }
  template <class F>
    requires std::is_invocable_r_v<boost::asio::awaitable<void>, std::decay_t<F>&>
  TaskHandle spawn(F&& f) {
    return runtime::spawn(executor(), std::forward<F>(f));
  }

  template <class F>
  auto spawn_blocking(F&& f) {
    return runtime::spawn_blocking(executor(), std::forward<F>(f));
  }
  template <class F>
  auto spawn_thread(F&& f) {
    return runtime::spawn_thread(executor(), std::forward<F>(f));
  }
  ReservedThread reserve_thread() { return runtime::reserve_thread(executor()); }

  // Aborts every task started by runtime::spawn, waits up to kAbortGrace for them to end,
  // stops the worker threads, drops the tasks still suspended, then waits for the dedicated
  // threads and the blocking pool (jobs not started are cancelled). A task still waiting for a
  // job that runs (`run_blocking`, `JobHandle::outlast`) is dropped only after the job has ended,
  // here. Idempotent. Not from a runtime thread.
  void shutdown();
  bool is_shut_down() const { return shut_down_.load(); }

  // Number of blocking-pool threads alive now.
  std::size_t blocking_threads() const;
  // Blocking-pool threads the system refused to start (out of threads or address space).
  std::size_t refused_blocking_threads() const;
  // Dedicated threads the system refused to start.
  std::size_t refused_dedicated_threads() const;

  // How long shutdown waits for aborted tasks to unwind before dropping them.
  static constexpr std::chrono::milliseconds kAbortGrace{1000};

 private:
  class Context;
  void check_not_inside(const char* what) const;

  std::unique_ptr<Context> ctx_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<detail::Thread> threads_;
  std::atomic<bool> shut_down_{false};
  std::mutex shutdown_m_;
};

// Runs `task` to its end on the calling thread, on an io_context of its own, and returns its
// value or rethrows its exception: a dedicated thread whose loop is a coroutine (a device's read
// loop) needs no thread besides itself. Whatever the task leaves on that io_context when it ends
// (a timer, a task it spawned) is dropped. Blocks the calling thread: never a runtime thread.
template <class T>
T run_on_this_thread(boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  asio::io_context context(1);
  // A timer brings in the reactor, so that this thread waits in it, not on the scheduler's
  // condition variable: a wake-up posted from another thread (a lock handed over) then ends
  // under the scheduler's mutex, and never signals a condition variable this thread may
  // already be destroying with the context once its task has ended.
  asio::steady_timer reactor(context);
  auto out = std::make_shared<std::optional<detail::Stored<T>>>();
  std::exception_ptr error;
  // The spawned task counts as the context's work until it ends (also while it waits for a
  // lock another thread holds); then the context stops, whatever else is left on it.
  asio::co_spawn(context, detail::store_result(std::move(task), out), [&](std::exception_ptr e) {
    error = e;
    context.stop();
  });
  context.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

}  // namespace runtime
