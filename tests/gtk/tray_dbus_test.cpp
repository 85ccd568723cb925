// The status-bar menu as a StatusNotifier host sees it: a small org.kde.StatusNotifierWatcher on
// the private session bus takes the indicator's registration, and the test reads the exported
// menu (com.canonical.dbusmenu) and activates its items over D-Bus, like a panel would.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "framework/gtk/platform_gtk.hpp"
#include "gtk_harness.hpp"

namespace {

using gtk_test::pump_until;

constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A watcher that says a host is present and records every item that registers.
class FakeWatcher {
public:
    FakeWatcher() {
        GError* error = nullptr;
        std::unique_ptr<char, framework::gtk::GFreeDeleter> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (address) {
            m_connection = g_dbus_connection_new_for_address_sync(
                address.get(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        if (m_connection == nullptr) {
            ADD_FAILURE() << "no session bus: " << (error ? error->message : "?");
            g_clear_error(&error);
            return;
        }
        m_info = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FakeWatcher*>(data);
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const char* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    self->items.push_back({sender, service});
                }
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const char*, const char*, const char*, const char* property, GError**, gpointer data) -> GVariant* {
                auto* self = static_cast<FakeWatcher*>(data);
                const std::string_view name = property;
                if (name == "IsStatusNotifierHostRegistered") {
                    return g_variant_new_boolean(TRUE);
                }
                if (name == "ProtocolVersion") {
                    return g_variant_new_int32(0);
                }
                GVariantBuilder builder;
                g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
                for (const auto& item : self->items) {
                    g_variant_builder_add(&builder, "s", (item.sender + item.service).c_str());
                }
                return g_variant_builder_end(&builder);
            },
            nullptr,
            {}};
        m_object = g_dbus_connection_register_object(m_connection, "/StatusNotifierWatcher", m_info->interfaces[0], &vtable, this,
                                                     nullptr, &error);
        if (m_object == 0) {
            ADD_FAILURE() << "cannot export the watcher: " << (error ? error->message : "?");
            g_clear_error(&error);
            return;
        }
        m_owner = g_bus_own_name_on_connection(
            m_connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer data) { static_cast<FakeWatcher*>(data)->owned = true; },
            [](GDBusConnection*, const char*, gpointer data) { static_cast<FakeWatcher*>(data)->lost = true; }, this, nullptr);
    }
    ~FakeWatcher() {
        if (m_owner != 0) {
            g_bus_unown_name(m_owner);
        }
        if (m_object != 0) {
            g_dbus_connection_unregister_object(m_connection, m_object);
        }
        if (m_info != nullptr) {
            g_dbus_node_info_unref(m_info);
        }
        if (m_connection != nullptr) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
    }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    // Calls a method on another peer; waits (bounded) for the reply while the main context runs.
    GVariant* call(const std::string& destination, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, const char* reply_type) {
        struct Wait {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } wait;
        g_dbus_connection_call(
            m_connection, destination.c_str(), path.c_str(), interface, method, parameters, G_VARIANT_TYPE(reply_type),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* wait = static_cast<Wait*>(data);
                GError* error = nullptr;
                wait->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (error != nullptr) {
                    wait->error = error->message;
                    g_error_free(error);
                }
                wait->done = true;
            },
            &wait);
        EXPECT_TRUE(pump_until([&] { return wait.done; }));
        EXPECT_EQ(wait.error, "") << method;
        return wait.reply;
    }

    struct Item {
        std::string sender;
        std::string service;
    };
    std::vector<Item> items;
    bool owned = false;
    bool lost = false;

private:
    GDBusConnection* m_connection = nullptr;
    GDBusNodeInfo* m_info = nullptr;
    guint m_object = 0;
    guint m_owner = 0;
};

