#include "runtime/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <latch>
#include <memory>
#include <optional>
#include <system_error>

namespace runtime {

namespace asio = boost::asio;

namespace {

// The address space the process maps now; none when it cannot be read.
std::optional<std::uint64_t> mapped_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const std::uint64_t pages = std::strtoull(text, nullptr, 10);  // the first field: the whole size
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The limit on address space, if there is one.
std::optional<std::uint64_t> address_space_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

// What a new thread takes beside its stack as it starts: its thread-local storage
// (`claim_thread_locals`) and the malloc arena glibc reserves for its allocations, 64 MiB.
constexpr std::uint64_t kBesideTheStack = std::uint64_t{64} << 20;

// Whether `limit` on address space leaves room for one more thread (its stack and what it takes
// beside it) with `kept` more to spare. glibc reports a stack it cannot map as an error, but a
// thread that got its stack and then cannot get its thread-local storage ends the whole process
// ("cannot allocate memory for thread-local data"): a thread is started only while all fit.
bool room_for_thread(std::uint64_t limit, std::uint64_t kept) {
  const auto mapped = mapped_bytes();
  if (!mapped) return true;  // nothing to measure by: the system alone says no
  const std::uint64_t wanted = kThreadStackBytes + kBesideTheStack + kept;
  return *mapped <= limit && wanted <= limit - *mapped;
}

// Makes a new thread take its thread-local storage at once, while the room `room_for_thread`
// found is there: glibc allocates the blocks of a library loaded at run time (this module, the
// C++ runtime) at a thread's first use of them, and cannot fail that use but by ending the
// process. The first allocation also gives the thread its malloc arena.
void claim_thread_locals() {
  static thread_local unsigned char claimed;
  unsigned char* volatile seen = &claimed;  // the address itself takes this module's block
  (void)seen;
  (void)std::uncaught_exceptions();  // the C++ runtime's block (its exception globals)
}

// Room a new pool thread leaves free under a limit on address space, beyond what it takes: a
// quarter of the limit. The pool does with the threads it has (a job waits for one of them);
// what cannot do without room is the rest of the process: the threads of their own a request
// starts (a write loop, a link's reader), and the memory of the requests. (Each thread's malloc
// arena takes 64 MiB of address space, and glibc makes up to eight per core, 4 GiB on 8 cores: without
// this, ten listings at once under 2 GB grew the pool until no write loop could start.)
std::uint64_t kept_by_pool(std::uint64_t limit) { return limit / 4; }

// What a new thread runs, and how it tells its starter it has claimed its thread-local storage.
template <class F>
struct ThreadStart {
  F body;
  std::latch* claimed;  // none when the starter does not wait
  static void* run(void* arg) noexcept {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    claim_thread_locals();
    if (start->claimed) start->claimed->count_down();
    start->body();  // an exception here ends the process, as it would on a std::thread
    return nullptr;
  }
};

// Who a new thread is for: the blocking pool, or a thread of its own (a runtime worker, a
// dedicated thread).
enum class ThreadFor { pool, itself };

// A new thread running `body` on a stack of `kThreadStackBytes`. Under a limit on address space
// it is started only while the room left holds it, and for the pool `kept_by_pool` more
// (`room_for_thread`; refused otherwise as the system refuses a stack it cannot map), and this
// returns once it has taken its thread-local storage and malloc arena, so that the next
// thread's room is measured after them.
template <class F>
detail::Thread new_thread(ThreadFor use, F body) {
  const auto limit = address_space_limit();
  if (limit && !room_for_thread(*limit, use == ThreadFor::pool ? kept_by_pool(*limit) : 0))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  std::latch claimed(1);
  auto start = std::make_unique<ThreadStart<F>>(ThreadStart<F>{std::move(body), limit ? &claimed : nullptr});
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
  int rc = ::pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_t handle{};
  if (rc == 0) rc = ::pthread_create(&handle, &attr, &ThreadStart<F>::run, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category());
  start.release();  // the thread's own now
  if (limit) claimed.wait();
  return detail::Thread(handle);
}

// Runs `start`, which starts threads (`new_thread`); the system's error when it refuses one (out
// of threads or address space), or, with `refuse` (the tests' hook), as if it did.
template <class F>
std::optional<std::error_code> refusal_of(bool refuse, F&& start) {
  try {
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    start();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

}  // namespace

// ---------------------------------------------------------------- service

namespace detail {

asio::execution_context::id RuntimeService::id;

RuntimeService::RuntimeService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

RuntimeService::~RuntimeService() { join_threads(); }

RuntimeService& service_of(const asio::any_io_executor& ex) {
  return asio::use_service<RuntimeService>(asio::query(ex, asio::execution::context));
}

bool RuntimeService::add_task(const std::shared_ptr<TaskState>& t) {
  std::lock_guard lk(tasks_m_);
  if (tasks_closed_) return false;
  tasks_.insert(t);
  return true;
}

void RuntimeService::remove_task(TaskState* t) {
  std::lock_guard lk(tasks_m_);
  auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const auto& p) { return p.get() == t; });
  if (it != tasks_.end()) tasks_.erase(it);
  if (tasks_.empty()) tasks_cv_.notify_all();
}

void RuntimeService::close_tasks() {
  std::vector<std::shared_ptr<TaskState>> all;
  {
    std::lock_guard lk(tasks_m_);
    tasks_closed_ = true;
    all.assign(tasks_.begin(), tasks_.end());
  }
  for (auto& t : all) TaskHandle(t).abort();
}

bool RuntimeService::wait_tasks(std::chrono::milliseconds limit) {
  std::unique_lock lk(tasks_m_);
  return tasks_cv_.wait_for(lk, limit, [&] { return tasks_.empty(); });
}

void RuntimeService::wake_job_waiters(std::vector<WaiterPtr>& wake) {
  // Posted under the lock: a wake-up is either posted before the teardown holds them back (and
  // is dropped with the io_context's queued handlers, on the shutting-down thread) or held.
  std::lock_guard lk(held_m_);
  for (auto& w : wake) {
    if (holding_ && w->handler && &asio::query(w->executor, asio::execution::context) == &context()) {
      held_.push_back(std::move(w->handler));
    } else {
      complete(w);
    }
  }
  wake.clear();
}

void RuntimeService::hold_job_wakeups() {
  std::lock_guard lk(held_m_);
  holding_ = true;
}

void RuntimeService::drop_held_wakeups() {
  std::vector<asio::any_completion_handler<void(error_code)>> held;
  {
    std::lock_guard lk(held_m_);
    held.swap(held_);
  }
  held.clear();  // destroys the coroutines (their tasks count as dropped)
}

void RuntimeService::submit_blocking(JobPtr job) {
  std::list<Thread> finished;
  std::shared_ptr<PoolWaiter> wake;
  std::deque<JobPtr> here;  // jobs no pool thread will run: run by the caller
  {
    std::lock_guard lk(pool_m_);
    if (closing_) {
      job->cancel();
      return;
    }
    queue_.push_back(std::move(job));
    if (!idle_.empty()) {
      wake = std::move(idle_.back());
      idle_.pop_back();
      wake->woken = true;
    } else if (pool_threads_ < kMaxPoolThreads) {
      ++pool_threads_;
      if (refusal_of(refuse_threads_, [&] { pool_handles_.push_back(new_thread(ThreadFor::pool, [this] { pool_loop(); })); })) {
        // The slot goes back, and the pool stays as it is, as when it is at its maximum: the
        // job waits for one of its threads, whose jobs are short (long loops run on threads of
        // their own). With no thread, nothing would run it: the caller does, as pool jobs are
        // short, and an answer later by the job's length is better than none (a worker's
        // command loop that got an error in its place would end). The next job that finds no
        // idle thread tries again.
        --pool_threads_;
        ++refused_threads_;
        if (pool_threads_ == 0) here.swap(queue_);
      }
    }
    // Reap threads that left after idling (they have returned or are returning).
    for (auto id : exited_pool_) {
      auto it = std::find_if(pool_handles_.begin(), pool_handles_.end(),
                             [&](const Thread& t) { return ::pthread_equal(t.native_handle(), id) != 0; });
      if (it != pool_handles_.end()) finished.splice(finished.end(), pool_handles_, it);
    }
    exited_pool_.clear();
  }
  // Signalled after the unlock, so that the woken thread does not block on the mutex at once.
  if (wake) wake->cv.notify_one();
  for (auto& t : finished) t.join();
  for (auto& j : here) {
    j->run();
    j.reset();
  }
}

void RuntimeService::pool_loop() {
  auto me = std::make_shared<PoolWaiter>();
  std::unique_lock lk(pool_m_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      me->woken = false;
      idle_.push_back(me);
      bool woke = me->cv.wait_for(lk, kKeepAlive, [&] { return me->woken || closing_; });
      if (!me->woken) std::erase(idle_, me);  // timed out or closing: no longer offered work
      if (!woke && queue_.empty()) break;     // idle too long
      continue;
    }
    JobPtr job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job->run();
    job.reset();  // releases what the job captured before the next one
    lk.lock();
  }
  --pool_threads_;
  exited_pool_.push_back(::pthread_self());
}

void ThreadSeat::hand(JobPtr job) {
  {
    std::lock_guard lk(m_);
    if (!closed_) {
      job_ = std::move(job);
      cv_.notify_one();
      return;
    }
  }
  job->cancel();
}

void ThreadSeat::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_one();
}

