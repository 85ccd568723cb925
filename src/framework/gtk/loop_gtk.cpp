#include "framework/gtk/loop_gtk.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <glib-unix.h>

namespace framework::gtk {

namespace {

constexpr std::array<int, 4> TERMINATION_SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The pipe from the signal handler (and the display-loss report) to the main loop. It is created
// once and kept for the life of the process: a signal handler may run at any moment, also while a
// loop is being torn down, and must always find a valid descriptor. Both ends are non-blocking;
// a full pipe drops the byte (the loop has enough to act on already).
struct SignalPipe {
    int read_end = -1;
    int write_end = -1;
};

SignalPipe& signal_pipe() {
    static SignalPipe pipe = [] {
        SignalPipe created;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            created.read_end = fds[0];
            created.write_end = fds[1];
        }
        return created;
    }();
    return pipe;
}

// Set once, before any handler is installed, and read by the handlers.
std::atomic<int> SIGNAL_PIPE_WRITE_END{-1};
// Set while the process hands over to a new program (MainLoop::begin_hand_over): a signal then
// ends the process instead of waiting in the pipe.
std::atomic<bool> HANDING_OVER{false};

void write_signal_byte(int signal) {
    const int fd = SIGNAL_PIPE_WRITE_END.load();
    if (fd < 0) {
        return;
    }
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
    errno = saved;
}

extern "C" void on_termination_signal(int signal) {
    if (HANDING_OVER.load()) {
        ::_exit(0);
    }
    write_signal_byte(signal);
    // A hand-over that began meanwhile may have looked at the pipe before the byte was there.
    if (HANDING_OVER.load()) {
        ::_exit(0);
    }
}

sigset_t signal_set(const std::vector<int>& signals) {
    sigset_t set;
    ::sigemptyset(&set);
    for (int signal : signals) {
        ::sigaddset(&set, signal);
    }
    return set;
}

} // namespace

void MainLoop::report_display_lost() {
    // The display's loss asks for the same orderly exit as a hang-up of the session.
    write_signal_byte(SIGHUP);
}

std::shared_ptr<MainLoop> MainLoop::create() { return std::make_shared<MainLoop>(Key{}); }

MainLoop::MainLoop(Key) : m_main_thread(std::this_thread::get_id()), m_loop(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() {
    if (m_signal_source != 0) {
        g_source_remove(m_signal_source);
    }
    if (m_catching_signals) {
        // Without a loop to take them, the signals end the process again as they normally do.
        for (int signal : m_caught_signals) {
            struct sigaction action {};
            action.sa_handler = SIG_DFL;
            ::sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
    }
    close_queue();
    m_retired.clear();
    g_main_loop_unref(m_loop);
}

std::expected<void, std::string> MainLoop::post(Job job) {
    std::lock_guard lock(m_mutex);
    if (m_closed) {
        return std::unexpected(std::string(LOOP_GONE_ERROR));
    }
    queue_locked(std::move(job));
    return {};
}

void MainLoop::post_or_retire(Job job) {
    std::lock_guard lock(m_mutex);
    if (m_closed) {
        m_retired.push_back(std::move(job));
        return;
    }
    queue_locked(std::move(job));
}

bool MainLoop::run_detached(std::function<void()> first, std::chrono::milliseconds limit) {
    std::unordered_set<guint> pending;
    {
        std::lock_guard lock(m_mutex);
        m_detached = true;
        pending.swap(m_pending);
    }
    // Their destroy-notifies run here, outside the lock (a dropped query answers "loop gone").
    for (guint id : pending) {
        g_source_remove(id);
    }
    if (first) {
        first();
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool quit_seen = false;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_detached_wake.wait_until(lock, deadline, [this] { return m_detached_quit || !m_detached_jobs.empty(); });
            if (m_detached_jobs.empty()) {
                quit_seen = m_detached_quit;
                break;
            }
            job = std::move(m_detached_jobs.front());
            m_detached_jobs.pop_front();
        }
        job();
    }
    std::deque<Job> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_detached_jobs);
    }
    return quit_seen;
}

