/*
 * Holds the running application: it takes the prepared parts, runs the platform's event loop,
 * tracks the labels of open windows, passes window, page-load and run events to the handlers it
 * was given, and judges page calls by the permission authority before handing them to a plugin or
 * the invoke handler. Other threads reach the loop through post, which reads the platform pointer
 * under m_platform_mutex. detach clears that pointer, marks the loop ended and expires the alive
 * token, after which posts fail with APP_GONE_ERROR. Jobs given to when_started before
 * loop_started has finished wait until setup has run. Exit requests go through the run handler,
 * which may prevent them, before the platform is told to quit.
 */
#include "framework/detail/app_core.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "support/async_runtime.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace framework::detail {

// Used by close_window and page_call when the label is not in the list of tracked windows.
std::string window_not_found(std::string_view label) {
    // A page names the window of a window command itself.
    return fmt::format("window not found: {}", support::text::quote_limited(label));
}

// m_authority is built from m_context.permissions, so it needs m_context to be declared, and so
// initialized, before it in the class.
AppCore::AppCore(CoreParts parts, Platform& platform)
    : m_context(std::move(parts.context)),
      m_authority(m_context.permissions),
      m_plugins(std::move(parts.plugins)),
      m_window_handler(std::move(parts.window_handler)),
      m_page_load_handler(std::move(parts.page_load_handler)),
      m_app_resource_handler(std::move(parts.app_resource_handler)),
      m_navigation_refused_handler(std::move(parts.navigation_refused_handler)),
      m_native_event_prefixes(std::move(parts.native_event_prefixes)),
      m_setup(std::move(parts.setup)),
      m_invoke_handler(std::move(parts.invoke_handler)),
      m_runtime(std::move(parts.runtime)),
      m_owns_runtime(parts.owns_runtime),
      m_executable(std::move(parts.executable)),
      m_platform(&platform),
      m_state(std::move(parts.state)) {
    // Each plugin variant switches on one piece: autostart builds its helper, the dialog plugin
    // only sets a flag, and the updater plugin makes shared updater state. Any other variant is
    // ignored here.
    for (const Plugin& plugin : m_plugins) {
        if (const auto* autostart = std::get_if<AutostartPlugin>(&plugin)) {
            // The autostart entry is named by the configured identifier, or by the product name
            // when the identifier is empty.
            std::string id = m_context.config.identifier.empty() ? m_context.config.product_name
                                                                 : m_context.config.identifier;
            Platform* platform_ptr = &platform;
            // The failure hook captures a weak token of m_alive and the platform pointer, not
            // this, so it never touches the core itself.
            m_autostart.emplace(std::move(id), m_context.config.product_name, m_executable, autostart->args,
                                [weak = std::weak_ptr<int>(m_alive), platform_ptr](std::string_view op)
                                    -> std::optional<std::string> {
                                    // The platform outlives the application; the token says whether
                                    // the application still does.
                                    if (weak.expired()) {
                                        // Once detach has reset m_alive, no failure is reported
                                        // for any operation.
                                        return std::nullopt;
                                    }
                                    return platform_ptr->injected_failure(op);
                                });
        } else if (std::holds_alternative<DialogPlugin>(plugin)) {
            m_dialog_registered = true;
        } else if (std::holds_alternative<UpdaterPlugin>(plugin)) {
            // The updater state is built from the updater config, the package version and the
            // executable path.
            m_updater = std::make_shared<updater::UpdaterShared>(m_context.config.updater, m_context.package.version,
                                                                 m_executable);
        }
    }
}

AppCore::~AppCore() {
    // Only a run time this core owns is ended here. A borrowed or empty one is left alone.
    if (!m_owns_runtime || !m_runtime) {
        return;
    }
    // The last handle may go on one of the run time's own threads, and jobs may still be running
    // (a wait for another program, say): the run time ends on a thread of its own, so that no
    // thread joins itself and nobody here waits for those jobs.
    try {
        // The lambda takes the last pointer this core holds, so the reset runs on the new detached
        // thread and not inside this destructor.
        std::thread([runtime = std::move(m_runtime)]() mutable { runtime.reset(); }).detach();
    } catch (const std::system_error& error) {
        // A failed thread start is only logged, because a destructor must not throw.
        std::fprintf(stderr, "cannot start a thread to end the async run time: %s\n", error.what());
    }
}

