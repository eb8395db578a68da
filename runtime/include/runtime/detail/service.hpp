#pragma once
// Per-io_context bookkeeping: the tasks started by runtime::spawn (so that a
// runtime shutdown can abort them), the blocking-job pool and the dedicated
// threads. Found from any executor of the io_context.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/thread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace runtime::detail {

// A unit of work for a pool or dedicated thread.
struct Job {
  virtual ~Job() = default;
  virtual void run() = 0;     // runs it unless it was cancelled
  virtual void cancel() = 0;  // the pool is closing before it ran
};
using JobPtr = std::unique_ptr<Job>;

// The meeting point of a reserved dedicated thread and the one job it is to run.
class ThreadSeat {
 public:
  // Hands `job` to the thread; once the seat is closed, cancels it instead.
  void hand(JobPtr job);
  // No job will come: a thread still waiting ends. A job handed before still runs.
  void close();
  // The thread's wait: its job, or none once the seat is closed without one.
  JobPtr wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  JobPtr job_;
  bool closed_ = false;
};

struct TaskState;
struct Waiter;

class RuntimeService : public boost::asio::execution_context::service {
 public:
  using key_type = RuntimeService;
  static boost::asio::execution_context::id id;

  explicit RuntimeService(boost::asio::execution_context& ctx);
  ~RuntimeService() override;

  // Tasks. Once closed, new tasks are refused (add_task returns false).
  bool add_task(const std::shared_ptr<TaskState>& t);
  void remove_task(TaskState* t);
  // Refuses new tasks and aborts the running ones.
  void close_tasks();
  // Waits until every registered task has ended; false if `limit` passed first.
  bool wait_tasks(std::chrono::milliseconds limit);

  // Wakes the coroutines that wait for a job's end (`wake`, taken off the job's list). Once the
  // runtime's threads have stopped (`hold_job_wakeups`), the wake-up of a coroutine of this
  // io_context is not posted but kept, and `drop_held_wakeups` drops the coroutine (and the
  // task it belongs to) on the thread that shuts the runtime down: a job that outlives the
  // runtime's threads never destroys a task on its own thread while the runtime is taken apart.
  void wake_job_waiters(std::vector<std::shared_ptr<Waiter>>& wake);
  void hold_job_wakeups();
  void drop_held_wakeups();

  // Blocking pool: grows by one thread whenever a job finds no idle thread;
  // threads idle for `kKeepAlive` leave. When the system refuses a new thread (a limit on
  // threads or address space), the pool does not grow: the job waits for a thread the pool
  // has, or, when it has none, runs on the calling thread before this returns.
  void submit_blocking(JobPtr job);
  // A thread of its own for a long-running job, started now and waiting on the seat returned
  // for its job (none: it ends); joined at teardown, which closes every seat. Throws
  // ThreadRefused when the system refuses the thread (out of threads or address space).
  std::shared_ptr<ThreadSeat> reserve_thread();

  // Ends the pool (jobs not started are cancelled) and joins every thread.
  // Dedicated threads are waited for, however long they run.
  void join_threads();

  std::size_t pool_threads() const;
  std::size_t live_dedicated_threads() const;
  // Pool threads the system refused to start.
  std::size_t refused_pool_threads() const;
  // Dedicated threads the system refused to start.
  std::size_t refused_dedicated_threads() const;
  // For tests: while true, every new pool thread (every new dedicated thread) is refused as the
  // system refuses one when it is out of threads or address space.
  void refuse_new_pool_threads(bool refuse);
  void refuse_new_dedicated_threads(bool refuse);

  static constexpr std::chrono::seconds kKeepAlive{10};
  static constexpr std::size_t kMaxPoolThreads = 512;

 private:
  void shutdown() override {}
  void pool_loop();

  // Tasks.
  mutable std::mutex tasks_m_;
  std::condition_variable tasks_cv_;
  std::unordered_set<std::shared_ptr<TaskState>> tasks_;
  bool tasks_closed_ = false;

  // Wake-ups of job waiters held back at teardown.
  std::mutex held_m_;
  bool holding_ = false;
  std::vector<boost::asio::any_completion_handler<void(boost::system::error_code)>> held_;

  // Pool.
  // An idle pool thread, waiting to be handed work.
  struct PoolWaiter {
    std::condition_variable cv;
    bool woken = false;  // guarded by pool_m_
  };
  mutable std::mutex pool_m_;
  std::deque<JobPtr> queue_;
  // Idle threads, the most recently idle last: work goes to the thread that idled last, whose
  // core is the likeliest to be awake still, and the others idle on towards their exit.
  std::vector<std::shared_ptr<PoolWaiter>> idle_;
  std::size_t pool_threads_ = 0;
  std::size_t refused_threads_ = 0;
  bool refuse_threads_ = false;  // the test hook
  bool closing_ = false;
  std::list<Thread> pool_handles_;  // every pool thread started
  std::list<pthread_t> exited_pool_;  // threads that left the loop

  // Dedicated threads.
  struct Dedicated {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<ThreadSeat> seat;
  };
  mutable std::mutex threads_m_;
  std::list<Dedicated> dedicated_;
  std::size_t refused_dedicated_ = 0;
  bool refuse_dedicated_ = false;  // the test hook
};

RuntimeService& service_of(const boost::asio::any_io_executor& ex);

}  // namespace runtime::detail
