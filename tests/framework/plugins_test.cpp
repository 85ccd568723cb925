// Plug-ins: launch at login, the folder picker, the resource directory and single instance.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "framework/process.hpp"
#include "framework/single_instance.hpp"
#include "common/test_support.hpp"
#include "harness.hpp"

namespace framework {
namespace {

using testing::basic_context;
using testing::eventually;
using testing::RunningApp;

// A temporary directory that also becomes an environment variable for the test's duration.
class ScopedDirEnv {
public:
    explicit ScopedDirEnv(const char* variable) : m_variable(variable) {
        // mkdtemp rewrites the six X's in place in the string's own buffer, which is why the
        // writable data() is passed and the result becomes the folder's path.
        std::string pattern = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
        // The old value is saved before setenv overwrites it, so the destructor can put it back; a
        // variable that was unset leaves m_old empty and is unset again afterwards.
        if (const char* old = std::getenv(variable)) {
            m_old = old;
        }
        ::setenv(variable, m_path.c_str(), 1);
    }
    // The variable is restored before the folder is removed, so nothing later in the test still
    // points at it.
    ~ScopedDirEnv() {
        if (m_old) {
            ::setenv(m_variable, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_variable);
        }
        // The error_code overload keeps remove_all from throwing out of a destructor when removal
        // fails.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    // Not owned: the caller's string must outlive the object, as the string literals in these
    // tests do.
    const char* m_variable;
    std::filesystem::path m_path;
    std::optional<std::string> m_old;
};

// Reads the whole file into a string; a file that cannot be opened yields an empty string because
// the stream iterator starts at its end.
std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Autostart, EntryIsWrittenAndRemovedUnderXdgConfigHome) {
    ScopedDirEnv config("XDG_CONFIG_HOME");
    // The executable path holds a space and one argument holds a percent sign, so the entry below
    // shows both escapes at work.
    AutostartManager manager("org.example.demo", "Demo", "/opt/demo app/bin/demo", {"--hidden", "100%"});
    std::filesystem::path entry = config.path() / "autostart" / "org.example.demo.desktop";
    EXPECT_EQ(manager.entry_path(), entry);

    EXPECT_EQ(manager.is_enabled(), false);
    ASSERT_TRUE(manager.enable());
    EXPECT_EQ(manager.is_enabled(), true);
    // In the Exec line the path with the space is quoted and "100%" becomes "100%%"; the plain
    // "--hidden" stays as it is.
    EXPECT_EQ(read(entry),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Demo\n"
              "Comment=Demo launches at login\n"
              "Exec=\"/opt/demo app/bin/demo\" --hidden 100%%\n"
              "StartupNotify=false\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // A second enable rewrites the same file, so the autostart folder still holds exactly one
    // entry.
    ASSERT_TRUE(manager.enable());  // enabling twice keeps one entry
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    ASSERT_TRUE(manager.disable());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(manager.is_enabled(), false);
    // Disabling an entry that no longer exists still reports success.
    EXPECT_TRUE(manager.disable());  // already off
}

TEST(Autostart, FallsBackToHomeAndReportsUnusableFolders) {
    ScopedDirEnv home("HOME");
    // Scoped only so that its destructor restores XDG_CONFIG_HOME after the next line overwrites
    // it with a relative path.
    ScopedDirEnv config("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored as the XDG rules say
    AutostartManager manager("demo", "Demo", "/usr/bin/demo", {});
    EXPECT_EQ(manager.entry_path(), home.path() / ".config" / "autostart" / "demo.desktop");

    // A file where the autostart folder should be: enabling fails with a display text.
    std::filesystem::create_directories(home.path() / ".config");
    // A regular file named "autostart" stands where the folder must be created, which makes folder
    // creation fail.
    std::ofstream(home.path() / ".config" / "autostart") << "not a folder";
    auto enabled = manager.enable();
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().starts_with("Failed to create the autostart folder")) << enabled.error();

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // With both variables unset, even the query fails, and it reports why.
    EXPECT_EQ(manager.is_enabled().error(), "Failed to locate the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

// The expected entry path and Exec line assume the harness's default identifier and executable
// path for RunningApp.
TEST(Autostart, PluginManagerUsesTheAppIdentityAndInjectedFailures) {
    ScopedDirEnv config("XDG_CONFIG_HOME");
    Builder builder;
    builder.plugin(AutostartPlugin{{"--minimized"}});
    RunningApp running(std::move(builder));
    running.start();
    const AutostartManager& manager = running.handle().autostart();
    EXPECT_EQ(manager.entry_path(), config.path() / "autostart" / "org.example.demo.desktop");
    EXPECT_NE(manager.entry_text().find("Exec=/opt/demo/bin/demo --minimized\n"), std::string::npos);

    // Failures are injected per operation name, so enable and the query each report their own text
    // until cleared.
    running.platform.fail("autostart_enable", "enable refused");
    running.platform.fail("autostart_is_enabled", "query refused");
    EXPECT_EQ(manager.enable().error(), "enable refused");
    EXPECT_EQ(manager.is_enabled().error(), "query refused");
    running.platform.clear_failure("autostart_enable");
    running.platform.clear_failure("autostart_is_enabled");
    ASSERT_TRUE(manager.enable());
    EXPECT_EQ(manager.is_enabled(), true);
    // A refused disable leaves the entry in place, so the query still answers true.
    running.platform.fail("autostart_disable", "disable refused");
    EXPECT_EQ(manager.disable().error(), "disable refused");
    EXPECT_EQ(manager.is_enabled(), true);
}

// EXPECT_DEATH runs each call in a child process; the regex is matched against what the child
// writes to standard error before it stops.
TEST(PluginsDeathTest, UnregisteredPluginIsAFixedStop) {
    headless::HeadlessPlatform platform;
    auto app = Builder().executable_path("/opt/demo/bin/demo").build(basic_context(), platform);
    ASSERT_TRUE(app);
    AppHandle handle = app->handle();
    EXPECT_DEATH((void)handle.autostart(), "state not managed for field `framework::AutostartManager`");
    EXPECT_DEATH((void)handle.dialog(), "state not managed for field `framework::DialogManager`");
}

TEST(FolderPicker, AnswersTheChoiceOrNothingOnCancel) {
    Builder builder;
    builder.plugin(DialogPlugin{});
    RunningApp running(std::move(builder));
    running.start();
    DialogManager dialog = running.handle().dialog();

    // The first launch asks with a start folder and a title but gets no answer set, which counts
    // as a cancel: success holding an empty optional.
    auto cancelled = dialog.blocking_pick_folder({"/home/user/projects", "Pick", "main"});
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);

    running.platform.set_folder_picker_answer("/srv/data");
    auto chosen = dialog.blocking_pick_folder();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::optional<std::filesystem::path>("/srv/data"));

    // The platform records every request in order: the first with its start folder and title, the
    // second with none.
    auto requests = running.platform.folder_picker_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].start_folder, std::optional<std::filesystem::path>("/home/user/projects"));
    EXPECT_EQ(requests[0].title, "Pick");
    EXPECT_FALSE(requests[1].start_folder);

