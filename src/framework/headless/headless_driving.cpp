// The headless platform's menus, dialogs and process operations, and the methods a test drives
// the application with.
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "framework/headless/headless_platform.hpp"

namespace framework::headless {

// --- menus and the status-bar icon ----------------------------------------------------------------

std::expected<void, std::string> HeadlessPlatform::create_menu_item(MenuItemId id, const MenuItemOptions& options) {
    // Every operation first asks failure() under its own name, so after fail("create_menu_item",
    // msg) the call returns msg and changes nothing.
    if (auto failed = failure("create_menu_item")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    // insert_or_assign means creating an id that already exists replaces its options instead of
    // failing, unlike create_tray, which rejects a duplicate id.
    m_items.insert_or_assign(id, options);
    return {};
}

std::expected<void, std::string> HeadlessPlatform::set_menu_item_text(MenuItemId id, const std::string& text) {
    if (auto failed = failure("set_menu_item_text")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(id);
    if (it == m_items.end()) {
        return std::unexpected(fmt::format("menu item {} does not exist", id));
    }
    it->second.text = text;
    return {};
}

std::expected<std::string, std::string> HeadlessPlatform::menu_item_text(MenuItemId id) {
    if (auto failed = failure("menu_item_text")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(id);
    if (it == m_items.end()) {
        return std::unexpected(fmt::format("menu item {} does not exist", id));
    }
    return it->second.text;
}

std::expected<void, std::string> HeadlessPlatform::set_menu_item_checked(MenuItemId id, bool checked) {
    if (auto failed = failure("set_menu_item_checked")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(id);
    // A missing id and an item of another kind get the same error, so setting the check state of a
    // normal or separator item is refused.
    if (it == m_items.end() || it->second.kind != MenuItemOptions::Kind::Check) {
        return std::unexpected(fmt::format("menu item {} is not a check item", id));
    }
    it->second.checked = checked;
    return {};
}

std::expected<bool, std::string> HeadlessPlatform::menu_item_checked(MenuItemId id) {
    if (auto failed = failure("menu_item_checked")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    auto it = m_items.find(id);
    if (it == m_items.end() || it->second.kind != MenuItemOptions::Kind::Check) {
        return std::unexpected(fmt::format("menu item {} is not a check item", id));
    }
    return it->second.checked;
}

std::expected<void, std::string> HeadlessPlatform::create_tray(const TrayOptions& options) {
    if (auto failed = failure("create_tray")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    // Every listed item must already exist, and this is tested before the duplicate-id check;
    // tray() later looks each listed id up with at().
    for (MenuItemId item : options.menu) {
        if (!m_items.contains(item)) {
            return std::unexpected(fmt::format("menu item {} does not exist", item));
        }
    }
    if (m_trays.contains(options.id)) {
        return std::unexpected(fmt::format("a tray icon with id `{}` already exists", options.id));
    }
    // The options are stored as given; tray() rebuilds the item states from m_items on every call,
    // so later text or check changes show through.
    m_trays.emplace(options.id, options);
    return {};
}

// --- dialogs and process --------------------------------------------------------------------------

std::expected<void, std::string> HeadlessPlatform::pick_folder(
    const FolderPickerOptions& options, std::function<void(std::optional<std::filesystem::path>)> done) {
    if (auto failed = failure("pick_folder")) {
        return std::unexpected(*failed);
    }
    // The answer is copied under the lock when the dialog is requested, so
    // set_folder_picker_answer affects only later calls. The request is recorded even if post then
    // fails, and in that case done is never called.
    std::optional<std::filesystem::path> answer;
    {
        std::lock_guard lock(m_mutex);
        m_picker_requests.push_back(options);
        answer = m_picker_answer;
    }
    // The user answers later, as with a real dialog.
    return post([done = std::move(done), answer] { done(answer); });
}

// Only records the code for process_exit_code(); the loop keeps running and no injected failure is
// consulted.
void HeadlessPlatform::exit_process(int code) {
    std::lock_guard lock(m_mutex);
    m_exit_code = code;
}

std::expected<void, std::string> HeadlessPlatform::relaunch(const std::filesystem::path& executable) {
    if (auto failed = failure("relaunch")) {
        return std::unexpected(*failed);
    }
    std::lock_guard lock(m_mutex);
    m_relaunches.push_back(executable);
    return {};
}

std::optional<std::string> HeadlessPlatform::injected_failure(std::string_view operation) const {
    return failure(operation);
}

// --- driving --------------------------------------------------------------------------------------

bool HeadlessPlatform::start_page_load(const std::string& label, const std::string& url) {
    // Blocks until the job has run on the loop and returns true even for an unknown label, when
    // nothing is sent. The url is stored first and the lock dropped before the events, so handlers
    // can call methods that take m_mutex.
    return on_loop([this, label, url] {
        {
            std::lock_guard lock(m_mutex);
            auto it = m_windows.find(label);
            if (it == m_windows.end()) {
                return;
            }
            it->second.url = url;
        }
        m_setup.events->page_load(label, PageLoadEvent::Kind::Started, url);
        m_setup.events->document_committed(label, url);
    });
}

bool HeadlessPlatform::finish_page_load(const std::string& label) {
    return on_loop([this, label] {
        // Reports the url last stored for the window by create_window, navigate or
        // start_page_load, not one passed in.
        std::string url;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_windows.find(label);
            if (it == m_windows.end()) {
                return;
            }
            url = it->second.url;
        }
        m_setup.events->page_load(label, PageLoadEvent::Kind::Finished, url);
    });
}

bool HeadlessPlatform::load_page(const std::string& label, const std::string& url) {
    // && short-circuits: the Finished half is sent only if the Started half completed within its
    // deadline.
    return start_page_load(label, url) && finish_page_load(label);
}

bool HeadlessPlatform::user_close(const std::string& label) {
    return on_loop([this, label] {
        if (!window(label)) {
            return;
        }
        // A refused close leaves the window; an accepted one goes through destroy_window, which
        // raises window_destroyed itself and whose error, such as an injected failure, is
        // discarded.
        if (m_setup.events->close_requested(label)) {
            (void)destroy_window(label);
        }
    });
}

bool HeadlessPlatform::raise_window_event(const std::string& label, WindowEvent event) {
    return on_loop([this, label, event] {
        // Only a Focused event changes stored state, and only for a known label; every event is
        // still forwarded, even for an unknown window, after the lock is released.
        if (event.kind == WindowEvent::Kind::Focused) {
            std::lock_guard lock(m_mutex);
            if (auto it = m_windows.find(label); it != m_windows.end()) {
                it->second.focused = event.focused;
            }
        }
        m_setup.events->window_event(label, event);
    });
}

std::optional<InvokeReply> HeadlessPlatform::invoke(const std::string& label, const std::string& command, Json args,
                                                    std::optional<std::string> page_url,
                                                    std::chrono::milliseconds deadline) {
    // Shared so the responder can still write here after invoke has timed out and returned. The
    // wait below checks the predicate, so a reply given inside page_call before the wait starts is
    // not missed.
    struct Slot {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<InvokeReply> reply;
    };
    auto slot = std::make_shared<Slot>();
    bool posted = on_loop(
        [this, label, command, args, page_url, slot] {
            Invoke call;
            call.command = command;
            call.args = args;
            call.window_label = label;
            // An explicit page_url wins; otherwise the window's stored url is used, and for an
            // unknown window call.page_url keeps its default.
            if (page_url) {
                call.page_url = *page_url;
            } else if (auto state = window(label)) {
                call.page_url = state->url;
            }
            call.responder = Responder(command, [slot](InvokeReply reply) {
                {
                    std::lock_guard lock(slot->mutex);
                    slot->reply = std::move(reply);
                }
                slot->cv.notify_all();
            });
            m_setup.events->page_call(std::move(call));
        },
        deadline);
    // False covers an injected post failure, an ended loop, and page_call not returning within
    // deadline.
    if (!posted) {
        return std::nullopt;
    }
    std::unique_lock lock(slot->mutex);
    // This is a second wait on top of the one on_loop already spent, so invoke can block for up to
    // twice deadline; with no reply by then it returns nullopt.
    slot->cv.wait_for(lock, deadline, [&] { return slot->reply.has_value(); });
    return slot->reply;
}

bool HeadlessPlatform::click_menu_item(const std::string& item_id) {
    // The lookup runs on the calling thread and yields the first non-separator item with that id;
    // an unknown id returns false without posting anything.
    auto native = find_item(item_id);
    if (!native) {
        return false;
    }
    return on_loop([this, native = *native] {
        {
            std::lock_guard lock(m_mutex);
            MenuItemOptions& options = m_items.at(native);
            // A disabled item neither toggles nor raises an event, yet the call still returns true
            // because the job ran.
            if (!options.enabled) {
                return;
            }
            if (options.kind == MenuItemOptions::Kind::Check) {
                // The check state flips before the event, so the handler reads the new value.
                options.checked = !options.checked;
            }
        }
        m_setup.events->menu_item_activated(native);
    });
}

bool HeadlessPlatform::click_tray(const std::string& tray_id, MouseButton button, MouseButtonState state,
                                  TrayIconEvent::Kind kind) {
    // No tray with tray_id needs to exist; the event is forwarded as built.
    return on_loop([this, tray_id, button, state, kind] {
        TrayIconEvent event;
        event.kind = kind;
        event.id = tray_id;
        event.button = button;
        event.button_state = state;
        m_setup.events->tray_icon_event(event);
    });
}

bool HeadlessPlatform::send_termination_signal(int signal) {
    return on_loop([this, signal] { m_setup.events->termination_signal(signal); });
}

bool HeadlessPlatform::raise_reopen() {
    return on_loop([this] { m_setup.events->reopen(); });
}

}  // namespace framework::headless