JobPtr ThreadSeat::wait() {
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return job_ || closed_; });
  return std::move(job_);
}

std::shared_ptr<ThreadSeat> RuntimeService::reserve_thread() {
  std::list<Dedicated> finished;
  auto seat = std::make_shared<ThreadSeat>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::error_code> refused;
  {
    std::lock_guard lk(threads_m_);
    for (auto it = dedicated_.begin(); it != dedicated_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), dedicated_, it);
      it = next;
    }
    // The entry first: once the thread runs, nothing may fail before it is joinable from here.
    Dedicated& entry = dedicated_.emplace_back(Dedicated{Thread(), done, seat});
    refused = refusal_of(refuse_dedicated_, [&] {
      entry.thread = new_thread(ThreadFor::itself, [seat, done] {
        if (JobPtr job = seat->wait()) {
          job->run();
          job.reset();  // what the job captured goes before the thread counts as done
        }
        done->store(true);
      });
    });
    if (refused) {
      dedicated_.pop_back();
      ++refused_dedicated_;
    }
  }
  for (auto& d : finished) d.thread.join();
  if (refused) throw ThreadRefused(*refused);
  return seat;
}

void RuntimeService::join_threads() {
  // Dedicated threads first: their final work (a last flush) may still hand
  // short jobs to the pool.
  for (;;) {
    std::list<Dedicated> all;
    {
      std::lock_guard lk(threads_m_);
      all.swap(dedicated_);
    }
    if (all.empty()) break;
    // A thread still waiting for its job gets none.
    for (auto& d : all) d.seat->close();
    for (auto& d : all)
      if (d.thread.joinable()) d.thread.join();
  }
  std::deque<JobPtr> dropped;
  std::list<Thread> handles;
  {
    std::unique_lock lk(pool_m_);
    closing_ = true;
    dropped.swap(queue_);
    for (auto& waiter : idle_) waiter->cv.notify_one();
    handles.swap(pool_handles_);
    exited_pool_.clear();
  }
  for (auto& j : dropped) j->cancel();
  dropped.clear();
  for (auto& t : handles)
    if (t.joinable()) t.join();
}