    running.platform.fail("pick_folder", "no portal");
    EXPECT_EQ(dialog.blocking_pick_folder().error(), "no portal");

    // Starts as an error so that a callback that never ran would fail the check with "not run"
    // rather than pass.
    std::expected<std::optional<std::filesystem::path>, std::string> on_main = std::unexpected("not run");
    // The same call made from the loop's own thread is refused with an error instead of blocking.
    ASSERT_TRUE(running.platform.run_on_loop([&] { on_main = dialog.blocking_pick_folder(); }));
    EXPECT_EQ(on_main.error(), "the blocking folder picker cannot run on the main thread");
}

TEST(FolderPicker, FailsOnceTheLoopHasEnded) {
    Builder builder;
    builder.plugin(DialogPlugin{});
    RunningApp running(std::move(builder));
    running.start();
    // Quit is scheduled on the loop and the test waits for the loop to stop before asking, so the
    // picker meets an ended loop.
    ASSERT_TRUE(running.platform.run_on_loop([&] { running.platform.quit(); }));
    ASSERT_TRUE(running.platform.wait_until_stopped()) << "the platform's main loop did not stop";
    auto result = running.handle().dialog().blocking_pick_folder();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the event loop is not running any more");
}

// The resource folder is "resources" beside the folder that holds the executable:
// "/opt/demo/bin/demo" has parent "/opt/demo/bin", whose parent "/opt/demo" gives
// "/opt/demo/resources".
TEST(ResourceDir, BesideTheExecutablesFolder) {
    struct Case {
        const char* executable;
        std::expected<std::filesystem::path, std::string> expected;
    };
    // "/demo" has no folder above its own, and "demo" is relative; both yield the error text
    // instead of a path.
    for (const Case& c : {Case{"/opt/demo/bin/demo", std::filesystem::path("/opt/demo/resources")},
                          Case{"/usr/local/bin/demo", std::filesystem::path("/usr/local/resources")},
                          Case{"/demo", std::unexpected(std::string("cannot resolve the resource directory of executable `/demo`"))},
                          Case{"demo", std::unexpected(std::string("cannot resolve the resource directory of executable `demo`"))}}) {
        // Streaming the executable labels a failing case in the output.
        EXPECT_EQ(resource_dir_for(c.executable), c.expected) << c.executable;
    }
    RunningApp running;
    running.start();
    EXPECT_EQ(running.handle().resource_dir(), std::filesystem::path("/opt/demo/resources"));
    EXPECT_EQ(running.handle().resolve_resource("backend/app.py"), std::filesystem::path("/opt/demo/resources/backend/app.py"));
    // An absolute path is not resolved inside the resource folder; the call fails instead.
    EXPECT_FALSE(running.handle().resolve_resource("/etc/passwd"));
    // current_executable names the running test binary itself.
    EXPECT_EQ(current_executable()->filename(), "framework_tests");
}

// An identifier of its own per test, so that the per-user default folder
// ("/tmp/<identifier>-<uid>") is not another test's; the folder goes with the object.
class UniqueIdentifier {
public:
    // The process id in the identifier keeps concurrent test processes apart; the folder is
    // cleared at construction too, in case an earlier process with the same id left it behind.
    explicit UniqueIdentifier(std::string_view name)
        : m_identifier(fmt::format("org.example.{}.{}", name, ::getpid())),
          m_folder(default_single_instance_folder(m_identifier)) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    ~UniqueIdentifier() {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    [[nodiscard]] const std::string& identifier() const { return m_identifier; }
    [[nodiscard]] const std::filesystem::path& folder() const { return m_folder; }
    // A copy of the basic context with only the identifier replaced, so each launch in a test
    // shares this identifier.
    [[nodiscard]] Context context() const {
        Context context = basic_context();
        context.config.identifier = m_identifier;
        return context;
    }

private:
    std::string m_identifier;
    std::filesystem::path m_folder;
};

TEST(SingleInstance, SecondLaunchHandsOverWhateverItsRuntimeAndTemporaryFolders) {
    UniqueIdentifier unique("single");
    // The first launch gets an empty runtime folder; the check below that it stays empty shows the
    // socket was not put there.
    std::optional<ScopedDirEnv> runtime_dir(std::in_place, "XDG_RUNTIME_DIR");
    struct Handover {
        std::mutex mutex;
        std::vector<std::string> args;
        std::string cwd;
        bool on_worker = false;
        int count = 0;
    } handover;
    Builder first_builder;
    // The callback may run on another thread, so it writes under the mutex; it keeps only the
    // latest hand-over and counts every call.
    first_builder.plugin(SingleInstancePlugin{[&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(handover.mutex);
        handover.args = std::move(args);
        handover.cwd = std::move(cwd);
        handover.on_worker = app.runtime().on_worker_thread();
        ++handover.count;
    }});
    RunningApp first(std::move(first_builder), unique.context());
    first.start();
    // The socket lies in the user's own folder, chosen from the user id alone.
    EXPECT_EQ(unique.folder(), std::filesystem::path(fmt::format("/tmp/{}-{}", unique.identifier(), ::geteuid())));
    struct stat folder{};
    ASSERT_EQ(::lstat(unique.folder().c_str(), &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    // Masking with 07777 drops the file-type bits, so setuid, setgid and sticky bits would also
    // make this check fail; only 0700 passes.
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_EQ(folder.st_uid, ::geteuid());
    // The socket's name is the identifier followed by ".instance".
    EXPECT_TRUE(std::filesystem::is_socket(unique.folder() / (unique.identifier() + ".instance")));
    EXPECT_TRUE(std::filesystem::is_empty(runtime_dir->path()));

    // Later launches with another runtime and temporary folder, and with none, find the first.
    auto launch_again = [&](const char* what) {
        headless::HeadlessPlatform platform;
        Builder builder;
        builder.plugin(SingleInstancePlugin{[](const AppHandle&, std::vector<std::string>, std::string) {
            ADD_FAILURE() << "a later launch must not get hand-overs";
        }});
        // Without a RunningApp, the executable path is given here directly.
        auto second = builder.executable_path("/opt/demo/bin/demo").build(unique.context(), platform);
        // ASSERT_FALSE returns from the lambda only, so the second case still runs after a failure
        // in the first.
        ASSERT_FALSE(second) << what;
        EXPECT_EQ(second.error(), SECOND_INSTANCE_MESSAGE) << what;
        EXPECT_EQ(platform.process_exit_code(), 0) << what;
    };
    {
        ScopedDirEnv other_runtime("XDG_RUNTIME_DIR");
        ScopedDirEnv other_temporary("TMPDIR");
        launch_again("another XDG_RUNTIME_DIR and TMPDIR");
    }
    {
        // ScopedEnv given nullopt unsets the variable for the block and restores it afterwards.
        const test_support::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
        launch_again("no XDG_RUNTIME_DIR");
    }

    // The hand-overs reach the first instance asynchronously, so the test polls until both
    // launches have been counted.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(handover.mutex);
        return handover.count == 2;
    }));
    std::lock_guard lock(handover.mutex);
    // The later launches run in this process, so they hand over this process's arguments and
    // working directory.
    EXPECT_EQ(handover.args, current_arguments());
    EXPECT_EQ(handover.cwd, std::filesystem::current_path().string());
    EXPECT_TRUE(handover.on_worker);
}

// A regular file at the socket's path stands for what a dead instance left; the folder is made
// 0700 so the privacy check passes.
TEST(SingleInstance, AStaleSocketFromADeadInstanceIsTakenOver) {
    test_support::TempDir folder("single-instance");
    ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
    const std::filesystem::path socket = folder / "org.example.demo.instance";
    std::ofstream(socket) << "left behind";
    Builder builder;
    builder.plugin(SingleInstancePlugin{{}, folder.path()});
    RunningApp running(std::move(builder));
    ASSERT_TRUE(running.app);
    running.start();
    // No exit code means the launch did not end as a second instance.
    EXPECT_FALSE(running.platform.process_exit_code());
    // The leftover file has been replaced by a live socket.
    EXPECT_TRUE(std::filesystem::is_socket(socket));
    running.handle().exit(0);
    EXPECT_EQ(running.wait_for_exit(), 0);
    // Destroying the application destroys its listener, which is what removes the socket.
    running.app.reset();
    // The listener removes its socket when the application goes.
    EXPECT_FALSE(std::filesystem::exists(socket));
}

// A folder that is not the user's own private folder is refused before anything is looked up or
// created in it, and the launch then runs as an instance of its own.
TEST(SingleInstance, AFolderThatIsNotPrivateToTheUserIsRefused) {
    // The host application only provides a handle for the claims made directly below.
    RunningApp host;
    host.start();
    test_support::TempDir scratch("single-instance");
    const std::filesystem::path target = scratch / "target";
    // The symbolic-link case points at this private folder; the check that it stays empty shows
    // nothing was created through the link.
    std::filesystem::create_directory(target);
    ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
    const std::filesystem::path folder = scratch / "folder";
    struct Case {
        const char* what;
        std::function<bool()> make;
        std::string refusal;
    };
    std::vector<Case> cases{
        {"a symbolic link to a private folder", [&] { return ::symlink(target.c_str(), folder.c_str()) == 0; },
         fmt::format("the single-instance folder {} is a symbolic link or not a folder", folder.string())},
        {"a file", [&] { return static_cast<bool>(std::ofstream(folder) << "x"); },
         fmt::format("the single-instance folder {} is a symbolic link or not a folder", folder.string())},
        {"a folder open to others", [&] { return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0755) == 0; },
         fmt::format("the single-instance folder {} is open to other users (mode 755)", folder.string())},
        {"a folder open to its group alone", [&] { return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0750) == 0; },
         fmt::format("the single-instance folder {} is open to other users (mode 750)", folder.string())},
        {"a folder its group may write", [&] { return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0770) == 0; },
         fmt::format("the single-instance folder {} is open to other users (mode 770)", folder.string())},
    };
    // Giving a folder to another user needs root, so this case exists only when running as root.
    if (::geteuid() == 0) {
        cases.push_back({"another user's folder",
                         [&] { return ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), 65534, 65534) == 0; },
                         fmt::format("the single-instance folder {} belongs to user 65534, not to this user (0)", folder.string())});
    }
    // Each case first removes what the previous one made at the same path.
    for (const Case& c : cases) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        ASSERT_TRUE(c.make()) << c.what;
        // A refused folder is not an error: the claim succeeds with no listener, no hand-over and
        // the refusal text.
        auto claim = claim_single_instance("org.example.demo", host.handle(), {}, folder);
        ASSERT_TRUE(claim) << c.what << ": " << claim.error();
        EXPECT_EQ(claim->listener, nullptr) << c.what;
        EXPECT_FALSE(claim->handed_over) << c.what;
        EXPECT_EQ(claim->refusal, c.refusal) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(target)) << c.what << ": something was created through the link";
    }

    // Through the builder: the launch runs on its own instead of ending or failing.
    Builder builder;
    // The folder left by the last case (group-writable, or another user's when run as root) is
    // refused here too, so the app runs on its own.
    builder.plugin(SingleInstancePlugin{{}, folder});
    RunningApp own(std::move(builder));
    ASSERT_TRUE(own.app);
    own.start();
    EXPECT_FALSE(own.platform.process_exit_code());
    own.handle().exit(0);
    EXPECT_EQ(own.wait_for_exit(), 0);
}