// One menu entry as the host sees it.
struct Entry {
    int id = 0;
    std::string type;  // "separator" or "standard"
    std::string label;
    std::string toggle_type;
    int toggle_state = -1;
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> read_layout(FakeWatcher& watcher, const std::string& peer, const std::string& menu_path) {
    const char* properties[] = {"type", "label", "toggle-type", "toggle-state", nullptr};
    GVariant* reply = watcher.call(peer, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                   g_variant_new("(ii^as)", 0, -1, properties), "(u(ia{sv}av))");
    std::vector<Entry> entries;
    if (reply == nullptr) {
        return entries;
    }
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry entry;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
        const char* text = nullptr;
        entry.type = g_variant_lookup(props, "type", "&s", &text) ? text : "standard";
        entry.label = g_variant_lookup(props, "label", "&s", &text) ? text : "";
        entry.toggle_type = g_variant_lookup(props, "toggle-type", "&s", &text) ? text : "";
        g_variant_lookup(props, "toggle-state", "i", &entry.toggle_state);
        entries.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

TEST(GtkTrayOverDBus, HostSeesTheMenuItsChangesAndActivatesItems) {
    FakeWatcher watcher;
    ASSERT_TRUE(pump_until([&] { return watcher.owned || watcher.lost; }));
    ASSERT_TRUE(watcher.owned);

    gtk_test::RecordingEvents events;
    framework::PlatformSetup setup;
    setup.events = &events;
    setup.identifier = "org.example.gtktray";
    framework::gtk::GtkPlatform platform;
    ASSERT_TRUE(platform.initialize(setup));
    using Kind = framework::MenuItemOptions::Kind;
    ASSERT_TRUE(platform.create_menu_item(11, {Kind::Item, "show", "Show window", true, false}));
    ASSERT_TRUE(platform.create_menu_item(12, {Kind::Check, "silent", "Silent start", true, false}));
    ASSERT_TRUE(platform.create_menu_item(13, {Kind::Separator, "", "", true, false}));
    ASSERT_TRUE(platform.create_menu_item(14, {Kind::Item, "quit", "Quit", true, false}));
    framework::TrayOptions tray;
    tray.id = "dbus-tray";
    tray.icon = framework::Icon{std::vector<std::uint8_t>(22 * 22 * 4, 0xff), 22, 22};
    tray.tooltip = "Tray over D-Bus";
    tray.menu = {11, 12, 13, 14};
    ASSERT_TRUE(platform.create_tray(tray));

    // Other test processes on the same bus may register their icons with this watcher too: take
    // the registration that came from this process's bus connection.
    GDBusConnection* own_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(own_bus, nullptr);
    const std::string own_name = g_dbus_connection_get_unique_name(own_bus);
    g_object_unref(own_bus);
    std::optional<FakeWatcher::Item> ours;
    ASSERT_TRUE(pump_until([&] {
        for (const auto& item : watcher.items) {
            if (item.sender == own_name) {
                ours = item;
            }
        }
        return ours.has_value();
    })) << "the indicator never registered";
    const std::string peer = ours->sender;
    const std::string service = ours->service;
    const std::string item_path = service.starts_with("/") ? service : "/StatusNotifierItem";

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
    EXPECT_EQ(icon_name, (platform.runtime_dir() / "icons" / "dbus-tray-1.png").string());
    EXPECT_TRUE(std::filesystem::is_regular_file(icon_name)) << icon_name;
    EXPECT_EQ(string_property("IconThemePath"), "");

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        layout = read_layout(watcher, peer, menu_path);
        if (layout.size() == 4 && layout[0].label == "Hide window" && layout[1].toggle_state == 1) {
            break;
        }
        pump_until([] { return false; }, std::chrono::milliseconds(20));
    }
    ASSERT_EQ(layout.size(), 4U);
    EXPECT_EQ(layout[0].label, "Hide window");
    EXPECT_EQ(layout[1].toggle_state, 1);
    EXPECT_TRUE(events.activated.empty());

    // The host activates items: the events name our items, and the check mark flips.
    for (int index : {3, 1}) {
        GVariant* done = watcher.call(peer, menu_path, "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", layout[static_cast<std::size_t>(index)].id, "clicked",
                                                    g_variant_new_int32(0), 0u),
                                      "()");
        if (done != nullptr) {
            g_variant_unref(done);
        }
    }
    ASSERT_TRUE(pump_until([&] { return events.activated.size() == 2; }));
    EXPECT_EQ(events.activated, (std::vector<framework::MenuItemId>{14, 12}));
    EXPECT_FALSE(*platform.menu_item_checked(12));
}

} // namespace
