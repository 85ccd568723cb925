// The application: a builder that gathers plug-ins, handlers, managed state and the command
// handler; the built application that runs the event loop; and the handle the application's code
// passes around (copyable, usable from any thread).
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "framework/config.hpp"
#include "framework/events.hpp"
#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include "framework/plugins.hpp"
#include "framework/tray.hpp"
#include "framework/window.hpp"
#include "support/async_runtime.hpp"


namespace framework {

class Platform;
class SingleInstanceListener;
namespace updater {
class UpdaterBuilder;
}
namespace detail {
class AppCore;
// Prints "state not managed for field `<type>`; call .manage() before using it" and aborts.
[[noreturn]] void abort_state_not_managed(const std::type_info& type);
}  // namespace detail

// How long a thread waits for the main thread to carry out a window or menu operation.
inline constexpr std::chrono::seconds MAIN_THREAD_WAIT_LIMIT{10};

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

    // The window with this label, when it exists now.
    [[nodiscard]] std::optional<Window> get_window(std::string_view label) const;
    [[nodiscard]] std::vector<Window> windows() const;

    // Managed state: one value per type, placed by Builder::manage or AppHandle::manage.
    // state<T>() stops the process with a fixed message when no T was placed.
    template <class T>
    [[nodiscard]] T& state() const {
        if (T* value = try_state<T>()) {
            return *value;
        }
        detail::abort_state_not_managed(typeid(T));
    }
    template <class T>
    [[nodiscard]] T* try_state() const {
        return static_cast<T*>(find_state(typeid(T)));
    }
    // Shared ownership of a managed value, for work that may outlive the App (a job on the
    // async run time): the App drops its managed state when it goes, the holder keeps the value.
    // Stops the process like state<T>() when no T was placed.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> shared_state() const {
        if (auto value = find_shared_state(typeid(T))) {
            return std::static_pointer_cast<T>(std::move(value));
        }
        detail::abort_state_not_managed(typeid(T));
    }
    // Places a value; false (and the value is dropped) when one of this type is already there.
    template <class T>
    bool manage(T value) const {
        return place_state(typeid(T), std::make_shared<T>(std::move(value)));
    }
    // The same for types that can be neither copied nor moved.
    template <class T, class... Args>
    bool emplace_state(Args&&... args) const {
        return place_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    }
    template <class T>
    bool manage_shared(std::shared_ptr<T> value) const {
        return place_state(typeid(T), std::move(value));
    }

    // Queues a job for the main thread. Fails with an error text when the event loop is gone.
    [[nodiscard]] std::expected<void, std::string> run_on_main_thread(std::function<void()> job) const;
    [[nodiscard]] bool on_main_thread() const;

    // Sends an event with a JSON payload to every page listening for it.
    [[nodiscard]] std::expected<void, std::string> emit(std::string_view event, Json payload) const;
    [[nodiscard]] std::expected<void, std::string> emit_to(std::string_view window_label,
                                                           std::string_view event,
                                                           Json payload) const;

    // Asks the application to exit: an exit request carrying `code`, which the run-event handler
    // may hold back. Any thread.
    void exit(int code) const;
    // Asks for a restart: an exit request that cannot be held back, then a fresh start of the
    // executable. Any thread.
    void request_restart() const;

    [[nodiscard]] support::async_runtime::AsyncRuntime& runtime() const;

    // Plug-in access. A plug-in that was not registered is a fixed stop, like missing state.
    [[nodiscard]] const AutostartManager& autostart() const;
    [[nodiscard]] DialogManager dialog() const;
    // A builder of the self-update facility, configured from AppConfig::updater; the installation
    // it updates is the one of the executable (see executable_path).
    [[nodiscard]] updater::UpdaterBuilder updater_builder() const;
    // The installation's resource directory: "resources" beside the executable's folder.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> resource_dir() const;
    // A path under the resource directory.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_resource(
        const std::filesystem::path& relative) const;

    [[nodiscard]] const AppConfig& config() const;
    [[nodiscard]] const PackageInfo& package_info() const;

    [[nodiscard]] const std::shared_ptr<detail::AppCore>& core() const { return m_core; }

