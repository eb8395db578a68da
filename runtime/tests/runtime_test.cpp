#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_util.hpp"

#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::test::eventually;

namespace {

TEST(Runtime, BlockOnReturnsValuesAndExceptions) {
  runtime::Runtime rt(3);
  EXPECT_EQ(rt.thread_count(), 3u);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> {
    co_await runtime::sleep(1ms);
    co_return 7;
  }()), 7);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    co_await runtime::yield();
    throw std::runtime_error("boom");
  }()), std::runtime_error);
  // From one of its own threads it would deadlock: refused.
  auto nested = rt.spawn_blocking([] { return 0; });  // warm the pool
  nested.join_blocking();
  std::atomic<bool> refused{false};
  rt.block_on([&]() -> asio::awaitable<void> {
    try {
      rt.block_on([]() -> asio::awaitable<void> { co_return; });
    } catch (const std::logic_error&) {
      refused = true;
    }
    co_return;
  });
  EXPECT_TRUE(refused);
  EXPECT_GE(runtime::Runtime().thread_count(), 1u);
}

// The abort arrives while the task is busy between two suspension points:
// the task finishes that stretch and stops at the next suspension.
TEST(Spawn, AbortedTaskStopsAtItsNextSuspension) {
  runtime::Runtime rt(2);
  std::atomic<bool> release{false};
  std::atomic<int> stage{0};
  auto h = rt.spawn([&]() -> asio::awaitable<void> {
    stage = 1;
    while (!release) std::this_thread::yield();  // busy, not suspended
    stage = 2;
    co_await runtime::yield();  // suspension point: the abort takes effect here
    stage = 3;
  });
  ASSERT_TRUE(eventually([&] { return stage == 1; }));
  h.abort();
  EXPECT_FALSE(h.is_finished());
  release = true;
  h.join_blocking();
  EXPECT_EQ(stage, 2);
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(h.was_aborted());
}

TEST(Spawn, AbortEndsWaitsAndLeavesOtherFailuresToJoin) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::unbounded_channel<int>();
  // Suspended in a receive, a sleep, or not yet started.
  std::atomic<int> after{0};
  auto in_recv = rt.spawn([&, rx = rx]() mutable -> asio::awaitable<void> {
    co_await rx.recv();
    ++after;
  });
  auto in_sleep = rt.spawn([&]() -> asio::awaitable<void> {
    co_await runtime::sleep(1h);
    ++after;
  });
  std::this_thread::sleep_for(20ms);
  in_recv.abort();
  in_sleep.abort();
  in_recv.join_blocking();
  in_sleep.join_blocking();
  EXPECT_EQ(after, 0);
  EXPECT_TRUE(in_recv.was_aborted());
  EXPECT_EQ(tx.try_send(1), runtime::TrySend::ok);
  EXPECT_EQ(rx.try_recv(), 1) << "the aborted receiver took nothing";

  // A task's own failure reaches join; an abort after the end changes nothing.
  auto failing = rt.spawn([]() -> asio::awaitable<void> {
    co_await runtime::yield();
    throw std::runtime_error("task failed");
  });
  EXPECT_THROW(failing.join_blocking(), std::runtime_error);
  failing.abort();
  EXPECT_FALSE(failing.was_aborted());
  EXPECT_THROW(rt.block_on(failing.join()), std::runtime_error);

  // Joining from a coroutine.
  auto quick = rt.spawn(runtime::sleep(1ms));
  rt.block_on(quick.join());
  EXPECT_TRUE(quick.is_finished());
  EXPECT_FALSE(quick.was_aborted());
}

TEST(BlockingPool, GrowsWhenManyJobsBlockAtOnce) {
  runtime::Runtime rt(2);
  constexpr int kJobs = 48;
  std::latch all_running(kJobs);  // completes only if every job runs at the same time
  std::vector<runtime::JobHandle<int>> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(rt.spawn_blocking([&all_running, i] {
      all_running.arrive_and_wait();
      return i;
    }));
  int sum = 0;
  for (auto& j : jobs) sum += j.join_blocking();
  EXPECT_EQ(sum, kJobs * (kJobs - 1) / 2);
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(kJobs));

  // From a coroutine, with exceptions carried over.
  EXPECT_EQ(rt.block_on(runtime::run_blocking([] { return std::string("done"); })), "done");
  EXPECT_THROW(rt.block_on(runtime::run_blocking([]() -> int { throw std::out_of_range("x"); })),
               std::out_of_range);
  auto finished = rt.spawn_blocking([] {});
  finished.join_blocking();
  EXPECT_FALSE(finished.cancel()) << "a job that ran cannot be cancelled";
}

