/*
 * Wraps a window label and a shared AppCore into a handle whose operations all go through the
 * core. Most methods build a callback for Platform and send it through on_window. on_window passes
 * the callback to core->on_main, and inside it first checks has_window, so an unknown label yields
 * window_not_found and Platform is not called. A Window holds nothing but the core and its label,
 * so the handle stays usable as a value after its window is gone, and its calls then return
 * errors. close is the one operation that asks the core directly instead of Platform.
 */
#include "framework/window.hpp"

#include "framework/app.hpp"
#include "framework/detail/app_core.hpp"

namespace framework {

namespace {

using detail::AppCore;

// R is the success type. The existence check runs inside the callback, immediately before fn, not
// at the call site, so the check and the platform call happen in the same callback run. The lambda
// keeps its own copies of the core pointer and the label.
template <class R, class F>
std::expected<R, std::string> on_window(const std::shared_ptr<AppCore>& core, const std::string& label, F fn) {
    return core->on_main<R>([core, label, fn = std::move(fn)](Platform& platform)
                                -> std::expected<R, std::string> {
        if (!core->has_window(label)) {
            return std::unexpected(detail::window_not_found(label));
        }
        return fn(platform);
    });
}

// Captures label and op by value so the callback carries its own copies. Each Window method that
// uses this maps one WindowOp value to a single Platform call.
std::expected<void, std::string> window_do(const std::shared_ptr<AppCore>& core, const std::string& label,
                                           WindowOp op) {
    return on_window<void>(core, label, [label, op](Platform& p) { return p.window_do(label, op); });
}

std::expected<bool, std::string> window_query(const std::shared_ptr<AppCore>& core,
                                              const std::string& label, WindowQuery query) {
    return on_window<bool>(core, label, [label, query](Platform& p) { return p.window_query(label, query); });
}

}  // namespace

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : m_core(std::move(core)), m_label(std::move(label)) {}

// The returned handle shares this window's core, so both work on the same app state.
AppHandle Window::app_handle() const {
    return AppHandle(m_core);
}

std::expected<void, std::string> Window::show() const { return window_do(m_core, m_label, WindowOp::Show); }
std::expected<void, std::string> Window::hide() const { return window_do(m_core, m_label, WindowOp::Hide); }
std::expected<void, std::string> Window::set_focus() const { return window_do(m_core, m_label, WindowOp::Focus); }
std::expected<void, std::string> Window::minimize() const {
    return window_do(m_core, m_label, WindowOp::Minimize);
}
std::expected<void, std::string> Window::unminimize() const {
    return window_do(m_core, m_label, WindowOp::Unminimize);
}
std::expected<void, std::string> Window::maximize() const {
    return window_do(m_core, m_label, WindowOp::Maximize);
}
std::expected<void, std::string> Window::unmaximize() const {
    return window_do(m_core, m_label, WindowOp::Unmaximize);
}
std::expected<void, std::string> Window::reload() const { return window_do(m_core, m_label, WindowOp::Reload); }

std::expected<bool, std::string> Window::is_visible() const {
    return window_query(m_core, m_label, WindowQuery::Visible);
}
std::expected<bool, std::string> Window::is_minimized() const {
    return window_query(m_core, m_label, WindowQuery::Minimized);
}
std::expected<bool, std::string> Window::is_maximized() const {
    return window_query(m_core, m_label, WindowQuery::Maximized);
}
std::expected<bool, std::string> Window::is_focused() const {
    return window_query(m_core, m_label, WindowQuery::Focused);
}

std::expected<void, std::string> Window::set_title(std::string title) const {
    return on_window<void>(m_core, m_label,
                           [label = m_label, title = std::move(title)](Platform& p) { return p.set_title(label, title); });
}

std::expected<std::string, std::string> Window::title() const {
    return on_window<std::string>(m_core, m_label, [label = m_label](Platform& p) { return p.title(label); });
}

std::expected<void, std::string> Window::set_theme(Theme theme) const {
    return on_window<void>(m_core, m_label, [label = m_label, theme](Platform& p) { return p.set_theme(label, theme); });
}

// Unlike destroy, this skips on_window and Platform and makes no has_window check. What happens
// for an unknown label is up to close_window.
std::expected<void, std::string> Window::close() const {
    return m_core->close_window(m_label);
}

std::expected<void, std::string> Window::destroy() const {
    return on_window<void>(m_core, m_label, [label = m_label](Platform& p) { return p.destroy_window(label); });
}

std::expected<void, std::string> Window::eval(std::string script) const {
    return on_window<void>(m_core, m_label,
                           [label = m_label, script = std::move(script)](Platform& p) { return p.eval(label, script); });
}

std::expected<void, std::string> Window::navigate(std::string url) const {
    return on_window<void>(m_core, m_label,
                           [label = m_label, url = std::move(url)](Platform& p) { return p.navigate(label, url); });
}

std::expected<std::string, std::string> Window::url() const {
    return on_window<std::string>(m_core, m_label, [label = m_label](Platform& p) { return p.url(label); });
}

}  // namespace framework
