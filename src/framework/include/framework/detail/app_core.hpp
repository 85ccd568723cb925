// The shared heart of an application: owned by App, reached by every handle. It implements
// PlatformEvents, so the platform reports into it, and it carries calls from any thread to the
// main thread. Internal to the framework.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "framework/app.hpp"
#include "framework/platform.hpp"
#include "framework/tray.hpp"
#include "framework/updater.hpp"
#include "support/url.hpp"

namespace framework::detail {

inline constexpr std::string_view APP_GONE_ERROR = "the application has ended";
inline constexpr std::string_view LOOP_NOT_STARTED_ERROR = "the event loop has not started yet";
inline constexpr std::string_view MAIN_THREAD_TIMEOUT_ERROR = "the main thread did not answer in time";
inline constexpr std::string_view LOOP_ENDED_ERROR = "the event loop ended before the call ran";

[[nodiscard]] std::string window_not_found(std::string_view label);

// Event names have at most this many bytes; the events of the application and of the dashboard
// have a few dozen.
inline constexpr std::size_t MAX_EVENT_NAME_BYTES = 256;
// The event listeners one document may hold at a time: the dashboard holds a few. Each costs the
// window a record until it is removed or its document goes.
inline constexpr std::size_t MAX_LISTENERS_PER_DOCUMENT = 256;
inline constexpr std::string_view TOO_MANY_LISTENERS_ERROR =
    "too many event listeners: a page may hold at most 256 at a time";

// Why `name` is no event name: empty, longer than MAX_EVENT_NAME_BYTES, or with a character other
// than ASCII letters and digits, `-`, `/`, `:` and `_`.
[[nodiscard]] std::expected<void, std::string> check_event_name(std::string_view name);

struct CoreParts {
    Context context;
    std::vector<Plugin> plugins;
    WindowEventHandler window_handler;
    PageLoadHandler page_load_handler;
    AppResourceHandler app_resource_handler;
    NavigationRefusedHandler navigation_refused_handler;
    std::vector<std::string> native_event_prefixes;
    SetupHook setup;
    InvokeHandler invoke_handler;
    std::map<std::type_index, std::shared_ptr<void>> state;
    std::shared_ptr<support::async_runtime::AsyncRuntime> runtime;
    bool owns_runtime = false;  // started by build(), so shut down with the App
    std::filesystem::path executable;
};

class AppCore final : public PlatformEvents, public std::enable_shared_from_this<AppCore> {
public:
    AppCore(CoreParts parts, Platform& platform);
    ~AppCore() override;

    // --- threads ---
    [[nodiscard]] bool on_main_thread() const;
    [[nodiscard]] std::expected<void, std::string> post(std::function<void()> job);
    // Runs `fn` on the main thread and returns its result; from another thread the caller waits,
    // at most MAIN_THREAD_WAIT_LIMIT. Must not be called from a thread the main thread waits for.
    template <class R>
    [[nodiscard]] std::expected<R, std::string> on_main(std::function<std::expected<R, std::string>(Platform&)> fn);

    // The platform, while the application lives. Main thread only.
    [[nodiscard]] Platform* platform() const { return m_platform; }
    // Called when App goes away: later operations fail with APP_GONE_ERROR.
    void detach();
    // Drops the managed state and every handler. Values and closures often hold handles, and so
    // the core itself: without this the core would keep itself alive. Called by App's destructor
    // after detach(); the values are destroyed on the calling thread.
    void release();

    // --- run ---
    int run(RunEventHandler handler);
    void request_exit(std::optional<int> code, bool restart);
    [[nodiscard]] bool restart_requested() const { return m_restart; }

    // --- windows ---
    [[nodiscard]] bool has_window(std::string_view label) const;
    [[nodiscard]] std::vector<std::string> window_labels() const;
    [[nodiscard]] std::expected<void, std::string> close_window(const std::string& label);

    // --- events to pages ---
    [[nodiscard]] std::expected<void, std::string> emit(std::optional<std::string> window_label,
                                                        std::string event, Json payload);