// What a job captured is released before its joiner goes on, however it ended: a device a job
// held open is closed by the time its caller answers. Each capture here takes 50 ms to release,
// far longer than a joiner takes to wake.
TEST(BlockingPool, WhatAJobCapturedIsReleasedBeforeItsJoinerGoesOn) {
  runtime::Runtime rt(2);
  const auto slow_release = [](const std::shared_ptr<std::atomic<bool>>& released) {
    return std::shared_ptr<void>(nullptr, [released](void*) {
      std::this_thread::sleep_for(50ms);
      released->store(true);
    });
  };
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto job = rt.spawn_blocking([held = slow_release(released)] { return 1; });
  EXPECT_EQ(job.join_blocking(), 1);
  EXPECT_TRUE(released->load()) << "joined while the job's capture was still held";

  released = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(rt.block_on(runtime::run_blocking([held = slow_release(released)] { return 2; })), 2);
  EXPECT_TRUE(released->load()) << "a coroutine's join, while the capture was still held";

  released = std::make_shared<std::atomic<bool>>(false);
  EXPECT_THROW(rt.block_on(runtime::run_blocking([held = slow_release(released)]() -> int {
                 throw std::out_of_range("x");
               })),
               std::out_of_range);
  EXPECT_TRUE(released->load()) << "a job that threw, while the capture was still held";
}

// `count` blocking jobs that each wait until all of them run at once (at most a minute): true
// when the pool grew to run them side by side.
bool pool_runs_side_by_side(runtime::Runtime& rt, int count) {
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto arrived = std::make_shared<int>(0);
  std::vector<runtime::JobHandle<bool>> jobs;
  for (int i = 0; i < count; ++i)
    jobs.push_back(rt.spawn_blocking([=] {
      std::unique_lock lk(*m);
      ++*arrived;
      cv->notify_all();
      return cv->wait_for(lk, std::chrono::minutes(1), [&] { return *arrived == count; });
    }));
  bool all = true;
  for (auto& j : jobs) all = j.join_blocking() && all;
  return all;
}

