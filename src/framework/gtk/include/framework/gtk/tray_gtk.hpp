#pragma once
// The status-bar icon: an Ayatana AppIndicator with a GtkMenu. Main thread only (the icon image is
// encoded on a worker thread, see create_icon).

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "framework/config.hpp"
#include "framework/gtk/gobject_ptr.hpp"
#include "framework/gtk/indicator_library.hpp"
#include "framework/tray.hpp"

namespace framework::gtk {

// Writes an RGBA image as a PNG file (through gdk-pixbuf), scaled down first when a side exceeds
// `max_side` pixels.
[[nodiscard]] std::expected<void, std::string> write_png(const Icon& icon, const std::filesystem::path& file, int max_side);

class StatusIcons {
public:
    struct Hooks {
        std::function<void(MenuItemId)> item_activated;
        std::function<void(TrayIconEvent)> icon_event;
    };

    // Gives the indicator library's functions; called from any thread (see indicator_library).
    using LibraryLoader = indicator_library::Loaded (*)();

    // `icon_dir` receives the icon images (the indicator takes file names, not pixels). The
    // indicator library is loaded through `load_library` when the first indicator is made.
    StatusIcons(std::filesystem::path icon_dir, Hooks hooks, LibraryLoader load_library = indicator_library::library);
    ~StatusIcons();
    StatusIcons(const StatusIcons&) = delete;
    StatusIcons& operator=(const StatusIcons&) = delete;

    [[nodiscard]] std::expected<void, std::string> create_item(MenuItemId id, const MenuItemOptions& options);
    [[nodiscard]] std::expected<void, std::string> set_text(MenuItemId id, const std::string& text);
    [[nodiscard]] std::expected<std::string, std::string> text(MenuItemId id) const;
    [[nodiscard]] std::expected<void, std::string> set_checked(MenuItemId id, bool checked);
    [[nodiscard]] std::expected<bool, std::string> checked(MenuItemId id) const;
    // The menu is ready on return. With an image, the indicator appears once the image has been
    // encoded and written as a PNG file on a worker thread: encoding a large image costs the main
    // thread several milliseconds at start-up, while the page is loading. A failure to write it
    // is reported on standard error and the indicator then shows a stock icon. The indicator
    // library is loaded on that worker too, or here for an icon without an image. When it cannot be
    // loaded, no indicator is made (the menu works all the same) and the failure is reported on
    // standard error, once.
    [[nodiscard]] std::expected<void, std::string> create_icon(const TrayOptions& options);

    // For tests and diagnostics: the menu of an icon, and the indicator (null until it exists).
    [[nodiscard]] GtkMenu* menu(const std::string& icon_id) const;
    [[nodiscard]] AppIndicator* indicator(const std::string& icon_id) const;

private:
    struct Item {
        MenuItemOptions options;
        GObjectPtr<GtkWidget> widget;
        gulong activate_handler = 0;
        bool attached = false;
    };
    struct IndicatorOptions {
        std::string id;
        std::string icon_name;
        std::optional<std::string> tooltip;
        std::optional<std::string> title;
    };
    struct Icon {
        GObjectPtr<AppIndicator> indicator;
        GObjectPtr<GtkWidget> menu;
        IndicatorOptions options;  // what the indicator was made from, to make it again
        unsigned attempts = 0;     // indicators made for this icon
        guint check_source = 0;    // the pending look at whether the indicator reached the host
    };
    [[nodiscard]] std::expected<Item*, std::string> find(MenuItemId id);
    [[nodiscard]] std::expected<const Item*, std::string> find(MenuItemId id) const;
    void make_indicator(IndicatorOptions options, const indicator_library::Loaded& library);
    // A while after an indicator was made, it is made again when it has no connection to the
    // StatusNotifierWatcher although one is on the bus (see compat::INDICATOR_CHECK_SECONDS).
    void schedule_indicator_check(const std::string& icon_id);
    void check_indicator(const std::string& icon_id);
    void remake_indicator_if_stuck(const std::string& icon_id, AppIndicator* checked);

    GObjectPtr<GDBusConnection> m_bus; // see compat::open_session_bus_for_indicators
    GObjectPtr<GCancellable> m_cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    std::filesystem::path m_icon_dir;
    Hooks m_hooks;
    LibraryLoader m_load_library;
    const indicator_library::Functions* m_library = nullptr; // once an indicator has been made
    bool m_library_failure_reported = false;
    std::map<MenuItemId, Item> m_items;
    std::map<std::string, Icon> m_icons;
    unsigned m_image_serial = 0;
    std::shared_ptr<int> m_lease = std::make_shared<int>(0); // image writes finishing after us go nowhere
};

} // namespace framework::gtk
