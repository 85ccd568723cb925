#include "startup/app_runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <optional>

#include "backend/app_types.hpp"
#include "bridge/commands.hpp"
#include "bridge/injection.hpp"
#include "bridge/origin_policy.hpp"
#include "framework/updater.hpp"
#include "lifecycle/events.hpp"
#include "log/app_helpers.hpp"
#include "log/logging.hpp"
#include "startup/app_context.hpp"
#include "startup/startup_mode.hpp"
#include "startup/startup_page.hpp"
#include "startup/startup_task.hpp"
#include "state/desktop_settings.hpp"
#include "state/shell_locale.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "tray/icon.hpp"
#include "tray/labels.hpp"
#include "tray/setup.hpp"
#include "window/main_window.hpp"
#include "window/startup_loading.hpp"

namespace app_runtime {
namespace {

using window::main_window::MAIN_WINDOW_LABEL;

constexpr std::string_view CONTEXT_FAILED_LINE =
    "the generated application context failed during its creation";

// The context thread's hand-over: the assets in, the context out.
struct ContextJob {
  std::shared_ptr<const framework::AssetProvider> assets;
  std::optional<framework::Context> context;
};

// Nothing of a half-built context is usable and nothing has started yet: end at once.
[[noreturn]] void end_after_context_failure(std::string_view message) {
  if (!message.empty()) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(CONTEXT_FAILED_LINE.size()),
               CONTEXT_FAILED_LINE.data());
  std::fflush(stderr);
  std::_Exit(101);
}

void* context_thread_main(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  ::pthread_setname_np(::pthread_self(), "gen-app-context");
  try {
    auto context = try_generate_context(job->assets);
    if (!context) {
      end_after_context_failure(context.error());
    }
    job->context.emplace(std::move(*context));
  } catch (const std::exception& error) {
    end_after_context_failure(error.what());
  } catch (...) {
    end_after_context_failure("");
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack, started at once and waited for by join(),
// so that the main thread opens the display and assembles the rest meanwhile.
class ContextThread {
 public:
  explicit ContextThread(std::shared_ptr<const framework::AssetProvider> assets)
      : m_job(std::make_unique<ContextJob>(ContextJob{std::move(assets), std::nullopt})) {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0 ||
        ::pthread_attr_setstacksize(&attributes, CONTEXT_THREAD_STACK_BYTES) != 0) {
      app_helpers::stop_process("unable to create thread with 8MiB stack");
    }
    const int created = ::pthread_create(&m_thread, &attributes, context_thread_main, m_job.get());
    ::pthread_attr_destroy(&attributes);
    if (created != 0) {
      app_helpers::stop_process("unable to create thread with 8MiB stack");
    }
  }
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;
  ~ContextThread() {
    if (!m_joined) {
      ::pthread_join(m_thread, nullptr);
    }
  }

  framework::Context join() {
    ::pthread_join(m_thread, nullptr);
    m_joined = true;
    return std::move(*m_job->context);
  }

 private:
  std::unique_ptr<ContextJob> m_job;
  pthread_t m_thread{};
  bool m_joined = false;
};

BackendState& backend_state(const framework::AppHandle& app) { return app.state<BackendState>(); }

desktop_settings::DesktopSettings cached_settings(const framework::AppHandle& app) {
  return app.state<desktop_settings::DesktopSettingsCache>().get();
}

// The page URL as the URL parser serialises it (the text as reported when it does not parse),
// quoted only up to a short length: a page can make its own address as long as it likes.
std::string serialised_url(std::string_view url) {
  auto parsed = support::url::Url::parse(url);
  return support::text::quote_limited(parsed ? std::string_view(parsed->href()) : url);
}

// Whether the page being loaded is the dashboard, which gets the page bridge script.
bool page_of_backend_origin(const framework::Window& window, const framework::PageLoadEvent& load) {
  return bridge::origin_policy::page_of_backend_origin(backend_state(window.app_handle()).backend_url, load.url);
}

void refresh_labels(const framework::AppHandle& app, std::optional<bool> visible) {
  tray::labels::update_tray_menu_labels_with_visibility(app, shell_locale::DEFAULT_SHELL_LOCALE,
                                                        visible);
}

}  // namespace

int run(framework::Platform& platform, RunOptions options) {
  framework::App app = build_application(platform, std::move(options));
  const int code = app.run(handle_run_event);
  end_background_work(app.handle());
  return code;
}

void end_background_work(const framework::AppHandle& app) {
  // Every orderly way out has marked the quit already; a loop that ended otherwise has not.
  backend_state(app).mark_quitting();
  app.runtime().shutdown();
}

// Before anything reads the installation's resources: an update that a crash interrupted is
// finished or undone, so that one complete version is in place. When that put the previous
// program back, it is started in place of this process (unless a quit came first, which the event
// loop then takes up).
static void recover_interrupted_update(framework::Platform& platform) {
  const auto recovery = framework::updater::recover_at_launch(app_context::application_config().updater.names);
  if (recovery.failure) {
    app_helpers::append_startup_log(fmt::format("cannot finish an interrupted update: {}", *recovery.failure));
  }
  if (!recovery.done.empty()) {
    app_helpers::append_startup_log(recovery.done);
  }
  if (recovery.program_replaced) {
    app_helpers::append_startup_log("starting the restored program");
    if (auto started = platform.relaunch(recovery.executable); !started) {
      app_helpers::append_startup_log(fmt::format("cannot start the restored program: {}", started.error()));
    }
  }
}

framework::App build_application(framework::Platform& platform, RunOptions options) {
  // First, so that the tray picture is drawn while the rest of start-up runs.
  auto tray_image = std::make_shared<tray::icon::PendingImage>();
  app_helpers::append_startup_log("desktop process starting");
  const auto log_path =
      logging::resolve_desktop_log_path(app_helpers::default_root_dir(), app_helpers::DESKTOP_LOG_FILE_NAME);
  app_helpers::append_startup_log(fmt::format("desktop log path: {}", log_path.string()));

  recover_interrupted_update(platform);

  // The context (its icon decoded, its permission set built) is made while the display opens.
  ContextThread context_thread(options.assets ? options.assets : startup_page::embedded_assets());
  platform.prepare();

  framework::Builder builder;
  configure_plugins(builder);
  configure_window_events(builder);
  configure_page_load_events(builder);
  configure_page_boundaries(builder);
  configure_setup(builder);
  if (options.runtime) {
    builder.runtime(options.runtime);
  }
  builder.manage_shared(std::move(tray_image));
  builder.emplace_state<BackendState>();
  builder.emplace_state<desktop_settings::DesktopSettingsCache>(
      desktop_settings::read_desktop_settings(app_helpers::default_root_dir()));
  builder.invoke_handler(bridge::commands::invoke_handler);

  auto app = builder.build(context_thread.join(), platform);
  if (!app) {
    // A start-up error with no window to show it in (no display, a refused module folder, ...):
    // said in the desktop log and on standard error, and the process ends with code 1.
    const std::string message = fmt::format("error while building the Velmora application: {}", app.error());
    app_helpers::append_startup_log(message);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    platform.exit_process(1);
    // Only a platform that records the exit instead of ending the process (the headless one of
    // the tests) comes here; there is no application to go on with.
    app_helpers::stop_process(message);
  }
  return std::move(*app);
}

framework::Context generate_context(std::shared_ptr<const framework::AssetProvider> assets) {
  auto context = try_generate_context(std::move(assets));
  if (!context) {
    app_helpers::stop_process(context.error());
  }
  return std::move(*context);
}

std::expected<framework::Context, std::string> try_generate_context(
    std::shared_ptr<const framework::AssetProvider> assets) {
  framework::Context context;
  context.config = app_context::application_config();
  context.package = app_context::package_info();
  auto icon = startup_page::logo_icon(*assets);
  if (!icon) {
    return std::unexpected(std::move(icon.error()));
  }
  context.window_icon = std::move(*icon);
  // The permission authority comes last, from the finished set.
  auto permissions = app_context::permission_set();
  if (!permissions) {
    return std::unexpected(std::move(permissions.error()));
  }
  context.permissions = std::move(*permissions);
  context.assets = std::move(assets);
  return context;
}

// The single-instance socket's folder: the user's default, which every launch of the user shares
// whatever its environment, unless VELMORA_DESKTOP_INSTANCE_DIR names another one on purpose (test
// runs side by side; it must be private to the user like the default).
static std::filesystem::path single_instance_folder() {
  const char* folder = std::getenv("VELMORA_DESKTOP_INSTANCE_DIR");
  return folder != nullptr ? std::filesystem::path(folder) : std::filesystem::path();
}

void configure_plugins(framework::Builder& builder) {
  builder.plugin(framework::AutostartPlugin{})
      .plugin(framework::DialogPlugin{})
      .plugin(framework::ProcessPlugin{})
      .plugin(framework::UpdaterPlugin{})
      .plugin(framework::SingleInstancePlugin{
          [](const framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
            handle_second_instance(app, args, cwd);
          },
          single_instance_folder(),
          // A refused folder, a launch that could not be handed over, and a hand-over that the
          // running instance dropped, in desktop.log.
          [](const std::string& line) { app_helpers::append_desktop_log(line); }});
}

void configure_window_events(framework::Builder& builder) {
  builder.on_window_event(handle_window_event);
}

void configure_page_load_events(framework::Builder& builder) {
  builder.on_page_load([](const framework::Window& window, const framework::PageLoadEvent& load) {
    if (load.kind == framework::PageLoadEvent::Kind::Finished) {
      handle_page_load_finished(window, load);
    } else {
      handle_page_load_started(window, load);
    }
  });
  builder.on_app_resource([](const framework::Window& window, std::string_view path) {
    return window::startup_loading::startup_page_resource(window, path, startup_mode::STARTUP_MODE_ENV);
  });
}

void configure_page_boundaries(framework::Builder& builder) {
  // The shell's own events ("velmora://tray-restart-backend", "velmora://app-update-progress"):
  // a page may listen to them but not send them.
  builder.native_event_prefix("velmora://");
  // A top-level navigation that leaves the covered pages opens in the system browser when it is
  // http(s), as the page script does with links; any other goes nowhere.
  builder.on_navigation_refused([](const framework::Window& window, const std::string& url) {
    app_helpers::append_desktop_log(
        fmt::format("navigation of window {} away from the covered pages refused: {}", window.label(),
                    support::text::quote_limited(url)));
    (void)bridge::commands::desktop_bridge_open_external_url(url);
  });
}

void configure_setup(framework::Builder& builder) { builder.setup(handle_setup); }

std::expected<void, std::string> handle_setup(const framework::AppHandle& app) {
  if (auto tray = tray::setup::setup_tray(app); !tray) {
    app_helpers::append_startup_log(fmt::format("failed to initialize tray: {}", tray.error()));
  }
  const auto settings = cached_settings(app);
  bool visible = true;
  if (settings.silent_launch) {
    app_helpers::append_startup_log("silent launch enabled, keeping main window hidden");
    window::main_window::hide_main_window(app, app_helpers::append_desktop_log);
    visible = false;
  } else {
    app_helpers::append_startup_log("silent launch disabled, showing main window");
    window::main_window::show_main_window(app, app_helpers::append_desktop_log);
  }
  refresh_labels(app, visible);
  startup_task::spawn_startup_task(app);
  return {};
}

void handle_run_event(const framework::AppHandle& app, framework::RunEvent& event) {
  switch (event.kind) {
    case framework::RunEvent::Kind::ExitRequested:
      lifecycle::events::handle_exit_requested(app, event);
      break;
    case framework::RunEvent::Kind::Exit:
      lifecycle::events::handle_exit_event(app);
      break;
    case framework::RunEvent::Kind::Reopen:
      if (!event.has_visible_windows) {
        app_helpers::append_desktop_log("application reopen requested, showing main window");
        window::main_window::show_main_window(app, app_helpers::append_desktop_log);
        refresh_labels(app, true);
      }
      break;
  }
}

void handle_window_event(const framework::Window& window, framework::WindowEvent& event) {
  const auto app = window.app_handle();
  const bool quitting = backend_state(app).is_quitting();
  const auto settings = cached_settings(app);
  const bool is_main = window.label() == MAIN_WINDOW_LABEL;

  switch (event.kind) {
    case framework::WindowEvent::Kind::CloseRequested:
      if (!is_main || quitting) {
        return;
      }
      event.prevent_close();
      if (settings.close_to_tray) {
        window::main_window::hide_main_window(app, app_helpers::append_desktop_log);
        refresh_labels(app, false);
      } else {
        lifecycle::events::handle_tray_quit(app);
      }
      return;
    case framework::WindowEvent::Kind::Focused: {
      if (event.focused || !is_main || quitting) {
        return;
      }
      const auto minimized = window.is_minimized();
      if (minimized && *minimized) {
        window::main_window::hide_main_window(app, app_helpers::append_desktop_log);
        refresh_labels(app, false);
      }
      return;
    }
    default:
      return;
  }
}

void handle_page_load_started(const framework::Window& window, const framework::PageLoadEvent& load) {
  app_helpers::append_desktop_log(fmt::format("page-load started: {}", serialised_url(load.url)));
  if (page_of_backend_origin(window, load)) {
    app_helpers::inject_desktop_bridge(window);
  }
}

void handle_page_load_finished(const framework::Window& window, const framework::PageLoadEvent& load) {
  // The web process is up and the page drawn: a backend still starting gets its share back.
  backend_state(window.app_handle()).startup_priority.page_loaded();
  app_helpers::append_desktop_log(fmt::format("page-load finished: {}", serialised_url(load.url)));
  if (page_of_backend_origin(window, load)) {
    app_helpers::inject_desktop_bridge(window);
    return;
  }
  const auto page = support::url::Url::parse(load.url);
  if (page && window::startup_loading::should_apply_startup_loading_mode(window.label(), *page)) {
    window::startup_loading::startup_page_loaded(window.app_handle(), window);
  }
}

void handle_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd) {
  (void)args;
  (void)cwd;
  app_helpers::append_desktop_log("detected second instance launch, focusing existing main window");
  window::main_window::show_main_window(app, app_helpers::append_desktop_log);
  refresh_labels(app, true);
}

}  // namespace app_runtime