// A socket that another user serves (here: bound by this user, listened on after switching to
// "nobody") gets nothing, and the launch runs on its own.
TEST(SingleInstance, ASocketServedByAnotherUserGetsNothing) {
    // Switching to another user with setresuid needs root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "playing another user needs root";
    }
    RunningApp host;
    host.start();
    test_support::TempDir folder("single-instance");
    ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
    const std::filesystem::path path = single_instance_socket_path("org.example.demo", folder.path());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the buffer leaves its last byte as zeroed by the
    // initializer, so sun_path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The child writes one byte to ready once it listens, and one byte to report saying whether it
    // received anything.
    int ready[2];
    int report[2];
    // How long the squatter waits for the launch's connection (it only guards against a hang).
    const int connection_limit_ms = static_cast<int>(test_support::scaled(std::chrono::seconds(10)).count());
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // Only async-signal-safe calls here: the test process has threads.
        int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The socket is bound as root and listened on only after switching to user 65534, which
        // makes the serving user differ from this one.
        if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0 || ::listen(listening, 4) != 0) {
            ::_exit(1);
        }
        (void)!::write(ready[1], "r", 1);
        // When no connection comes within the limit, received stays 0 and the child still reports
        // and exits.
        pollfd wait{listening, POLLIN, 0};
        char received = 0;
        if (::poll(&wait, 1, connection_limit_ms) == 1) {
            int client = ::accept(listening, nullptr, nullptr);
            char buffer[256];
            ssize_t got = 0;
            // Reads until the launch closes its side; any byte at all counts as a hand-over.
            while (client >= 0 && (got = ::read(client, buffer, sizeof buffer)) > 0) {
                received = 1;
            }
        }
        (void)!::write(report[1], &received, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    // The parent closed its copies of the write ends, so a child that exits before writing makes
    // this read return 0 instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the squatter did not start";

    // The socket is served by another user, so the claim succeeds but refuses to hand over, with
    // the refusal naming both users.
    auto claim = claim_single_instance("org.example.demo", host.handle(), {}, folder.path());
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(claim->listener, nullptr);
    EXPECT_FALSE(claim->handed_over);
    EXPECT_EQ(claim->refusal, fmt::format("the single-instance socket {} is served by user 65534, not by this user (0); "
                                          "nothing was handed over",
                                          path.string()));
    // Starts at 1 so that a failed read cannot pass as "nothing received".
    char received = 1;
    EXPECT_EQ(::read(report[0], &received, 1), 1);
    EXPECT_EQ(received, 0) << "the squatter received a hand-over";
    int status = 0;
    // Reaps the child and checks that it reached its normal exit after reporting.
    EXPECT_EQ(::waitpid(squatter, &status, 0), squatter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(ready[0]);
    ::close(report[0]);
}

}  // namespace
}  // namespace framework
