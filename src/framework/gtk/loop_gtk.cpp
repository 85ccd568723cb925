#include "framework/gtk/loop_gtk.hpp"

#include <csignal>
#include <vector>

#include <glib-unix.h>

namespace framework::gtk {

std::shared_ptr<MainLoop> MainLoop::create() { return std::make_shared<MainLoop>(Key{}); }

MainLoop::MainLoop(Key) : m_main_thread(std::this_thread::get_id()), m_loop(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() {
    for (guint source : m_signal_sources) {
        if (source != 0) {
            g_source_remove(source);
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

void MainLoop::queue_locked(Job job) {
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

void MainLoop::watch_termination_signals(std::function<void(int)> handler) {
    m_signal_handler = std::move(handler);
    struct SignalWatch {
        static gboolean on_sigint(gpointer data) { return fire(data, SIGINT); }
        static gboolean on_sigterm(gpointer data) { return fire(data, SIGTERM); }
        static gboolean fire(gpointer data, int signal) {
            auto* loop = static_cast<MainLoop*>(data);
            if (loop->m_signal_handler) {
                loop->m_signal_handler(signal);
            }
            return G_SOURCE_CONTINUE;
        }
    };
    if (m_signal_sources[0] == 0) {
        m_signal_sources[0] = g_unix_signal_add(SIGINT, &SignalWatch::on_sigint, this);
        m_signal_sources[1] = g_unix_signal_add(SIGTERM, &SignalWatch::on_sigterm, this);
    }
}

void MainLoop::run() {
    g_main_loop_run(m_loop);
    close_queue();
}

void MainLoop::quit() { g_main_loop_quit(m_loop); }

bool MainLoop::running() const { return g_main_loop_is_running(m_loop) != 0; }

bool MainLoop::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

} // namespace framework::gtk
