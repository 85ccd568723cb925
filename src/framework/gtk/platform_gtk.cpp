#include "framework/gtk/platform_gtk.hpp"

#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "framework/gtk/compat.hpp"
#include "framework/gtk/dialog_gtk.hpp"
#include "framework/gtk/web_extension_dir.hpp"
#include "framework/gtk/scheme_gtk.hpp"

namespace framework::gtk {

namespace {

// The page channel's module folder of this program (see find_web_extension_dir).
std::expected<std::filesystem::path, std::string> web_extensions_dir() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(fmt::format("cannot find this program's folder: {}", error.message()));
    }
#if defined(APP_BUILD_TREE) && defined(APP_WEB_EXTENSION_BUILD_DIR)
    return find_web_extension_dir(executable, std::filesystem::path(APP_BUILD_TREE),
                                  std::filesystem::path(APP_WEB_EXTENSION_BUILD_DIR));
#else
    return find_web_extension_dir(executable, std::nullopt, std::nullopt);
#endif
}

std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

int to_pixels(double value) { return static_cast<int>(value + 0.5); }

std::filesystem::path runtime_dir_for(const std::string& identifier) {
    const char* runtime = g_get_user_runtime_dir(); // falls back to the cache directory
    const std::string name = identifier.empty() ? std::string("app") : identifier;
    return std::filesystem::path(runtime) / name;
}

// The window icon at no more than WINDOW_ICON_MAX_SIDE pixels a side (see compat::bounded_icon).
GObjectPtr<GdkPixbuf> pixbuf_for(const Icon& icon) {
    const std::size_t stride = static_cast<std::size_t>(icon.width) * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != stride * icon.height) {
        return {};
    }
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                                         static_cast<int>(icon.width),
                                                                         static_cast<int>(icon.height), static_cast<int>(stride)));
    g_bytes_unref(bytes);
    return compat::bounded_icon(std::move(pixbuf), compat::WINDOW_ICON_MAX_SIDE);
}

// The longest the orderly exit may take once the display has gone: room for the application's
// own exit work (such as stopping the processes it supervises, politely and then by force).
constexpr std::chrono::seconds DISPLAY_LOSS_EXIT_LIMIT{30};

// Xlib's I/O error handler: the connection to the X server is gone. GDK's own handler ends the
// process on the spot (exit code 1), which would skip the orderly exit and the application's own
// exit work.
int on_display_io_error(Display* /*display*/) {
    std::fputs("lost the connection to the display; quitting\n", stderr);
    return 0;
}

// Called by Xlib after the handler above instead of exit(). GTK must not run again once its
// display is dead (GDK then frees memory it never set up), so on the main thread the exit is
// finished here: the platform runs the loop's own jobs without GTK until the orderly exit has
// ended the loop, and ends the process. Elsewhere only the loss is reported to the loop.
void on_display_io_error_exit(Display* /*display*/, void* data) {
    static std::atomic<bool> handled{false};
    if (handled.exchange(true)) {
        return;
    }
    static_cast<GtkPlatform*>(data)->abandon_display();
}

} // namespace

void GtkPlatform::abandon_display() {
    if (!m_loop->on_main_thread()) {
        MainLoop::report_display_lost();
        return;
    }
    m_display_lost = true;
    const bool quit = m_loop->run_detached(
        [this] {
            if (m_events != nullptr) {
                m_events->termination_signal(SIGHUP);
            }
        },
        DISPLAY_LOSS_EXIT_LIMIT);
    int code = 1;
    if (m_events != nullptr) {
        const int finished = m_events->loop_abandoned();
        code = quit ? finished : 1;
    }
    // Nothing of GTK runs again: no window teardown, no library exit handlers that would reach
    // for the dead display.
    std::fflush(nullptr);
    ::_exit(code);
}

namespace {

void watch_display_loss(GtkPlatform* platform) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    XSetIOErrorHandler(&on_display_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &on_display_io_error_exit, platform);
}

} // namespace

GtkPlatform::GtkPlatform() : m_loop(MainLoop::create()) {
    // From the very start: a quit that arrives while the application is being assembled is taken
    // up by the loop once it runs, instead of ending the process before any exit handling.
    m_loop->catch_termination_signals();
}

