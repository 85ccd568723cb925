/*
 * Runs a single-threaded job queue that stands in for a platform event loop, and keeps the failure
 * injections and recorded state a test reads back. run() claims its thread as the main thread,
 * runs posted jobs in order until quit(), then marks the loop Ended and drops leftover jobs.
 * post() appends from any thread, and on_loop() runs a job inline on the loop thread or posts it
 * and blocks until it has run or a deadline passes. m_queue_mutex with m_queue_changed guards the
 * queue and loop state; m_mutex guards windows, menu items, trays, failures and recordings.
 */
#include "framework/headless/headless_platform.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace framework::headless {

namespace {

constexpr std::string_view LOOP_GONE = "the event loop is not running any more";

}  // namespace

HeadlessPlatform::HeadlessPlatform() = default;

HeadlessPlatform::~HeadlessPlatform() {
    // Leftover jobs are moved out under the lock and destroyed after it is released, when dropped
    // goes out of scope.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_queue_mutex);
        dropped.swap(m_queue);
    }
}

// --- failure injection ----------------------------------------------------------------------------

void HeadlessPlatform::fail(std::string operation, std::string error) {
    std::lock_guard lock(m_mutex);
    // A later call for the same operation replaces the earlier error; the keys are the names each
    // operation passes to failure(), such as "post" or "show".
    m_failures.insert_or_assign(std::move(operation), std::move(error));
}

void HeadlessPlatform::clear_failure(const std::string& operation) {
    std::lock_guard lock(m_mutex);
    m_failures.erase(operation);
}

std::optional<std::string> HeadlessPlatform::failure(std::string_view operation) const {
    std::lock_guard lock(m_mutex);
    auto it = m_failures.find(operation);
    return it == m_failures.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// --- loop -----------------------------------------------------------------------------------------

std::expected<void, std::string> HeadlessPlatform::initialize(PlatformSetup setup) {
    if (auto failed = failure("initialize")) {
        return std::unexpected(*failed);
    }
    // m_setup is written without taking a lock, while queued jobs read m_setup.events on the loop
    // thread.
    m_setup = std::move(setup);
    return {};
}

void HeadlessPlatform::run(std::function<void()> started) {
    {
        std::lock_guard lock(m_queue_mutex);
        m_main_thread = std::this_thread::get_id();
        m_loop = Loop::Running;
        // Resetting m_quit here means a quit() made before run() is forgotten; the notify below
        // wakes wait_until_running.
        m_quit = false;
    }
    m_queue_changed.notify_all();
    if (started) {
        // started runs on this thread once the loop counts as Running, so it can post, and on_loop
        // treats it as main-thread code and runs jobs inline.
        started();
    }
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_queue_mutex);
            m_queue_changed.wait(lock, [&] { return m_quit || !m_queue.empty(); });
            // quit wins over pending jobs: they are not run but dropped below.
            if (m_quit) {
                break;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Jobs run outside the lock so they can post; the notify after each one is what on_loop
        // waiters wake on.
        job();
        m_queue_changed.notify_all();
    }
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_queue_mutex);
        // Once Ended, post() refuses new jobs and on_loop waiters stop waiting.
        m_loop = Loop::Ended;
        dropped.swap(m_queue);
    }
    m_queue_changed.notify_all();
    // Jobs left in the queue are destroyed without running, outside the lock.
    dropped.clear();
}

void HeadlessPlatform::quit() {
    {
        std::lock_guard lock(m_queue_mutex);
        m_quit = true;
    }
    m_queue_changed.notify_all();
}

std::expected<void, std::string> HeadlessPlatform::post(std::function<void()> job) {
    if (auto failed = failure("post")) {
        return std::unexpected(*failed);
    }
    {
        std::lock_guard lock(m_queue_mutex);
        // Only an ended loop refuses; jobs posted before run() queue up and run once it starts.
        if (m_loop == Loop::Ended) {
            return std::unexpected(std::string(LOOP_GONE));
        }
        m_queue.push_back(std::move(job));
    }
    m_queue_changed.notify_all();
    return {};
}

bool HeadlessPlatform::on_main_thread() const {
    std::lock_guard lock(m_queue_mutex);
    // False before run(). After the loop ends, the thread that ran it still counts, so on_loop
    // there runs jobs inline.
    return m_loop != Loop::Idle && std::this_thread::get_id() == m_main_thread;
}

