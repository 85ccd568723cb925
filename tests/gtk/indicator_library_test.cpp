// The status-bar indicator library, loaded when the first icon is made: one table for the whole
// process whatever the threads, failures that name the library and the cause, and status-bar icons
// whose library cannot be loaded: their menus work, no indicator is made, and the failure is
// reported once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>

#include "common/library_loader_checks.hpp"
#include "common/test_support.hpp"
#include "framework/gtk/indicator_library.hpp"
#include "framework/gtk/tray_gtk.hpp"
#include "gtk_harness.hpp"
#include "support/fd.hpp"
#include "support/loaded_library.hpp"

namespace {

namespace indicator_library = framework::gtk::indicator_library;
using gtk_test::pump_until;

TEST(IndicatorLibrary, LoadsOnceForAllThreads) {
    EXPECT_NE(test_support::first_use_from_threads([] { return indicator_library::library(); }), nullptr);
}

// The failures of opening a file are the shared loader's (its own test); here, what names this
// library: the file it loads, and the first of its functions.
TEST(IndicatorLibrary, FailuresNameTheLibraryAndTheCause) {
    test_support::expect_failures_name_the_library(indicator_library::load, "libz.so.1", "app_indicator_new");
    EXPECT_STREQ(indicator_library::LIBRARY_FILE, "libayatana-appindicator3.so.1");
}

// Standard error goes into a pipe for the life of the object. Both ends are non-blocking: a writer
// that fills the pipe loses output rather than hangs the test.
class StderrPipe {
public:
    StderrPipe() {
        int fds[2] = {-1, -1};
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("cannot make a pipe for standard error");
        }
        m_read = support::fd::UniqueFd(fds[0]);
        support::fd::UniqueFd write_end(fds[1]);
        std::fflush(stderr);
        m_saved = support::fd::UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
        if (!m_saved || ::dup2(write_end.get(), STDERR_FILENO) < 0) {
            throw std::runtime_error("cannot redirect standard error");
        }
    }
    ~StderrPipe() {
        std::fflush(stderr);
        ::dup2(m_saved.get(), STDERR_FILENO);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // What has been written so far.
    const std::string& text() {
        std::fflush(stderr);
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(m_read.get(), buffer, sizeof buffer)) > 0) {
            m_text.append(buffer, static_cast<std::size_t>(n));
        }
        return m_text;
    }

private:
    support::fd::UniqueFd m_read;
    support::fd::UniqueFd m_saved;
    std::string m_text;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// A library that cannot be loaded, loaded once like the real one, with the threads that asked.
std::mutex g_asked_mutex;
std::vector<std::thread::id> g_asked_from;

indicator_library::Loaded absent_library() {
    {
        std::lock_guard lock(g_asked_mutex);
        g_asked_from.push_back(std::this_thread::get_id());
    }
    static const std::expected<indicator_library::Functions, std::string> LOADED =
        indicator_library::load("libvelmora-absent.so.0");
    return support::loaded_library::table(LOADED);
}

std::vector<std::thread::id> asked_from() {
    std::lock_guard lock(g_asked_mutex);
    return g_asked_from;
}

TEST(IndicatorLibrary, IconsWithoutTheLibraryKeepTheirMenusAndReportTheFailureOnce) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    test_support::TempDir dir;
    StderrPipe err;
    const std::size_t asked_before = asked_from().size();  // by earlier runs of this test in the process
    std::vector<framework::MenuItemId> activated;
    framework::gtk::StatusIcons icons(
        dir.path(), {.item_activated = [&](framework::MenuItemId id) { activated.push_back(id); }, .icon_event = {}},
        absent_library);
    using Kind = framework::MenuItemOptions::Kind;
    ASSERT_TRUE(icons.create_item(1, {Kind::Item, "show", "Show window", true, false}));
    ASSERT_TRUE(icons.create_item(2, {Kind::Check, "silent", "Silent start", true, false}));
    ASSERT_TRUE(icons.create_item(3, {Kind::Item, "quit", "Quit", true, false}));

    // With an image: the library is asked for on the worker that writes the image.
    framework::TrayOptions with_image;
    with_image.id = "with-image";
    with_image.icon = framework::Icon{std::vector<std::uint8_t>(16 * 16 * 4, 0xff), 16, 16};
    with_image.tooltip = "Tray";
    with_image.menu = {1, 2};
    ASSERT_TRUE(icons.create_icon(with_image));
    const std::string report =
        "cannot load libvelmora-absent.so.0: libvelmora-absent.so.0: cannot open shared object file: No such file "
        "or directory; no status-bar icon is shown\n";
    ASSERT_TRUE(pump_until([&] { return err.text().find(report) != std::string::npos; }))
        << "the library's failure was not reported; standard error: " << err.text();
    ASSERT_EQ(asked_from().size(), asked_before + 1);
    EXPECT_NE(asked_from()[asked_before], std::this_thread::get_id()) << "the library was loaded on the main thread";
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "with-image-1.png"));

    // Without an image: asked for where the icon is made, and not reported again.
    framework::TrayOptions without_image;
    without_image.id = "without-image";
    without_image.menu = {3};
    ASSERT_TRUE(icons.create_icon(without_image));
    ASSERT_EQ(asked_from().size(), asked_before + 2);
    EXPECT_EQ(asked_from()[asked_before + 1], std::this_thread::get_id());
    EXPECT_EQ(icons.indicator("with-image"), nullptr);
    EXPECT_EQ(icons.indicator("without-image"), nullptr);

    // The menus hold their items and follow the program's changes and the user's choices.
    GList* children = gtk_container_get_children(GTK_CONTAINER(icons.menu("with-image")));
    ASSERT_EQ(g_list_length(children), 2U);
    GtkMenuItem* show = GTK_MENU_ITEM(g_list_nth_data(children, 0));
    GtkCheckMenuItem* silent = GTK_CHECK_MENU_ITEM(g_list_nth_data(children, 1));
    g_list_free(children);
    ASSERT_TRUE(icons.set_text(1, "Open window"));
    EXPECT_EQ(*icons.text(1), "Open window");
    EXPECT_STREQ(gtk_menu_item_get_label(show), "Open window");
    ASSERT_TRUE(icons.set_checked(2, true));
    EXPECT_TRUE(gtk_check_menu_item_get_active(silent));
    gtk_menu_item_activate(GTK_MENU_ITEM(silent));
    gtk_menu_item_activate(show);
    EXPECT_FALSE(*icons.checked(2));
    EXPECT_EQ(activated, (std::vector<framework::MenuItemId>{2, 1}));
    children = gtk_container_get_children(GTK_CONTAINER(icons.menu("without-image")));
    EXPECT_EQ(g_list_length(children), 1U);
    g_list_free(children);

    const std::string& written = err.text();
    EXPECT_EQ(occurrences(written, "libvelmora-absent.so.0"), 2U) << written;  // the one report names it twice
    EXPECT_EQ(written.find("CRITICAL"), std::string::npos) << written;
    EXPECT_EQ(written.find("WARNING"), std::string::npos) << written;
}

}  // namespace