// Answers false once detach has cleared the platform, even on the thread that ran the loop.
bool AppCore::on_main_thread() const {
    std::shared_lock lock(m_platform_mutex);
    return m_platform != nullptr && m_platform->on_main_thread();
}

std::expected<void, std::string> AppCore::post(std::function<void()> job) {
    // The shared lock lets many threads post at once. detach takes the unique lock, so the pointer
    // cannot be cleared while a job is being handed over.
    std::shared_lock lock(m_platform_mutex);
    if (m_platform == nullptr) {
        return std::unexpected(std::string(APP_GONE_ERROR));
    }
    return m_platform->post(std::move(job));
}

void AppCore::detach() {
    // After this, post and on_main_thread see no platform, the loop counts as ended, and autostart
    // hooks holding the weak token stop asking the platform.
    std::unique_lock lock(m_platform_mutex);
    m_platform = nullptr;
    m_loop = LoopState::Ended;
    m_alive.reset();
}

void AppCore::release() {
    // Stored state and trays are moved out under their own locks. Every handler is then set to
    // null, and since each dispatch method checks its handler first, later events reach no user
    // code.
    std::map<std::type_index, std::shared_ptr<void>> state;
    {
        std::lock_guard lock(m_state_mutex);
        state.swap(m_state);
    }
    std::map<std::string, TrayRecord, std::less<>> trays;
    {
        std::lock_guard lock(m_menu_mutex);
        trays.swap(m_trays);
    }
    m_window_handler = nullptr;
    m_page_load_handler = nullptr;
    m_app_resource_handler = nullptr;
    m_navigation_refused_handler = nullptr;
    m_setup = nullptr;
    m_invoke_handler = nullptr;
    m_run_handler = nullptr;
    // `state` and `trays` are destroyed here, outside the locks: their destructors may use handles.
}

// --- run --------------------------------------------------------------------------------------

int AppCore::run(RunEventHandler handler) {
    // The handler is stored before the loop starts, so the setup hook, every later run event and
    // the final Exit all reach it.
    m_run_handler = std::move(handler);
    Platform* platform = m_platform;
    // A detached core has no loop to run. It returns 1 and sends no Exit event.
    if (platform == nullptr) {
        return 1;
    }
    // The loop calls loop_started once it is running. When run returns, finish_run sends the Exit
    // event.
    platform->run([this] { loop_started(); });
    return finish_run();
}

int AppCore::finish_run() {
    {
        std::unique_lock lock(m_platform_mutex);
        // The loop is marked ended before Exit is dispatched, so code run by the handler already
        // sees the ended state.
        m_loop = LoopState::Ended;
    }
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    dispatch_run_event(exit_event);
    // Returns the code left by a passed exit request or by a failed setup hook.
    return m_exit_code;
}

// Ends the same way as a normal run: the loop counts as ended, Exit is dispatched and the stored
// exit code is returned.
int AppCore::loop_abandoned() { return finish_run(); }

void AppCore::loop_started() {
    {
        std::unique_lock lock(m_platform_mutex);
        m_loop = LoopState::Running;
    }
    // Configured windows are created in order. A url containing "://" is used as given; any other,
    // such as "settings.html", goes through app_url.
    for (const WindowConfig& config : m_context.config.windows) {
        bool absolute = config.url.find("://") != std::string::npos;
        std::string url = absolute ? config.url : app_url(config.url);
        {
            // The label is listed before create_window runs, so has_window already knows it during
            // creation. It is removed again if creation fails.
            std::lock_guard lock(m_windows_mutex);
            m_windows.push_back(config.label);
        }
        if (auto created = m_platform->create_window(config, url); !created) {
            std::lock_guard lock(m_windows_mutex);
            std::erase(m_windows, config.label);
            std::fprintf(stderr, "failed to create window `%s`: %s\n", config.label.c_str(),
                         created.error().c_str());
        }
    }
    // A failed setup hook ends the process with code 1. m_exit_passed is set before quit, so
    // request_exit ignores any later request to exit.
    if (m_setup) {
        if (auto result = m_setup(handle()); !result) {
            std::fprintf(stderr, "error while running the setup hook: %s\n", result.error().c_str());
            m_exit_code = 1;
            m_exit_passed = true;
            m_platform->quit();
        }
    }
    // m_started is set and the held jobs are taken in one locked step. A job given to when_started
    // after that is posted instead of held, so no job falls between the two paths. The held jobs
    // run after the lock is released.
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(m_started_mutex);
        m_started = true;
        held.swap(m_held_until_started);
    }
    for (auto& job : held) {
        job();
    }
}