bool HeadlessPlatform::running() const {
    std::lock_guard lock(m_queue_mutex);
    return m_loop == Loop::Running;
}

bool HeadlessPlatform::wait_until_running(std::chrono::milliseconds deadline) const {
    std::unique_lock lock(m_queue_mutex);
    return m_queue_changed.wait_for(lock, deadline, [&] { return m_loop != Loop::Idle; });
}

bool HeadlessPlatform::wait_until_stopped(std::chrono::milliseconds deadline) const {
    std::unique_lock lock(m_queue_mutex);
    return m_queue_changed.wait_for(lock, deadline, [&] { return m_loop == Loop::Ended; });
}

bool HeadlessPlatform::on_loop(std::function<void()> job, std::chrono::milliseconds deadline) {
    // Running inline on the loop thread avoids waiting for a job that only this thread could run.
    if (on_main_thread()) {
        job();
        return true;
    }
    // The loop notifies m_queue_changed after every job and when it ends.
    auto done = std::make_shared<bool>(false);
    auto posted = post([this, job = std::move(job), done] {
        job();
        // done is set under m_queue_mutex so the waiter's predicate reads it consistently; it is
        // shared because the job may still run after a timed-out caller has returned.
        std::lock_guard lock(m_queue_mutex);
        *done = true;
    });
    if (!posted) {
        return false;
    }
    std::unique_lock lock(m_queue_mutex);
    m_queue_changed.wait_for(lock, deadline, [&] { return *done || m_loop == Loop::Ended; });
    // False on timeout or when the loop ended before the job ran; a timed-out job stays queued and
    // may still run later.
    return *done;
}

bool HeadlessPlatform::run_on_loop(std::function<void()> job, std::chrono::milliseconds deadline) {
    return on_loop(std::move(job), deadline);
}

bool HeadlessPlatform::drain(std::chrono::milliseconds deadline) {
    // The queue is FIFO, so this returns after every job posted before it has run; on the loop
    // thread it returns at once.
    return on_loop([] {}, deadline);
}

// --- observation ----------------------------------------------------------------------------------

std::optional<WindowState> HeadlessPlatform::window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? std::nullopt : std::optional<WindowState>(it->second);
}

std::vector<std::string> HeadlessPlatform::window_labels() const {
    std::lock_guard lock(m_mutex);
    return m_window_order;
}

std::vector<EmittedEvent> HeadlessPlatform::emitted_events() const {
    std::lock_guard lock(m_mutex);
    return m_emitted;
}

std::optional<TrayState> HeadlessPlatform::tray(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    if (it == m_trays.end()) {
        return std::nullopt;
    }
    TrayState state{it->second, {}};
    for (MenuItemId item : it->second.menu) {
        state.items.push_back(MenuItemState{item, m_items.at(item)});
    }
    return state;
}

std::optional<MenuItemId> HeadlessPlatform::find_item(const std::string& item_id) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [native, options] : m_items) {
        // Separators are skipped, so they can never be found or clicked by id; the first other
        // item with a matching id wins.
        if (options.id == item_id && options.kind != MenuItemOptions::Kind::Separator) {
            return native;
        }
    }
    return std::nullopt;
}

std::optional<MenuItemState> HeadlessPlatform::menu_item(const std::string& item_id) const {
    // find_item takes m_mutex itself, so it must run before this method locks, since std::mutex is
    // not recursive.
    auto native = find_item(item_id);
    if (!native) {
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    return MenuItemState{*native, m_items.at(*native)};
}

std::vector<FolderPickerOptions> HeadlessPlatform::folder_picker_requests() const {
    std::lock_guard lock(m_mutex);
    return m_picker_requests;
}

std::optional<int> HeadlessPlatform::process_exit_code() const {
    std::lock_guard lock(m_mutex);
    return m_exit_code;
}

std::vector<std::filesystem::path> HeadlessPlatform::relaunches() const {
    std::lock_guard lock(m_mutex);
    return m_relaunches;
}

void HeadlessPlatform::set_folder_picker_answer(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(m_mutex);
    m_picker_answer = std::move(answer);
}

}  // namespace framework::headless
