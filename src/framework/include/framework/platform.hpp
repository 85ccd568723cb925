// The platform behind the framework: what the GTK implementation and the headless twin each
// provide. The core (routing, permission checks, managed state, event listeners, exit requests)
// is shared and talks to the platform only through this interface.
//
// Threading contract
// ------------------
// - initialize() is called once, by Builder::build, on the thread that will later call run().
// - run() runs the event loop on the calling thread, which is the main thread from then on, and
//   returns after quit(). It calls `started` once on the main thread as soon as the loop runs.
// - post() and on_main_thread() may be called from any thread, before, during and after run().
//   Jobs posted before run() wait for the loop; post() fails with an error text once the loop has
//   ended, and jobs still queued then are destroyed without running.
// - exit_process() is called before the loop (by Builder::build, or by the application when its
//   build failed), relaunch() on the main thread after run() has returned, injected_failure()
//   from any thread.
// - Every other method is called by the core on the main thread only. The core carries calls from
//   other threads over with post() and waits for them (bounded by MAIN_THREAD_WAIT_LIMIT).
// - The platform calls PlatformEvents on the main thread only, never while it holds a lock that
//   one of its own methods takes (the core may call back into the platform from those calls).
// - Window methods take the window's label and fail with "window not found: <label>" when there
//   is no such window. Any method may fail with an error text; the core passes it on unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/events.hpp"
#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "framework/plugins.hpp"
#include "framework/tray.hpp"

namespace framework {

// What the platform reports to the core; implemented by the core. Main thread only.
class PlatformEvents {
public:
    virtual ~PlatformEvents() = default;

    // The user (or the window manager) asks to close a window. Answers true when the window may
    // close; the platform then destroys it and reports window_destroyed.
    virtual bool close_requested(std::string_view label) = 0;
    // A window is gone (after a close, a destroy_window, or the platform's own decision).
    virtual void window_destroyed(std::string_view label) = 0;
    // Focused, Moved, Resized, ScaleFactorChanged, DragDrop, ThemeChanged.
    virtual void window_event(std::string_view label, WindowEvent event) = 0;
    virtual void page_load(std::string_view label, PageLoadEvent::Kind kind, std::string_view url) = 0;
    // The main frame of window `label` committed a new document at `url`: the document shown
    // before is gone (a load that only started leaves it in place). Not for same-document
    // navigations (a fragment, the history API).
    virtual void document_committed(std::string_view label, std::string_view url) {
        (void)label;
        (void)url;
    }
    // The body of `path` of the application scheme, which no compiled-in file holds, for the page
    // of that scheme shown in window `label`; nullopt: not found. The platform asks only on
    // behalf of such a page, never for a page of another origin.
    virtual std::optional<std::string> app_resource(std::string_view label, std::string_view path) {
        (void)label;
        (void)path;
        return std::nullopt;
    }
    // One call from a page. `invoke.page_url` is the URL of the document as the platform knows
    // it, not what the page claims. The responder may be answered from any thread; the platform's
    // sink must take an answer for a page that is gone harmlessly.
    virtual void page_call(Invoke invoke) = 0;
    // Whether a capability of window `label` covers the page at `url`: only such pages get the
    // page object, and a top-level navigation that the window did not ask for loads only when it
    // goes to one (or stays on the origin of the page shown). Default: every page.
    virtual bool page_covered(std::string_view label, std::string_view url) {
        (void)label;
        (void)url;
        return true;
    }
    // The same pages as address patterns "<scheme>://<host>/*" (any port), for the platform's own
    // matching; a pattern may take in more than its grant (calls are still checked exactly).
    // nullopt: every page.
    virtual std::optional<std::vector<std::string>> covered_page_patterns(std::string_view label) {
        (void)label;
        return std::nullopt;
    }
    // A top-level navigation of window `label` that the window did not ask for and that left the
    // covered pages was refused; `url` is where it was going. Reported once for each. Most are
    // refused before their request goes out, and the document shown stays as it is; one that
    // could not be told from a frame's navigation then is refused at its start, redirect or
    // response, before it commits (the document shown stays, and no finished load is reported
    // for it); one that commits all the same (about:blank, say) is left at once for the document
    // shown before it, which is loaded again.
    virtual void navigation_refused(std::string_view label, std::string_view url) {
        (void)label;
        (void)url;
    }
    // A menu item was chosen (a check item's mark has already been toggled by the platform).
    virtual void menu_item_activated(MenuItemId item) = 0;
    virtual void tray_icon_event(TrayIconEvent event) = 0;
    // SIGINT, SIGTERM, SIGHUP or SIGQUIT arrived, or the display went away (reported as SIGHUP).
    virtual void termination_signal(int signal) = 0;
    // The platform's event loop has ended by other means than its run() returning (it ran on
    // without its display): the core finishes the run as after run() and answers the process's
    // exit code. The platform then ends the process with it, or with 1 when the orderly exit it
    // asked for (termination_signal) did not complete within the platform's limit.
    virtual int loop_abandoned() { return 1; }
    // The user activated the running application again through the platform (the headless twin
    // raises it; the GTK platform has no such event: a second launch reaches the running one
    // through the single-instance hand-over instead).
    virtual void reopen() = 0;
};

struct PlatformSetup {
    PlatformEvents* events = nullptr;  // outlives the platform's use of it
    std::shared_ptr<const AssetProvider> assets;
    std::string identifier;
    std::string product_name;
    std::optional<Icon> window_icon;
    std::optional<std::string> content_security_policy;
};

enum class WindowOp { Show, Hide, Focus, Minimize, Unminimize, Maximize, Unmaximize, Reload };
enum class WindowQuery { Visible, Minimized, Maximized, Focused };

class Platform {
public:
    virtual ~Platform() = default;

