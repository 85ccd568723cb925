// The headless platform's windows and web views.
#include <algorithm>

#include <fmt/format.h>

#include "framework/headless/headless_platform.hpp"

namespace framework::headless {

namespace {

std::string window_not_found(std::string_view label) {
    return fmt::format("window not found: {}", label);
}

// These names are the failure-injection keys: fail("show", msg) makes window_do(label,
// WindowOp::Show) return msg. A value outside the listed cases falls back to "window_do".
std::string_view op_name(WindowOp op) {
    switch (op) {
        case WindowOp::Show: return "show";
        case WindowOp::Hide: return "hide";
        case WindowOp::Focus: return "focus";
        case WindowOp::Minimize: return "minimize";
        case WindowOp::Unminimize: return "unminimize";
        case WindowOp::Maximize: return "maximize";
        case WindowOp::Unmaximize: return "unmaximize";
        case WindowOp::Reload: return "reload";
    }
    return "window_do";
}

// Same scheme for window_query, for example "is_visible", with "window_query" as the fallback.
std::string_view query_name(WindowQuery query) {
    switch (query) {
        case WindowQuery::Visible: return "is_visible";
        case WindowQuery::Minimized: return "is_minimized";
        case WindowQuery::Maximized: return "is_maximized";
        case WindowQuery::Focused: return "is_focused";
    }
    return "window_query";
}

}  // namespace

// Two separate jobs, Started plus document_committed and then Finished, so jobs other threads post
// in between run between them. Post errors are dropped, and the events are skipped while no
// handler is set. Unlike start_page_load, this stores no url and checks no window.
void HeadlessPlatform::queue_page_load(std::string label, std::string url) {
    (void)post([this, label, url] {
        if (m_setup.events != nullptr) {
            m_setup.events->page_load(label, PageLoadEvent::Kind::Started, url);
            m_setup.events->document_committed(label, url);
        }
    });
    (void)post([this, label, url] {
        if (m_setup.events != nullptr) {
            m_setup.events->page_load(label, PageLoadEvent::Kind::Finished, url);
        }
    });
}

std::expected<void, std::string> HeadlessPlatform::create_window(const WindowConfig& config, const std::string& url) {
    if (auto failed = failure("create_window")) {
        return std::unexpected(*failed);
    }
    {
        std::lock_guard lock(m_mutex);
        // A duplicate label is an error and leaves the existing window untouched.
        if (m_windows.contains(config.label)) {
            return std::unexpected(fmt::format("a window labelled `{}` already exists", config.label));
        }
        WindowState state;
        state.config = config;
        state.visible = config.visible;
        // Focus is granted only to a window created visible; for example visible=false with
        // focus=true gives focused=false.
        state.focused = config.visible && config.focus;
        state.maximized = config.maximized;
        state.title = config.title;
        state.theme = config.theme.value_or(Theme::System);
        state.url = url;
        m_windows.emplace(config.label, std::move(state));
        // m_window_order keeps creation order, which window_labels() returns.
        m_window_order.push_back(config.label);
    }
    // Queued after the lock is released; create_window returns before any page-load event is
    // delivered.
    queue_page_load(config.label, url);
    return {};
}

std::expected<void, std::string> HeadlessPlatform::destroy_window(std::string_view label) {
    if (auto failed = failure("destroy_window")) {
        return std::unexpected(*failed);
    }
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) {
            return std::unexpected(window_not_found(label));
        }
        m_windows.erase(it);
        // The label also leaves the order list, so window_labels() no longer reports it.
        std::erase(m_window_order, label);
    }
    // window_destroyed is called directly on the calling thread, not posted, after the lock is
    // released.
    if (m_setup.events != nullptr) {
        m_setup.events->window_destroyed(label);
    }
    return {};
}

std::expected<void, std::string> HeadlessPlatform::window_do(std::string_view label, WindowOp op) {
    // Keyed by op_name, so each operation can be made to fail separately.
    if (auto failed = failure(op_name(op))) {
        return std::unexpected(*failed);
    }
    // Focus changes are noted inside the lock and announced afterwards from a posted job, so
    // handlers never run while m_mutex is held.
    bool gained_focus = false;
    bool lost_focus = false;
    std::string reload_url;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_windows.find(label);
        if (it == m_windows.end()) {
            return std::unexpected(window_not_found(label));
        }
        WindowState& w = it->second;
        switch (op) {
            case WindowOp::Show:
                w.visible = true;
                break;
            case WindowOp::Hide:
                // lost_focus is set only if the window had the focus, so hiding an unfocused
                // window raises no event.
                lost_focus = w.focused;
                w.visible = false;
                w.focused = false;
                break;
            case WindowOp::Focus:
                // Like a window manager: only a window on screen takes the focus.
                if (w.visible && !w.minimized && !w.focused) {
                    w.focused = true;
                    gained_focus = true;
                    // For example, with A focused and B visible and not minimized, Focus on B sets
                    // B.focused, clears A.focused and posts one Focused event with focused=true
                    // for B and none for A. Focusing an already focused window posts nothing.
                    for (auto& [other_label, other] : m_windows) {
                        if (other_label != label) {
                            other.focused = false;
                        }
                    }
                }
                break;
            case WindowOp::Minimize:
                lost_focus = w.focused;
                w.minimized = true;
                w.focused = false;
                break;
            case WindowOp::Unminimize:
                // Unminimize leaves focused false; only a later Focus sets it.
                w.minimized = false;
                break;
            case WindowOp::Maximize:
                w.maximized = true;
                break;
            case WindowOp::Unmaximize:
                w.maximized = false;
                break;
            case WindowOp::Reload:
                // The url is read here under the lock, and the reload's page load is queued with
                // it after the lock is released.
                ++w.reloads;
                reload_url = w.url;
                break;
        }
    }
    // The label is copied into the posted job as a std::string, because the caller's string_view
    // may not outlive it.
    if (gained_focus || lost_focus) {
        // As from a window manager, the focus change arrives as an event after the operation.
        WindowEvent event;
        event.kind = WindowEvent::Kind::Focused;
        event.focused = gained_focus;
        (void)post([this, label = std::string(label), event] {
            if (m_setup.events != nullptr) {
                m_setup.events->window_event(label, event);
            }
        });
    }
    if (op == WindowOp::Reload) {
        queue_page_load(std::string(label), reload_url);
    }
    return {};
}