private:
    [[nodiscard]] void* find_state(std::type_index type) const;
    [[nodiscard]] std::shared_ptr<void> find_shared_state(std::type_index type) const;
    bool place_state(std::type_index type, std::shared_ptr<void> value) const;

    std::shared_ptr<detail::AppCore> m_core;
};

using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using PageLoadHandler = std::function<void(const Window&, const PageLoadEvent&)>;
// The body of a path of the application scheme that no compiled-in file holds (the path as the
// page asked for it, e.g. "/startup-mode"), asked for by the page of the application scheme that
// the window shows; nullopt answers "Not Found". Main thread.
using AppResourceHandler = std::function<std::optional<std::string>(const Window&, std::string_view path)>;
// A top-level navigation that the window did not ask for left the pages its capabilities cover;
// it was stopped. The URL is where it was going (the handler may open it elsewhere).
using NavigationRefusedHandler = std::function<void(const Window&, const std::string& url)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
// Returns false when the command is not the application's: the framework then rejects the call
// with "command <name> not found". Returning true means the handler answered or took the
// responder out of the invoke to answer later. Runs on the main thread.
using InvokeHandler = std::function<bool(const AppHandle&, Invoke&)>;

class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    ~App();

    [[nodiscard]] AppHandle handle() const;

    // Runs the event loop on the calling thread (which becomes the main thread) until an exit
    // request passes. Creates the configured windows when the loop starts, then runs the setup
    // hook. Returns the process exit code: the code carried by the exit request that was let
    // through (0 when it carried none), 1 when the setup hook failed. After a restart request the
    // executable is started afresh instead.
    int run(RunEventHandler handler = {});

private:
    friend class Builder;
    App(std::shared_ptr<detail::AppCore> core, std::unique_ptr<SingleInstanceListener> listener);
    void end();
    std::shared_ptr<detail::AppCore> m_core;
    std::unique_ptr<SingleInstanceListener> m_listener;
};

class Builder {
public:
    Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;
    ~Builder();

    // Plug-ins are set up in the order they are registered.
    Builder& plugin(Plugin plugin);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& on_page_load(PageLoadHandler handler);
    Builder& on_app_resource(AppResourceHandler handler);
    Builder& on_navigation_refused(NavigationRefusedHandler handler);
    // Events whose names begin with `prefix` are the application's own: pages cannot emit them
    // (plugin:event|emit and emit_to refuse them).
    Builder& native_event_prefix(std::string prefix);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    // The async run time; when none is given, build() starts one with its default options.
    Builder& runtime(std::shared_ptr<support::async_runtime::AsyncRuntime> runtime);
    // The executable the resource directory, the autostart entry and a restart refer to (default:
    // this process's executable).
    Builder& executable_path(std::filesystem::path path);

    // One value per type; a second value of a type already placed is dropped.
    template <class T>
    Builder& manage(T value) {
        place_state(typeid(T), std::make_shared<T>(std::move(value)));
        return *this;
    }
    template <class T, class... Args>
    Builder& emplace_state(Args&&... args) {
        place_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
        return *this;
    }
    template <class T>
    Builder& manage_shared(std::shared_ptr<T> value) {
        place_state(typeid(T), std::move(value));
        return *this;
    }

    // Builds the application on `platform`, which must outlive the App; handles that outlive the
    // App fail their operations with an error text. With the single-instance plug-in, a launch
    // that finds a running instance hands its arguments over, ends through
    // Platform::exit_process(0) and, where that returns (headless), fails with
    // SECOND_INSTANCE_MESSAGE.
    [[nodiscard]] std::expected<App, std::string> build(Context context, Platform& platform);

private:
    void place_state(std::type_index type, std::shared_ptr<void> value);
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

}  // namespace framework
