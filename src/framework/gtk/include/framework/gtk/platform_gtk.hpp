#pragma once
// framework::Platform on GTK 3, WebKitGTK 4.1 and Ayatana AppIndicator.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/gtk/page_channel_gtk.hpp"
#include "framework/gtk/loop_gtk.hpp"
#include "framework/gtk/tray_gtk.hpp"
#include "framework/gtk/window_gtk.hpp"
#include "framework/platform.hpp"

namespace framework::gtk {


class GtkPlatform final : public Platform {
public:
    GtkPlatform();
    ~GtkPlatform() override;
    GtkPlatform(const GtkPlatform&) = delete;
    GtkPlatform& operator=(const GtkPlatform&) = delete;

    void prepare() override;
    std::expected<void, std::string> initialize(PlatformSetup setup) override;
    void run(std::function<void()> started) override;
    void quit() override;
    // The display has gone (Xlib's I/O error exit handler): on the main thread, finishes the
    // orderly exit without entering GTK again and ends the process; never returns there.
    // Elsewhere it reports the loss to the loop and returns.
    void abandon_display();
    std::expected<void, std::string> post(std::function<void()> job) override;
    bool on_main_thread() const override;

    std::expected<void, std::string> create_window(const WindowConfig& config, const std::string& url) override;
    std::expected<void, std::string> destroy_window(std::string_view label) override;
    std::expected<void, std::string> window_do(std::string_view label, WindowOp op) override;
    std::expected<bool, std::string> window_query(std::string_view label, WindowQuery query) override;
    std::expected<void, std::string> set_title(std::string_view label, const std::string& title) override;
    std::expected<std::string, std::string> title(std::string_view label) override;
    std::expected<void, std::string> set_theme(std::string_view label, Theme theme) override;
    std::expected<void, std::string> eval(std::string_view label, const std::string& script) override;
    std::expected<void, std::string> navigate(std::string_view label, const std::string& url) override;
    std::expected<std::string, std::string> url(std::string_view label) override;
    std::expected<void, std::string> emit_to_page(std::string_view label, std::string_view event,
                                                  const Json& payload) override;

    std::expected<void, std::string> create_menu_item(MenuItemId id, const MenuItemOptions& options) override;
    std::expected<void, std::string> set_menu_item_text(MenuItemId id, const std::string& text) override;
    std::expected<std::string, std::string> menu_item_text(MenuItemId id) override;
    std::expected<void, std::string> set_menu_item_checked(MenuItemId id, bool checked) override;
    std::expected<bool, std::string> menu_item_checked(MenuItemId id) override;
    std::expected<void, std::string> create_tray(const TrayOptions& options) override;

    std::expected<void, std::string> pick_folder(const FolderPickerOptions& options,
                                                 std::function<void(std::optional<std::filesystem::path>)> done) override;

    void exit_process(int code) override;
    std::expected<void, std::string> relaunch(const std::filesystem::path& executable) override;

    // --- GTK-specific access, main thread only (tests and diagnostics) ---
    [[nodiscard]] WebWindow* window(std::string_view label) const;
    // Evaluates a script and hands its JSON result to `done` on the main thread.
    [[nodiscard]] std::expected<void, std::string> eval_with_result(std::string_view label, const std::string& script,
                                                                   EvaluationDone done);
    // Writes what a window's view shows as a PNG file; `done` gets the outcome on the main thread.
    [[nodiscard]] std::expected<void, std::string> snapshot_png(std::string_view label, const std::filesystem::path& file,
                                                               std::function<void(std::expected<void, std::string>)> done);
    [[nodiscard]] StatusIcons* status_icons() const { return m_icons.get(); }
    // Where status-bar icon images are written.
    [[nodiscard]] const std::filesystem::path& runtime_dir() const { return m_runtime_dir; }

private:
    [[nodiscard]] std::expected<WebWindow*, std::string> find(std::string_view label) const;
    // `action` on the window `label`, or find()'s error. Main thread.
    template <class Action>
    auto with_window(std::string_view label, Action action) -> decltype(action(std::declval<WebWindow&>()));
    // `action` on the status-bar icons, or an error before initialize(). Main thread.
    template <class Action>
    auto with_icons(Action action) -> decltype(action(std::declval<StatusIcons&>()));
    // GTK 3 has one dark-theme preference for the whole process.
    void set_theme_everywhere(Theme theme);
    // Debug builds stop when main-thread-only code is reached from another thread.
    void assert_main_thread() const;
    void window_gone(const std::string& label);
    void page_call(PageCall call, PendingReply reply);

    std::shared_ptr<MainLoop> m_loop;
    PlatformEvents* m_events = nullptr;
    PlatformSetup m_setup;
    GObjectPtr<GdkPixbuf> m_window_icon;  // the setup's window icon, scaled down
    bool m_initialized = false;
    // Whether prepare() opened the display; empty before it ran.
    std::optional<bool> m_display_opened;
    // Set on the main thread when the display has gone; window operations then fail.
    bool m_display_lost = false;
    GObjectPtr<WebKitWebContext> m_context;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> m_windows;
    // Windows destroyed inside one of their own signal handlers: freed from the next idle job.
    std::vector<std::unique_ptr<WebWindow>> m_destroyed;
    std::unique_ptr<StatusIcons> m_icons;
    std::filesystem::path m_runtime_dir;
    bool m_initial_dark = false;
};

} // namespace framework::gtk
