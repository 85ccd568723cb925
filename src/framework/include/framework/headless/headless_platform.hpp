// The headless platform: a complete in-process implementation of framework::Platform for tests.
// Windows keep real state, the main-thread queue is real (the loop runs on the thread that calls
// run), page loads and page calls are driven by the test, evaluated scripts, emitted events and
// menus are recorded, and every operation can be told to fail with a given error text.
//
// The observation methods may be called from any thread; they read a snapshot under a lock. The
// driving methods (load_page, invoke, click_menu_item, ...) post to the loop; those that need an
// answer wait for it with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/platform.hpp"

namespace framework::headless {

struct WindowState {
    WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    std::string title;
    Theme theme = Theme::System;
    std::string url;
    std::vector<std::string> scripts;  // evaluated, in order
    int reloads = 0;
};

struct EmittedEvent {
    std::string window_label;
    std::string event;
    Json payload;
};

struct MenuItemState {
    MenuItemId native = 0;
    MenuItemOptions options;  // text, mark and enabled as they are now
};

struct TrayState {
    TrayOptions options;
    std::vector<MenuItemState> items;  // the menu, in display order
};

class HeadlessPlatform final : public Platform {
public:
    static constexpr std::chrono::seconds DEFAULT_WAIT{10};

    HeadlessPlatform();
    ~HeadlessPlatform() override;

    // --- failure injection ---
    // Makes the named operation fail with `error` until cleared. Names: "initialize", "post",
    // "create_window", "destroy_window", "show", "hide", "focus", "minimize", "unminimize",
    // "maximize", "unmaximize", "reload", "is_visible", "is_minimized", "is_maximized",
    // "is_focused", "set_title", "title", "set_theme", "eval", "navigate", "url", "emit_to_page",
    // "create_menu_item", "set_menu_item_text", "menu_item_text", "set_menu_item_checked",
    // "menu_item_checked", "create_tray", "pick_folder", "relaunch", and the core's own
    // "autostart_is_enabled", "autostart_enable", "autostart_disable".
    void fail(std::string operation, std::string error);
    void clear_failure(const std::string& operation);

    // --- loop ---
    // Waits until run() has started the loop (true, also when it has ended since) or the deadline
    // passed (false).
    bool wait_until_running(std::chrono::milliseconds deadline = DEFAULT_WAIT) const;
    bool wait_until_stopped(std::chrono::milliseconds deadline = DEFAULT_WAIT) const;
    [[nodiscard]] bool running() const;
    // Runs `job` on the loop and waits for it; false when the loop is gone or the deadline passed.
    bool run_on_loop(std::function<void()> job, std::chrono::milliseconds deadline = DEFAULT_WAIT);
    // Waits until every job posted so far has run.
    bool drain(std::chrono::milliseconds deadline = DEFAULT_WAIT);

    // --- observation (any thread) ---
    [[nodiscard]] std::optional<WindowState> window(const std::string& label) const;
    [[nodiscard]] std::vector<std::string> window_labels() const;
    [[nodiscard]] std::vector<EmittedEvent> emitted_events() const;
    [[nodiscard]] std::optional<TrayState> tray(const std::string& id) const;
    [[nodiscard]] std::optional<MenuItemState> menu_item(const std::string& item_id) const;
    [[nodiscard]] std::vector<FolderPickerOptions> folder_picker_requests() const;
    [[nodiscard]] std::optional<int> process_exit_code() const;
    [[nodiscard]] std::vector<std::filesystem::path> relaunches() const;
    [[nodiscard]] const PlatformSetup& setup() const { return m_setup; }

    // --- driving (any thread; each one runs on the loop) ---
    // A page load: Started with `url` (whose document commits at once), then Finished.
    bool load_page(const std::string& label, const std::string& url);
    bool start_page_load(const std::string& label, const std::string& url);
    bool finish_page_load(const std::string& label);
    // The user closes the window (the close request may be held back).
    bool user_close(const std::string& label);
    bool raise_window_event(const std::string& label, WindowEvent event);
    // A page call from the page now shown in the window, or from `page_url` when given. Waits for
    // the answer; nullopt when none came before the deadline.
    [[nodiscard]] std::optional<InvokeReply> invoke(const std::string& label, const std::string& command,
                                                    Json args = Json::object(),
                                                    std::optional<std::string> page_url = std::nullopt,
                                                    std::chrono::milliseconds deadline = DEFAULT_WAIT);
    // Chooses a menu item by the application's id (a check item's mark toggles first).
    bool click_menu_item(const std::string& item_id);
    bool click_tray(const std::string& tray_id, MouseButton button, MouseButtonState state,
                    TrayIconEvent::Kind kind = TrayIconEvent::Kind::Click);
    bool send_termination_signal(int signal);
    bool raise_reopen();
    // What the folder picker answers; nullopt is a cancel (the default).
    void set_folder_picker_answer(std::optional<std::filesystem::path> answer);

    // --- Platform ---
    std::expected<void, std::string> initialize(PlatformSetup setup) override;
    void run(std::function<void()> started) override;
    void quit() override;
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
    std::optional<std::string> injected_failure(std::string_view operation) const override;

private:
    enum class Loop { Idle, Running, Ended };

    [[nodiscard]] std::optional<std::string> failure(std::string_view operation) const;
    // Posts `job` and waits until it ran on the loop.
    bool on_loop(std::function<void()> job, std::chrono::milliseconds deadline = DEFAULT_WAIT);
    // Queues the page-load pair of a real web view: Started with the document's commit, then
    // Finished (a new window, a navigation and a reload load their page by themselves).
    void queue_page_load(std::string label, std::string url);
    [[nodiscard]] std::optional<MenuItemId> find_item(const std::string& item_id) const;

    PlatformSetup m_setup;

    mutable std::mutex m_queue_mutex;
    mutable std::condition_variable m_queue_changed;
    std::deque<std::function<void()>> m_queue;
    Loop m_loop = Loop::Idle;
    bool m_quit = false;
    std::thread::id m_main_thread;

    mutable std::mutex m_mutex;  // everything below
    std::map<std::string, std::string, std::less<>> m_failures;
    std::map<std::string, WindowState, std::less<>> m_windows;
    std::vector<std::string> m_window_order;
    std::vector<EmittedEvent> m_emitted;
    std::map<MenuItemId, MenuItemOptions> m_items;
    std::map<std::string, TrayOptions, std::less<>> m_trays;
    std::vector<FolderPickerOptions> m_picker_requests;
    std::optional<std::filesystem::path> m_picker_answer;
    std::optional<int> m_exit_code;
    std::vector<std::filesystem::path> m_relaunches;
};

}  // namespace framework::headless