std::size_t RuntimeService::pool_threads() const {
  std::lock_guard lk(pool_m_);
  return pool_threads_;
}

std::size_t RuntimeService::refused_pool_threads() const {
  std::lock_guard lk(pool_m_);
  return refused_threads_;
}

void RuntimeService::refuse_new_pool_threads(bool refuse) {
  std::lock_guard lk(pool_m_);
  refuse_threads_ = refuse;
}

std::size_t RuntimeService::refused_dedicated_threads() const {
  std::lock_guard lk(threads_m_);
  return refused_dedicated_;
}

void RuntimeService::refuse_new_dedicated_threads(bool refuse) {
  std::lock_guard lk(threads_m_);
  refuse_dedicated_ = refuse;
}

std::size_t RuntimeService::live_dedicated_threads() const {
  std::lock_guard lk(threads_m_);
  return std::count_if(dedicated_.begin(), dedicated_.end(), [](const Dedicated& d) { return !d.done->load(); });
}

// ---------------------------------------------------------------- tasks

void TaskState::finish(std::exception_ptr e, bool dropped) {
  std::vector<WaiterPtr> wake;
  {
    std::lock_guard lk(mutex);
    if (finished) return;
    finished = true;
    bool cancelled = dropped;
    if (e && abort_requested) {
      try {
        std::rethrow_exception(e);
      } catch (const boost::system::system_error& err) {
        cancelled = err.code() == asio::error::operation_aborted;
      } catch (...) {
      }
    }
    aborted = cancelled;
    if (!cancelled) error = e;
    while (!joiners.empty()) wake.push_back(pop_front(joiners));
  }
  complete_all(wake);
}

