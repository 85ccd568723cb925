// The status-bar icon, its menu, and changes to texts and marks from any thread.
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/tray.hpp"
#include "harness.hpp"

namespace framework {
namespace {

using testing::RunningApp;

// Filled by the setup hook only after every item, the menu and the icon were built, so an empty
// optional tells a test that setup stopped early; the tests later change texts and marks through
// these handles.
struct TrayHandles {
    MenuItem toggle;
    CheckMenuItem silent;
    MenuItem quit;
};

// Collects what the tray callbacks report together with the id of the thread each ran on; the
// mutex is needed because the callbacks run on the event loop's thread while the test thread
// reads, and both vectors grow together, so events[i] came from threads[i].
struct Seen {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    void add(std::string text) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(text));
        threads.push_back(std::this_thread::get_id());
    }
};

// Builds the menu and the icon on the main thread, in the setup hook, as an application does.
Builder tray_builder(std::optional<TrayHandles>& handles, Seen& seen, std::string& setup_error) {
    Builder builder;
    // Every failure writes setup_error and still returns success ({}), so that start() finishes
    // and the test can read which step failed instead of facing an application that did not start.
    builder.setup([&](const AppHandle& app) -> std::expected<void, std::string> {
        auto toggle = MenuItem::with_id(app, "toggle", "Hide");
        auto silent = CheckMenuItem::with_id(app, "silent", "Silent", true);
        auto separator = PredefinedMenuItem::separator(app);
        auto quit = MenuItem::with_id(app, "quit", "Quit");
        // Any failed item creation maps to one fixed text, which is why the create_menu_item case
        // of CreationFailuresCarryTheirText expects this message and not the text the platform
        // failed with.
        if (!toggle || !silent || !separator || !quit) {
            setup_error = "item creation failed";
            return {};
        }
        auto menu = Menu::with_items(app, {*toggle, *silent, *separator, *quit});
        if (!menu) {
            setup_error = menu.error();
            return {};
        }
        // A 4 by 4 icon at 4 bytes a pixel, 4 * 4 * 4 = 64 bytes, all 0x80; the callbacks capture
        // seen by reference, so seen must outlive the running application.
        auto icon = TrayIconBuilder("demo-tray")
                        .icon(Icon{std::vector<std::uint8_t>(4 * 4 * 4, 0x80), 4, 4})
                        .icon_as_template(true)
                        .tooltip("Demo")
                        .menu(*menu)
                        .show_menu_on_left_click(false)
                        .on_menu_event([&seen](const AppHandle&, const MenuEvent& event) { seen.add("menu " + event.id); })
                        .on_tray_icon_event([&seen](const AppHandle&, const TrayIconEvent& event) {
                            // The button is printed as its enum value, which the expected events
                            // show as 0 for Left and 1 for Right.
                            seen.add(fmt::format("click {} {} {}", event.id, static_cast<int>(event.button),
                                                 event.button_state == MouseButtonState::Up ? "up" : "down"));
                        })
                        .build(app);
        if (!icon) {
            setup_error = icon.error();
            return {};
        }
        // Set last, after every creation succeeded: the create_tray case relies on this to find
        // handles still empty.
        handles = TrayHandles{*toggle, *silent, *quit};
        return {};
    });
    return builder;
}

TEST(Tray, BuiltFromItemsWithItsSettings) {
    std::optional<TrayHandles> handles;
    Seen seen;
    std::string setup_error;
    // RunningApp gets a builder whose hook captures handles, seen and setup_error by reference;
    // they are declared before it and so outlive it.
    RunningApp running(tray_builder(handles, seen, setup_error));
    running.start();
    // The hook reports failure only through this string, so an empty string is what shows the
    // setup ran to its end.
    ASSERT_EQ(setup_error, "");
    ASSERT_TRUE(handles);

    auto tray = running.platform.tray("demo-tray");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->options.tooltip, "Demo");
    EXPECT_TRUE(tray->options.icon_is_template);
    EXPECT_FALSE(tray->options.show_menu_on_left_click);
    ASSERT_TRUE(tray->options.icon);
    EXPECT_EQ(tray->options.icon->width, 4u);
    // Flattens the headless platform's record of the menu into one line per item, in menu order,
    // so one comparison checks kinds, ids, texts and the check mark.
    std::vector<std::string> layout;
    for (const headless::MenuItemState& item : tray->items) {
        switch (item.options.kind) {
            case MenuItemOptions::Kind::Item: layout.push_back("item " + item.options.id + " " + item.options.text); break;
            case MenuItemOptions::Kind::Check:
                layout.push_back("check " + item.options.id + " " + item.options.text + (item.options.checked ? " [x]" : " [ ]"));
                break;
            case MenuItemOptions::Kind::Separator: layout.push_back("separator"); break;
        }
    }
    EXPECT_EQ(layout, (std::vector<std::string>{"item toggle Hide", "check silent Silent [x]", "separator", "item quit Quit"}));
}

