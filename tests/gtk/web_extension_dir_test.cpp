// Where a program finds the module that WebKit's web processes load for the page channel: only a
// folder that holds the module alone and that nobody else can put code into, and the build's
// folder only for the build's programs. Every refusal says why.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "common/test_support.hpp"
#include "framework/gtk/web_extension_dir.hpp"

namespace {

namespace fs = std::filesystem;
using framework::gtk::find_web_extension_dir;

constexpr const char* MODULE = "libpage-channel-web-extension.so";

// A module folder holding the module, both as a build or an installation lays them out.
void lay_out(const fs::path& folder) {
    fs::create_directories(folder);
    test_support::write_file(folder / MODULE, "module");
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder / MODULE, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
}

TEST(WebExtensionDir, OnlyAFolderHoldingTheModuleAloneThatNobodyElseCanWriteIsTaken) {
    const test_support::TempDir scratch("velmora-web-extension-dir");
    const fs::path root = scratch.path();
    const fs::path installed = root / "app" / "bin";
    const fs::path program = installed / "velmora-desktop";
    const fs::path beside = installed / "web-extensions";
    const fs::path build_tree = root / "build";
    const fs::path built = build_tree / "src" / "web-extensions";
    const fs::path test_program = build_tree / "tests" / "gtk" / "gtk_tests";
    const auto folder = [](const fs::path& dir) { return "the page channel module folder " + dir.string(); };
    const auto module = [](const fs::path& dir) { return "the page channel module " + (dir / MODULE).string(); };
    const auto not_found = [](const fs::path& dir) {
        return "the page channel module " + std::string(MODULE) + " was not found in " + dir.string();
    };
    const auto stranger = [&](const fs::path& dir, const std::string& quoted) {
        return folder(dir) + " holds " + quoted + " beside the module (WebKit would load every module there)";
    };

    struct Case {
        std::string name;
        std::function<void()> arrange;  // on top of a good installed folder and a good build folder
        fs::path executable;
        std::variant<fs::path, std::string> expected;  // the folder taken, or the refusal
    };
    std::vector<Case> cases = {
        {"installed", [] {}, program, beside},
        {"build program beside its module", [] {}, build_tree / "src" / "velmora-desktop", built},
        {"test program of the build", [] {}, test_program, built},
        {"test program reached through a link to the build",
         [&] { fs::create_directory_symlink(build_tree, root / "link"); }, root / "link" / "tests" / "gtk" / "gtk_tests",
         built},
        {"no folder beside, not a build program", [&] { fs::remove_all(beside); }, program, not_found(beside)},
        {"no module in the folder", [&] { fs::remove(beside / MODULE); }, program, not_found(beside)},
        // WebKit loads every module of the folder: one beside ours, whoever wrote it, is refused,
        // and so is anything else there.
        {"a foreign module beside", [&] {
             test_support::write_file(beside / "zz-extra.so", "foreign");
             fs::permissions(beside / "zz-extra.so", fs::perms::all);
         },
         program, stranger(beside, "\"zz-extra.so\"")},
        {"any other file beside", [&] { test_support::write_file(beside / "README", "text"); }, program,
         stranger(beside, "\"README\"")},
        {"a folder beside", [&] { fs::create_directory(beside / "more"); }, program, stranger(beside, "\"more\"")},
        {"a name with a line break beside", [&] { test_support::write_file(beside / "a\nb.so", "x"); }, program,
         stranger(beside, "\"a\\nb.so\"")},
        {"folder writable by its group", [&] { fs::permissions(beside, fs::perms::group_write, fs::perm_options::add); },
         program, folder(beside) + " is writable by its group or by others (mode 0775)"},
        {"folder writable by others", [&] { fs::permissions(beside, fs::perms::others_write, fs::perm_options::add); },
         program, folder(beside) + " is writable by its group or by others (mode 0757)"},
        {"module writable by its group",
         [&] { fs::permissions(beside / MODULE, fs::perms::group_write, fs::perm_options::add); }, program,
         module(beside) + " is writable by its group or by others (mode 0775)"},
        {"module writable by others",
         [&] { fs::permissions(beside / MODULE, fs::perms::others_write, fs::perm_options::add); }, program,
         module(beside) + " is writable by its group or by others (mode 0757)"},
        {"folder a symbolic link", [&] {
             fs::rename(beside, root / "elsewhere");
             fs::create_directory_symlink(root / "elsewhere", beside);
         },
         program, folder(beside) + " is a symbolic link"},
        {"folder a regular file", [&] {
             fs::remove_all(beside);
             test_support::write_file(beside, "not a folder");
         },
         program, folder(beside) + " is not a folder"},
        {"module a symbolic link", [&] {
             fs::rename(beside / MODULE, root / "module.so");
             fs::create_symlink(root / "module.so", beside / MODULE);
         },
         program, module(beside) + " is a symbolic link"},
        {"module a folder", [&] {
             fs::remove(beside / MODULE);
             fs::create_directory(beside / MODULE);
         },
         program, module(beside) + " is not a regular file"},
        {"build folder writable by others",
         [&] { fs::permissions(built, fs::perms::others_write, fs::perm_options::add); }, test_program,
         folder(built) + " is writable by its group or by others (mode 0757)"},
        // A folder beside a build program that is there but refused is not passed over for the
        // build's folder.
        {"refused folder beside a test program", [&] {
             lay_out(test_program.parent_path() / "web-extensions");
             test_support::write_file(test_program.parent_path() / "web-extensions" / "zz-extra.so", "foreign");
         },
         test_program, stranger(test_program.parent_path() / "web-extensions", "\"zz-extra.so\"")},
    };
    if (::geteuid() == 0) {
        // Only root can give a file away.
        cases.push_back({"folder of another user", [&] { ASSERT_EQ(::chown(beside.c_str(), 65534, 65534), 0); },
                         program, folder(beside) + " belongs to another user (uid 65534)"});
        cases.push_back({"module of another user", [&] { ASSERT_EQ(::chown((beside / MODULE).c_str(), 65534, 65534), 0); },
                         program, module(beside) + " belongs to another user (uid 65534)"});
    }
    for (const auto& c : cases) {
        for (const auto& leftover : {root / "app", build_tree, root / "elsewhere", root / "link", root / "module.so"}) {
            fs::remove_all(leftover);
        }
        lay_out(beside);
        lay_out(built);
        fs::create_directories(test_program.parent_path());
        c.arrange();
        const auto found = find_web_extension_dir(c.executable, build_tree, built);
        // Both outcomes as text, so that every row is checked and a wrong one shows what it got.
        const std::string got = found ? "taken: " + found->string() : "refused: " + found.error();
        const auto* taken = std::get_if<fs::path>(&c.expected);
        EXPECT_EQ(got, taken != nullptr ? "taken: " + taken->string() : "refused: " + std::get<std::string>(c.expected))
            << c.name;
    }
    // A program outside the build never looks there, whatever it finds beside itself.
    fs::remove_all(beside);
    const auto outside = find_web_extension_dir(program, build_tree, built);
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), not_found(beside));
}

}  // namespace
