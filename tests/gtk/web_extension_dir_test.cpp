// Where a program finds the module that WebKit's web processes load for the page channel: only a
// folder that nobody else can put code into, and the build's folder only for the build's programs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/test_support.hpp"
#include "framework/gtk/web_extension_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::gtk::find_web_extension_dir;

constexpr const char* MODULE = "libapp-ipc-web-extension.so";

// A module folder holding the module, both as a build or an installation lays them out.
void lay_out(const fs::path& folder) {
    fs::create_directories(folder);
    test_support::write_file(folder / MODULE, "module");
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder / MODULE, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
}

TEST(WebExtensionDir, OnlyAFolderNobodyElseCanWriteIsTaken) {
    const test_support::TempDir scratch("velmora-web-extension-dir");
    const fs::path root = scratch.path();
    const fs::path installed = root / "app" / "bin";
    const fs::path beside = installed / "web-extensions";
    const fs::path build_tree = root / "build";
    const fs::path built = build_tree / "src" / "web-extensions";
    const fs::path test_program = build_tree / "tests" / "gtk" / "gtk_tests";
    const std::string missing = "the page channel module " + std::string(MODULE) + " was not found in ";

    struct Case {
        std::string name;
        std::function<void()> arrange;  // on top of a good installed folder and a good build folder
        fs::path executable;
        std::optional<fs::path> expected;  // nullopt: refused
    };
    std::vector<Case> cases = {
        {"installed", [] {}, installed / "velmora-desktop", beside},
        {"build program beside its module", [] {}, build_tree / "src" / "velmora-desktop", built},
        {"test program of the build", [] {}, test_program, built},
        {"no module beside, not a build program", [&] { fs::remove(beside / MODULE); },
         installed / "velmora-desktop", std::nullopt},
        {"folder writable by others", [&] { fs::permissions(beside, fs::perms::others_write, fs::perm_options::add); },
         installed / "velmora-desktop", std::nullopt},
        {"module writable by others",
         [&] { fs::permissions(beside / MODULE, fs::perms::others_write, fs::perm_options::add); },
         installed / "velmora-desktop", std::nullopt},
        {"folder a symbolic link", [&] {
             fs::rename(beside, root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", beside);
         },
         installed / "velmora-desktop", std::nullopt},
        {"module a symbolic link", [&] {
             fs::rename(beside / MODULE, root / "module.so");
             fs::create_symlink(root / "module.so", beside / MODULE);
         },
         installed / "velmora-desktop", std::nullopt},
        {"module a folder", [&] {
             fs::remove(beside / MODULE);
             fs::create_directory(beside / MODULE);
         },
         installed / "velmora-desktop", std::nullopt},
        {"build folder writable by others",
         [&] { fs::permissions(built, fs::perms::others_write, fs::perm_options::add); }, test_program, std::nullopt},
        {"test program reached through a link to the build", [&] { fs::create_directory_symlink(build_tree, root / "link"); },
         root / "link" / "tests" / "gtk" / "gtk_tests", built},
    };
    if (::geteuid() == 0) {
        // Only root can give a file away.
        cases.push_back({"folder of another user", [&] { ASSERT_EQ(::chown(beside.c_str(), 65534, 65534), 0); },
                         installed / "velmora-desktop", std::nullopt});
        cases.push_back({"module of another user", [&] { ASSERT_EQ(::chown((beside / MODULE).c_str(), 65534, 65534), 0); },
                         installed / "velmora-desktop", std::nullopt});
    }
    for (const auto& c : cases) {
        fs::remove_all(root / "app");
        fs::remove_all(build_tree);
        fs::remove_all(root / "elsewhere");
        fs::remove_all(root / "link");
        fs::remove(root / "module.so");
        lay_out(beside);
        lay_out(built);
        fs::create_directories(test_program.parent_path());
        c.arrange();
        const auto found = find_web_extension_dir(c.executable, build_tree, built);
        if (c.expected) {
            ASSERT_TRUE(found.has_value()) << c.name << ": " << found.error();
            EXPECT_EQ(*found, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(found.has_value()) << c.name << ": " << found.value();
            EXPECT_EQ(found.error(), missing + (c.executable.parent_path() / "web-extensions").string()) << c.name;
        }
    }
    // A program outside the build never looks there, whatever it finds beside itself.
    fs::remove_all(beside);
    const auto outside = find_web_extension_dir(installed / "velmora-desktop", build_tree, built);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), missing + beside.string());
}

}  // namespace