// A thread the system refuses (out of threads or address space) costs the pool nothing: the
// slot goes back, and the job waits for a thread the pool has or, when it has none, runs on
// the caller's thread; once threads can be started again, the pool grows as before.
TEST(BlockingPool, AThreadTheSystemRefusesGivesItsSlotBack) {
  runtime::Runtime rt(2);
  auto& pool = runtime::detail::service_of(rt.executor());
  pool.refuse_new_pool_threads(true);
  const auto caller = std::this_thread::get_id();
  auto alone = rt.spawn_blocking([caller] { return std::this_thread::get_id() == caller; });
  EXPECT_TRUE(alone.is_finished());
  EXPECT_TRUE(alone.join_blocking()) << "run by the caller";
  // From a coroutine too (an HTTP handler's or a worker's job): the answer reaches it.
  EXPECT_EQ(rt.block_on(runtime::run_blocking([] { return 7; })), 7);
  EXPECT_THROW(rt.block_on(runtime::run_blocking([]() -> int { throw std::out_of_range("x"); })),
               std::out_of_range);
  EXPECT_EQ(rt.blocking_threads(), 0u);
  EXPECT_EQ(rt.refused_blocking_threads(), 3u);

  // One busy thread: more jobs than the pool has slots wait for it, and all run.
  pool.refuse_new_pool_threads(false);
  std::latch release(1);
  auto busy = rt.spawn_blocking([&] {
    release.wait();
    return 0;
  });
  pool.refuse_new_pool_threads(true);
  constexpr int kWaiting = 2 * runtime::detail::RuntimeService::kMaxPoolThreads;
  std::vector<runtime::JobHandle<int>> waiting;
  for (int i = 1; i <= kWaiting; ++i) waiting.push_back(rt.spawn_blocking([i] { return i; }));
  EXPECT_EQ(rt.blocking_threads(), 1u);
  release.count_down();
  long sum = 0;
  for (auto& j : waiting) sum += j.join_blocking();
  EXPECT_EQ(sum, static_cast<long>(kWaiting) * (kWaiting + 1) / 2);
  EXPECT_EQ(busy.join_blocking(), 0);

  // Every slot came back: the pool grows to 48 jobs blocking at once.
  pool.refuse_new_pool_threads(false);
  EXPECT_TRUE(pool_runs_side_by_side(rt, 48));
  EXPECT_GE(rt.blocking_threads(), 48u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (The sanitizers reserve more address space than any limit here leaves: the tests that limit it
// are skipped under them.)

// The address space the process maps now.
rlim_t vm_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoul(line.substr(7))) * 1024;
  return rlim_t{0};
}

// Runs `child` (steps whose result names the first that failed, 0 when all passed) in a new
// process of the running test alone, and expects 0 of it. An address-space limit set there is the
// child's: glibc keeps the stacks of ended threads for new ones, and a thread on a kept stack
// needs no new address space, so each such test starts from a process of its own.
void in_a_process_of_its_own(const std::function<int()>& child) {
  if (std::getenv("QUILL_POOL_LIMIT_CHILD") != nullptr) {
    int status = 99;
    try {
      status = child();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  char* argv[] = {const_cast<char*>("runtime_tests"), filter.data(), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::string child_variable = "QUILL_POOL_LIMIT_CHILD=1";
  env.push_back(child_variable.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // the child's test report is not this test's
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, env.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed";
}
#endif

// The same with the system's own refusal: a process whose address space is limited to what it
// maps already, and a little more, has no room for another thread's stack. (Before, the job
// stayed queued with its slot taken, and its caller got the exception.) A dedicated thread and a
// new runtime's workers are refused there as ThreadRefused.
TEST(BlockingPool, UnderAnAddressSpaceLimitJobsGetAnAnswerAndRunAgainAfter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  auto limit_address_space = [&](bool on) {
    rlimit to{on ? vm_size() + (2 << 20) : before.rlim_cur, before.rlim_max};
    return ::setrlimit(RLIMIT_AS, &to) == 0;
  };
  // The child's steps; its exit status names the first that failed.
  in_a_process_of_its_own([&]() -> int {
    runtime::Runtime rt(1);
    if (!limit_address_space(true)) return 10;
    const auto caller = std::this_thread::get_id();
    auto alone = rt.spawn_blocking([caller] { return std::this_thread::get_id() == caller; });
    if (!alone.join_blocking()) return 11;
    if (rt.blocking_threads() != 0 || rt.refused_blocking_threads() != 1) return 12;
    // A dedicated thread, or a runtime's worker, is refused alike, and nothing is left running.
    try {
      (void)rt.reserve_thread();
      return 20;
    } catch (const runtime::ThreadRefused&) {
    }
    if (rt.refused_dedicated_threads() != 1) return 21;
    try {
      runtime::Runtime other(4);
      return 22;
    } catch (const runtime::ThreadRefused&) {
    }
    if (!limit_address_space(false)) return 13;
    std::latch running(1), release(1);
    auto busy = rt.spawn_blocking([&] {
      running.count_down();
      release.wait();
      return 0;
    });
    // The new thread's own first allocations (its malloc arena: address space reserved and
    // partly given back) are made before the limit is measured, so that they leave no room for
    // another thread under it.
    running.wait();
    // Whatever step fails, the busy job ends, so that the runtime's end does not wait for it.
    struct Release {
      std::latch& latch;
      ~Release() {
        if (!latch.try_wait()) latch.count_down();
      }
    } release_on_exit{release};
    if (!limit_address_space(true)) return 14;
    auto waits = rt.spawn_blocking([] { return 7; });
    if (rt.blocking_threads() != 1 || rt.refused_blocking_threads() != 2) return 15;
    release.count_down();
    if (waits.join_blocking() != 7 || busy.join_blocking() != 0) return 16;
    if (!limit_address_space(false)) return 17;
    if (!pool_runs_side_by_side(rt, 8)) return 18;
    return 0;
  });
#endif
}

// A limit on address space that leaves room for a thread's stack but not for the thread-local
// storage and first allocations that follow it refuses the thread as one without room for its
// stack: glibc would start it, and end the process once the thread found no memory for its
// thread-local data. (Before, the pool started such threads until the process ended so, when one
// listing of 20,000 acquisitions under a 4 GB limit grew the pool toward its 512 threads.) A pool
// thread also leaves a quarter of the limit free: the pool does with the threads it has, and a
// thread of its own finds room. (Before, each thread's malloc arena, 64 MiB of address space,
// took the room the pool grew into: after ten listings at once under 2 GB no write loop could
// start for as long as the pool kept its threads.) With room for both, the pool grows.
TEST(BlockingPool, AThreadStartsOnlyWithRoomBesideItsStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  const rlim_t stack = runtime::kThreadStackBytes + (64 << 10);  // and its guard page
  constexpr rlim_t kMiB = 1 << 20;
  auto limit_address_space = [&](std::optional<rlim_t> limit) {
    rlimit to{limit ? *limit : before.rlim_cur, before.rlim_max};
    return ::setrlimit(RLIMIT_AS, &to) == 0;
  };
  in_a_process_of_its_own([&]() -> int {
    runtime::Runtime rt(1);
    const auto caller = std::this_thread::get_id();
    auto on_a_pool_thread = [&] {
      return rt.spawn_blocking([caller] { return std::this_thread::get_id() != caller; }).join_blocking();
    };
    // Room for a stack and 4 MiB: no thread starts.
    if (!limit_address_space(vm_size() + stack + 4 * kMiB)) return 10;
    if (on_a_pool_thread()) return 11;  // run by the caller: no thread was started
    if (rt.blocking_threads() != 0 || rt.refused_blocking_threads() != 1) return 12;
    try {
      (void)rt.reserve_thread();
      return 13;
    } catch (const runtime::ThreadRefused& refused) {
      if (refused.code() != std::errc::resource_unavailable_try_again) return 14;
    }
    // Room for a thread of its own, its stack, 64 MiB and 16 more, but not for a pool thread,
    // which would leave less than a quarter of the limit free.
    if (!limit_address_space(vm_size() + stack + 80 * kMiB)) return 15;
    if (on_a_pool_thread()) return 16;
    if (rt.blocking_threads() != 0 || rt.refused_blocking_threads() != 2) return 17;
    if (!rt.spawn_thread([caller] { return std::this_thread::get_id() != caller; }).join_blocking()) return 18;
    // Room for a pool thread and a quarter of the limit beside it.
    if (!limit_address_space((vm_size() + stack + 80 * kMiB) * 4 / 3)) return 19;
    if (!on_a_pool_thread()) return 20;
    if (rt.blocking_threads() != 1 || rt.refused_blocking_threads() != 2) return 21;
    if (!limit_address_space(std::nullopt)) return 22;
    return 0;
  });
#endif
}

// Every thread the runtime starts, its workers, the pool's and dedicated ones, has a stack of
// `kThreadStackBytes`, not glibc's default, the stack limit (8 MiB): 512 pool threads of that are
// 4 GiB of address space.
TEST(Runtime, ItsThreadsHaveStacksOfItsOwnSize) {
  auto stack_here = [] {
    pthread_attr_t attr;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
      ::pthread_attr_getstacksize(&attr, &size);
      ::pthread_attr_destroy(&attr);
    }
    return size;
  };
  runtime::Runtime rt(1);
  EXPECT_EQ(rt.block_on([&]() -> asio::awaitable<std::size_t> { co_return stack_here(); }), runtime::kThreadStackBytes);
  EXPECT_EQ(rt.spawn_blocking(stack_here).join_blocking(), runtime::kThreadStackBytes);
  EXPECT_EQ(rt.spawn_thread(stack_here).join_blocking(), runtime::kThreadStackBytes);
}

// An aborted task waiting in run_blocking for a job that runs ends only with the job (a job
// still queued is cancelled instead: JobHandle::cancel); for the shutdown see below.
TEST(BlockingPool, AbortedRunBlockingEndsWithItsRunningJob) {
  runtime::Runtime rt(2);
  std::latch running(1), release(1);
  std::atomic<bool> after_wait{false};
  auto holder = rt.spawn([&]() -> asio::awaitable<void> {
    auto job = runtime::run_blocking([&] {
      running.count_down();
      release.wait();
    });
    co_await std::move(job);
    after_wait = true;
  });
  running.wait();
  holder.abort();
  // Still waiting for its job, however long the abort has had to land.
  auto probe = rt.spawn(runtime::sleep(20ms));
  probe.join_blocking();
  EXPECT_FALSE(holder.is_finished());
  release.count_down();
  holder.join_blocking();
  EXPECT_TRUE(holder.was_aborted());
  EXPECT_FALSE(after_wait);
}

// A run_blocking job may use its caller's state (captures by reference), and a running job
// cannot be stopped: however the shutdown finds its task (waiting for it, or already aborted
// and waiting on), the task and what its frame holds stay until the job has ended, also when
// the job outlives the shutdown's grace and the runtime's threads. The frame is then dropped by
// the shutdown itself, on its own thread, never on the job's while the runtime is taken apart.
TEST(BlockingPool, AJobThatOutlivesTheShutdownFindsItsCallerWhole) {
  for (const bool aborted_before : {false, true}) {
    SCOPED_TRACE(aborted_before ? "aborted before the shutdown" : "aborted by the shutdown");
    runtime::Runtime rt(2);
    std::latch running(1), release(1);
    std::atomic<bool> job_done{false};
    std::thread::id dropped_on;
    struct OnDrop {
      std::thread::id& where;
      ~OnDrop() { where = std::this_thread::get_id(); }
    };
    auto task = rt.spawn([&]() -> asio::awaitable<void> {
      OnDrop on_drop{dropped_on};
      std::vector<int> own(1024, 1);  // the task's state, which its job uses
      auto job = runtime::run_blocking([&] {
        running.count_down();
        release.wait();
        own.assign(4096, 2);
        job_done = true;
      });
      co_await std::move(job);
    });
    running.wait();
    if (aborted_before) {
      task.abort();
      auto probe = rt.spawn(runtime::sleep(20ms));
      probe.join_blocking();
    }
    std::thread::id stopper_id;
    std::thread stopper([&] {
      stopper_id = std::this_thread::get_id();
      rt.shutdown();
    });
    // The grace has passed and the runtime's threads stop: the job runs on.
    ASSERT_TRUE(eventually([&] { return rt.context().stopped(); }));
    EXPECT_FALSE(task.is_finished()) << "the task went before its job";
    release.count_down();
    stopper.join();
    EXPECT_TRUE(job_done);
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(task.was_aborted());
    EXPECT_EQ(dropped_on, stopper_id) << "the task was dropped on another thread than the shutdown's";
  }
}

// A dedicated thread the system refuses is the caller's to handle, at once and alike through
// every way of asking for one: ThreadRefused with the system's code, and the job never runs
// (what it captured is released); once threads can be started again, they are.
TEST(DedicatedThreads, ARefusedThreadThrowsAndItsJobNeverRuns) {
  runtime::Runtime rt(2);
  auto& service = runtime::detail::service_of(rt.executor());
  auto captured = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  const auto job = [captured, &ran] { ++ran; };
  struct Way {
    const char* name;
    std::function<void()> ask;
  } ways[] = {
      {"runtime::spawn_thread", [&] { (void)runtime::spawn_thread(rt.executor(), job); }},
      {"Runtime::spawn_thread", [&] { (void)rt.spawn_thread(job); }},
      {"reserve_thread", [&] { (void)rt.reserve_thread(); }},
  };
  service.refuse_new_dedicated_threads(true);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    try {
      way.ask();
      ADD_FAILURE() << "started";
    } catch (const runtime::ThreadRefused& e) {
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
      EXPECT_EQ(std::string(e.what()).rfind("the system refused a new thread: ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(rt.refused_dedicated_threads(), 3u);
  EXPECT_EQ(service.live_dedicated_threads(), 0u);
  EXPECT_EQ(captured.use_count(), 2) << "the job's captures are released";  // here and in `job`
  EXPECT_EQ(ran, 0);
  // The pool is not concerned.
  EXPECT_EQ(rt.spawn_blocking([] { return 3; }).join_blocking(), 3);

  service.refuse_new_dedicated_threads(false);
  const auto caller = std::this_thread::get_id();
  auto started = rt.spawn_thread([caller] { return std::this_thread::get_id() != caller; });
  EXPECT_TRUE(started.join_blocking());
  EXPECT_EQ(rt.refused_dedicated_threads(), 3u);
}

// A reserved thread runs the job handed to it later, on itself; dropped without one (or
// replaced), it ends without running anything; still waiting at the runtime's shutdown, it ends
// too, and a job handed to it afterwards is cancelled.
TEST(DedicatedThreads, AReservedThreadRunsTheJobHandedOverOrEndsWithoutOne) {
  runtime::Runtime rt(2);
  auto& service = runtime::detail::service_of(rt.executor());
  auto reserved = rt.reserve_thread();
  ASSERT_TRUE(reserved.valid());
  EXPECT_EQ(service.live_dedicated_threads(), 1u);
  const auto caller = std::this_thread::get_id();
  auto handle = reserved.run([caller] { return std::this_thread::get_id() != caller; });
  EXPECT_FALSE(reserved.valid());
  EXPECT_TRUE(handle.join_blocking());
  EXPECT_TRUE(eventually([&] { return service.live_dedicated_threads() == 0; }));

  {
    auto dropped = rt.reserve_thread();
    auto replaced = rt.reserve_thread();
    EXPECT_EQ(service.live_dedicated_threads(), 2u);
    replaced = rt.reserve_thread();  // the thread it held ends
    EXPECT_TRUE(eventually([&] { return service.live_dedicated_threads() == 2; }));
  }
  EXPECT_TRUE(eventually([&] { return service.live_dedicated_threads() == 0; }));
  // An empty reservation runs nothing.
  auto none = runtime::ReservedThread().run([] { return 1; });
  EXPECT_THROW(none.join_blocking(), runtime::JobCancelled);

  auto waiting = rt.reserve_thread();
  rt.shutdown();  // returns: the waiting thread ended
  auto captured = std::make_shared<int>(0);
  auto late = waiting.run([captured] { return 1; });
  EXPECT_THROW(late.join_blocking(), runtime::JobCancelled);
  EXPECT_EQ(captured.use_count(), 1);

  // A reservation that outlives its runtime: the job is cancelled, and touches nothing of the
  // runtime that is gone.
  runtime::ReservedThread outlived;
  {
    runtime::Runtime gone(1);
    outlived = gone.reserve_thread();
  }
  auto orphan = outlived.run([captured] { return 1; });
  EXPECT_THROW(orphan.join_blocking(), runtime::JobCancelled);
  EXPECT_EQ(captured.use_count(), 1);
}

// run_on_this_thread: the task runs on the calling thread alone, until it ends, also while it
// waits for something another thread brings about; its value or exception comes back.
TEST(RunOnThisThread, RunsTheTaskHereToItsEnd) {
  const auto caller = std::this_thread::get_id();
  EXPECT_TRUE(runtime::run_on_this_thread([caller]() -> asio::awaitable<bool> {
    co_await runtime::sleep(1ms);
    co_return std::this_thread::get_id() == caller;
  }()));
  EXPECT_THROW(runtime::run_on_this_thread([]() -> asio::awaitable<void> {
    co_await runtime::yield();
    throw std::out_of_range("x");
  }()),
               std::out_of_range);
  // A lock another thread holds and lets go once the task waits for it.
  runtime::AsyncMutex mutex;
  auto held = mutex.lock_blocking();
  std::thread other([&] {
    while (mutex.waiting() == 0) std::this_thread::yield();
    held.unlock();
  });
  EXPECT_TRUE(runtime::run_on_this_thread([&]() -> asio::awaitable<bool> {
    auto guard = co_await mutex.lock();
    co_return guard.owns_lock();
  }()));
  other.join();
}

// Long loops on dedicated threads finish their last work before shutdown
// returns, including a loop that ends only when its channel's senders are
// dropped with the tasks that held them.
TEST(Runtime, ShutdownJoinsDedicatedThreadsAfterDroppingTasks) {
  std::atomic<bool> flushed{false};
  std::atomic<bool> task_dropped{false};
  std::vector<int> written;  // read once the loop has ended
  std::atomic<int> received{0};
  {
    runtime::Runtime rt(2);
    auto [tx, rx] = runtime::unbounded_channel<int>();
    auto loop = rt.spawn_thread([rx = std::move(rx), &written, &received, &flushed]() mutable {
      while (auto v = rx.recv_blocking()) {
        written.push_back(*v);
        ++received;
      }
      std::this_thread::sleep_for(100ms);  // the final flush takes a while
      flushed = true;
    });
    struct OnDrop {
      std::atomic<bool>& flag;
      ~OnDrop() { flag = true; }
    };
    // Holds the last sender and waits forever (on something that is not
    // cancellable through the abort handle: a raw co_spawn).
    asio::co_spawn(rt.executor(), [tx = std::move(tx), &task_dropped]() mutable -> asio::awaitable<void> {
      OnDrop d{task_dropped};
      tx.try_send(1);
      tx.try_send(2);
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::use_awaitable);
    }, asio::detached);
    auto sleeper = rt.spawn(runtime::sleep(1h));
    ASSERT_TRUE(eventually([&] { return received == 2; }));
    EXPECT_FALSE(loop.is_finished()) << "the loop waits while a task holds a sender";
    rt.shutdown();
    EXPECT_TRUE(loop.is_finished());
    EXPECT_TRUE(sleeper.is_finished());
    EXPECT_TRUE(sleeper.was_aborted());
    rt.shutdown();  // idempotent
    // After shutdown, new jobs and tasks never run, and nobody waits for them.
    auto late = rt.spawn_blocking([] { return 1; });
    EXPECT_THROW(late.join_blocking(), runtime::JobCancelled);
    auto late_task = rt.spawn(runtime::sleep(1ms));
    EXPECT_TRUE(late_task.is_finished());
    EXPECT_TRUE(late_task.was_aborted());
    EXPECT_THROW(rt.block_on(runtime::sleep(1ms)), boost::system::system_error);
  }
  EXPECT_TRUE(task_dropped);
  EXPECT_TRUE(flushed);
  EXPECT_EQ(written, (std::vector<int>{1, 2}));
}

TEST(Timeout, ValueOrEmptyAndNeverLosesAnItem) {
  runtime::Runtime rt(4);
  EXPECT_EQ(rt.block_on(runtime::with_timeout(runtime::sleep(1h), 10ms)), false);
  EXPECT_EQ(rt.block_on(runtime::with_timeout(runtime::sleep(1ms), 20s)), true);
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  EXPECT_EQ(rt.block_on(runtime::with_timeout(quick(), 20s)), std::optional<int>(5));
  auto fails = []() -> asio::awaitable<int> {
    co_await runtime::yield();
    throw std::runtime_error("inner");
  };
  EXPECT_THROW(rt.block_on(runtime::with_timeout(fails(), 20s)), std::runtime_error);

  // Receives with tiny limits race a steady producer: every item is received once.
  auto [tx, rx] = runtime::unbounded_channel<int>();
  constexpr int kItems = 5000;
  auto consumer = [](runtime::Receiver<int> rx, int n) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    int timeouts = 0;
    while (static_cast<int>(got.size()) < n) {
      auto v = co_await runtime::with_timeout(rx.recv(), 20us);
      if (!v)
        ++timeouts;
      else if (*v)
        got.push_back(**v);
      else
        break;
    }
    co_return got;
  };
  std::thread producer([tx = tx]() mutable {
    for (int i = 0; i < kItems; ++i) {
      tx.try_send(i);
      if (i % 16 == 0) std::this_thread::sleep_for(10us);
    }
  });
  auto got = rt.block_on(consumer(rx, kItems));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

// A task aborted while it receives with a time limit, its receive racing a producer and the timer:
// the group cancels the loser with a handler it posts, which may run after the group completed,
// so the timer must outlive the call (the sanitizers saw a use after free of it before). Run many
// times at random moments.
TEST(Timeout, ATaskAbortedWhileItWaitsWithATimeLimitEndsCleanly) {
  runtime::Runtime rt(4);
  auto [tx, rx] = runtime::unbounded_channel<int>();
  std::atomic<bool> done{false};
  std::thread producer([tx = tx, &done]() mutable {
    for (int i = 0; !done; ++i) {
      tx.try_send(i);
      std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
    }
  });
  auto consumer = [](runtime::Receiver<int> rx) -> asio::awaitable<void> {
    for (int k = 0;; ++k) {
      co_await runtime::yield();
      (void)co_await runtime::with_timeout(rx.recv(), std::chrono::microseconds(k % 40));
    }
  };
  for (int round = 0; round < 1000; ++round) {
    auto task = rt.spawn(consumer(rx));
    std::this_thread::sleep_for(std::chrono::microseconds(round * 7919 % 300));
    task.abort();
    task.join_blocking();
    ASSERT_TRUE(task.was_aborted());
  }
  done = true;
  producer.join();
}

// `until` gives the operation's value, or none once the other operation (here a notification)
// completed first; an operation that completes at once races it safely; a receive it gave up
// takes no item, and one that completed is never dropped, also when the notification comes at
// the same time.
TEST(Until, ValueOrEmptyOnceTheOtherCompletesAndNeverLosesAnItem) {
  runtime::Runtime rt(4);
  runtime::Notify notify;
  auto quick = []() -> asio::awaitable<int> { co_return 5; };
  EXPECT_EQ(rt.block_on(runtime::until(quick(), notify.async_wait(asio::deferred))), std::optional<int>(5));
  auto fails = []() -> asio::awaitable<int> {
    co_await runtime::yield();
    throw std::runtime_error("inner");
  };
  EXPECT_THROW(rt.block_on(runtime::until(fails(), notify.async_wait(asio::deferred))), std::runtime_error);

  auto [tx, rx] = runtime::unbounded_channel<int>();
  notify.notify_one();  // a permit: the wait completes at once
  EXPECT_EQ(rt.block_on(runtime::until(rx.recv(), notify.async_wait(asio::deferred))), std::nullopt);
  tx.try_send(1);
  EXPECT_EQ(rx.try_recv(), std::optional<int>(1));
  tx.try_send(2);  // waits already: received at once
  EXPECT_EQ(rt.block_on(runtime::until(rx.recv(), notify.async_wait(asio::deferred))),
            std::optional<std::optional<int>>(2));

  // Receives race a producer that notifies after every item: every item is received once.
  constexpr int kItems = 5000;
  auto consumer = [](runtime::Receiver<int> rx, runtime::Notify& notify, int n) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (static_cast<int>(got.size()) < n) {
      auto v = co_await runtime::until(rx.recv(), notify.async_wait(asio::deferred));
      if (v && !*v) break;
      if (v) got.push_back(**v);
    }
    co_return got;
  };
  std::thread producer([tx = tx, &notify]() mutable {
    for (int i = 0; i < kItems; ++i) {
      tx.try_send(i);
      notify.notify_one();
      if (i % 16 == 0) std::this_thread::sleep_for(10us);
    }
  });
  auto got = rt.block_on(consumer(rx, notify, kItems));
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  runtime::ManualClock clock;
  auto t0 = clock.now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(20ms);
  EXPECT_EQ(clock.now() - t0, 20ms);
  clock.set(t0 + 1s);
  EXPECT_EQ(clock.now() - t0, 1s);
  std::shared_ptr<const runtime::Clock> sys = runtime::system_clock();
  auto a = sys->now();
  EXPECT_LE(a, sys->now());
}

}  // namespace
