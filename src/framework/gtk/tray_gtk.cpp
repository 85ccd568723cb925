/*
 * Manages status-bar icons built from GTK menu items and app indicators from a library loaded at
 * run time. Menu items are created first and kept by id. create_icon attaches existing, unattached
 * items to a new menu and makes the indicator either at once or, with a custom image, after a
 * worker thread writes the PNG and loads the library. make_indicator activates the indicator and
 * schedules a check. When the indicator is not connected, check_indicator asks the session bus
 * whether a status notifier watcher exists; if one does, remake_indicator_if_stuck disposes the
 * indicator and builds it again, up to a bounded number of attempts. Asynchronous callbacks hold a
 * weak copy of m_lease and skip their work once it has expired.
 */
#include "framework/gtk/tray_gtk.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "framework/gtk/compat.hpp"

namespace framework::gtk {

namespace {

std::string item_not_found(MenuItemId id) { return fmt::format("menu item not found: {}", id); }

// The theme icon an indicator shows without an image of its own.
constexpr std::string_view STOCK_ICON_NAME = "application-x-executable";

} // namespace

// rgba must hold exactly width * 4 * height bytes before GdkPixbuf reads it: 16x16 needs 1024. The
// pixbuf passes through compat::bounded_icon with max_side, which may replace it, before saving.
std::expected<void, std::string> write_png(const Icon& icon, const std::filesystem::path& file, int max_side) {
    const std::size_t stride = static_cast<std::size_t>(icon.width) * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != stride * icon.height) {
        return std::unexpected(fmt::format("the icon image is not {}x{} RGBA", icon.width, icon.height));
    }
    // The pixbuf borrows the pixels; it (and its scaled copy) is written and dropped before `icon`
    // can go.
    auto pixbuf = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(stride), nullptr, nullptr));
    pixbuf = compat::bounded_icon(std::move(pixbuf), max_side);
    GError* raw_error = nullptr;
    // On failure the unique_ptr takes over and frees the GError; a null error prints "unknown
    // error".
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw_error, nullptr)) {
        std::unique_ptr<GError, GErrorDeleter> error(raw_error);
        return std::unexpected(fmt::format("cannot write the icon {}: {}", file.string(), error ? error->message : "unknown error"));
    }
    return {};
}

StatusIcons::StatusIcons(std::filesystem::path icon_dir, Hooks hooks, LibraryLoader load_library)
    : m_icon_dir(std::move(icon_dir)), m_hooks(std::move(hooks)), m_load_library(load_library) {}

// Handlers are disconnected first, so an activation during teardown cannot reach this object.
// Cancelling m_cancel ends pending bus queries and pending timers are removed. m_library is set
// whenever an indicator exists, since only make_indicator creates one.
StatusIcons::~StatusIcons() {
    for (auto& [id, item] : m_items) {
        if (item.activate_handler != 0) {
            g_signal_handler_disconnect(item.widget.get(), item.activate_handler);
        }
    }
    g_cancellable_cancel(m_cancel.get());
    for (auto& [id, icon] : m_icons) {
        if (icon.check_source != 0) {
            g_source_remove(icon.check_source);
        }
        if (icon.indicator) {
            m_library->app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        }
    }
}

// Both overloads return an error string, not a null, for an unknown id.
std::expected<StatusIcons::Item*, std::string> StatusIcons::find(MenuItemId id) {
    auto it = m_items.find(id);
    if (it == m_items.end()) {
        return std::unexpected(item_not_found(id));
    }
    return &it->second;
}

std::expected<const StatusIcons::Item*, std::string> StatusIcons::find(MenuItemId id) const {
    auto it = m_items.find(id);
    if (it == m_items.end()) {
        return std::unexpected(item_not_found(id));
    }
    return &it->second;
}