void MainLoop::queue_locked(Job job) {
    if (m_detached) {
        m_detached_jobs.push_back(std::move(job));
        m_detached_wake.notify_all();
        return;
    }
    struct Closure {
        MainLoop* loop;
        Job job;
    };
    auto closure = std::make_unique<Closure>(Closure{this, std::move(job)});
    // The source owns the closure from here on: its destroy-notify frees it whether or not it ran.
    guint id = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* closure = static_cast<Closure*>(data);
            {
                std::lock_guard lock(closure->loop->m_mutex);
                closure->loop->m_pending.erase(g_source_get_id(g_main_current_source()));
            }
            closure->job();
            return G_SOURCE_REMOVE;
        },
        closure.release(), [](gpointer data) { std::unique_ptr<Closure>(static_cast<Closure*>(data)); });
    m_pending.insert(id);
}

void MainLoop::close_queue() {
    std::unordered_set<guint> pending;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        pending.swap(m_pending);
    }
    // Destroying a source runs its destroy-notify, which may wake a waiting thread; done outside
    // the lock because that notify may take other locks.
    for (guint id : pending) {
        g_source_remove(id);
    }
}

void MainLoop::catch_termination_signals() {
    if (m_catching_signals) {
        return;
    }
    const SignalPipe& pipe = signal_pipe();
    if (pipe.write_end < 0) {
        return; // no descriptors left: the signals keep their default action
    }
    SIGNAL_PIPE_WRITE_END.store(pipe.write_end);
    for (int signal : TERMINATION_SIGNALS) {
        // A signal this process was started with ignored (SIGHUP under nohup) stays ignored.
        struct sigaction inherited {};
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = &on_termination_signal;
        ::sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
        m_caught_signals.push_back(signal);
    }
    m_catching_signals = true;
    // A program that a restart started has them blocked, one perhaps pending already (see
    // begin_hand_over): it reaches the handler now and waits in the pipe like any other.
    const sigset_t caught = signal_set(m_caught_signals);
    ::pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

bool MainLoop::begin_hand_over() {
    if (!m_catching_signals || m_mask_before_hand_over) {
        return false;
    }
    const sigset_t caught = signal_set(m_caught_signals);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &caught, &before);
    m_mask_before_hand_over = before;
    HANDING_OVER.store(true);
    // Looked at after the flag is set: a handler that wrote its byte too late for this sees the
    // flag and ends the process.
    int waiting = 0;
    const int read_end = signal_pipe().read_end;
    return read_end >= 0 && ::ioctl(read_end, FIONREAD, &waiting) == 0 && waiting > 0;
}

void MainLoop::end_hand_over() {
    if (!m_mask_before_hand_over) {
        return;
    }
    HANDING_OVER.store(false);
    ::pthread_sigmask(SIG_SETMASK, &*m_mask_before_hand_over, nullptr);
    m_mask_before_hand_over.reset();
}

void MainLoop::watch_termination_signals(std::function<void(int)> handler) {
    m_signal_handler = std::move(handler);
    if (m_signal_source != 0) {
        return;
    }
    const SignalPipe& pipe = signal_pipe();
    if (pipe.read_end < 0) {
        return; // no descriptors left: the signals keep their default action
    }
    m_signal_source = g_unix_fd_add(
        pipe.read_end, G_IO_IN,
        [](gint fd, GIOCondition, gpointer data) -> gboolean {
            auto* loop = static_cast<MainLoop*>(data);
            unsigned char bytes[64];
            for (;;) {
                const auto n = ::read(fd, bytes, sizeof(bytes));
                if (n <= 0) {
                    break;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (loop->m_signal_handler) {
                        loop->m_signal_handler(bytes[i]);
                    }
                }
            }
            return G_SOURCE_CONTINUE;
        },
        this);
    catch_termination_signals();
}

void MainLoop::run() {
    g_main_loop_run(m_loop);
    close_queue();
}

void MainLoop::quit() {
    {
        std::lock_guard lock(m_mutex);
        m_detached_quit = true;
    }
    m_detached_wake.notify_all();
    g_main_loop_quit(m_loop);
}

bool MainLoop::running() const { return g_main_loop_is_running(m_loop) != 0; }

bool MainLoop::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace framework::gtk
