/*
 * Exercises the async run time through its public calls: worker tasks through block_on and spawn,
 * blocking jobs through spawn_blocking with either a handle or a continuation, the blocking pool's
 * growth and retirement, and shutdown. Gate and Mailbox are shared between the test thread and
 * pool threads. Gate holds blocking jobs until the test opens it, and Mailbox gathers results from
 * any thread, so the tests wait for events rather than sleeping. Every wait is bounded by
 * PATIENCE, so a broken run time fails a test instead of hanging it.
 */
#include "support/async_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using support::async_runtime::AsyncRuntime;
using support::async_runtime::Options;
using support::async_runtime::Outcome;

// Long enough never to trip on a loaded machine (and scaled); the tests wait for events, not for
// time.
const auto PATIENCE = test_support::scaled(20s);

// A one-shot gate that blocked jobs wait on.
class Gate {
 public:
  // The flag is set under the lock and the notification is sent after it is released. The gate
  // never closes again, so any wait that starts after opening returns at once.
  void open() {
    {
      std::lock_guard lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  // Returns false only when PATIENCE runs out before open is called. Callers turn that false into
  // a failure instead of blocking forever.
  bool wait() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, PATIENCE, [&] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

// Collects values from several threads and lets the test wait for a count.
template <class T>
class Mailbox {
 public:
  void put(T value) {
    {
      std::lock_guard lock(m_mutex);
      m_items.push_back(std::move(value));
    }
    m_changed.notify_all();
  }
  // Returns a copy of whatever has been collected once the count is reached or PATIENCE expires.
  // If it times out, fewer items come back, and the caller's size or equality check reports the
  // timeout.
  std::vector<T> wait_for_count(std::size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, PATIENCE, [&] { return m_items.size() >= count; });
    return m_items;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<T> m_items;
};

std::unique_ptr<AsyncRuntime> make_runtime(std::size_t workers, std::size_t blocking,
                                           std::chrono::milliseconds keep_alive = 10s) {
  Options options;
  options.worker_threads = workers;
  options.max_blocking_threads = blocking;
  options.blocking_keep_alive = keep_alive;
  // value() throws if create refuses the options, for example zero workers, so a bad setup aborts
  // the test.
  return AsyncRuntime::create(std::move(options)).value();
}

TEST(AsyncRuntimeTest, TasksRunOnWorkersAndFailuresCarryTheirText) {
  auto runtime = make_runtime(2, 2);
  EXPECT_FALSE(runtime->on_worker_thread());
  const auto here = std::this_thread::get_id();
  const auto on_worker = runtime->block_on(
      [&] { return runtime->on_worker_thread() && std::this_thread::get_id() != here; }, PATIENCE);
  // Both layers of block_on's result must hold a value before the bool inside is read.
  ASSERT_TRUE(on_worker.has_value() && on_worker->has_value());
  EXPECT_TRUE(**on_worker);

  const auto failed = runtime->block_on([]() -> int { throw std::runtime_error("disk on fire"); }, PATIENCE);
  ASSERT_TRUE(failed.has_value());
  // The thrown exception's what() text becomes the error carried by the outcome.
  EXPECT_EQ(*failed, Outcome<int>(std::unexpected("disk on fire")));

  const auto blocking = runtime->spawn_blocking([] { return std::string("done"); }).wait_for(PATIENCE);
  EXPECT_EQ(blocking, Outcome<std::string>("done"));
  const auto blocking_failed =
      runtime->spawn_blocking([] { throw std::invalid_argument("bad input"); }).wait_for(PATIENCE);
  EXPECT_EQ(blocking_failed, Outcome<void>(std::unexpected("bad input")));
  // A thrown value that is not a std::exception has no text, so it is reported as "unknown
  // exception".
  const auto odd_throw = runtime->spawn_blocking([]() -> int { throw 42; }).wait_for(PATIENCE);
  EXPECT_EQ(odd_throw, Outcome<int>(std::unexpected("unknown exception")));
}

TEST(AsyncRuntimeTest, SpawnedTaskFailuresReachTheReporter) {
  Mailbox<std::string> failures;
  Options options;
  options.worker_threads = 1;
  options.on_task_failure = [&](const std::string& text) { failures.put(text); };
  auto runtime = AsyncRuntime::create(std::move(options)).value();
  // A has_value result here only means the task was accepted; the failure text arrives later
  // through on_task_failure.
  ASSERT_TRUE(runtime->spawn([] { throw std::runtime_error("task broke"); }).has_value());
  EXPECT_EQ(failures.wait_for_count(1), std::vector<std::string>{"task broke"});
}

// With a single worker, a task that waited for its blocking job would hold the only worker and
// the task that releases the job could never run. Handing the job over must leave it free.
TEST(AsyncRuntimeTest, HandingAJobToTheBlockingPoolLeavesTheWorkerFree) {
  // Declared before the run time, so that they outlive its threads.
  Gate gate;
  Mailbox<std::pair<Outcome<int>, bool>> done;
  auto runtime = make_runtime(1, 4);
  ASSERT_TRUE(runtime
                  ->spawn([&] {
                    // The job waits on the gate in the blocking pool while this task returns. That
                    // frees the single worker for the gate-opening task queued just below.
                    runtime->spawn_blocking(
                        [&] {
                          if (!gate.wait()) {
                            throw std::runtime_error("gate never opened");
                          }
                          return 7;
                        },
                        [&](Outcome<int> outcome) { done.put({std::move(outcome), runtime->on_worker_thread()}); });
                    // Queued behind this task on the same single worker.
                    (void)runtime->spawn([&] { gate.open(); });
                  })
                  .has_value());
  const auto results = done.wait_for_count(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, Outcome<int>(7));
  EXPECT_TRUE(results[0].second) << "the continuation must run on a worker";
}

TEST(AsyncRuntimeTest, BlockingPoolGrowsOnDemandUpToItsCapAndIdleThreadsRetire) {
  Gate gate;
  std::mutex mutex;
  int running = 0;
  int most_running = 0;
  std::condition_variable three_running;
  // Three blocking threads at most, with a 20 ms keep-alive so that idle threads retire quickly
  // enough to observe.
  auto runtime = make_runtime(1, 3, 20ms);
  EXPECT_EQ(runtime->blocking_thread_count(), 0u);
  std::vector<support::async_runtime::BlockingHandle<int>> handles;
  // Six jobs against a cap of three: three run and block on the gate while the other three wait in
  // the queue. So most_running should peak at exactly 3.
  for (int i = 0; i < 6; ++i) {
    handles.push_back(runtime->spawn_blocking([&, i] {
      {
        std::lock_guard lock(mutex);
        most_running = std::max(most_running, ++running);
      }
      three_running.notify_all();
      gate.wait();
      std::lock_guard lock(mutex);
      --running;
      return i;
    }));
  }
  {
    // Three jobs run at once only if the pool grew to three threads.
    std::unique_lock lock(mutex);
    // Reaching running == 3 while the gate is still closed proves that three threads exist at
    // once.
    ASSERT_TRUE(three_running.wait_for(lock, PATIENCE, [&] { return running == 3; })) << "the three blocking jobs did not all run at once; running: " << running;
  }
  EXPECT_EQ(runtime->blocking_thread_count(), 3u);
  gate.open();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(handles[static_cast<std::size_t>(i)].wait_for(PATIENCE), Outcome<int>(i));
  }
  EXPECT_EQ(most_running, 3);
  // Idle threads leave after the keep-alive; wait for it with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  // Busy-waits with yield because the pool offers no notification when a thread retires; the
  // deadline keeps the loop bounded.
  while (runtime->blocking_thread_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(runtime->blocking_thread_count(), 0u);
  // And the pool grows again afterwards.
  EXPECT_EQ(runtime->spawn_blocking([] { return 1; }).wait_for(PATIENCE), Outcome<int>(1));
}

TEST(AsyncRuntimeTest, ShutdownDrainsQueuedWorkThenRefusesNewWork) {
  std::atomic<int> ran{0};
  auto runtime = make_runtime(2, 2);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(runtime->spawn([&] { ++ran; }).has_value());
  }
  auto job = runtime->spawn_blocking([] { return 5; });
  // With a grace of PATIENCE, shutdown runs all 200 queued tasks and the blocking job before it
  // returns, so their results can be read with a 0 ms wait.
  runtime->shutdown(PATIENCE);
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(job.wait_for(0ms), Outcome<int>(5));

  EXPECT_EQ(runtime->spawn([] {}), Outcome<void>(std::unexpected("the async run time has shut down")));
  EXPECT_EQ(runtime->spawn_blocking([] { return 1; }).wait_for(0ms),
            Outcome<int>(std::unexpected("the async run time has shut down")));
  std::optional<Outcome<int>> continuation;
  // After shutdown the continuation is called before spawn_blocking returns, carrying the refusal,
  // so it is already set on the next line.
  runtime->spawn_blocking([] { return 1; }, [&](Outcome<int> outcome) { continuation = std::move(outcome); });
  EXPECT_EQ(continuation, Outcome<int>(std::unexpected("the async run time has shut down")));
  runtime->shutdown();  // a second call is harmless
}

TEST(AsyncRuntimeTest, ShutdownCancelsJobsThatNeverStartedAndWaitsForRunningOnes) {
  Gate gate;
  Mailbox<Outcome<bool>> continuation;
  // With one blocking thread, the first job occupies it and the next two stay queued.
  auto runtime = make_runtime(1, 1);
  auto running = runtime->spawn_blocking([&] { return gate.wait(); });
  auto queued = runtime->spawn_blocking([] { return false; });
  runtime->spawn_blocking([] { return false; }, [&](Outcome<bool> outcome) { continuation.put(std::move(outcome)); });

  // shutdown runs on its own thread because it waits for the running job, which cannot finish
  // until the test opens the gate below.
  std::thread stopper([&] { runtime->shutdown(10ms); });
  // The queued job is cancelled once the short grace is over, while the first one still runs.
  EXPECT_EQ(queued.wait_for(PATIENCE), Outcome<bool>(std::unexpected("cancelled: the async run time shut down")));
  EXPECT_EQ(continuation.wait_for_count(1),
            std::vector<Outcome<bool>>{std::unexpected("cancelled: the async run time shut down")});
  // Still not ready, because the gate is closed while the 10 ms grace has already cancelled the
  // queued jobs.
  EXPECT_FALSE(running.is_ready());
  gate.open();
  stopper.join();
  EXPECT_EQ(running.wait_for(0ms), Outcome<bool>(true));
}

TEST(AsyncRuntimeTest, BlockOnRefusesToWaitOnAWorker) {
  auto runtime = make_runtime(1, 1);
  // The inner block_on runs on a worker and is refused; the outer call returns that refusal as its
  // value.
  const auto nested = runtime->block_on([&] { return runtime->block_on([] { return 1; }, 1s); }, PATIENCE);
  ASSERT_TRUE(nested.has_value() && nested->has_value());
  EXPECT_EQ(**nested, Outcome<int>(std::unexpected("block_on called on a worker thread")));
}

TEST(AsyncRuntimeTest, RefusesAnEmptyPool) {
  Options options;
  options.worker_threads = 0;
  // A pool with zero workers is rejected by create rather than built.
  EXPECT_FALSE(AsyncRuntime::create(options).has_value());
}

}  // namespace