TEST(Tray, TextsAndMarksChangeFromAnyThread) {
    std::optional<TrayHandles> handles;
    Seen seen;
    std::string setup_error;
    RunningApp running(tray_builder(handles, seen, setup_error));
    running.start();
    ASSERT_TRUE(handles);

    // An ASSERT inside this lambda only returns from the lambda, not from the test; the checks
    // after join() still report the outcome.
    std::thread worker([&] {
        ASSERT_TRUE(handles->toggle.set_text("Show"));
        ASSERT_TRUE(handles->silent.set_checked(false));
        ASSERT_TRUE(handles->silent.set_text("Quiet start"));
    });
    worker.join();
    // The worker waited for the main thread: the changes are there without any further wait.
    EXPECT_EQ(running.platform.menu_item("toggle")->options.text, "Show");
    EXPECT_FALSE(running.platform.menu_item("silent")->options.checked);
    EXPECT_EQ(handles->silent.text(), "Quiet start");
    EXPECT_EQ(handles->silent.is_checked(), false);

    // From here on these two platform operations fail with the given texts, and the handles must
    // hand those texts back unchanged; the quit item's text stays as it was.
    running.platform.fail("set_menu_item_text", "menu gone");
    running.platform.fail("set_menu_item_checked", "mark refused");
    EXPECT_EQ(handles->quit.set_text("x").error(), "menu gone");
    EXPECT_EQ(handles->silent.set_checked(true).error(), "mark refused");
    EXPECT_EQ(running.platform.menu_item("quit")->options.text, "Quit");
}

TEST(Tray, MenuAndIconEventsArriveOnTheMainThread) {
    std::optional<TrayHandles> handles;
    Seen seen;
    std::string setup_error;
    RunningApp running(tray_builder(handles, seen, setup_error));
    running.start();
    ASSERT_TRUE(handles);

    // Clicks are driven through the headless platform; click_menu_item answers false for an id no
    // menu holds, and that click adds no event.
    ASSERT_TRUE(running.platform.click_menu_item("silent"));
    ASSERT_TRUE(running.platform.click_menu_item("quit"));
    ASSERT_TRUE(running.platform.click_tray("demo-tray", MouseButton::Left, MouseButtonState::Down));
    ASSERT_TRUE(running.platform.click_tray("demo-tray", MouseButton::Right, MouseButtonState::Up));
    EXPECT_FALSE(running.platform.click_menu_item("no-such-item"));
    // The events were added on the loop thread, so they are read under the same mutex.
    std::lock_guard lock(seen.mutex);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"menu silent", "menu quit", "click demo-tray 0 down", "click demo-tray 1 up"}));
    for (std::thread::id id : seen.threads) {
        EXPECT_EQ(id, running.loop.get_id());
    }
    // Choosing a check item toggles its mark, as the platform's menus do.
    EXPECT_FALSE(running.platform.menu_item("silent")->options.checked);
}

TEST(Tray, CreationFailuresCarryTheirText) {
    struct Case {
        const char* operation;
        const char* expected_setup_error;
    };
    // For create_menu_item the hook replaces the platform's text with its own; for create_tray the
    // builder's error carries the injected text through, so that case expects the injected text
    // itself.
    for (const Case& c : {Case{"create_menu_item", "item creation failed"}, Case{"create_tray", "no status bar"}}) {
        std::optional<TrayHandles> handles;
        Seen seen;
        std::string setup_error;
        RunningApp running(tray_builder(handles, seen, setup_error));
        // The failure is injected before start(), since the hook runs during start.
        running.platform.fail(c.operation, "no status bar");
        running.start();
        EXPECT_EQ(setup_error, c.expected_setup_error) << c.operation;
        EXPECT_FALSE(handles);
        EXPECT_FALSE(running.platform.tray("demo-tray"));
    }
}

TEST(Tray, AnItemBelongsToOneMenuAndIdsAreUnique) {
    RunningApp running;
    running.start();
    AppHandle app = running.handle();
    auto item = MenuItem::with_id(app, "only", "Only");
    ASSERT_TRUE(item);
    auto first = Menu::with_items(app, {*item});
    ASSERT_TRUE(first);
    // Reusing the item in a second menu is refused, and the message names the item's id.
    auto second = Menu::with_items(app, {*item});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "menu item `only` already belongs to a menu");

    EXPECT_FALSE(running.platform.tray("t"));
    auto built = TrayIconBuilder("t").menu(*first).build(app);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->id(), "t");
    EXPECT_TRUE(running.platform.tray("t"));
    // Tray ids must be unique within the running application; the second build with id t is
    // refused even without a menu.
    auto again = TrayIconBuilder("t").build(app);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a tray icon with id `t` already exists");
}

}  // namespace
}  // namespace framework
