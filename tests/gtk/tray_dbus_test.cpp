// The status-bar menu as a StatusNotifier host sees it: a small org.kde.StatusNotifierWatcher on
// a session bus of the test's own takes the indicator's registration, and the test reads the exported
// menu (com.canonical.dbusmenu) and activates its items over D-Bus, like a panel would.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "framework/gtk/platform_gtk.hpp"
#include "fake_watcher.hpp"
#include "gtk_harness.hpp"

namespace {

using gtk_test::Entry;
using gtk_test::FakeWatcher;
using gtk_test::pump_until;
using gtk_test::read_layout;

TEST(GtkTrayOverDBus, HostSeesTheMenuItsChangesAndActivatesItems) {
    FakeWatcher watcher;
    // pump_until runs until the fake host either owns or has lost its bus name, so a failure ends
    // the wait early; the next assertion then tells the two outcomes apart.
    ASSERT_TRUE(pump_until([&] { return watcher.owned || watcher.lost; })) << "the fake status-bar host neither got nor lost its bus name";
    ASSERT_TRUE(watcher.owned);

    gtk_test::RecordingEvents events;
    framework::PlatformSetup setup;
    setup.events = &events;
    setup.identifier = "org.example.gtktray";
    framework::gtk::GtkPlatform platform;
    ASSERT_TRUE(platform.initialize(setup));
    using Kind = framework::MenuItemOptions::Kind;
    // The ids 11 to 14 are listed in this order in tray.menu, and the layout read later keeps it:
    // index 1 is id 12 (Silent start) and index 3 is id 14 (Quit).
    ASSERT_TRUE(platform.create_menu_item(11, {Kind::Item, "show", "Show window", true, false}));
    ASSERT_TRUE(platform.create_menu_item(12, {Kind::Check, "silent", "Silent start", true, false}));
    ASSERT_TRUE(platform.create_menu_item(13, {Kind::Separator, "", "", true, false}));
    ASSERT_TRUE(platform.create_menu_item(14, {Kind::Item, "quit", "Quit", true, false}));
    framework::TrayOptions tray;
    tray.id = "dbus-tray";
    // Each of the 22 by 22 pixels takes four bytes, so the icon holds 1936 bytes, all 0xff.
    tray.icon = framework::Icon{std::vector<std::uint8_t>(22 * 22 * 4, 0xff), 22, 22};
    tray.tooltip = "Tray over D-Bus";
    tray.menu = {11, 12, 13, 14};
    ASSERT_TRUE(platform.create_tray(tray));

    // The watcher's bus is this process's own; take the registration of this connection anyway.
    GDBusConnection* own_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(own_bus, nullptr);
    const std::string own_name = g_dbus_connection_get_unique_name(own_bus);
    g_object_unref(own_bus);
    std::optional<FakeWatcher::Item> ours;
    // More than one item may be registered with the watcher; the loop keeps the last one whose
    // sender is this process's unique bus name.
    ASSERT_TRUE(pump_until([&] {
        for (const auto& item : watcher.registered()) {
            if (item.sender == own_name) {
                ours = item;
            }
        }
        return ours.has_value();
    })) << "the indicator never registered";
    const std::string peer = ours->sender;
    const std::string service = ours->service;
    // The registered service string serves as the object path only when it starts with "/";
    // otherwise the item is looked up at "/StatusNotifierItem".
    const std::string item_path = service.starts_with("/") ? service : "/StatusNotifierItem";

    // The Menu property's variant holds the object path of the exported menu; its string is copied
    // before both the inner variant and the reply are unreferenced.
    GVariant* menu_reply = watcher.call(peer, item_path, "org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
    ASSERT_NE(menu_reply, nullptr);
    GVariant* menu_value = nullptr;
    g_variant_get(menu_reply, "(v)", &menu_value);
    const std::string menu_path = g_variant_get_string(menu_value, nullptr);
    g_variant_unref(menu_value);
    g_variant_unref(menu_reply);

    // The host gets the icon as the absolute path of the written image and no theme path (see
    // compat::new_indicator for why the indicator has none).
    auto string_property = [&](const char* name) {
        // A failed call returns an empty string, so a missing property and an empty one compare
        // alike in the IconThemePath check.
        GVariant* reply = watcher.call(peer, item_path, "org.freedesktop.DBus.Properties", "Get",
                                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
        std::string text;
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            text = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        return text;
    };
    const std::string icon_name = string_property("IconName");
    // The expected path is the runtime folder's icons subfolder, then the tray id and "-1.png".
    EXPECT_EQ(icon_name, (platform.runtime_dir() / "icons" / "dbus-tray-1.png").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(icon_name)) << icon_name;
    EXPECT_EQ(string_property("IconThemePath"), "");

    ASSERT_TRUE(gtk_test::wait_for_menu(watcher, peer, menu_path));
    auto layout = read_layout(watcher, peer, menu_path);
    ASSERT_EQ(layout.size(), 4U);
    EXPECT_EQ(layout[0].label, "Show window");
    EXPECT_EQ(layout[1].label, "Silent start");
    EXPECT_EQ(layout[1].toggle_type, "checkmark");
    EXPECT_EQ(layout[1].toggle_state, 0);
    EXPECT_EQ(layout[2].type, "separator");
    EXPECT_EQ(layout[3].label, "Quit");

    // Programmatic changes reach the host; they are not menu events.
    ASSERT_TRUE(platform.set_menu_item_text(11, "Hide window"));
    ASSERT_TRUE(platform.set_menu_item_checked(12, true));
    // The layout is read again every 20 ms until both changes show or the scaled 20 s pass; after
    // the deadline the assertions below report the last layout read.
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(20));
    while (std::chrono::steady_clock::now() < deadline) {
        layout = read_layout(watcher, peer, menu_path);
        if (layout.size() == 4 && layout[0].label == "Hide window" && layout[1].toggle_state == 1) {
            break;
        }
        gtk_test::pump_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(layout.size(), 4U);
    EXPECT_EQ(layout[0].label, "Hide window");
    EXPECT_EQ(layout[1].toggle_state, 1);
    EXPECT_TRUE(events.activated.empty());

    // The host activates items: the events name our items, and the check mark flips.
    for (int index : {3, 1}) {
        // Sends a "clicked" Event for layout index 3 and then index 1, using the ids the host read
        // from the layout; a null reply is only skipped, so a lost activation shows up in the
        // count below.
        GVariant* done = watcher.call(peer, menu_path, "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", layout[static_cast<std::size_t>(index)].id, "clicked",
                                                    g_variant_new_int32(0), 0u),
                                      "()");
        if (done != nullptr) {
            g_variant_unref(done);
        }
    }
    ASSERT_TRUE(pump_until([&] { return events.activated.size() == 2; })) << "the host's activations did not both arrive; seen: " << events.activated.size();
    // The order 14, 12 follows the clicks on indexes 3 and 1, mapped back to the framework's ids.
    EXPECT_EQ(events.activated, (std::vector<framework::MenuItemId>{14, 12}));
    // The check mark was set to true programmatically above, so the host's click on item 12 flips
    // it back to false.
    EXPECT_FALSE(*platform.menu_item_checked(12));
}

} // namespace
