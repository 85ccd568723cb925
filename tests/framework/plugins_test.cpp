// Plug-ins: launch at login, the folder picker, the resource directory and single instance.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "framework/process.hpp"
#include "framework/single_instance.hpp"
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
        std::string pattern = (std::filesystem::temp_directory_path() / "fwtest-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
        if (const char* old = std::getenv(variable)) {
            m_old = old;
        }
        ::setenv(variable, m_path.c_str(), 1);
    }
    ~ScopedDirEnv() {
        if (m_old) {
            ::setenv(m_variable, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_variable);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    const char* m_variable;
    std::filesystem::path m_path;
    std::optional<std::string> m_old;
};

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Autostart, EntryIsWrittenAndRemovedUnderXdgConfigHome) {
    ScopedDirEnv config("XDG_CONFIG_HOME");
    AutostartManager manager("org.example.demo", "Demo", "/opt/demo app/bin/demo", {"--hidden", "100%"});
    std::filesystem::path entry = config.path() / "autostart" / "org.example.demo.desktop";
    EXPECT_EQ(manager.entry_path(), entry);

    EXPECT_EQ(manager.is_enabled(), false);
    ASSERT_TRUE(manager.enable());
    EXPECT_EQ(manager.is_enabled(), true);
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
    ASSERT_TRUE(manager.enable());  // enabling twice keeps one entry
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);

    ASSERT_TRUE(manager.disable());
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(manager.is_enabled(), false);
    EXPECT_TRUE(manager.disable());  // already off
}

TEST(Autostart, FallsBackToHomeAndReportsUnusableFolders) {
    ScopedDirEnv home("HOME");
    ScopedDirEnv config("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", "relative/path", 1);  // not absolute: ignored as the XDG rules say
    AutostartManager manager("demo", "Demo", "/usr/bin/demo", {});
    EXPECT_EQ(manager.entry_path(), home.path() / ".config" / "autostart" / "demo.desktop");

    // A file where the autostart folder should be: enabling fails with a display text.
    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "autostart") << "not a folder";
    auto enabled = manager.enable();
    ASSERT_FALSE(enabled);
    EXPECT_TRUE(enabled.error().starts_with("Failed to create the autostart folder")) << enabled.error();

    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(manager.is_enabled().error(), "Failed to locate the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

TEST(Autostart, PluginManagerUsesTheAppIdentityAndInjectedFailures) {
    ScopedDirEnv config("XDG_CONFIG_HOME");
    Builder builder;
    builder.plugin(AutostartPlugin{{"--minimized"}});
    RunningApp running(std::move(builder));
    running.start();
    const AutostartManager& manager = running.handle().autostart();
    EXPECT_EQ(manager.entry_path(), config.path() / "autostart" / "org.example.demo.desktop");
    EXPECT_NE(manager.entry_text().find("Exec=/opt/demo/bin/demo --minimized\n"), std::string::npos);

    running.platform.fail("autostart_enable", "enable refused");
    running.platform.fail("autostart_is_enabled", "query refused");
    EXPECT_EQ(manager.enable().error(), "enable refused");
    EXPECT_EQ(manager.is_enabled().error(), "query refused");
    running.platform.clear_failure("autostart_enable");
    running.platform.clear_failure("autostart_is_enabled");
    ASSERT_TRUE(manager.enable());
    EXPECT_EQ(manager.is_enabled(), true);
    running.platform.fail("autostart_disable", "disable refused");
    EXPECT_EQ(manager.disable().error(), "disable refused");
    EXPECT_EQ(manager.is_enabled(), true);
}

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

    auto cancelled = dialog.blocking_pick_folder({"/home/user/projects", "Pick", "main"});
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);

    running.platform.set_folder_picker_answer("/srv/data");
    auto chosen = dialog.blocking_pick_folder();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, std::optional<std::filesystem::path>("/srv/data"));

    auto requests = running.platform.folder_picker_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].start_folder, std::optional<std::filesystem::path>("/home/user/projects"));
    EXPECT_EQ(requests[0].title, "Pick");
    EXPECT_FALSE(requests[1].start_folder);

    running.platform.fail("pick_folder", "no portal");
    EXPECT_EQ(dialog.blocking_pick_folder().error(), "no portal");

    std::expected<std::optional<std::filesystem::path>, std::string> on_main = std::unexpected("not run");
    ASSERT_TRUE(running.platform.run_on_loop([&] { on_main = dialog.blocking_pick_folder(); }));
    EXPECT_EQ(on_main.error(), "the blocking folder picker cannot run on the main thread");
}