    // --- event loop ---
    // Starts, on the main thread, what needs nothing of the application (opening the display), so
    // that it overlaps the application's own preparation; initialize() completes it and reports
    // its failure. Optional: initialize() alone does all of it.
    virtual void prepare() {}
    // Takes the setup over: it holds the window icon's full-size pixels (about 1 MB).
    [[nodiscard]] virtual std::expected<void, std::string> initialize(PlatformSetup setup) = 0;
    virtual void run(std::function<void()> started) = 0;
    virtual void quit() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> post(std::function<void()> job) = 0;
    [[nodiscard]] virtual bool on_main_thread() const = 0;

    // --- windows and their web views ---
    // `url` is the full start URL (application pages as "app://localhost/<path>").
    [[nodiscard]] virtual std::expected<void, std::string> create_window(const WindowConfig& config,
                                                                         const std::string& url) = 0;
    // Destroys without asking; reports window_destroyed.
    [[nodiscard]] virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> window_do(std::string_view label, WindowOp op) = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> window_query(std::string_view label,
                                                                        WindowQuery query) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_title(std::string_view label,
                                                                     const std::string& title) = 0;
    [[nodiscard]] virtual std::expected<std::string, std::string> title(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_theme(std::string_view label, Theme theme) = 0;
    // Starts the script; its result is not awaited. Fails when the web view has no page yet.
    [[nodiscard]] virtual std::expected<void, std::string> eval(std::string_view label,
                                                                const std::string& script) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> navigate(std::string_view label,
                                                                    const std::string& url) = 0;
    [[nodiscard]] virtual std::expected<std::string, std::string> url(std::string_view label) = 0;
    // Delivers an event to the listeners of the page (the page object's event dispatch).
    [[nodiscard]] virtual std::expected<void, std::string> emit_to_page(std::string_view label,
                                                                        std::string_view event,
                                                                        const Json& payload) = 0;

    // --- status-bar icon and menus ---
    [[nodiscard]] virtual std::expected<void, std::string> create_menu_item(MenuItemId id,
                                                                            const MenuItemOptions& options) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_menu_item_text(MenuItemId id,
                                                                              const std::string& text) = 0;
    [[nodiscard]] virtual std::expected<std::string, std::string> menu_item_text(MenuItemId id) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_menu_item_checked(MenuItemId id,
                                                                                 bool checked) = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> menu_item_checked(MenuItemId id) = 0;
    // The options' menu lists items created before with create_menu_item, in display order.
    [[nodiscard]] virtual std::expected<void, std::string> create_tray(const TrayOptions& options) = 0;

    // --- dialogs ---
    // Shows the folder picker; `done` runs once on the main thread with the choice (nullopt on
    // cancel). An error means the picker could not be shown and `done` is not called.
    [[nodiscard]] virtual std::expected<void, std::string> pick_folder(
        const FolderPickerOptions& options,
        std::function<void(std::optional<std::filesystem::path>)> done) = 0;

    // --- process ---
    // Ends the process at once with `code`: a later launch of a single-instance application
    // (handed over, or not taken by the running instance), or an application whose build failed.
    // The headless twin records it instead.
    virtual void exit_process(int code) = 0;
    // Starts the executable afresh, after the loop has ended. The GTK implementation replaces the
    // process (framework::relaunch_executable), unless a quit (a termination signal) arrived that
    // the loop did not take up: the quit wins, and the answer is RELAUNCH_OVERTAKEN_BY_QUIT. A quit
    // that arrives while the new program starts is not lost either: it reaches the new program.
    // The headless twin records it.
    [[nodiscard]] virtual std::expected<void, std::string> relaunch(const std::filesystem::path& executable) = 0;

    // An injected failure for an operation the core carries out itself ("autostart_enable", ...):
    // the error text to answer instead of doing the work. Only the headless twin answers.
    [[nodiscard]] virtual std::optional<std::string> injected_failure(std::string_view /*operation*/) const {
        return std::nullopt;
    }
};

// Why Platform::relaunch did not start the executable when a quit came first.
inline constexpr std::string_view RELAUNCH_OVERTAKEN_BY_QUIT = "a quit arrived while the application restarted";

// Replaces the current process by a fresh start of `executable` with this process's arguments.
// Returns only on failure.
[[nodiscard]] std::expected<void, std::string> relaunch_executable(const std::filesystem::path& executable);

}  // namespace framework
