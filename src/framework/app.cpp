/*
 * Builds the public application objects on a shared detail::AppCore. AppHandle forwards window
 * lookup, state, events, exit requests and resource paths to the core. App owns the core and the
 * single-instance listener, runs the event loop, and relaunches the executable when a restart was
 * requested. Builder gathers plugins, handlers and state into CoreParts, and build turns them into
 * an App: it fills in defaults, claims the single instance, then initialises the platform with the
 * core as its event sink. Every failure after the core exists detaches it before returning;
 * otherwise App::end detaches and releases it.
 */
#include "framework/app.hpp"
#include "framework/updater.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <cxxabi.h>

#include <fmt/format.h>

#include "framework/detail/app_core.hpp"
#include "framework/process.hpp"
#include "framework/single_instance.hpp"
#include "support/async_runtime.hpp"

namespace framework {

namespace detail {

// Called when an accessor finds that its state was never set up. It prints the type name to stderr
// and ends the process, so accessors such as autostart() never hand out a reference to nothing.
void abort_state_not_managed(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; a nonzero
    // status or null result falls back to the mangled name.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    const char* name = status == 0 && demangled ? demangled.get() : type.name();
    std::fprintf(stderr, "state not managed for field `%s`; call .manage() before using it\n", name);
    // Flushed explicitly, since std::abort is not required to flush stdio streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

// --- AppHandle ----------------------------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    // A Window is built from the core and a label alone, so the label is checked here; an unknown
    // one gives nullopt.
    if (!m_core->has_window(label)) {
        return std::nullopt;
    }
    return Window(m_core, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
    std::vector<Window> out;
    for (std::string& label : m_core->window_labels()) {
        out.emplace_back(m_core, std::move(label));
    }
    return out;
}

void* AppHandle::find_state(std::type_index type) const {
    return m_core->find_state(type);
}

std::shared_ptr<void> AppHandle::find_shared_state(std::type_index type) const {
    return m_core->find_shared_state(type);
}

bool AppHandle::place_state(std::type_index type, std::shared_ptr<void> value) const {
    return m_core->place_state(type, std::move(value));
}

std::expected<void, std::string> AppHandle::run_on_main_thread(std::function<void()> job) const {
    return m_core->post(std::move(job));
}

bool AppHandle::on_main_thread() const {
    return m_core->on_main_thread();
}

std::expected<void, std::string> AppHandle::emit(std::string_view event, Json payload) const {
    return m_core->emit(std::nullopt, std::string(event), std::move(payload));
}

std::expected<void, std::string> AppHandle::emit_to(std::string_view window_label, std::string_view event,
                                                    Json payload) const {
    return m_core->emit(std::string(window_label), std::string(event), std::move(payload));
}

void AppHandle::exit(int code) const {
    // exit passes a code and no restart flag. request_restart passes the flag and no code, and
    // App::run reads the flag through restart_requested once the loop returns.
    m_core->request_exit(code, false);
}

void AppHandle::request_restart() const {
    m_core->request_exit(std::nullopt, true);
}

support::async_runtime::AsyncRuntime& AppHandle::runtime() const {
    return m_core->runtime();
}

const AutostartManager& AppHandle::autostart() const {
    const AutostartManager* manager = m_core->autostart();
    // Each of these accessors aborts through abort_state_not_managed when the core lacks its
    // plugin, rather than return an empty object.
    if (manager == nullptr) {
        detail::abort_state_not_managed(typeid(AutostartManager));
    }
    return *manager;
}

DialogManager AppHandle::dialog() const {
    if (!m_core->has_plugin_dialog()) {
        detail::abort_state_not_managed(typeid(DialogManager));
    }
    return DialogManager(m_core);
}

updater::UpdaterBuilder AppHandle::updater_builder() const {
    if (!m_core->updater()) {
        detail::abort_state_not_managed(typeid(updater::UpdaterBuilder));
    }
    return updater::UpdaterBuilder(m_core->updater());
}

std::expected<std::filesystem::path, std::string> AppHandle::resource_dir() const {
    return resource_dir_for(m_core->executable());
}

std::expected<std::filesystem::path, std::string> AppHandle::resolve_resource(
    const std::filesystem::path& relative) const {
    // The resource directory is resolved first, so its error wins over a bad relative path.
    auto dir = resource_dir();
    if (!dir) {
        return std::unexpected(dir.error());
    }
    // operator/ with an absolute right side discards the directory, so "/etc/x" would resolve to
    // "/etc/x" itself; an empty path would name the directory.
    if (relative.is_absolute() || relative.empty()) {
        return std::unexpected("a resource path must be relative and not empty: " + relative.string());
    }
    return *dir / relative;
}

const AppConfig& AppHandle::config() const {
    return m_core->context().config;
}

const PackageInfo& AppHandle::package_info() const {
    return m_core->context().package;
}

// --- App ----------------------------------------------------------------------------------------

App::App(std::shared_ptr<detail::AppCore> core, std::unique_ptr<SingleInstanceListener> listener)
    : m_core(std::move(core)), m_listener(std::move(listener)) {}
App::App(App&&) noexcept = default;

// The current application is torn down through end() before this object takes over the other's
// core and listener.
App& App::operator=(App&& other) noexcept {
    if (this != &other) {
        end();
        m_core = std::move(other.m_core);
        m_listener = std::move(other.m_listener);
    }
    return *this;
}

App::~App() {
    end();
}

void App::end() {
    // The listener is released before the core it was claimed with is detached and released.
    m_listener.reset();
    // A moved-from App holds a null core, so ending it only resets the listener.
    if (m_core) {
        m_core->detach();
        m_core->release();
        m_core.reset();
    }
}

AppHandle App::handle() const {
    return AppHandle(m_core);
}

int App::run(RunEventHandler handler) {
    // Blocks until the event loop returns; this code is returned whether or not a relaunch
    // follows.
    int code = m_core->run(std::move(handler));
    if (m_core->restart_requested()) {
        // Work still running on the pools (an exit clean-up, for one) finishes before the new
        // process starts.
        m_core->runtime().shutdown();
        // The pools are drained and the listener released before the relaunch, so the new process
        // does not start while this one still holds them.
        m_listener.reset();
        if (Platform* platform = m_core->platform()) {
            // A relaunch that a quit overtook and a real failure get different messages; both are
            // only printed, and the first run's code is still returned.
            if (auto relaunched = platform->relaunch(m_core->executable()); !relaunched) {
                std::fprintf(stderr,
                             relaunched.error() == RELAUNCH_OVERTAKEN_BY_QUIT
                                 ? "the application ends instead of restarting: %s\n"
                                 : "failed to restart the application: %s\n",
                             relaunched.error().c_str());
            }
        }
    }
    return code;
}

// --- Builder ------------------------------------------------------------------------------------

struct Builder::Parts {
    detail::CoreParts core;
};

Builder::Builder() : m_parts(std::make_unique<Parts>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

// Plugins and native event prefixes accumulate across calls, while each handler setter below
// replaces any earlier handler.
Builder& Builder::plugin(Plugin plugin) {
    m_parts->core.plugins.push_back(std::move(plugin));
    return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
    m_parts->core.window_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_page_load(PageLoadHandler handler) {
    m_parts->core.page_load_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_app_resource(AppResourceHandler handler) {
    m_parts->core.app_resource_handler = std::move(handler);
    return *this;
}
Builder& Builder::on_navigation_refused(NavigationRefusedHandler handler) {
    m_parts->core.navigation_refused_handler = std::move(handler);
    return *this;
}
Builder& Builder::native_event_prefix(std::string prefix) {
    m_parts->core.native_event_prefixes.push_back(std::move(prefix));
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    m_parts->core.setup = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_parts->core.invoke_handler = std::move(handler);
    return *this;
}
Builder& Builder::runtime(std::shared_ptr<support::async_runtime::AsyncRuntime> runtime) {
    m_parts->core.runtime = std::move(runtime);
    return *this;
}
Builder& Builder::executable_path(std::filesystem::path path) {
    m_parts->core.executable = std::move(path);
    return *this;
}
void Builder::place_state(std::type_index type, std::shared_ptr<void> value) {
    m_parts->core.state.emplace(type, std::move(value));
}

std::expected<App, std::string> Builder::build(Context context, Platform& platform) {
    // The parts are taken and replaced at once, so after build, even a failed one, the Builder is
    // empty and can be filled again.
    detail::CoreParts parts = std::move(m_parts->core);
    m_parts = std::make_unique<Parts>();
    parts.context = std::move(context);
    if (!parts.context.assets) {
        parts.context.assets = std::make_shared<AssetProvider>();
    }
    // An unset executable path is looked up from the running process; if that fails, build fails
    // before any core exists.
    if (parts.executable.empty()) {
        auto executable = current_executable();
        if (!executable) {
            return std::unexpected(executable.error());
        }
        parts.executable = std::move(*executable);
    }
    if (!parts.runtime) {
        // Only a runtime created here is marked owns_runtime; one passed in through runtime() is
        // not.
        auto runtime = support::async_runtime::AsyncRuntime::create({});
        if (!runtime) {
            return std::unexpected("the async run time cannot start: " + runtime.error());
        }
        parts.runtime = std::move(*runtime);
        parts.owns_runtime = true;
    }

    std::optional<SingleInstancePlugin> single_instance;
    // When several SingleInstancePlugin entries are given, the last one wins, since each match
    // overwrites the one before.
    for (const Plugin& plugin : parts.plugins) {
        if (const auto* found = std::get_if<SingleInstancePlugin>(&plugin)) {
            single_instance = *found;
        }
    }
    // An empty identifier falls back to product_name; the result keys the single-instance claim
    // and the platform setup.
    std::string identifier = parts.context.config.identifier.empty() ? parts.context.config.product_name
                                                                     : parts.context.config.identifier;
    // The platform alone needs the window icon (the logo's full-size pixels, 1 MB); the core's
    // copy of the context does not keep it.
    std::optional<Icon> window_icon = std::exchange(parts.context.window_icon, std::nullopt);
    auto core = std::make_shared<detail::AppCore>(std::move(parts), platform);

    std::unique_ptr<SingleInstanceListener> listener;
    if (single_instance) {
        // The default folder, which another user can take first, has the user's private fallback.
        std::filesystem::path fallback;
        // A fallback folder is only chosen when no folder was given: the plugin's own fallback
        // first, else a private folder computed from the identifier.
        if (single_instance->folder.empty()) {
            if (!single_instance->fallback.empty()) {
                fallback = single_instance->fallback;
            } else if (auto computed = private_single_instance_folder(identifier)) {
                fallback = std::move(*computed);
            }
        }
        auto claimed = claim_single_instance(identifier, AppHandle(core), single_instance->callback, single_instance->folder,
                                             fallback, single_instance->report);
        // No App exists yet to detach the core in its destructor, so each early return here
        // detaches it itself.
        if (!claimed) {
            core->detach();
            return std::unexpected(claimed.error());
        }
        // Each line goes to stderr and, when the plugin set one, to its report callback as well.
        const auto report = [&](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            if (single_instance->report) {
                single_instance->report(line);
            }
        };
        if (!claimed->note.empty()) {
            report(fmt::format("single instance: {}", claimed->note));
        }
        if (!claimed->failure.empty()) {
            // A running instance that cannot take this launch: it ends, saying so, with code 1.
            report(fmt::format("single instance: {}", claimed->failure));
            // build still returns an error after asking the platform to exit, so the caller never
            // receives an App for this launch.
            platform.exit_process(1);
            core->detach();
            return std::unexpected(claimed->failure);
        }
        // Code 0, because this launch did its job by passing its arguments on; the caller gets
        // SECOND_INSTANCE_MESSAGE as the error.
        if (claimed->handed_over) {
            // Another instance runs and has the arguments: this launch ends here.
            platform.exit_process(0);
            core->detach();
            return std::unexpected(std::string(SECOND_INSTANCE_MESSAGE));
        }
        // A refusal is not fatal: the launch goes on as its own instance, with no listener.
        if (!claimed->refusal.empty()) {
            report(fmt::format("single instance: {}; this launch runs on its own, without the hand-over",
                               claimed->refusal));
        }
        listener = std::move(claimed->listener);
    }
    PlatformSetup setup;
    // The platform receives a raw pointer to the core as its event sink; the returned App keeps
    // the core alive until end().
    setup.events = core.get();
    setup.assets = core->context().assets;
    setup.identifier = identifier;
    setup.product_name = core->context().config.product_name;
    setup.window_icon = std::move(window_icon);
    setup.content_security_policy = core->context().config.content_security_policy;
    // On failure the listener is released before the core is detached, in the same order App::end
    // uses.
    if (auto initialised = platform.initialize(std::move(setup)); !initialised) {
        listener.reset();
        core->detach();
        return std::unexpected(initialised.error());
    }

    return App(std::move(core), std::move(listener));
}

}  // namespace framework