TEST(FolderPicker, FailsOnceTheLoopHasEnded) {
    Builder builder;
    builder.plugin(DialogPlugin{});
    RunningApp running(std::move(builder));
    running.start();
    ASSERT_TRUE(running.platform.run_on_loop([&] { running.platform.quit(); }));
    ASSERT_TRUE(running.platform.wait_until_stopped());
    auto result = running.handle().dialog().blocking_pick_folder();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the event loop is not running any more");
}

TEST(ResourceDir, BesideTheExecutablesFolder) {
    struct Case {
        const char* executable;
        std::expected<std::filesystem::path, std::string> expected;
    };
    for (const Case& c : {Case{"/opt/demo/bin/demo", std::filesystem::path("/opt/demo/resources")},
                          Case{"/usr/local/bin/demo", std::filesystem::path("/usr/local/resources")},
                          Case{"/demo", std::unexpected(std::string("cannot resolve the resource directory of executable `/demo`"))},
                          Case{"demo", std::unexpected(std::string("cannot resolve the resource directory of executable `demo`"))}}) {
        EXPECT_EQ(resource_dir_for(c.executable), c.expected) << c.executable;
    }
    RunningApp running;
    running.start();
    EXPECT_EQ(running.handle().resource_dir(), std::filesystem::path("/opt/demo/resources"));
    EXPECT_EQ(running.handle().resolve_resource("backend/app.py"), std::filesystem::path("/opt/demo/resources/backend/app.py"));
    EXPECT_FALSE(running.handle().resolve_resource("/etc/passwd"));
    EXPECT_EQ(current_executable()->filename(), "framework_tests");
}

TEST(SingleInstance, SecondLaunchHandsOverItsArgumentsAndEnds) {
    ScopedDirEnv runtime_dir("XDG_RUNTIME_DIR");
    struct Handover {
        std::mutex mutex;
        std::vector<std::string> args;
        std::string cwd;
        std::thread::id thread;
        bool on_worker = false;
        int count = 0;
    } handover;
    Builder first_builder;
    first_builder.plugin(SingleInstancePlugin{[&](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
        std::lock_guard lock(handover.mutex);
        handover.args = std::move(args);
        handover.cwd = std::move(cwd);
        handover.on_worker = app.runtime().on_worker_thread();
        ++handover.count;
    }});
    RunningApp first(std::move(first_builder));
    first.start();
    EXPECT_TRUE(std::filesystem::exists(runtime_dir.path() / "org.example.demo.instance"));

    headless::HeadlessPlatform second_platform;
    Builder second_builder;
    second_builder.plugin(SingleInstancePlugin{[](const AppHandle&, std::vector<std::string>, std::string) {
        ADD_FAILURE() << "the second launch must not get hand-overs";
    }});
    auto second = second_builder.executable_path("/opt/demo/bin/demo").build(basic_context(), second_platform);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), SECOND_INSTANCE_MESSAGE);
    EXPECT_EQ(second_platform.process_exit_code(), 0);

    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(handover.mutex);
        return handover.count == 1;
    }));
    std::lock_guard lock(handover.mutex);
    EXPECT_EQ(handover.args, current_arguments());
    EXPECT_EQ(handover.cwd, std::filesystem::current_path().string());
    EXPECT_TRUE(handover.on_worker);
}

TEST(SingleInstance, AStaleSocketFromADeadInstanceIsTakenOver) {
    ScopedDirEnv runtime_dir("XDG_RUNTIME_DIR");
    std::ofstream(runtime_dir.path() / "org.example.demo.instance") << "left behind";
    Builder builder;
    builder.plugin(SingleInstancePlugin{});
    RunningApp running(std::move(builder));
    ASSERT_TRUE(running.app);
    running.start();
    EXPECT_FALSE(running.platform.process_exit_code());
    running.handle().exit(0);
    EXPECT_EQ(running.wait_for_exit(), 0);
    running.app.reset();
    // The listener removes its socket when the application goes.
    EXPECT_FALSE(std::filesystem::exists(runtime_dir.path() / "org.example.demo.instance"));
}

}  // namespace
}  // namespace framework