    // --- menus and trays ---
    [[nodiscard]] std::expected<MenuItemId, std::string> create_menu_item(MenuItemOptions options);
    [[nodiscard]] std::expected<void, std::string> claim_for_menu(const std::vector<MenuItemId>& items);
    [[nodiscard]] std::expected<void, std::string> create_tray(TrayOptions options,
                                                               TrayIconBuilder::MenuHandler menu_handler,
                                                               TrayIconBuilder::IconHandler icon_handler);

    // --- state and plug-ins ---
    [[nodiscard]] void* find_state(std::type_index type) const;
    [[nodiscard]] std::shared_ptr<void> find_shared_state(std::type_index type) const;
    bool place_state(std::type_index type, std::shared_ptr<void> value);
    [[nodiscard]] const Context& context() const { return m_context; }
    [[nodiscard]] const Authority& authority() const { return m_authority; }
    [[nodiscard]] support::async_runtime::AsyncRuntime& runtime() const { return *m_runtime; }
    [[nodiscard]] bool owns_runtime() const { return m_owns_runtime; }
    [[nodiscard]] const std::filesystem::path& executable() const { return m_executable; }
    [[nodiscard]] const AutostartManager* autostart() const { return m_autostart ? &*m_autostart : nullptr; }
    [[nodiscard]] bool has_plugin_dialog() const { return m_dialog_registered; }
    [[nodiscard]] const std::shared_ptr<updater::UpdaterShared>& updater() const { return m_updater; }
    [[nodiscard]] const std::vector<Plugin>& plugins() const { return m_plugins; }

    // Runs `job` on the main thread once the loop has started, the configured windows were created
    // and the setup hook ran: at once (posted) when that is past, else right after it. Jobs held
    // for a loop that never starts are dropped unrun. Any thread.
    void when_started(std::function<void()> job);

    // --- PlatformEvents ---
    bool close_requested(std::string_view label) override;
    void window_destroyed(std::string_view label) override;
    void window_event(std::string_view label, WindowEvent event) override;
    void page_load(std::string_view label, PageLoadEvent::Kind kind, std::string_view url) override;
    void document_committed(std::string_view label, std::string_view url) override;
    std::optional<std::string> app_resource(std::string_view label, std::string_view path) override;
    void page_call(Invoke invoke) override;
    bool page_covered(std::string_view label, std::string_view url) override;
    std::optional<std::vector<std::string>> covered_page_patterns(std::string_view label) override;
    void navigation_refused(std::string_view label, std::string_view url) override;
    // Whether `event` is the application's own (see Builder::native_event_prefix).
    [[nodiscard]] bool is_native_event(std::string_view event) const;
    void menu_item_activated(MenuItemId item) override;
    void tray_icon_event(TrayIconEvent event) override;
    void termination_signal(int signal) override;
    void reopen() override;
    int loop_abandoned() override;

private:
    enum class LoopState { NotStarted, Running, Ended };

    void loop_started();
    // What follows the event loop: the Exit run event; answers the exit code.
    int finish_run();
    void handle_plugin_call(Invoke& invoke);
    void dispatch_run_event(RunEvent& event);
    [[nodiscard]] AppHandle handle() { return AppHandle(shared_from_this()); }

    // Page event listeners, per window: event name -> (event id, page callback id). They are the
    // listeners of the document the window shows: a new document starts without any. Main thread.
    struct Listener {
        std::uint64_t event_id;
        std::uint64_t handler;
    };
    friend class PluginCommands;