GtkPlatform::~GtkPlatform() {
    m_destroyed.clear();
    // Windows go without reporting: the core is being torn down too.
    m_windows.clear();
    m_icons.reset();
}

void GtkPlatform::prepare() {
    if (m_display_opened) {
        return;
    }
    m_loop->claim_main_thread();
    m_display_opened = gtk_init_check(nullptr, nullptr) != FALSE;
    if (*m_display_opened) {
        // Reading a setting loads the theme (about 20 ms of the main thread), which every window
        // needs before its page can load: done here, it overlaps the application's preparation.
        m_initial_dark = compat::prefer_dark();
    }
}

std::expected<void, std::string> GtkPlatform::initialize(PlatformSetup setup) {
    if (m_initialized) {
        return std::unexpected(std::string("the platform is initialised already"));
    }
    prepare();
    if (!*m_display_opened) {
        const char* display = std::getenv("DISPLAY");
        return std::unexpected(std::string("cannot open the display") +
                               (display != nullptr ? std::string(" ") + display : std::string(" (DISPLAY is not set)")));
    }
    watch_display_loss(this);
    m_setup = std::move(setup);
    m_events = m_setup.events;
    m_runtime_dir = runtime_dir_for(m_setup.identifier);

    // Pages run in WebKit's web process. The JavaScript engine of this process only turns the
    // results of scripts run in a page into values, so it runs without its compilers, whose code and
    // memory (about 1.6 MB resident) would otherwise be set up here as well. Set before anything
    // starts the engine in this process, and only once: its options are read-only once it runs.
    static std::once_flag engine_options;
    std::call_once(engine_options, [] { jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE); });
    auto extensions = web_extensions_dir();
    if (!extensions) {
        return std::unexpected(extensions.error());
    }
    m_context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    // Before anything loads: the web processes load the page channel's module from there.
    webkit_web_context_set_web_extensions_directory(m_context.get(), extensions->c_str());
    register_app_scheme(m_context.get(),
                        SchemeOptions{std::string(APP_SCHEME), m_setup.assets, m_setup.content_security_policy,
                                      [this](WebKitWebView* view, std::string_view path) -> std::optional<std::string> {
                                          for (const auto& [label, window] : m_windows) {
                                              if (window->web_view() == view) {
                                                  return m_events != nullptr ? m_events->app_resource(label, path)
                                                                             : std::nullopt;
                                              }
                                          }
                                          return std::nullopt;
                                      }});

    m_icons = std::make_unique<StatusIcons>(
        m_runtime_dir / "icons", StatusIcons::Hooks{
                                     .item_activated = [this](MenuItemId id) {
                                         if (m_events != nullptr) {
                                             m_events->menu_item_activated(id);
                                         }
                                     },
                                     .icon_event = [this](TrayIconEvent event) {
                                         if (m_events != nullptr) {
                                             m_events->tray_icon_event(std::move(event));
                                         }
                                     },
                                 });
    m_loop->watch_termination_signals([this](int signal) {
        if (m_events != nullptr) {
            m_events->termination_signal(signal);
        }
    });
    m_initialized = true;
    return {};
}