// Before loop_started has finished, jobs wait in a list. After that they go straight to post.
void AppCore::when_started(std::function<void()> job) {
    {
        std::lock_guard lock(m_started_mutex);
        if (!m_started) {
            m_held_until_started.push_back(std::move(job));
            return;
        }
    }
    (void)post(std::move(job));  // with the loop gone there is nothing left to do
}

// The event is passed by reference so the handler can change it. request_exit reads exit_prevented
// and restart back from it afterwards.
void AppCore::dispatch_run_event(RunEvent& event) {
    if (m_run_handler) {
        m_run_handler(handle(), event);
    }
}

void AppCore::request_exit(std::optional<int> code, bool restart) {
    // The request is always handled on the loop. The weak pointer skips the job if the core is
    // gone before it runs.
    auto posted = post([weak = weak_from_this(), code, restart] {
        auto self = weak.lock();
        if (!self || self->m_platform == nullptr) {
            return;
        }
        if (self->m_exit_passed) {
            // An exit asked for while a restart is under way: the application ends instead.
            if (!restart) {
                self->m_restart = false;
            }
            return;
        }
        // Example: request_exit(3, true) with a handler that changes nothing leaves exit code 3
        // and m_restart set. request_exit(nullopt, false) gives code 0.
        RunEvent event;
        event.kind = RunEvent::Kind::ExitRequested;
        event.code = code;
        event.restart = restart;
        self->dispatch_run_event(event);
        // A prevented request leaves m_exit_passed unset, so a later request is judged afresh.
        if (event.exit_prevented()) {
            return;
        }
        // The request that passes decides the process's exit code: its own, or 0 without one. The
        // handler may have made a restart request a plain exit.
        self->m_exit_passed = true;
        self->m_exit_code = code.value_or(0);
        self->m_restart = event.restart;
        self->m_platform->quit();
    });
    (void)posted;  // with the loop gone there is nothing left to end
}

// --- windows ----------------------------------------------------------------------------------

bool AppCore::has_window(std::string_view label) const {
    // Matches the exact label by a linear search of the list.
    std::lock_guard lock(m_windows_mutex);
    return std::ranges::find(m_windows, label) != m_windows.end();
}

std::vector<std::string> AppCore::window_labels() const {
    // Returns a copy, so callers such as reopen can walk the labels without holding the lock.
    std::lock_guard lock(m_windows_mutex);
    return m_windows;
}

std::expected<void, std::string> AppCore::close_window(const std::string& label) {
    // Runs on the main thread through on_main, which hands the platform to the lambda. An unknown
    // label is an error. A close that the window handler prevents counts as success and leaves the
    // window open.
    return on_main<void>([this, label](Platform& platform) -> std::expected<void, std::string> {
        if (!has_window(label)) {
            return std::unexpected(window_not_found(label));
        }
        if (!close_requested(label)) {
            return {};
        }
        return platform.destroy_window(label);
    });
}

bool AppCore::close_requested(std::string_view label) {
    // With no window handler, nothing can prevent the close, so it always goes ahead.
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    if (m_window_handler) {
        m_window_handler(Window(shared_from_this(), std::string(label)), event);
    }
    return !event.close_prevented();
}

void AppCore::window_destroyed(std::string_view label) {
    bool last = false;
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = std::ranges::find(m_windows, label);
        // Unknown labels are ignored, so a second report for the same window does nothing.
        if (it == m_windows.end()) {
            return;
        }
        m_windows.erase(it);
        // When the last listed window goes, the application asks to exit with code 0 once the
        // handler has seen Destroyed. The run handler can still prevent that exit.
        last = m_windows.empty();
    }
    // The window's listeners go with it, so emit no longer sends to this label.
    if (auto it = m_listeners.find(label); it != m_listeners.end()) {
        m_listeners.erase(it);
    }
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    if (m_window_handler) {
        m_window_handler(Window(shared_from_this(), std::string(label)), event);
    }
    if (last) {
        request_exit(std::nullopt, false);
    }
}

