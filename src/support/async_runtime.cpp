#include "support/async_runtime.hpp"

#define ASIO_STANDALONE 1
#define ASIO_NO_DEPRECATED 1
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer does not model stand-alone fences, and GCC refuses them under -Werror. Asio's
// fenced blocks only guard handlers that run inline inside dispatch(); this file only posts, and
// every handler synchronises through the run time's mutex.
#define ASIO_DISABLE_FENCED_BLOCK 1
#endif
#include <asio.hpp>

#include <cstdio>
#include <deque>
#include <list>
#include <system_error>
#include <thread>
#include <vector>

namespace support::async_runtime {

std::string detail::describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct AsyncRuntime::Impl {
  struct BlockingJob {
    std::move_only_function<void()> run;
    std::move_only_function<void()> cancel;
  };
  struct BlockingThread {
    std::thread thread;
    bool finished = false;
  };

  explicit Impl(Options o) : options(std::move(o)), work(asio::make_work_guard(io)) {}

  Options options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;

  std::mutex mutex;
  std::condition_variable changed;  // any count below changed, or a job was queued
  bool accepting = true;            // spawn and submit_blocking take new work
  bool skip_tasks = false;          // worker tasks still queued are dropped (grace ran out)
  bool blocking_stopping = false;   // blocking threads leave once the queue is empty
  bool workers_joined = false;
  std::size_t pending_tasks = 0;    // posted to the workers and not finished
  std::deque<BlockingJob> blocking_queue;
  std::size_t running_blocking_jobs = 0;
  std::size_t idle_blocking_threads = 0;
  std::size_t live_blocking_threads = 0;
  std::list<BlockingThread> blocking_threads;

  void report_failure(const std::string& text) {
    if (options.on_task_failure) {
      try {
        options.on_task_failure(text);
        return;
      } catch (...) {
        // Fall through to standard error: a failing reporter must not take a worker down.
      }
    }
    std::fprintf(stderr, "async task failed: %s\n", text.c_str());
  }

  // Posts a task to the workers with the accounting that shutdown relies on.
  void post_counted(std::shared_ptr<std::move_only_function<void()>> task, bool droppable) {
    asio::post(io, [this, task = std::move(task), droppable] {
      bool skip = false;
      {
        std::lock_guard lock(mutex);
        skip = droppable && skip_tasks;
      }
      if (!skip) {
        try {
          (*task)();
        } catch (...) {
          report_failure(detail::describe_exception(std::current_exception()));
        }
      }
      {
        std::lock_guard lock(mutex);
        --pending_tasks;
      }
      changed.notify_all();
    });
  }

  void blocking_thread_main(std::list<BlockingThread>::iterator self) {
    std::unique_lock lock(mutex);
    while (true) {
      ++idle_blocking_threads;
      const bool got_job = changed.wait_for(lock, options.blocking_keep_alive, [&] {
        return !blocking_queue.empty() || blocking_stopping;
      });
      --idle_blocking_threads;
      if (!blocking_queue.empty()) {
        BlockingJob job = std::move(blocking_queue.front());
        blocking_queue.pop_front();
        ++running_blocking_jobs;
        lock.unlock();
        try {
          job.run();
        } catch (...) {
          report_failure(detail::describe_exception(std::current_exception()));
        }
        job = {};  // release what the job held before counting it as done
        lock.lock();
        --running_blocking_jobs;
        changed.notify_all();
        continue;
      }
      if (!got_job || blocking_stopping) {
        break;  // idle for too long, or shutting down
      }
    }
    self->finished = true;
    --live_blocking_threads;
    changed.notify_all();
  }

  // Takes the finished blocking threads out of the list, to be joined without the lock held.
  std::list<BlockingThread> take_finished_threads() {
    std::list<BlockingThread> finished;
    for (auto it = blocking_threads.begin(); it != blocking_threads.end();) {
      auto next = std::next(it);
      if (it->finished) {
        finished.splice(finished.end(), blocking_threads, it);
      }
      it = next;
    }
    return finished;
  }

  static void join_all(std::list<BlockingThread>& threads) {
    for (auto& t : threads) {
      if (t.thread.joinable()) {
        t.thread.join();
      }
    }
  }
};

std::expected<std::unique_ptr<AsyncRuntime>, std::string> AsyncRuntime::create(Options options) {
  if (options.worker_threads == 0 || options.max_blocking_threads == 0) {
    return std::unexpected(std::string("the async run time needs at least one worker and one blocking thread"));
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  Impl& state = *impl;
  try {
    for (std::size_t i = 0; i < state.options.worker_threads; ++i) {
      state.workers.emplace_back([&state] { state.io.run(); });
    }
  } catch (const std::system_error& e) {
    state.work.reset();
    state.io.stop();
    for (auto& worker : state.workers) {
      worker.join();
    }
    return std::unexpected(std::string("cannot start a worker thread: ") + e.what());
  }
  return std::make_unique<AsyncRuntime>(ConstructionTag(), std::move(impl));
}

AsyncRuntime::AsyncRuntime(ConstructionTag, std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

std::expected<void, std::string> AsyncRuntime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->accepting) {
      return std::unexpected(std::string(SHUT_DOWN_MESSAGE));
    }
    ++m_impl->pending_tasks;
  }
  m_impl->post_counted(std::make_shared<std::move_only_function<void()>>(std::move(task)), true);
  return {};
}