    Context m_context;
    Authority m_authority;
    std::vector<Plugin> m_plugins;
    WindowEventHandler m_window_handler;
    PageLoadHandler m_page_load_handler;
    AppResourceHandler m_app_resource_handler;
    NavigationRefusedHandler m_navigation_refused_handler;
    std::vector<std::string> m_native_event_prefixes;
    // The page of the latest page call, parsed and judged (main thread only).
    struct JudgedPage {
        std::string label;
        std::string url;
        std::optional<support::url::Url> parsed;
        bool covered = false;
    };
    std::optional<JudgedPage> m_last_page;
    SetupHook m_setup;
    InvokeHandler m_invoke_handler;
    RunEventHandler m_run_handler;
    std::shared_ptr<support::async_runtime::AsyncRuntime> m_runtime;
    bool m_owns_runtime = false;
    std::filesystem::path m_executable;
    std::optional<AutostartManager> m_autostart;
    bool m_dialog_registered = false;
    std::shared_ptr<updater::UpdaterShared> m_updater;

    // Guards m_platform and m_loop against detach(); held shared while posting.
    mutable std::shared_mutex m_platform_mutex;
    Platform* m_platform;
    // Lives as long as the platform may be used; cleared by detach().
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
    LoopState m_loop = LoopState::NotStarted;

    // Whether loop_started has finished, and the jobs held until it has (when_started).
    std::mutex m_started_mutex;
    bool m_started = false;
    std::vector<std::function<void()>> m_held_until_started;

    mutable std::mutex m_state_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_state;

    mutable std::mutex m_windows_mutex;
    std::vector<std::string> m_windows;  // labels, in creation order

    // Main thread only.
    std::map<std::string, std::map<std::string, std::vector<Listener>>, std::less<>> m_listeners;
    std::uint64_t m_next_event_id = 1;
    bool m_exit_passed = false;
    bool m_restart = false;
    int m_exit_code = 0;

    struct MenuItemRecord {
        std::string id;
        bool in_menu = false;
    };
    struct TrayRecord {
        std::vector<MenuItemId> items;
        TrayIconBuilder::MenuHandler menu_handler;
        TrayIconBuilder::IconHandler icon_handler;
    };
    mutable std::mutex m_menu_mutex;
    MenuItemId m_next_item = 1;
    std::map<MenuItemId, MenuItemRecord> m_items;
    std::map<std::string, TrayRecord, std::less<>> m_trays;
};

template <class R>
std::expected<R, std::string> AppCore::on_main(std::function<std::expected<R, std::string>(Platform&)> fn) {
    if (on_main_thread()) {
        Platform* platform = m_platform;
        if (platform == nullptr) {
            return std::unexpected(std::string(APP_GONE_ERROR));
        }
        return fn(*platform);
    }
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<std::expected<R, std::string>> result;
        void set(std::expected<R, std::string> value) {
            {
                std::lock_guard lock(mutex);
                if (result) {
                    return;
                }
                result.emplace(std::move(value));
            }
            ready.notify_all();
        }
    };
    // The guard answers for a job that the loop destroys without running it.
    struct Guard {
        explicit Guard(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { slot->set(std::unexpected(std::string(LOOP_ENDED_ERROR))); }
        std::shared_ptr<Slot> slot;
    };
    auto slot = std::make_shared<Slot>();
    {
        std::shared_lock lock(m_platform_mutex);
        if (m_platform == nullptr) {
            return std::unexpected(std::string(APP_GONE_ERROR));
        }
        if (m_loop == LoopState::NotStarted) {
            return std::unexpected(std::string(LOOP_NOT_STARTED_ERROR));
        }
    }
    auto guard = std::make_shared<Guard>(slot);
    auto posted = post([this, fn = std::move(fn), guard]() {
        Platform* platform = m_platform;
        if (platform == nullptr) {
            guard->slot->set(std::unexpected(std::string(APP_GONE_ERROR)));
            return;
        }
        guard->slot->set(fn(*platform));
    });
    guard.reset();
    if (!posted) {
        return std::unexpected(posted.error());
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_for(lock, MAIN_THREAD_WAIT_LIMIT, [&] { return slot->result.has_value(); })) {
        return std::unexpected(std::string(MAIN_THREAD_TIMEOUT_ERROR));
    }
    return std::move(*slot->result);
}

}  // namespace framework::detail