// Duplicate ids are rejected. Each item starts unattached, and create_icon later appends it to at
// most one menu. Separators keep activate_handler at 0, so nothing is disconnected for them.
std::expected<void, std::string> StatusIcons::create_item(MenuItemId id, const MenuItemOptions& options) {
    if (m_items.contains(id)) {
        return std::unexpected(fmt::format("menu item {} exists already", id));
    }
    Item item{options, {}, 0, false};
    switch (options.kind) {
    case MenuItemOptions::Kind::Separator:
        item.widget = GObjectPtr<GtkWidget>::adopt(gtk_separator_menu_item_new());
        break;
    case MenuItemOptions::Kind::Check:
        item.widget = GObjectPtr<GtkWidget>::adopt(gtk_check_menu_item_new_with_label(options.text.c_str()));
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget.get()), options.checked ? TRUE : FALSE);
        break;
    case MenuItemOptions::Kind::Item:
        item.widget = GObjectPtr<GtkWidget>::adopt(gtk_menu_item_new_with_label(options.text.c_str()));
        break;
    }
    gtk_widget_set_sensitive(item.widget.get(), options.enabled ? TRUE : FALSE);
    gtk_widget_show(item.widget.get());
    if (options.kind != MenuItemOptions::Kind::Separator) {
        // "activate" also fires when gtk_check_menu_item_set_active changes the mark; set_checked
        // blocks this handler around its change so only the user's choice becomes a menu event.
        struct Target {
            StatusIcons* self;
            MenuItemId id;
        };
        // The closure owns the Target and its destroy notify frees it when the handler is
        // disconnected, which the destructor does for every non-separator item.
        auto target = std::make_unique<Target>(Target{this, id});
        item.activate_handler = g_signal_connect_data(
            item.widget.get(), "activate", to_callback(+[](GtkMenuItem*, gpointer data) {
                auto* target = static_cast<Target*>(data);
                if (target->self->m_hooks.item_activated) {
                    target->self->m_hooks.item_activated(target->id);
                }
            }),
            target.release(), [](gpointer data, GClosure*) { std::unique_ptr<Target>(static_cast<Target*>(data)); },
            GConnectFlags{});
    }
    m_items.emplace(id, std::move(item));
    return {};
}

std::expected<void, std::string> StatusIcons::set_text(MenuItemId id, const std::string& text) {
    auto item = find(id);
    if (!item) {
        return std::unexpected(item.error());
    }
    // A separator has no label, so setting text fails here, while text() returns an empty string
    // for it.
    if ((*item)->options.kind == MenuItemOptions::Kind::Separator) {
        return std::unexpected(fmt::format("menu item {} is a separator", id));
    }
    (*item)->options.text = text;
    gtk_menu_item_set_label(GTK_MENU_ITEM((*item)->widget.get()), text.c_str());
    return {};
}

std::expected<std::string, std::string> StatusIcons::text(MenuItemId id) const {
    auto item = find(id);
    if (!item) {
        return std::unexpected(item.error());
    }
    if ((*item)->options.kind == MenuItemOptions::Kind::Separator) {
        return std::string();
    }
    // A null label reads as empty.
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM((*item)->widget.get()));
    return std::string(label != nullptr ? label : "");
}

std::expected<void, std::string> StatusIcons::set_checked(MenuItemId id, bool checked) {
    auto item = find(id);
    if (!item) {
        return std::unexpected(item.error());
    }
    if ((*item)->options.kind != MenuItemOptions::Kind::Check) {
        return std::unexpected(fmt::format("menu item {} is not a check item", id));
    }
    GtkWidget* widget = (*item)->widget.get();
    g_signal_handler_block(widget, (*item)->activate_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked ? TRUE : FALSE);
    g_signal_handler_unblock(widget, (*item)->activate_handler);
    (*item)->options.checked = checked;
    return {};
}

std::expected<bool, std::string> StatusIcons::checked(MenuItemId id) const {
    auto item = find(id);
    if (!item) {
        return std::unexpected(item.error());
    }
    if ((*item)->options.kind != MenuItemOptions::Kind::Check) {
        return std::unexpected(fmt::format("menu item {} is not a check item", id));
    }
    // Reads the widget, which also reflects the user's clicks; options.checked changes only
    // through set_checked.
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM((*item)->widget.get())) != FALSE;
}