void AppCore::window_event(std::string_view label, WindowEvent event) {
    // Events for labels that are no longer listed are dropped.
    if (m_window_handler && has_window(label)) {
        m_window_handler(Window(shared_from_this(), std::string(label)), event);
    }
}

void AppCore::page_load(std::string_view label, PageLoadEvent::Kind kind, std::string_view url) {
    // A load reported for an unlisted window is dropped before any handler is asked.
    if (!has_window(label)) {
        return;
    }
    if (m_page_load_handler) {
        PageLoadEvent event{kind, std::string(url), std::string(label)};
        m_page_load_handler(Window(shared_from_this(), std::string(label)), event);
    }
}

void AppCore::document_committed(std::string_view label, std::string_view /*url*/) {
    // The old document is gone, and its listeners with it. (A load that starts does not end the
    // document shown: it may fail, be refused or turn out a download, and the document stays.)
    if (auto it = m_listeners.find(label); it != m_listeners.end()) {
        m_listeners.erase(it);
    }
}

std::optional<std::string> AppCore::app_resource(std::string_view label, std::string_view path) {
    // Returns nullopt with no handler or an unlisted window. Otherwise it returns whatever the
    // handler gives for the path.
    if (!m_app_resource_handler || !has_window(label)) {
        return std::nullopt;
    }
    return m_app_resource_handler(Window(shared_from_this(), std::string(label)), path);
}

void AppCore::navigation_refused(std::string_view label, std::string_view url) {
    if (m_navigation_refused_handler && has_window(label)) {
        m_navigation_refused_handler(Window(shared_from_this(), std::string(label)), std::string(url));
    }
}

bool AppCore::page_covered(std::string_view label, std::string_view url) {
    return m_authority.page_is_covered(label, url);
}

std::optional<std::vector<std::string>> AppCore::covered_page_patterns(std::string_view label) {
    return m_authority.covered_page_patterns(label);
}

bool AppCore::is_native_event(std::string_view event) const {
    // Matches by prefix, so an empty string in the prefix list would match every event.
    return std::ranges::any_of(m_native_event_prefixes,
                               [&](const std::string& prefix) { return event.starts_with(prefix); });
}

// --- page calls -------------------------------------------------------------------------------

void AppCore::page_call(Invoke invoke) {
    // A call from an unlisted window is refused before the page is judged.
    if (!has_window(invoke.window_label)) {
        invoke.responder.reject(window_not_found(invoke.window_label));
        return;
    }
    // A document makes its calls from one address: its parse and coverage are kept for the next.
    if (!m_last_page || m_last_page->label != invoke.window_label || m_last_page->url != invoke.page_url) {
        // A url that does not parse counts as not covered, and that result is cached too, so each
        // call from the page is refused.
        auto parsed = support::url::Url::parse(invoke.page_url);
        const bool covered = parsed && m_authority.page_is_covered(invoke.window_label, *parsed);
        m_last_page = JudgedPage{invoke.window_label, invoke.page_url,
                                 parsed ? std::optional<support::url::Url>(std::move(*parsed)) : std::nullopt, covered};
    }
    // Dereferencing page below is sound only because covered can be true only when the parse
    // succeeded.
    const std::optional<support::url::Url>& page = m_last_page->parsed;
    if (!m_last_page->covered) {
        invoke.responder.reject(
            fmt::format("command {} not allowed: the page {} is not covered by any capability of window `{}`",
                        support::text::quote_limited(invoke.command), support::text::quote_limited(invoke.page_url),
                        invoke.window_label));
        return;
    }
    // Plugin commands must also pass the permission set for this window and page. Other commands
    // need only coverage before reaching the invoke handler.
    if (invoke.command.starts_with("plugin:")) {
        if (!m_authority.check(invoke.command, invoke.window_label, *page)) {
            invoke.responder.reject(
                fmt::format("command {} not allowed for window `{}` and page {} by the permission set",
                            support::text::quote_limited(invoke.command), invoke.window_label,
                            support::text::quote_limited(invoke.page_url)));
            return;
        }
        handle_plugin_call(invoke);
        return;
    }
    // The invoke handler returns whether it took the command. If it did not, or there is no
    // handler, the call is refused as not found.
    bool handled = m_invoke_handler && m_invoke_handler(handle(), invoke);
    if (!handled) {
        invoke.responder.reject(command_not_found_message(invoke.command));
    }
}