void GtkPlatform::run(std::function<void()> started) {
    m_loop->claim_main_thread();
    if (started) {
        // Ahead of every job posted before the loop ran.
        auto job = std::make_unique<std::function<void()>>(std::move(started));
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job.release(), [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
    }
    m_loop->run();
    m_destroyed.clear();
}

void GtkPlatform::quit() { m_loop->quit(); }

std::expected<void, std::string> GtkPlatform::post(std::function<void()> job) { return m_loop->post(std::move(job)); }

bool GtkPlatform::on_main_thread() const { return m_loop->on_main_thread(); }

void GtkPlatform::assert_main_thread() const {
    assert(m_loop->on_main_thread() && "GTK platform method called off the main thread");
}

std::expected<WebWindow*, std::string> GtkPlatform::find(std::string_view label) const {
    assert_main_thread();
    if (m_display_lost) {
        // GTK is not entered again once its display has gone (see abandon_display).
        return std::unexpected(std::string("the display is gone"));
    }
    auto it = m_windows.find(label);
    if (it == m_windows.end() || !it->second->alive()) {
        return std::unexpected(window_not_found(label));
    }
    return it->second.get();
}

template <class Action>
auto GtkPlatform::with_window(std::string_view label, Action action) -> decltype(action(std::declval<WebWindow&>())) {
    auto found = find(label);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return action(**found);
}

template <class Action>
auto GtkPlatform::with_icons(Action action) -> decltype(action(std::declval<StatusIcons&>())) {
    assert_main_thread();
    if (!m_icons) {
        return std::unexpected(std::string("the platform is not initialised"));
    }
    return action(*m_icons);
}

WebWindow* GtkPlatform::window(std::string_view label) const {
    auto found = find(label);
    return found ? *found : nullptr;
}

std::expected<void, std::string> GtkPlatform::create_window(const WindowConfig& config, const std::string& url) {
    assert_main_thread();
    if (!m_initialized) {
        return std::unexpected(std::string("the platform is not initialised"));
    }
    if (m_windows.contains(config.label)) {
        return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
    }
    WindowOptions options;
    options.label = config.label;
    options.title = config.title;
    options.url = url;
    options.width = to_pixels(config.width);
    options.height = to_pixels(config.height);
    if (config.min_width) {
        options.min_width = to_pixels(*config.min_width);
    }
    if (config.min_height) {
        options.min_height = to_pixels(*config.min_height);
    }
    options.resizable = config.resizable;
    options.visible = config.visible;
    options.maximized = config.maximized;
    options.center = config.center;
    options.decorations = config.decorations;
    options.always_on_top = config.always_on_top;

    const std::string label = config.label;
    WindowHooks hooks;
    hooks.close_requested = [this, label] { return m_events != nullptr && !m_events->close_requested(label); };
    hooks.focus_changed = [this, label](bool focused) {
        if (m_events != nullptr) {
            WindowEvent event;
            event.kind = WindowEvent::Kind::Focused;
            event.focused = focused;
            m_events->window_event(label, event);
        }
    };
    hooks.geometry_changed = [this, label](const WindowEvent& event) {
        if (m_events != nullptr) {
            m_events->window_event(label, event);
        }
    };
    hooks.page_load = [this, label](PageLoadStage stage, const std::string& page_url) {
        if (m_events != nullptr) {
            m_events->page_load(label, stage == PageLoadStage::Started ? PageLoadEvent::Kind::Started : PageLoadEvent::Kind::Finished,
                                page_url);
        }
    };
    hooks.document_committed = [this, label](const std::string& url) {
        if (m_events != nullptr) {
            m_events->document_committed(label, url);
        }
    };
    hooks.destroyed = [this, label] { window_gone(label); };
    hooks.page_call = [this](PageCall call, PendingReply reply) { page_call(std::move(call), std::move(reply)); };
    hooks.page_covered = [this, label](const std::string& url) { return m_events == nullptr || m_events->page_covered(label, url); };
    hooks.navigation_refused = [this, label](const std::string& url) {
        if (m_events != nullptr) {
            m_events->navigation_refused(label, url);
        }
    };
    auto pages = m_events != nullptr ? m_events->covered_page_patterns(label) : std::nullopt;

    PageChannelNames names;
    names.global = std::string(PAGE_OBJECT);
    auto created = WebWindow::create(m_context.get(), std::move(options), m_loop, std::move(names), std::move(pages), std::move(hooks));
    if (!created) {
        return std::unexpected(created.error());
    }
    WebWindow& window = **created;
    WebKitSettings* settings = webkit_web_view_get_settings(window.web_view());
    webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
    if (config.user_agent) {
        webkit_settings_set_user_agent(settings, config.user_agent->c_str());
    }
    GtkWindow* gtk_window = window.gtk_window();
    if (config.x && config.y) {
        gtk_window_move(gtk_window, to_pixels(*config.x), to_pixels(*config.y));
    }
    gtk_window_set_deletable(gtk_window, config.closable ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(gtk_window, config.skip_taskbar ? TRUE : FALSE);
    gtk_window_set_focus_on_map(gtk_window, config.focus ? TRUE : FALSE);
    if (config.fullscreen) {
        gtk_window_fullscreen(gtk_window);
    }
    // The picture is scaled down when the first window has started its load: scaling it costs the
    // main thread a few milliseconds, which the first page's load would otherwise wait for. Only the
    // scaled-down picture is kept; every window gets the same one.
    if (m_setup.window_icon) {
        m_window_icon = pixbuf_for(*m_setup.window_icon);
        m_setup.window_icon.reset();
    }
    if (m_window_icon) {
        gtk_window_set_icon(gtk_window, m_window_icon.get());
    }
    if (config.theme) {
        (void)set_theme(config.label, *config.theme);
    }
    m_windows.emplace(config.label, std::move(*created));
    return {};
}

void GtkPlatform::window_gone(const std::string& label) {
    // Called from the window's own "destroy" handler: the object must outlive this call, so it
    // moves to m_destroyed and is freed from an idle job.
    if (auto it = m_windows.find(label); it != m_windows.end()) {
        m_destroyed.push_back(std::move(it->second));
        m_windows.erase(it);
        (void)m_loop->post([this] { m_destroyed.clear(); });
    }
    if (m_events != nullptr) {
        m_events->window_destroyed(label);
    }
}

void GtkPlatform::page_call(PageCall call, PendingReply reply) {
    if (m_events == nullptr) {
        reply.reject("the application is not running");
        return;
    }
    Invoke invoke;
    invoke.command = call.command;
    invoke.args = std::move(call.args);
    invoke.window_label = std::move(call.window_label);
    invoke.page_url = std::move(call.page_url);
    invoke.responder = Responder(std::move(call.command), [reply = std::move(reply)](InvokeReply answer) mutable {
        if (answer.ok) {
            reply.resolve(answer.value);
        } else {
            reply.reject(answer.error);
        }
    });
    m_events->page_call(std::move(invoke));
}

std::expected<void, std::string> GtkPlatform::destroy_window(std::string_view label) {
    return with_window(label, [](WebWindow& window) -> std::expected<void, std::string> {
        window.destroy();
        return {};
    });
}

namespace {

std::expected<void, std::string> window_op(WebWindow& window, WindowOp op) {
    switch (op) {
    case WindowOp::Show:
        return window.show();
    case WindowOp::Hide:
        return window.hide();
    case WindowOp::Focus:
        return window.focus();
    case WindowOp::Minimize:
        return window.minimize();
    case WindowOp::Unminimize:
        return window.unminimize();
    case WindowOp::Maximize:
        return window.maximize();
    case WindowOp::Unmaximize:
        return window.unmaximize();
    case WindowOp::Reload:
        return window.reload();
    }
    return std::unexpected(std::string("unknown window operation"));
}

std::expected<bool, std::string> window_answer(const WebWindow& window, WindowQuery query) {
    switch (query) {
    case WindowQuery::Visible:
        return window.is_visible();
    case WindowQuery::Minimized:
        return window.is_minimized();
    case WindowQuery::Maximized:
        return window.is_maximized();
    case WindowQuery::Focused:
        return window.is_focused();
    }
    return std::unexpected(std::string("unknown window query"));
}

} // namespace

std::expected<void, std::string> GtkPlatform::window_do(std::string_view label, WindowOp op) {
    return with_window(label, [op](WebWindow& window) { return window_op(window, op); });
}

std::expected<bool, std::string> GtkPlatform::window_query(std::string_view label, WindowQuery query) {
    return with_window(label, [query](WebWindow& window) { return window_answer(window, query); });
}

std::expected<void, std::string> GtkPlatform::set_title(std::string_view label, const std::string& title) {
    return with_window(label, [&](WebWindow& window) { return window.set_title(title); });
}

std::expected<std::string, std::string> GtkPlatform::title(std::string_view label) {
    return with_window(label, [](WebWindow& window) { return window.title(); });
}

std::expected<void, std::string> GtkPlatform::set_theme(std::string_view label, Theme theme) {
    return with_window(label, [&](WebWindow&) -> std::expected<void, std::string> {
        set_theme_everywhere(theme);
        return {};
    });
}

void GtkPlatform::set_theme_everywhere(Theme theme) {
    // Process-wide on GTK 3 (see compat::set_prefer_dark).
    switch (theme) {
    case Theme::Light:
        compat::set_prefer_dark(false);
        break;
    case Theme::Dark:
        compat::set_prefer_dark(true);
        break;
    case Theme::System:
        compat::set_prefer_dark(m_initial_dark);
        break;
    }
}

std::expected<void, std::string> GtkPlatform::eval(std::string_view label, const std::string& script) {
    return eval_with_result(label, script, {});
}

std::expected<void, std::string> GtkPlatform::eval_with_result(std::string_view label, const std::string& script,
                                                               EvaluationDone done) {
    return with_window(label, [&](WebWindow& window) -> std::expected<void, std::string> {
        auto page = window.url();
        if (!page || page->empty()) {
            return std::unexpected(fmt::format("the web view of window {} has no page yet", label));
        }
        return window.evaluate(script, std::move(done));
    });
}

std::expected<void, std::string> GtkPlatform::snapshot_png(std::string_view label, const std::filesystem::path& file,
                                                           std::function<void(std::expected<void, std::string>)> done) {
    return with_window(label, [&](WebWindow& window) { return window.snapshot_png(file.string(), std::move(done)); });
}

std::expected<void, std::string> GtkPlatform::navigate(std::string_view label, const std::string& url) {
    return with_window(label, [&](WebWindow& window) { return window.navigate(url); });
}

std::expected<std::string, std::string> GtkPlatform::url(std::string_view label) {
    return with_window(label, [](WebWindow& window) { return window.url(); });
}

std::expected<void, std::string> GtkPlatform::emit_to_page(std::string_view label, std::string_view event,
                                                           const Json& payload) {
    const std::string script = fmt::format(
        "(() => {{ const api = window[{0}]; return api ? api.__internals.dispatchEvent({1}, {2}) : 0; }})()",
        Json(std::string(PAGE_OBJECT)).dump(), Json(std::string(event)).dump(),
        payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    return eval(label, script);
}

std::expected<void, std::string> GtkPlatform::create_menu_item(MenuItemId id, const MenuItemOptions& options) {
    return with_icons([&](StatusIcons& icons) { return icons.create_item(id, options); });
}

std::expected<void, std::string> GtkPlatform::set_menu_item_text(MenuItemId id, const std::string& text) {
    return with_icons([&](StatusIcons& icons) { return icons.set_text(id, text); });
}

std::expected<std::string, std::string> GtkPlatform::menu_item_text(MenuItemId id) {
    return with_icons([&](StatusIcons& icons) { return icons.text(id); });
}

std::expected<void, std::string> GtkPlatform::set_menu_item_checked(MenuItemId id, bool checked) {
    return with_icons([&](StatusIcons& icons) { return icons.set_checked(id, checked); });
}

std::expected<bool, std::string> GtkPlatform::menu_item_checked(MenuItemId id) {
    return with_icons([&](StatusIcons& icons) { return icons.checked(id); });
}

std::expected<void, std::string> GtkPlatform::create_tray(const TrayOptions& options) {
    return with_icons([&](StatusIcons& icons) { return icons.create_icon(options); });
}

std::expected<void, std::string> GtkPlatform::pick_folder(const FolderPickerOptions& options,
                                                          std::function<void(std::optional<std::filesystem::path>)> done) {
    assert_main_thread();
    if (!m_initialized) {
        return std::unexpected(std::string("the platform is not initialised"));
    }
    GtkWindow* parent = nullptr;
    if (options.parent_window) {
        if (WebWindow* window = this->window(*options.parent_window)) {
            parent = window->gtk_window();
        }
    }
    return show_folder_picker(parent, options, std::move(done));
}

void GtkPlatform::exit_process(int code) {
    // At once, without running static destructors under a live GTK: only the standard streams
    // are flushed.
    std::fflush(nullptr);
    ::_exit(code);
}

std::expected<void, std::string> GtkPlatform::relaunch(const std::filesystem::path& executable) {
    if (m_loop->begin_hand_over()) {
        m_loop->end_hand_over();
        return std::unexpected(std::string(RELAUNCH_OVERTAKEN_BY_QUIT));
    }
    auto started = relaunch_executable(executable);
    m_loop->end_hand_over();
    return started;
}

} // namespace framework::gtk
