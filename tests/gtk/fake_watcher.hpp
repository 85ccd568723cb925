#pragma once
// A small org.kde.StatusNotifierWatcher on a session bus of its own: it takes the indicator's
// registration like a panel's host, and lets a test read the exported menu
// (com.canonical.dbusmenu) and activate its items over D-Bus.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "common/test_support.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "gtk/gtk_harness.hpp"

namespace gtk_test {

inline constexpr const char* WATCHER_XML = R"(<node>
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

// A dbus-daemon of this test process alone, made its session bus for as long as it lives. Tests
// that run side by side each own the watcher name on their own bus, so an indicator always
// registers with the watcher of its own test. Construct it before anything in the process has
// used the session bus (GIO keeps the first session connection for the life of the process).
class PrivateSessionBus {
public:
    PrivateSessionBus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 3); // dup2 clears close-on-exec on the copy
            const std::string print = "--print-address=3";
            ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", print.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string address;
        const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(20));
        while (m_pid > 0 && address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{fds[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            address.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (address.find('\n') == std::string::npos) {
            ADD_FAILURE() << "dbus-daemon did not report its address";
            return;
        }
        address.resize(address.find('\n'));
        if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            m_previous = old;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        m_installed = true;
    }
    ~PrivateSessionBus() {
        if (m_installed) {
            if (m_previous) {
                ::setenv("DBUS_SESSION_BUS_ADDRESS", m_previous->c_str(), 1);
            } else {
                ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            }
        }
        if (m_pid > 0) {
            // TERM, up to five seconds (scaled) for it to end, then KILL.
            ::kill(m_pid, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(5));
            while (::waitpid(m_pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, nullptr, 0);
                    break;
                }
                ::usleep(10000);
            }
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

private:
    pid_t m_pid = -1;
    bool m_installed = false;
    std::optional<std::string> m_previous;
};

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
                    std::lock_guard lock(self->m_items_mutex);
                    self->m_items.push_back({sender, service});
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
                for (const auto& item : self->registered()) {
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
        std::string error;
        GVariant* reply = try_call(destination, path, interface, method, parameters, reply_type, error);
        EXPECT_EQ(error, "") << method;
        return reply;
    }

    // The same call that answers a failure in `error` instead of failing the test.
    GVariant* try_call(const std::string& destination, const std::string& path, const char* interface,
                       const char* method, GVariant* parameters, const char* reply_type, std::string& error) {
        struct Wait {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } wait;
        g_dbus_connection_call(
            m_connection, destination.c_str(), path.c_str(), interface, method, parameters, G_VARIANT_TYPE(reply_type),
            G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr,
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
        // The call's own time-out (5 s, scaled) ends it first; this bound only keeps a lost reply
        // from hanging the test.
        if (!pump_until([&] { return wait.done; }, std::chrono::seconds(10))) {
            error = std::string("no reply to ") + method + " within " +
                    std::to_string(test_support::scaled(std::chrono::seconds(10)).count()) + " ms";
            return nullptr;
        }
        error = wait.error;
        return wait.reply;
    }

    // The same call from a thread that does not run the default main context (a test scenario
    // beside a running event loop): blocks that thread alone, for at most five seconds (scaled).
    GVariant* call_sync(const std::string& destination, const std::string& path, const char* interface,
                        const char* method, GVariant* parameters, const char* reply_type) {
        std::string error;
        GVariant* reply = try_call_sync(destination, path, interface, method, parameters, reply_type, error);
        if (!error.empty()) {
            ADD_FAILURE() << method << ": " << error;
        }
        return reply;
    }

    GVariant* try_call_sync(const std::string& destination, const std::string& path, const char* interface,
                            const char* method, GVariant* parameters, const char* reply_type, std::string& error) {
        GError* failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_connection, destination.c_str(), path.c_str(), interface,
                                                      method, parameters, G_VARIANT_TYPE(reply_type),
                                                      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr, &failure);
        error = failure != nullptr ? failure->message : "";
        g_clear_error(&failure);
        return reply;
    }

    struct Item {
        std::string sender;
        std::string service;
    };
    // The items registered so far; any thread.
    [[nodiscard]] std::vector<Item> registered() const {
        std::lock_guard lock(m_items_mutex);
        return m_items;
    }
    std::atomic<bool> owned{false};
    std::atomic<bool> lost{false};

private:
    // A call's own time-out: five seconds, scaled (it only keeps a lost reply from hanging).
    static int call_timeout_ms() { return static_cast<int>(test_support::scaled(std::chrono::seconds(5)).count()); }

    PrivateSessionBus m_bus;
    mutable std::mutex m_items_mutex;
    std::vector<Item> m_items;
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

inline GVariant* layout_parameters() {
    const char* properties[] = {"type", "label", "toggle-type", "toggle-state", nullptr};
    return g_variant_new("(ii^as)", 0, -1, properties);
}

// The item names its menu's object path before the menu object is on the bus (the indicator
// exports it after a bus request of its own), so a host that asks at once may meet no object
// yet. Asks for the layout until the object answers, as status-bar hosts do; false, with the
// test failed naming the menu and the last answer, when it does not within 20 s (scaled). `sync`:
// from a thread beside a running event loop.
inline bool wait_for_menu(FakeWatcher& watcher, const std::string& peer, const std::string& menu_path,
                          bool sync = false) {
    const auto limit = test_support::scaled(std::chrono::seconds(20));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string error;
    for (;;) {
        GVariant* reply = sync ? watcher.try_call_sync(peer, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                                       layout_parameters(), "(u(ia{sv}av))", error)
                               : watcher.try_call(peer, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                                  layout_parameters(), "(u(ia{sv}av))", error);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << "the menu " << menu_path << " of " << peer << " never answered GetLayout within " << limit
                          << ": " << error;
            return false;
        }
        if (sync) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            pump_for(std::chrono::milliseconds(50));
        }
    }
}

// The menu's top-level entries. `sync`: from a thread beside a running event loop.
inline std::vector<Entry> read_layout(FakeWatcher& watcher, const std::string& peer, const std::string& menu_path,
                                      bool sync = false) {
    GVariant* parameters = layout_parameters();
    GVariant* reply = sync ? watcher.call_sync(peer, menu_path, "com.canonical.dbusmenu", "GetLayout", parameters,
                                               "(u(ia{sv}av))")
                           : watcher.call(peer, menu_path, "com.canonical.dbusmenu", "GetLayout", parameters,
                                          "(u(ia{sv}av))");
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

}  // namespace gtk_test
