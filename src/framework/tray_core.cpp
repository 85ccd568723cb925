// Menu items, menus and status-bar icons: the core's records and the handles on them.
#include <fmt/format.h>

#include "framework/detail/app_core.hpp"
#include "framework/tray.hpp"

namespace framework {

namespace detail {

// Reserves a new numeric id under m_menu_mutex, asks the platform to create the native item on the
// main thread, and only then records it. The lock is held for the counter bump and the insert but
// not across the platform call. When the platform refuses, the reserved number is skipped for good
// and no record exists, so later activations of that id are ignored.
std::expected<MenuItemId, std::string> AppCore::create_menu_item(MenuItemOptions options) {
    return on_main<MenuItemId>([this, options](Platform& platform) -> std::expected<MenuItemId, std::string> {
        MenuItemId id = 0;
        {
            std::lock_guard lock(m_menu_mutex);
            id = m_next_item++;
        }
        if (auto created = platform.create_menu_item(id, options); !created) {
            return std::unexpected(created.error());
        }
        std::lock_guard lock(m_menu_mutex);
        // The record keeps the caller's string id for MenuEvent and starts outside any menu, which
        // claim_for_menu later changes.
        m_items.emplace(id, MenuItemRecord{options.id, false});
        return id;
    });
}

// Checks every id in a first pass and marks them in a second, so a failure leaves no item claimed.
// Duplicates within one list pass the check, because both copies see in_menu false; [3, 3] with
// item 3 free succeeds and marks 3 once.
std::expected<void, std::string> AppCore::claim_for_menu(const std::vector<MenuItemId>& items) {
    std::lock_guard lock(m_menu_mutex);
    for (MenuItemId item : items) {
        auto it = m_items.find(item);
        if (it == m_items.end()) {
            return std::unexpected(fmt::format("menu item {} does not exist", item));
        }
        if (it->second.in_menu) {
            return std::unexpected(fmt::format("menu item `{}` already belongs to a menu", it->second.id));
        }
    }
    for (MenuItemId item : items) {
        // operator[] cannot insert here, since the first pass proved every id exists.
        m_items[item].in_menu = true;
    }
    return {};
}

std::expected<void, std::string> AppCore::create_tray(TrayOptions options,
                                                      TrayIconBuilder::MenuHandler menu_handler,
                                                      TrayIconBuilder::IconHandler icon_handler) {
    // Refuses a tray id that is already recorded before touching the platform, then records the
    // tray only after the platform created it. The handlers are moved into the main-thread task
    // and copied into the record.
    return on_main<void>([this, options = std::move(options), menu_handler = std::move(menu_handler),
                          icon_handler = std::move(icon_handler)](
                             Platform& platform) -> std::expected<void, std::string> {
        {
            std::lock_guard lock(m_menu_mutex);
            if (m_trays.contains(options.id)) {
                return std::unexpected(fmt::format("a tray icon with id `{}` already exists", options.id));
            }
        }
        if (auto created = platform.create_tray(options); !created) {
            return std::unexpected(created.error());
        }
        std::lock_guard lock(m_menu_mutex);
        // The tray keeps its menu's native item ids; menu_item_activated searches them to find
        // which tray's handler gets the event.
        m_trays.emplace(options.id, TrayRecord{options.menu, menu_handler, icon_handler});
        return {};
    });
}

// Copies the matching handler while holding m_menu_mutex and calls it only after the lock is
// released. This lets a handler make core calls that take the same mutex again.
void AppCore::menu_item_activated(MenuItemId item) {
    TrayIconBuilder::MenuHandler handler;
    MenuEvent event;
    {
        std::lock_guard lock(m_menu_mutex);
        auto record = m_items.find(item);
        if (record == m_items.end()) {
            return;
        }
        event.id = record->second.id;
        // When one Menu was given to several trays, the first tray in m_trays' iteration order
        // that lists the item supplies the handler.
        for (const auto& [id, tray] : m_trays) {
            if (std::ranges::find(tray.items, item) != tray.items.end()) {
                handler = tray.menu_handler;
                break;
            }
        }
    }
    // An item in no tray's menu, or a tray without a menu handler, drops the event silently.
    if (handler) {
        handler(handle(), event);
    }
}

// Same pattern as menu_item_activated: look up the tray by its string id, copy the icon handler
// under the lock, and call it outside. Unknown ids are ignored.
void AppCore::tray_icon_event(TrayIconEvent event) {
    TrayIconBuilder::IconHandler handler;
    {
        std::lock_guard lock(m_menu_mutex);
        auto tray = m_trays.find(event.id);
        if (tray == m_trays.end()) {
            return;
        }
        handler = tray->second.icon_handler;
    }
    if (handler) {
        handler(handle(), event);
    }
}

}  // namespace detail

// --- handles ------------------------------------------------------------------------------------

std::expected<MenuItem, std::string> MenuItem::with_id(const AppHandle& app, std::string id,
                                                       std::string text, bool enabled) {
    // id is copied into the options because it is moved into the MenuItem below.
    MenuItemOptions options{MenuItemOptions::Kind::Item, id, std::move(text), enabled, false};
    auto native = app.core()->create_menu_item(std::move(options));
    if (!native) {
        return std::unexpected(native.error());
    }
    return MenuItem(app.core(), std::move(id), *native);
}

std::expected<void, std::string> MenuItem::set_text(std::string text) const {
    return m_core->on_main<void>([native = m_native, text = std::move(text)](Platform& platform) {
        return platform.set_menu_item_text(native, text);
    });
}

std::expected<std::string, std::string> MenuItem::text() const {
    return m_core->on_main<std::string>(
        [native = m_native](Platform& platform) { return platform.menu_item_text(native); });
}

std::expected<CheckMenuItem, std::string> CheckMenuItem::with_id(const AppHandle& app, std::string id,
                                                                 std::string text, bool checked,
                                                                 bool enabled) {
    // Same as MenuItem::with_id but with Kind::Check, and the initial checked state goes to the
    // platform.
    MenuItemOptions options{MenuItemOptions::Kind::Check, id, std::move(text), enabled, checked};
    auto native = app.core()->create_menu_item(std::move(options));
    if (!native) {
        return std::unexpected(native.error());
    }
    return CheckMenuItem(MenuItem(app.core(), std::move(id), *native));
}

std::expected<void, std::string> CheckMenuItem::set_text(std::string text) const {
    return m_item.set_text(std::move(text));
}

std::expected<std::string, std::string> CheckMenuItem::text() const {
    return m_item.text();
}

std::expected<void, std::string> CheckMenuItem::set_checked(bool checked) const {
    // Reads and writes of the checked state run on the main thread against the native id shared
    // with the wrapped MenuItem.
    return m_item.m_core->on_main<void>([native = native_id(), checked](Platform& platform) {
        return platform.set_menu_item_checked(native, checked);
    });
}

std::expected<bool, std::string> CheckMenuItem::is_checked() const {
    return m_item.m_core->on_main<bool>(
        [native = native_id()](Platform& platform) { return platform.menu_item_checked(native); });
}

std::expected<PredefinedMenuItem, std::string> PredefinedMenuItem::separator(const AppHandle& app) {
    // Separators get an empty string id, so MenuEvents from them carry "" as their id.
    MenuItemOptions options{MenuItemOptions::Kind::Separator, "", "", true, false};
    auto native = app.core()->create_menu_item(std::move(options));
    if (!native) {
        return std::unexpected(native.error());
    }
    return PredefinedMenuItem(MenuItem(app.core(), "", *native));
}

// Collects the native id of each variant entry and claims them all at once, so each item can
// belong to at most one Menu. A failed claim leaves none of them marked.
std::expected<Menu, std::string> Menu::with_items(const AppHandle& app,
                                                  const std::vector<MenuEntry>& items) {
    std::vector<MenuItemId> ids;
    ids.reserve(items.size());
    for (const MenuEntry& entry : items) {
        ids.push_back(std::visit([](const auto& item) { return item.native_id(); }, entry));
    }
    if (auto claimed = app.core()->claim_for_menu(ids); !claimed) {
        return std::unexpected(claimed.error());
    }
    return Menu(std::move(ids));
}

TrayIconBuilder& TrayIconBuilder::icon(Icon icon) {
    m_options.icon = std::move(icon);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::icon_as_template(bool is_template) {
    m_options.icon_is_template = is_template;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::tooltip(std::string text) {
    m_options.tooltip = std::move(text);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::title(std::string text) {
    m_options.title = std::move(text);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::menu(const Menu& menu) {
    // Only the item ids are copied. The Menu itself is not kept, so the builder needs it only for
    // this call.
    m_options.menu = menu.items();
    return *this;
}
TrayIconBuilder& TrayIconBuilder::show_menu_on_left_click(bool show) {
    m_options.show_menu_on_left_click = show;
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_menu_event(MenuHandler handler) {
    m_menu_handler = std::move(handler);
    return *this;
}
TrayIconBuilder& TrayIconBuilder::on_tray_icon_event(IconHandler handler) {
    m_icon_handler = std::move(handler);
    return *this;
}

// Passes copies of the options and handlers, so the builder stays usable afterwards. Building it
// twice fails the second time with the duplicate-id error, because the tray id is unchanged. The
// returned TrayIcon holds only that string id.
std::expected<TrayIcon, std::string> TrayIconBuilder::build(const AppHandle& app) {
    if (auto created = app.core()->create_tray(m_options, m_menu_handler, m_icon_handler); !created) {
        return std::unexpected(created.error());
    }
    return TrayIcon(m_options.id);
}

}  // namespace framework