// --- events to pages --------------------------------------------------------------------------

std::expected<void, std::string> check_event_name(std::string_view name) {
    // Length is checked first, so a name one byte over MAX_EVENT_NAME_BYTES is refused for its
    // length even when each character is allowed.
    if (name.size() > MAX_EVENT_NAME_BYTES) {
        return std::unexpected(fmt::format("invalid event name `{}`: longer than {} bytes",
                                           support::text::quote_limited(name), MAX_EVENT_NAME_BYTES));
    }
    // Only ASCII letters, digits and "-", "/", ":" and "_" pass, and an empty name fails. So
    // "app:ready" passes and "my event" fails on the space.
    const bool valid = !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
    if (!valid) {
        return std::unexpected(fmt::format(
            "invalid event name `{}`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed", name));
    }
    return {};
}

std::expected<void, std::string> AppCore::emit(std::optional<std::string> window_label,
                                               std::string event, Json payload) {
    if (auto valid = check_event_name(event); !valid) {
        return std::unexpected(valid.error());
    }
    // The lambda copies the label, event and payload, so it can be posted and outlive this call.
    auto deliver = [this, window_label, event, payload]() -> std::expected<void, std::string> {
        Platform* platform = m_platform;
        if (platform == nullptr) {
            return std::unexpected(std::string(APP_GONE_ERROR));
        }
        std::expected<void, std::string> outcome;
        // A window gets the event only if it has at least one listener for that exact name. With a
        // label given, only that window is considered. Sending goes on past a failure, and the
        // first error is the one returned.
        for (const auto& [label, events] : m_listeners) {
            if (window_label && label != *window_label) {
                continue;
            }
            auto it = events.find(event);
            if (it == events.end() || it->second.empty()) {
                continue;
            }
            if (auto sent = platform->emit_to_page(label, event, payload); !sent && outcome) {
                outcome = std::unexpected(sent.error());
            }
        }
        return outcome;
    };
    // On the main thread delivery happens at once and its error is returned. From another thread
    // the result says only whether posting worked, and delivery errors are printed.
    if (on_main_thread()) {
        return deliver();
    }
    return post([deliver, event] {
        if (auto sent = deliver(); !sent) {
            std::fprintf(stderr, "failed to emit event %s: %s\n", event.c_str(), sent.error().c_str());
        }
    });
}

// --- run events from the platform ---------------------------------------------------------------

void AppCore::termination_signal(int /*signal*/) {
    // A quit that arrives once a restart has passed (the loop is ending) ends the application
    // instead of the restart; the request below could not run any more.
    if (m_exit_passed) {
        m_restart = false;
        return;
    }
    // Otherwise the signal acts as a plain exit request with code 0, which the run handler may
    // still prevent.
    request_exit(std::nullopt, false);
}

void AppCore::reopen() {
    RunEvent event;
    event.kind = RunEvent::Kind::Reopen;
    for (const std::string& label : window_labels()) {
        // A failed visibility query counts as not visible.
        auto visible = m_platform->window_query(label, WindowQuery::Visible);
        if (visible && *visible) {
            event.has_visible_windows = true;
        }
    }
    dispatch_run_event(event);
}

// --- state ------------------------------------------------------------------------------------

void* AppCore::find_state(std::type_index type) const {
    // The pointer owns nothing. find_shared_state gives a shared_ptr that keeps the value alive
    // after release has emptied the map.
    std::lock_guard lock(m_state_mutex);
    auto it = m_state.find(type);
    return it == m_state.end() ? nullptr : it->second.get();
}

std::shared_ptr<void> AppCore::find_shared_state(std::type_index type) const {
    std::lock_guard lock(m_state_mutex);
    auto it = m_state.find(type);
    return it == m_state.end() ? nullptr : it->second;
}

bool AppCore::place_state(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(m_state_mutex);
    // The first value stored for a type wins. A second one returns false and leaves the first in
    // place.
    return m_state.emplace(type, std::move(value)).second;
}

}  // namespace framework::detail
