// Page bridge commands' round trips as the dashboard makes them, through window.velmoraDesktop in
// the injected bridge script -> the page channel's module -> the framework -> the shell's command
// handler -> the page promise resolved:
//   isDesktopRuntime()  ("desktop_bridge_is_desktop_runtime"), the cheapest command;
//   getBackendState()   ("desktop_bridge_get_backend_state"), which connects to the backend on the
//                       main thread to see whether it runs. The backend is the demo backend
//                       (demo/backend.py) on a loopback port, started here and recorded as the shell's
//                       backend child, as the dashboard's backend is (so no launch plan is
//                       resolved on the way).
// Each against a bare user message through a minimal web-process module of the benchmark's own
// and a bare script message with reply, on the same web view, measured in the same run. Needs a
// display: run under xvfb-run.
//
// The page runs the calls and their references in blocks that take turns (see
// roundtrip_harness.hpp for how the time is taken and compared).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "backend/app_types.hpp"
#include "backend/child.hpp"
#include "bridge/commands.hpp"
#include "bridge/desktop.hpp"
#include "roundtrip_harness.hpp"
#include "support/fd.hpp"

extern char** environ;

namespace {

// Only guards against a backend that never listens.
constexpr auto BACKEND_LISTEN_DEADLINE = std::chrono::seconds(60);

std::optional<std::uint16_t> free_loopback_port() {
    const support::fd::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    return ntohs(address.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    const support::fd::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return socket && ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// The demo backend on `port`, in a process group of its own (which the handle ends with it),
// once it takes connections. The demo backend keeps Python's default queue of 5 connections waiting to
// be accepted, which the benchmark's thousands of pings (a connection each, one after another,
// thousands a second) overflow while its server thread waits for the processor on a busy machine:
// the kernel then drops a connection attempt, and the ping gives up before the attempt is
// repeated a second later. A real backend server keeps a queue of hundreds, and so does the
// demo backend here.
std::expected<backend::BackendChild, std::string> start_backend(std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    std::vector<std::string> argv{"python3",
                                  "-c",
                                  "import runpy, socketserver, sys; socketserver.TCPServer.request_queue_size = 1024; "
                                  "sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')",
                                  VELMORA_BENCH_DEMO_BACKEND,
                                  "--host",
                                  "127.0.0.1",
                                  "--port",
                                  port_text};
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::unexpected(std::string("cannot start python3: ") + std::strerror(spawned));
    }
    auto child = backend::BackendChild::adopt(pid);
    const auto deadline = std::chrono::steady_clock::now() + BACKEND_LISTEN_DEADLINE;
    while (!accepts_connections(port)) {
        auto ended = child.try_wait();
        if (!ended || *ended || std::chrono::steady_clock::now() > deadline) {
            return std::unexpected(std::string("the demo backend did not listen on port ") + port_text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return child;
}

}  // namespace

int main() {
    using namespace roundtrip;
    // The bridge script's start-up commands write the shell locale: keep them in a scratch home.
    char home_template[] = "/tmp/velmora-bench-home-XXXXXX";
    if (::mkdtemp(home_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path home = home_template;
    ::setenv("HOME", home_template, 1);
    ::unsetenv("VELMORA_ROOT");
    const auto port = free_loopback_port();
    auto backend = port ? start_backend(*port) : std::unexpected(std::string("no free loopback port"));
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        std::filesystem::remove_all(home);
        return 1;
    }
    ::setenv("VELMORA_BACKEND_URL", ("http://127.0.0.1:" + std::to_string(*port) + "/").c_str(), 1);
    // A connection attempt that the kernel still drops now and then is repeated after a second: the
    // ping waits for it rather than answering that the backend is not running.
    ::setenv("VELMORA_BRIDGE_BACKEND_PING_TIMEOUT_MS", "5000", 1);

    framework::gtk::GtkPlatform platform;
    const std::string backend_state = R"({"ok":true,"value":)" + BackendBridgeState{true, false, false, true}.to_json() + "}";
    Run run({Call{.label = "isDesktopRuntime()",
                  .command = "desktop_bridge_is_desktop_runtime",
                  .statement = "if ((await desktop.isDesktopRuntime()) !== true) { throw new Error('isDesktopRuntime() "
                               "did not answer true'); }",
                  .call_object = "{command: 'desktop_bridge_is_desktop_runtime', args: {}}",
                  .reply = R"({"ok":true,"value":true})",
                  .target = 1.10},
             Call{.label = "getBackendState()",
                  .command = "desktop_bridge_get_backend_state",
                  .statement = "{ const state = await desktop.getBackendState(); if (!state || state.running !== true) "
                               "{ throw new Error('getBackendState() answered ' + JSON.stringify(state)); } }",
                  .call_object = "{command: 'desktop_bridge_get_backend_state', args: {}}",
                  .reply = backend_state}});

    framework::Builder builder;
    builder.emplace_state<BackendState>();
    builder.invoke_handler([&](const framework::AppHandle& app, framework::Invoke& invoke) {
        run.arrive(Channel::Measured, invoke.command);
        return handle_loop_command(app, invoke, run) || bridge::commands::invoke_handler(app, invoke);
    });
    start_on_first_load(builder, platform, run, [&backend](const framework::Window& w) {
        // The backend becomes the shell's child, which the state ends and collects when it goes.
        auto child = w.app_handle().state<BackendState>().child.lock();
        if (child.poisoned()) {
            std::fprintf(stderr, "the backend child's lock is poisoned\n");
            w.app_handle().exit(0);
            return false;
        }
        *child = std::move(*backend);
        // The page bridge script, as the shell evaluates it in the dashboard.
        return eval_or_exit(w, bridge::desktop::desktop_bridge_bootstrap_script(), "inject the bridge script");
    });
    run.load_before = bench::load_average();
    const bool ran = build_and_run(builder, platform);
    const int status = ran ? report(run, "bridge") : 1;
    std::filesystem::remove_all(home);
    return status;
}
