#pragma once
// The GLib main loop of the process and the one way work reaches it from other threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <glib.h>
#include <signal.h>

namespace framework::gtk {

inline constexpr std::string_view LOOP_GONE_ERROR = "the event loop is not running any more";

class MainLoop {
public:
    using Job = std::move_only_function<void()>;

    // The calling thread becomes the main thread: GTK must be initialised on it and run() is
    // called on it.
    [[nodiscard]] static std::shared_ptr<MainLoop> create();
    class Key {
        friend class MainLoop;
        Key() = default;
    };
    explicit MainLoop(Key);
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    [[nodiscard]] bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread.load(); }
    // Makes the calling thread the main thread (the one that initialises GTK and runs the loop).
    void claim_main_thread() { m_main_thread.store(std::this_thread::get_id()); }

    // Queues a job for the main thread (an idle source whose destroy-notify owns the job). Jobs
    // run in the order they were posted. Once the loop has ended, posting fails; jobs still
    // queued then are destroyed without running.
    [[nodiscard]] std::expected<void, std::string> post(Job job);
    // Like post(), but a job the closed loop cannot take is kept and destroyed with the loop
    // instead of on the calling thread: for jobs that own objects which must not be released off
    // the main thread (WebKit reply objects).
    void post_or_retire(Job job);

    // SIGINT, SIGTERM, SIGHUP and SIGQUIT call `handler` on the main thread with the signal's
    // number instead of ending the process, and so does the loss of the display (with SIGHUP: the
    // session the program ran in has gone). A signal handler only writes the number to a pipe that
    // the loop watches; the handler runs from the loop.
    void watch_termination_signals(std::function<void(int)> handler);
    // Catches the four signals from now on (but one the process was started with ignored, such as
    // SIGHUP under nohup, stays ignored); each waits in the pipe until the loop runs with a
    // handler (so a signal during start-up still takes the orderly exit once the loop is up).
    void catch_termination_signals();
    // Reports the loss of the display as above; callable from any thread and from inside Xlib's
    // I/O error handler (it only writes to the pipe).
    static void report_display_lost();

    // For the start of a new program in this process (an exec, after the loop has ended): from
    // now on a termination signal no longer waits for a loop that will not run again. On the
    // calling thread the signals are blocked, so one that arrives before the exec stays pending
    // and reaches the new program, which takes it up once it catches them; on any other thread
    // one ends the process at once with status 0 (its exit handling is done). True when a signal
    // came before, that the loop did not take up (it stays in the pipe): the quit wins, and the
    // caller makes no exec.
    [[nodiscard]] bool begin_hand_over();
    // After an exec that failed or was not made: the signals wait in the pipe again.
    void end_hand_over();

    // Runs the loop until quit(); afterwards the queue is closed and drained without running.
    void run();
    // For a loop whose GLib context can no longer be run (the display has gone and GTK may not be
    // entered again): on the main thread, calls `first`, then runs the jobs posted from now on,
    // in order, on this thread, until quit() or until `limit` passes. Jobs queued in the GLib
    // context before are dropped unrun. Answers whether quit() ended it. The queue is closed
    // afterwards.
    bool run_detached(std::function<void()> first, std::chrono::milliseconds limit);
    // Ends run(); callable from any thread.
    void quit();
    [[nodiscard]] bool running() const;
    [[nodiscard]] bool closed() const;

private:
    void close_queue();
    void queue_locked(Job job); // m_mutex held, queue open

    std::atomic<std::thread::id> m_main_thread;
    GMainLoop* m_loop = nullptr;
    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::unordered_set<guint> m_pending;
    std::vector<Job> m_retired;
    // Detached mode (run_detached): jobs wait here instead of in the GLib context.
    bool m_detached = false;
    bool m_detached_quit = false;
    std::deque<Job> m_detached_jobs;
    std::condition_variable m_detached_wake;
    std::function<void(int)> m_signal_handler;
    guint m_signal_source = 0;
    bool m_catching_signals = false;
    // The signals that the handler took over (not those that were ignored from the start).
    std::vector<int> m_caught_signals;
    // The calling thread's signal mask before begin_hand_over().
    std::optional<sigset_t> m_mask_before_hand_over;
};

} // namespace framework::gtk