std::expected<bool, std::string> HeadlessPlatform::window_query(std::string_view label, WindowQuery query) {
    if (auto failed = failure(query_name(query))) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end()) {
        return std::unexpected(window_not_found(label));
    }
    const WindowState& w = it->second;
    switch (query) {
        case WindowQuery::Visible: return w.visible;
        case WindowQuery::Minimized: return w.minimized;
        case WindowQuery::Maximized: return w.maximized;
        case WindowQuery::Focused: return w.focused;
    }
    // Reached only for a value outside the listed queries.
    return false;
}

namespace {

// Looks label up under the lock and calls fn with the lock still held, so fn must not call
// anything that takes m_mutex. The return type is fn's own std::expected, so a missing window
// becomes that type's unexpected.
template <class F>
auto with_window(std::mutex& mutex, auto& windows, std::string_view label, F fn)
    -> decltype(fn(windows.begin()->second)) {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) {
        return std::unexpected(window_not_found(label));
    }
    return fn(it->second);
}

}  // namespace

std::expected<void, std::string> HeadlessPlatform::set_title(std::string_view label, const std::string& title) {
    if (auto failed = failure("set_title")) {
        return std::unexpected(*failed);
    }
    return with_window(m_mutex, m_windows, label, [&](WindowState& w) -> std::expected<void, std::string> {
        w.title = title;
        return {};
    });
}

std::expected<std::string, std::string> HeadlessPlatform::title(std::string_view label) {
    if (auto failed = failure("title")) {
        return std::unexpected(*failed);
    }
    return with_window(m_mutex, m_windows, label,
                       [&](WindowState& w) -> std::expected<std::string, std::string> { return w.title; });
}

std::expected<void, std::string> HeadlessPlatform::set_theme(std::string_view label, Theme theme) {
    if (auto failed = failure("set_theme")) {
        return std::unexpected(*failed);
    }
    return with_window(m_mutex, m_windows, label, [&](WindowState& w) -> std::expected<void, std::string> {
        w.theme = theme;
        return {};
    });
}

std::expected<void, std::string> HeadlessPlatform::eval(std::string_view label, const std::string& script) {
    if (auto failed = failure("eval")) {
        return std::unexpected(*failed);
    }
    return with_window(m_mutex, m_windows, label, [&](WindowState& w) -> std::expected<void, std::string> {
        // With an empty stored url the script is refused; otherwise it is only appended to
        // scripts, never run.
        if (w.url.empty()) {
            return std::unexpected(std::string("the web view has no page yet"));
        }
        w.scripts.push_back(script);
        return {};
    });
}

std::expected<void, std::string> HeadlessPlatform::navigate(std::string_view label, const std::string& url) {
    if (auto failed = failure("navigate")) {
        return std::unexpected(*failed);
    }
    auto done = with_window(m_mutex, m_windows, label, [&](WindowState& w) -> std::expected<void, std::string> {
        // The url is stored at once, so url() reports it before the Started event is delivered.
        w.url = url;
        return {};
    });
    // Page-load events are queued only when the window existed.
    if (done) {
        queue_page_load(std::string(label), url);
    }
    return done;
}

std::expected<std::string, std::string> HeadlessPlatform::url(std::string_view label) {
    if (auto failed = failure("url")) {
        return std::unexpected(*failed);
    }
    return with_window(m_mutex, m_windows, label,
                       [&](WindowState& w) -> std::expected<std::string, std::string> { return w.url; });
}

std::expected<void, std::string> HeadlessPlatform::emit_to_page(std::string_view label, std::string_view event,
                                                                const Json& payload) {
    if (auto failed = failure("emit_to_page")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    if (!m_windows.contains(label)) {
        return std::unexpected(window_not_found(label));
    }
    // Only recorded, for emitted_events(); nothing is delivered to a page.
    m_emitted.push_back(EmittedEvent{std::string(label), std::string(event), payload});
    return {};
}

}  // namespace framework::headless