// Every menu id is checked before anything changes, so a missing or already attached item leaves
// no partial icon. The image is validated as in write_png, so a malformed image fails right away
// instead of in the worker.
std::expected<void, std::string> StatusIcons::create_icon(const TrayOptions& options) {
    if (m_icons.contains(options.id)) {
        return std::unexpected(fmt::format("a status-bar icon with id {} exists already", options.id));
    }
    for (MenuItemId id : options.menu) {
        auto item = find(id);
        if (!item) {
            return std::unexpected(item.error());
        }
        if ((*item)->attached) {
            return std::unexpected(fmt::format("menu item {} belongs to another menu", id));
        }
    }

    // The indicator starts with the stock icon name; a custom image replaces it with the absolute
    // PNG path.
    IndicatorOptions indicator{options.id, std::string(STOCK_ICON_NAME), options.tooltip, options.title};
    std::optional<std::filesystem::path> image_file;
    if (options.icon) {
        const std::size_t stride = static_cast<std::size_t>(options.icon->width) * 4;
        if (options.icon->width == 0 || options.icon->height == 0 || options.icon->rgba.size() != stride * options.icon->height) {
            return std::unexpected(fmt::format("the icon image is not {}x{} RGBA", options.icon->width, options.icon->height));
        }
        std::error_code ec;
        std::filesystem::create_directories(m_icon_dir, ec);
        if (ec) {
            return std::unexpected(fmt::format("cannot create {}: {}", m_icon_dir.string(), ec.message()));
        }
        // A new file name per image: the indicator service caches images by name.
        image_file = m_icon_dir / fmt::format("{}-{}.png", options.id, ++m_image_serial);
        image_file = std::filesystem::absolute(*image_file, ec);
        if (ec) {
            return std::unexpected(fmt::format("cannot create {}: {}", m_icon_dir.string(), ec.message()));
        }
        indicator.icon_name = image_file->string();
    }

    // The session bus is opened once and shared by all icons. While it is null,
    // schedule_indicator_check does nothing.
    if (!m_bus) {
        m_bus = GObjectPtr<GDBusConnection>::adopt(compat::open_session_bus_for_indicators());
    }
    Icon icon;
    icon.menu = GObjectPtr<GtkWidget>::adopt(gtk_menu_new());
    for (MenuItemId id : options.menu) {
        Item& item = m_items.at(id);
        gtk_menu_shell_append(GTK_MENU_SHELL(icon.menu.get()), item.widget.get());
        item.attached = true;
    }
    gtk_widget_show(icon.menu.get());
    // The entry exists before any indicator, so make_indicator and the image job's completion can
    // find it by id.
    m_icons.emplace(options.id, std::move(icon));

    // Without an image, the library is loaded on the main thread and the indicator is made at
    // once.
    if (!image_file) {
        make_indicator(indicator, m_load_library());
        return {};
    }
    // The job carries copies of the image, the indicator options and the loader, so the worker
    // reads no member of this object; lease tells the completion whether the object still exists.
    struct ImageJob {
        framework::Icon image;
        std::filesystem::path file;
        std::expected<void, std::string> written;
        LibraryLoader load_library;
        std::optional<indicator_library::Loaded> library;
        std::weak_ptr<int> lease;
        StatusIcons* self;
        IndicatorOptions indicator;
    };
    auto job = std::make_unique<ImageJob>(
        ImageJob{*options.icon, *image_file, {}, m_load_library, std::nullopt, m_lease, this, std::move(indicator)});
    auto task = GObjectPtr<GTask>::adopt(g_task_new(
        nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            // On the main thread, once the worker is done.
            auto* job = static_cast<ImageJob*>(g_task_get_task_data(G_TASK(result)));
            // An expired lease means the StatusIcons is gone; the job is still freed with the
            // task.
            if (job->lease.expired()) {
                return;
            }
            // A failed write falls back to the stock icon instead of dropping the icon.
            if (!job->written) {
                std::fprintf(stderr, "%s; the status-bar icon shows a stock image\n", job->written.error().c_str());
                job->indicator.icon_name = std::string(STOCK_ICON_NAME);
            }
            // library holds a value, because the worker assigns it before the task completes.
            job->self->make_indicator(job->indicator, *job->library);
        },
        nullptr));
    // The task owns the job through this destroy notify. g_task_run_in_thread keeps its own
    // reference, so dropping task on return does not end the job.
    g_task_set_task_data(task.get(), job.release(), [](gpointer data) { std::unique_ptr<ImageJob>(static_cast<ImageJob*>(data)); });
    g_task_run_in_thread(task.get(), [](GTask*, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<ImageJob*>(data);
        // write_png works on the job's own copy of the image, because the pixbuf borrows the
        // pixels.
        job->written = write_png(job->image, job->file, compat::INDICATOR_IMAGE_MAX_SIDE);
        // Mapping the indicator library and its own libraries takes a few milliseconds: here rather
        // than on the main thread, which is loading the first page meanwhile.
        job->library = job->load_library();
    });
    return {};
}

// Returns quietly when the icon is gone or the library failed; a library failure is printed once
// for all icons. m_library keeps the functions for the destructor and for remakes. attempts counts
// the indicators made for this icon.
void StatusIcons::make_indicator(IndicatorOptions options, const indicator_library::Loaded& library) {
    auto found = m_icons.find(options.id);
    if (found == m_icons.end()) {
        return;
    }
    if (!library) {
        if (!m_library_failure_reported) {
            m_library_failure_reported = true;
            std::fprintf(stderr, "%s; no status-bar icon is shown\n", library.error().c_str());
        }
        return;
    }
    const indicator_library::Functions& f = library->get();
    m_library = &f;
    Icon& icon = found->second;
    icon.indicator = GObjectPtr<AppIndicator>::adopt(compat::new_indicator(f, options.id, options.icon_name));
    if (options.tooltip) {
        f.app_indicator_set_title(icon.indicator.get(), options.tooltip->c_str());
    }
    if (options.title) {
        // The title serves as both the label and its guide text.
        f.app_indicator_set_label(icon.indicator.get(), options.title->c_str(), options.title->c_str());
    }
    f.app_indicator_set_menu(icon.indicator.get(), GTK_MENU(icon.menu.get()));
    f.app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    // Stored so a remake can rebuild the indicator with the same settings.
    icon.options = std::move(options);
    ++icon.attempts;
    schedule_indicator_check(icon.options.id);
}

