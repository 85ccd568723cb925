#pragma once
// Process entry and application assembly: the first log lines, the builder with its plug-ins,
// handlers and managed state, the application context built on a thread of its own, and the event
// loop. Also the handlers through which the framework reports to the shell.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/assets.hpp"
#include "framework/config.hpp"
#include "framework/events.hpp"
#include "framework/platform.hpp"

namespace app_runtime {

// The stack of the thread that builds the application context.
inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8'388'608;

// What differs between the real process and a test run; the defaults are the real process's.
struct RunOptions {
  // The async run time; the framework starts one when none is given.
  std::shared_ptr<support::async_runtime::AsyncRuntime> runtime;
  // The embedded startup page; the compiled-in one when none is given.
  std::shared_ptr<const framework::AssetProvider> assets;
};

// Assembles the application on `platform`, runs its event loop on the calling thread and returns
// the process exit code once the loop has ended (0 after the orderly quit).
[[nodiscard]] int run(framework::Platform& platform, RunOptions options = {});

// Called once the event loop has ended, while the App still exists, from a thread outside the run
// time's pools: the work the application left on the async run time ends before the process does.
// A start-up wait still polling the backend sees the quit at its next poll, stops what it started
// and reports; the run time then takes no more work and its threads are joined. run() does this
// itself.
void end_background_work(const framework::AppHandle& app);

// Everything run() does before the event loop: the first log lines, the recovery of an update that
// a crash interrupted, the builder with its plug-ins, handlers and managed state, the context built
// on its own thread, and the application built on `platform`. A build failure is logged, written
// to standard error, and ends the process with code 1. The caller runs the application with
// handle_run_event.
[[nodiscard]] framework::App build_application(framework::Platform& platform, RunOptions options = {});

// The application context from compiled-in values and the startup page's assets. A compiled-in
// value that does not parse (which cannot happen with the values of this program) is a fixed stop;
// on the context thread of run() it ends the process with exit code 101.
[[nodiscard]] framework::Context generate_context(
    std::shared_ptr<const framework::AssetProvider> assets);
// The same with the failure as a value.
[[nodiscard]] std::expected<framework::Context, std::string> try_generate_context(
    std::shared_ptr<const framework::AssetProvider> assets);

// The handlers, installed by run() and exposed for tests.
void configure_plugins(framework::Builder& builder);
void configure_window_events(framework::Builder& builder);
// Page loads, and the answers of the application scheme beyond its files (the startup mode).
void configure_page_load_events(framework::Builder& builder);
// Pages may not send the shell's own events; top-level navigations away from the covered pages
// open in the system browser (http(s)) or nowhere.
void configure_page_boundaries(framework::Builder& builder);
void configure_setup(framework::Builder& builder);

[[nodiscard]] std::expected<void, std::string> handle_setup(const framework::AppHandle& app);
void handle_run_event(const framework::AppHandle& app, framework::RunEvent& event);
void handle_window_event(const framework::Window& window, framework::WindowEvent& event);
void handle_page_load_started(const framework::Window& window, const framework::PageLoadEvent& load);
void handle_page_load_finished(const framework::Window& window, const framework::PageLoadEvent& load);
void handle_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args,
                            const std::string& cwd);

}  // namespace app_runtime
