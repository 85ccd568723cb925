// A handle on one window and its web view. Copyable and usable from any thread: an operation made
// off the main thread is carried to it and the caller waits for the result (bounded). Every
// operation fails with an error text when the window or the application is gone.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "framework/config.hpp"

namespace framework {

namespace detail {
class AppCore;
}
class AppHandle;

class Window {
public:
    Window(std::shared_ptr<detail::AppCore> core, std::string label);

    [[nodiscard]] const std::string& label() const { return m_label; }
    [[nodiscard]] AppHandle app_handle() const;

    [[nodiscard]] std::expected<void, std::string> show() const;
    [[nodiscard]] std::expected<void, std::string> hide() const;
    [[nodiscard]] std::expected<void, std::string> set_focus() const;
    [[nodiscard]] std::expected<void, std::string> minimize() const;
    [[nodiscard]] std::expected<void, std::string> unminimize() const;
    [[nodiscard]] std::expected<void, std::string> maximize() const;
    [[nodiscard]] std::expected<void, std::string> unmaximize() const;
    [[nodiscard]] std::expected<bool, std::string> is_visible() const;
    [[nodiscard]] std::expected<bool, std::string> is_minimized() const;
    [[nodiscard]] std::expected<bool, std::string> is_maximized() const;
    [[nodiscard]] std::expected<bool, std::string> is_focused() const;
    [[nodiscard]] std::expected<void, std::string> set_title(std::string title) const;
    [[nodiscard]] std::expected<std::string, std::string> title() const;
    [[nodiscard]] std::expected<void, std::string> set_theme(Theme theme) const;
    // A close request: the window-event handler sees CloseRequested and may hold it back.
    [[nodiscard]] std::expected<void, std::string> close() const;
    // Closes without asking the window-event handler.
    [[nodiscard]] std::expected<void, std::string> destroy() const;
    [[nodiscard]] std::expected<void, std::string> reload() const;
    // Runs a script in the page; the result of the script is not returned.
    [[nodiscard]] std::expected<void, std::string> eval(std::string script) const;
    [[nodiscard]] std::expected<void, std::string> navigate(std::string url) const;
    [[nodiscard]] std::expected<std::string, std::string> url() const;

private:
    std::shared_ptr<detail::AppCore> m_core;
    std::string m_label;
};

}  // namespace framework