namespace {

// What a pending check or bus query needs to find its icon again; `lease` expires with the icons.
struct IndicatorCheck {
    std::weak_ptr<int> lease;
    StatusIcons* self;
    std::string icon_id;
    AppIndicator* indicator; // the indicator looked at, compared by address only
};

bool indicator_connected(AppIndicator* indicator) {
    gboolean connected = FALSE;
    g_object_get(indicator, "connected", &connected, nullptr);
    return connected != FALSE;
}

} // namespace

// A one-shot timer: the callback returns G_SOURCE_REMOVE, and the destroy notify frees the check
// data. When the lease has expired, check_indicator is not called.
void StatusIcons::schedule_indicator_check(const std::string& icon_id) {
    Icon& icon = m_icons.at(icon_id);
    // make_indicator has already counted this indicator, so with a limit of 3 the first and second
    // indicators are checked and the third is left as it is.
    if (!m_bus || icon.attempts >= compat::INDICATOR_ATTEMPTS) {
        return; // without a session bus there is no watcher to reach
    }
    auto check = std::make_unique<IndicatorCheck>(IndicatorCheck{m_lease, this, icon_id, icon.indicator.get()});
    icon.check_source = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, compat::INDICATOR_CHECK_SECONDS,
        [](gpointer data) -> gboolean {
            auto* check = static_cast<IndicatorCheck*>(data);
            if (!check->lease.expired()) {
                check->self->check_indicator(check->icon_id);
            }
            return G_SOURCE_REMOVE;
        },
        check.release(), [](gpointer data) { std::unique_ptr<IndicatorCheck>(static_cast<IndicatorCheck*>(data)); });
}

void StatusIcons::check_indicator(const std::string& icon_id) {
    Icon& icon = m_icons.at(icon_id);
    // The timer is finishing, so its id is cleared before any early return; the destructor then
    // does not remove a source that is gone.
    icon.check_source = 0;
    if (!icon.indicator || indicator_connected(icon.indicator.get())) {
        return;
    }
    // Not connected: fine when no watcher is on the bus (the indicator then shows its fallback and
    // connects when one appears), stuck when one is.
    auto query = std::make_unique<IndicatorCheck>(IndicatorCheck{m_lease, this, icon_id, icon.indicator.get()});
    // NameHasOwner asks the bus daemon whether any process owns the watcher name. The reply is
    // typed (b) and the call times out after 5 seconds.
    g_dbus_connection_call(
        m_bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", compat::STATUS_NOTIFIER_WATCHER), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        m_cancel.get(),
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            // The query is freed here on every path, cancellation included.
            std::unique_ptr<IndicatorCheck> query(static_cast<IndicatorCheck*>(data));
            // Errors are not collected; cancellation, a timeout or a failure shows up only as a
            // null reply.
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
            if (reply == nullptr) {
                return; // cancelled with the icons, or no answer: leave the indicator as it is
            }
            gboolean has_owner = FALSE;
            g_variant_get(reply, "(b)", &has_owner);
            g_variant_unref(reply);
            if (has_owner && !query->lease.expired()) {
                query->self->remake_indicator_if_stuck(query->icon_id, query->indicator);
            }
        },
        query.release());
}

// The reply can arrive after a remake or after the indicator connected. So a remake happens only
// if the checked indicator is still current and still not connected.
void StatusIcons::remake_indicator_if_stuck(const std::string& icon_id, AppIndicator* checked) {
    Icon& icon = m_icons.at(icon_id);
    if (icon.indicator.get() != checked || indicator_connected(checked)) {
        return;
    }
    std::fprintf(stderr, "the status-bar icon %s did not reach the status bar host; making it again\n", icon_id.c_str());
    // Disposing releases the indicator's object path and name watch; the library may keep the
    // object itself alive.
    g_object_run_dispose(G_OBJECT(checked));
    icon.indicator.reset();
    // icon.options is copied into the by-value parameter before make_indicator moves it back.
    // make_indicator counts the attempt and schedules the next check, so remakes stop at the
    // limit.
    make_indicator(icon.options, std::cref(*m_library));
}

GtkMenu* StatusIcons::menu(const std::string& icon_id) const {
    auto it = m_icons.find(icon_id);
    return it == m_icons.end() ? nullptr : GTK_MENU(it->second.menu.get());
}

// Null when no icon has that id, or while the image job is pending, or when the library failed.
AppIndicator* StatusIcons::indicator(const std::string& icon_id) const {
    auto it = m_icons.find(icon_id);
    return it == m_icons.end() ? nullptr : it->second.indicator.get();
}

} // namespace framework::gtk
