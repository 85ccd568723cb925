#pragma once
// The async run time: a fixed pool of worker threads for short tasks and a growing pool of
// threads for blocking jobs (file and process work, waits on other programs).
//
// Workers must never block for long. A worker task that needs a blocking job hands it over with
// spawn_blocking(job, on_done): the job runs on the blocking pool and on_done(outcome) then runs
// on a worker, so no worker waits meanwhile. Code outside the pools (the main thread, tests) may
// instead wait for a job's outcome with BlockingHandle::wait_for, always with a time limit.
//
// A job or task that throws is reported as not completed: its outcome is the exception's text.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace support::async_runtime {

template <class T>
using Outcome = std::expected<T, std::string>;

// The outcome text of a job that never ran because the run time shut down first.
inline constexpr std::string_view CANCELLED_MESSAGE = "cancelled: the async run time shut down";
// The outcome text of a job or task that was refused because the run time had shut down.
inline constexpr std::string_view SHUT_DOWN_MESSAGE = "the async run time has shut down";

struct Options {
  std::size_t worker_threads = 4;
  std::size_t max_blocking_threads = 64;
  // An idle blocking thread retires after this long without a job.
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // Receives the text of a spawned task that threw. By default it goes to standard error.
  std::function<void(const std::string&)> on_task_failure;
};

namespace detail {

template <class T>
struct SharedOutcome {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Outcome<T>> outcome;

  void set(Outcome<T> value) {
    {
      std::lock_guard lock(mutex);
      outcome.emplace(std::move(value));
    }
    ready.notify_all();
  }
};

std::string describe_exception(std::exception_ptr error);

// Runs `job` and turns its result or exception into an Outcome.
template <class F>
auto run_catching(F& job) -> Outcome<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return {};
    } else {
      return job();
    }
  } catch (...) {
    return std::unexpected(describe_exception(std::current_exception()));
  }
}

}  // namespace detail

// The outcome of a job on the blocking pool, for a caller outside the pools.
template <class T>
class BlockingHandle {
 public:
  // Waits at most `timeout`; nullopt when the job has not finished by then.
  [[nodiscard]] std::optional<Outcome<T>> wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->ready.wait_for(lock, timeout, [&] { return m_state->outcome.has_value(); })) {
      return std::nullopt;
    }
    return *m_state->outcome;
  }
  [[nodiscard]] bool is_ready() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->outcome.has_value();
  }

 private:
  friend class AsyncRuntime;
  explicit BlockingHandle(std::shared_ptr<detail::SharedOutcome<T>> state)
      : m_state(std::move(state)) {}
  std::shared_ptr<detail::SharedOutcome<T>> m_state;
};

class AsyncRuntime {
 public:
  // Starts the worker threads; fails with a text when a thread cannot be created or the options
  // are unusable (no workers, no blocking threads).
  [[nodiscard]] static std::expected<std::unique_ptr<AsyncRuntime>, std::string> create(
      Options options);

  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  // Shuts down (see shutdown) and joins every thread it owns.
  ~AsyncRuntime();

  // Runs `task` on a worker. Refused with SHUT_DOWN_MESSAGE after shutdown began.
  [[nodiscard]] std::expected<void, std::string> spawn(std::function<void()> task);

  // Runs `job` on the blocking pool; the handle yields its outcome. After shutdown began, the
  // handle is ready at once with SHUT_DOWN_MESSAGE.
  template <class F>
  [[nodiscard]] auto spawn_blocking(F job) -> BlockingHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::SharedOutcome<R>>();
    auto accepted = submit_blocking(
        [job = std::move(job), state]() mutable { state->set(detail::run_catching(job)); },
        [state] { state->set(std::unexpected(std::string(CANCELLED_MESSAGE))); });
    if (!accepted) {
      state->set(std::unexpected(std::move(accepted.error())));
    }
    return BlockingHandle<R>(std::move(state));
  }

  // Runs `job` on the blocking pool, then `on_done(Outcome<R>)` on a worker. When the run time
  // shuts down before that can happen, on_done still runs exactly once, with CANCELLED_MESSAGE or
  // SHUT_DOWN_MESSAGE, on the thread that shuts down (or the caller's, if refused at once).
  template <class F, class Done>
  void spawn_blocking(F job, Done on_done) {
    using R = std::invoke_result_t<F&>;
    auto done = std::make_shared<Done>(std::move(on_done));
    auto accepted = submit_blocking(
        [this, job = std::move(job), done]() mutable {
          auto outcome = std::make_shared<Outcome<R>>(detail::run_catching(job));
          post_completion([done, outcome] { (*done)(std::move(*outcome)); },
                          [done, outcome] { (*done)(std::move(*outcome)); });
        },
        [done] { (*done)(Outcome<R>(std::unexpected(std::string(CANCELLED_MESSAGE)))); });
    if (!accepted) {
      (*done)(Outcome<R>(std::unexpected(std::move(accepted.error()))));
    }
  }

  // Runs `task` on a worker and waits at most `timeout` for its result, from a thread outside the
  // pools (refused on a worker). nullopt on time-out (the task still runs to its end).
  template <class F>
  [[nodiscard]] auto block_on(F task, std::chrono::milliseconds timeout)
      -> std::optional<Outcome<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    if (on_worker_thread()) {
      // Waiting here would hold the very worker the task may need.
      return Outcome<R>(std::unexpected(std::string("block_on called on a worker thread")));
    }
    auto state = std::make_shared<detail::SharedOutcome<R>>();
    auto accepted = spawn([task = std::move(task), state]() mutable {
      state->set(detail::run_catching(task));
    });
    if (!accepted) {
      return Outcome<R>(std::unexpected(std::move(accepted.error())));
    }
    return BlockingHandle<R>(state).wait_for(timeout);
  }

  // Stops accepting work, lets queued tasks and jobs finish for up to `grace`, then cancels what
  // has not started (blocking jobs report CANCELLED_MESSAGE) and joins every thread. Jobs already
  // running are waited for: the pools never abandon a thread. Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // True on one of this run time's worker threads.
  [[nodiscard]] bool on_worker_thread() const noexcept;
  // The number of blocking-pool threads alive right now.
  [[nodiscard]] std::size_t blocking_thread_count() const;

 private:
  struct Impl;
  // Only create() can make the tag, so the constructor is public for std::make_unique alone.
  struct ConstructionTag {
    explicit ConstructionTag() = default;
  };

 public:
  AsyncRuntime(ConstructionTag, std::unique_ptr<Impl> impl);

 private:

  // `run` executes on a blocking thread; `cancel` runs instead if the job never starts.
  [[nodiscard]] std::expected<void, std::string> submit_blocking(std::move_only_function<void()> run,
                                                                 std::move_only_function<void()> cancel);
  // Posts `run` to a worker, or calls `fallback` on this thread when the workers are gone.
  void post_completion(std::move_only_function<void()> run,
                       std::move_only_function<void()> fallback);

  std::unique_ptr<Impl> m_impl;
};

}  // namespace support::async_runtime