void AsyncRuntime::post_completion(std::move_only_function<void()> run,
                                   std::move_only_function<void()> fallback) {
  {
    std::lock_guard lock(m_impl->mutex);
    if (m_impl->workers_joined) {
      // Cannot happen while blocking threads live (they are joined before the workers), but a
      // completion must never be lost.
      fallback();
      return;
    }
    ++m_impl->pending_tasks;
  }
  m_impl->post_counted(std::make_shared<std::move_only_function<void()>>(std::move(run)), false);
}

std::expected<void, std::string> AsyncRuntime::submit_blocking(std::move_only_function<void()> run,
                                                               std::move_only_function<void()> cancel) {
  std::list<Impl::BlockingThread> finished;
  {
    std::lock_guard lock(m_impl->mutex);
    if (!m_impl->accepting) {
      return std::unexpected(std::string(SHUT_DOWN_MESSAGE));
    }
    m_impl->blocking_queue.push_back({std::move(run), std::move(cancel)});
    finished = m_impl->take_finished_threads();
    if (m_impl->blocking_queue.size() > m_impl->idle_blocking_threads &&
        m_impl->live_blocking_threads < m_impl->options.max_blocking_threads) {
      auto slot = m_impl->blocking_threads.emplace(m_impl->blocking_threads.end());
      try {
        slot->thread = std::thread([impl = m_impl.get(), slot] { impl->blocking_thread_main(slot); });
        ++m_impl->live_blocking_threads;
      } catch (const std::system_error& e) {
        m_impl->blocking_threads.erase(slot);
        if (m_impl->live_blocking_threads == 0) {
          // Nobody would ever run the job: hand it back as refused.
          m_impl->blocking_queue.pop_back();
          Impl::join_all(finished);
          return std::unexpected(std::string("cannot start a blocking thread: ") + e.what());
        }
      }
    }
  }
  m_impl->changed.notify_all();
  Impl::join_all(finished);
  return {};
}

void AsyncRuntime::shutdown(std::chrono::milliseconds grace) {
  Impl& impl = *m_impl;
  std::unique_lock lock(impl.mutex);
  if (!impl.accepting) {
    // Already shut down (or shutting down on another thread, which then owns the joins).
    return;
  }
  impl.accepting = false;
  impl.changed.wait_for(lock, grace, [&] {
    return impl.pending_tasks == 0 && impl.blocking_queue.empty() && impl.running_blocking_jobs == 0;
  });

  // Whatever has not started now never will.
  std::deque<Impl::BlockingJob> cancelled = std::move(impl.blocking_queue);
  impl.blocking_queue.clear();
  impl.skip_tasks = true;
  impl.blocking_stopping = true;
  impl.changed.notify_all();
  lock.unlock();
  for (auto& job : cancelled) {
    try {
      job.cancel();
    } catch (...) {
      impl.report_failure(detail::describe_exception(std::current_exception()));
    }
  }

  // Blocking threads first: a job that finishes now may still post its completion to a worker.
  lock.lock();
  std::list<Impl::BlockingThread> blocking = std::move(impl.blocking_threads);
  impl.blocking_threads.clear();
  lock.unlock();
  Impl::join_all(blocking);

  impl.work.reset();
  for (auto& worker : impl.workers) {
    worker.join();
  }
  lock.lock();
  impl.workers_joined = true;
}

bool AsyncRuntime::on_worker_thread() const noexcept {
  return m_impl->io.get_executor().running_in_this_thread();
}

std::size_t AsyncRuntime::blocking_thread_count() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->live_blocking_threads;
}

}  // namespace support::async_runtime