namespace {

// Completion of a spawned task; if the runtime drops the task before it
// completes, the destructor records its end.
struct Finisher {
  std::shared_ptr<TaskState> st;
  RuntimeService* service;
  Finisher(std::shared_ptr<TaskState> s, RuntimeService* svc) : st(std::move(s)), service(svc) {}
  Finisher(Finisher&& o) noexcept : st(std::move(o.st)), service(o.service) {}
  Finisher(const Finisher&) = delete;
  void operator()(std::exception_ptr e) {
    auto s = std::move(st);
    s->finish(e, false);
    service->remove_task(s.get());
  }
  ~Finisher() {
    if (st) {
      st->finish(nullptr, true);
      service->remove_task(st.get());
    }
  }
};

}  // namespace

}  // namespace detail

TaskHandle spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  auto& svc = detail::service_of(ex);
  auto st = std::make_shared<detail::TaskState>(asio::make_strand(ex));
  if (!svc.add_task(st)) {
    // The runtime is shutting down: the task is dropped unstarted.
    st->finish(nullptr, true);
    return TaskHandle(std::move(st));
  }
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), detail::Finisher(st, &svc)));
  return TaskHandle(std::move(st));
}

void TaskHandle::abort() const {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mutex);
    if (st_->finished || st_->abort_requested) return;
    st_->abort_requested = true;
  }
  asio::dispatch(st_->strand, [st = st_] {
    {
      std::lock_guard lk(st->mutex);
      if (st->finished) return;
    }
    st->signal.emit(asio::cancellation_type::all);
  });
}

bool TaskHandle::is_finished() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mutex);
  return st_->finished;
}

bool TaskHandle::was_aborted() const {
  if (!st_) return false;
  std::lock_guard lk(st_->mutex);
  return st_->aborted;
}

asio::awaitable<void> TaskHandle::join() const {
  auto st = st_;
  if (!st) co_return;
  co_await detail::wait_async(st, st->joiners, [&] { return st->finished; });
  if (st->error) std::rethrow_exception(st->error);
}

void TaskHandle::join_blocking() const {
  if (!st_) return;
  std::unique_lock lk(st_->mutex);
  if (!st_->finished) detail::wait_blocking(lk, st_->joiners);
  if (st_->error) std::rethrow_exception(st_->error);
}

asio::awaitable<void> sleep(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  // A post cannot be cancelled: honour a cancellation that came meanwhile.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted, "yield");
}

// ---------------------------------------------------------------- runtime

// Exposes the service shutdown, which drops every handler still queued.
class Runtime::Context : public asio::io_context {
 public:
  explicit Context(int hint) : asio::io_context(hint) {}
  void drop_handlers() { shutdown(); }
};

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  ctx_ = std::make_unique<Context>(static_cast<int>(threads));
  work_.emplace(ctx_->get_executor());
  detail::service_of(ctx_->get_executor());  // registered before any handler
  threads_.reserve(threads);
  auto refused = refusal_of(false, [&] {
    for (std::size_t i = 0; i < threads; ++i) threads_.push_back(new_thread(ThreadFor::itself, [this] { ctx_->run(); }));
  });
  if (refused) {
    // The threads started end before the exception leaves (a joinable thread must not be dropped).
    work_.reset();
    ctx_->stop();
    for (auto& t : threads_) t.join();
    throw ThreadRefused(*refused);
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return ctx_->get_executor(); }
asio::io_context& Runtime::context() { return *ctx_; }

std::size_t Runtime::blocking_threads() const { return detail::service_of(ctx_->get_executor()).pool_threads(); }

std::size_t Runtime::refused_blocking_threads() const {
  return detail::service_of(ctx_->get_executor()).refused_pool_threads();
}

std::size_t Runtime::refused_dedicated_threads() const {
  return detail::service_of(ctx_->get_executor()).refused_dedicated_threads();
}

void Runtime::check_not_inside(const char* what) const {
  for (auto& t : threads_)
    if (t.is_current()) throw std::logic_error(std::string("Runtime::") + what + " called on a runtime thread");
}

void Runtime::shutdown() {
  check_not_inside("shutdown");
  std::lock_guard lk(shutdown_m_);
  if (shut_down_.exchange(true)) return;
  auto& svc = detail::service_of(ctx_->get_executor());
  svc.close_tasks();
  svc.wait_tasks(kAbortGrace);
  work_.reset();
  ctx_->stop();
  for (auto& t : threads_) t.join();
  // From here on a task still waiting for its job (which may use the task's state) is dropped
  // here once the job has ended, after the threads are joined.
  svc.hold_job_wakeups();
  ctx_->drop_handlers();
  svc.join_threads();
  svc.drop_held_wakeups();
}

}  // namespace runtime
