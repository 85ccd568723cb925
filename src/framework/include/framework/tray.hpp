// The status-bar icon and its menu. Menu items are created first (each can fail with a text), a
// menu is built from them, and the icon from the menu. Text and check-mark changes may be made
// from any thread: they are carried to the main thread while the caller waits.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/config.hpp"

namespace framework {

namespace detail {
class AppCore;
}
class AppHandle;

using MenuItemId = std::uint64_t;  // the framework's own number for an item

struct MenuItemOptions {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;  // the application's id ("tray_quit"); empty for a separator
    std::string text;
    bool enabled = true;
    bool checked = false;
};

class MenuItem {
public:
    [[nodiscard]] static std::expected<MenuItem, std::string> with_id(const AppHandle& app,
                                                                      std::string id,
                                                                      std::string text,
                                                                      bool enabled = true);
    [[nodiscard]] const std::string& id() const { return m_id; }
    [[nodiscard]] MenuItemId native_id() const { return m_native; }
    [[nodiscard]] std::expected<void, std::string> set_text(std::string text) const;
    [[nodiscard]] std::expected<std::string, std::string> text() const;

private:
    friend class CheckMenuItem;
    friend class PredefinedMenuItem;
    MenuItem(std::shared_ptr<detail::AppCore> core, std::string id, MenuItemId native)
        : m_core(std::move(core)), m_id(std::move(id)), m_native(native) {}
    std::shared_ptr<detail::AppCore> m_core;
    std::string m_id;
    MenuItemId m_native = 0;
};

class CheckMenuItem {
public:
    [[nodiscard]] static std::expected<CheckMenuItem, std::string> with_id(
        const AppHandle& app, std::string id, std::string text, bool checked, bool enabled = true);
    [[nodiscard]] const std::string& id() const { return m_item.id(); }
    [[nodiscard]] MenuItemId native_id() const { return m_item.native_id(); }
    [[nodiscard]] std::expected<void, std::string> set_text(std::string text) const;
    [[nodiscard]] std::expected<std::string, std::string> text() const;
    [[nodiscard]] std::expected<void, std::string> set_checked(bool checked) const;
    [[nodiscard]] std::expected<bool, std::string> is_checked() const;

private:
    explicit CheckMenuItem(MenuItem item) : m_item(std::move(item)) {}
    MenuItem m_item;
};

class PredefinedMenuItem {
public:
    [[nodiscard]] static std::expected<PredefinedMenuItem, std::string> separator(
        const AppHandle& app);
    [[nodiscard]] MenuItemId native_id() const { return m_item.native_id(); }

private:
    explicit PredefinedMenuItem(MenuItem item) : m_item(std::move(item)) {}
    MenuItem m_item;
};

using MenuEntry = std::variant<MenuItem, CheckMenuItem, PredefinedMenuItem>;

class Menu {
public:
    // Fails when an item already belongs to another menu.
    [[nodiscard]] static std::expected<Menu, std::string> with_items(
        const AppHandle& app, const std::vector<MenuEntry>& items);
    [[nodiscard]] const std::vector<MenuItemId>& items() const { return m_items; }

private:
    explicit Menu(std::vector<MenuItemId> items) : m_items(std::move(items)) {}
    std::vector<MenuItemId> m_items;
};

struct MenuEvent {
    std::string id;  // the application's item id
};

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    Kind kind = Kind::Click;
    std::string id;  // the icon's id
    MouseButton button = MouseButton::Left;
    MouseButtonState button_state = MouseButtonState::Up;
};

// What the platform needs to show an icon.
struct TrayOptions {
    std::string id;
    std::optional<Icon> icon;
    bool icon_is_template = false;  // kept; has no effect on Linux
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::vector<MenuItemId> menu;
    bool show_menu_on_left_click = true;
};

class TrayIcon {
public:
    [[nodiscard]] const std::string& id() const { return m_id; }

private:
    friend class TrayIconBuilder;
    explicit TrayIcon(std::string id) : m_id(std::move(id)) {}
    std::string m_id;
};

class TrayIconBuilder {
public:
    using MenuHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
    using IconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

    explicit TrayIconBuilder(std::string id) { m_options.id = std::move(id); }
    TrayIconBuilder& icon(Icon icon);
    TrayIconBuilder& icon_as_template(bool is_template);
    TrayIconBuilder& tooltip(std::string text);
    TrayIconBuilder& title(std::string text);
    TrayIconBuilder& menu(const Menu& menu);
    TrayIconBuilder& show_menu_on_left_click(bool show);
    // Both handlers run on the main thread.
    TrayIconBuilder& on_menu_event(MenuHandler handler);
    TrayIconBuilder& on_tray_icon_event(IconHandler handler);

    // Creates the icon; the framework keeps it for the life of the application.
    [[nodiscard]] std::expected<TrayIcon, std::string> build(const AppHandle& app);

private:
    TrayOptions m_options;
    MenuHandler m_menu_handler;
    IconHandler m_icon_handler;
};

}  // namespace framework
