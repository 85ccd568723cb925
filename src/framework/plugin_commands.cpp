// The framework's own page commands ("plugin:<group>|<command>"), reached after the permission
// check: the event group (listeners of each page), a part of the window group, and the app group.
#include <fmt/format.h>

#include "framework/detail/app_core.hpp"
#include "support/text.hpp"

namespace framework::detail {

namespace {

// Accepts a JSON unsigned number or a signed integer that is not negative. Example: 7 passes,
// while -1, 1.5 and "7" fail with "expected an unsigned integer". Missing or null keys fail
// earlier in required_value.
std::expected<std::uint64_t, std::string> required_number(const Invoke& invoke, std::string_view key) {
    auto value = required_value(invoke, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
        return std::unexpected(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected an unsigned integer",
                                           key, invoke.command, value->type_name()));
    }
    return value->get<std::uint64_t>();
}

}  // namespace

class PluginCommands {
public:
    // The "plugin:" prefix is removed without checking, so the caller must pass a name that starts
    // with it. The rest is split at the first '|': "plugin:event|listen" gives group "event" and
    // command "listen". With no bar the command is empty, which no group knows, so the call is
    // rejected as not found.
    static void handle(AppCore& core, Invoke& invoke) {
        std::string_view name = invoke.command;
        name.remove_prefix(std::string_view("plugin:").size());
        auto bar = name.find('|');
        std::string_view group = name.substr(0, bar);
        std::string_view command = bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
        if (group == "event") {
            event(core, invoke, command);
        } else if (group == "window") {
            window(core, invoke, command);
        } else if (group == "app") {
            app(core, invoke, command);
        } else {
            invoke.responder.reject(command_not_found_message(invoke.command));
        }
    }

private:
    static void event(AppCore& core, Invoke& invoke, std::string_view command) {
        if (command == "listen") {
            auto event = required_string(invoke, "event");
            if (!event) {
                return invoke.responder.reject(event.error());
            }
            auto handler = required_number(invoke, "handler");
            if (!handler) {
                return invoke.responder.reject(handler.error());
            }
            // Nothing could be emitted under a name that is none, and a name is kept as long as
            // its listener.
            if (auto valid = check_event_name(*event); !valid) {
                return invoke.responder.reject(valid.error());
            }
            // Listeners are kept per window label and then per event name. The cap counts every
            // listener of the window across all names, so a window already at
            // MAX_LISTENERS_PER_DOCUMENT is refused before an id is used up.
            auto& events = core.m_listeners[invoke.window_label];
            std::size_t held = 0;
            for (const auto& [name, listeners] : events) {
                held += listeners.size();
            }
            if (held >= MAX_LISTENERS_PER_DOCUMENT) {
                return invoke.responder.reject(std::string(TOO_MANY_LISTENERS_ERROR));
            }
            // Ids come from one counter on the core that all windows share. The page later passes
            // this id back as "eventId" to unlisten.
            std::uint64_t id = core.m_next_event_id++;
            events[*event].push_back({id, *handler});
            return invoke.responder.resolve(id);
        }
        // Resolves with null even when the window, name or id is unknown, so a second unlisten is
        // harmless. A name left with no listeners is erased so it no longer shows in the map.
        if (command == "unlisten") {
            auto event = required_string(invoke, "event");
            if (!event) {
                return invoke.responder.reject(event.error());
            }
            auto id = required_number(invoke, "eventId");
            if (!id) {
                return invoke.responder.reject(id.error());
            }
            if (auto window = core.m_listeners.find(invoke.window_label); window != core.m_listeners.end()) {
                if (auto listeners = window->second.find(*event); listeners != window->second.end()) {
                    std::erase_if(listeners->second, [&](const auto& l) { return l.event_id == *id; });
                    if (listeners->second.empty()) {
                        window->second.erase(listeners);
                    }
                }
            }
            return invoke.responder.resolve(nullptr);
        }
        // Names the core counts as native are refused, so a page cannot send them. For emit_to, an
        // absent or null "target" leaves the optional empty, just as plain emit does. A missing
        // "payload" is sent as null.
        if (command == "emit" || command == "emit_to") {
            auto event = required_string(invoke, "event");
            if (!event) {
                return invoke.responder.reject(event.error());
            }
            if (core.is_native_event(*event)) {
                return invoke.responder.reject(fmt::format("event `{}` is sent by the application only",
                                                           support::text::quote_limited(*event)));
            }
            std::optional<std::string> target;
            if (command == "emit_to") {
                auto label = optional_string(invoke, "target");
                if (!label) {
                    return invoke.responder.reject(label.error());
                }
                target = *label;
            }
            Json payload = invoke.args.is_object() && invoke.args.contains("payload") ? invoke.args["payload"] : Json();
            auto sent = core.emit(target, *event, std::move(payload));
            return sent ? invoke.responder.resolve(nullptr) : invoke.responder.reject(sent.error());
        }
        invoke.responder.reject(command_not_found_message(invoke.command));
    }

    // The target is the "label" argument, or the calling window when that is absent or null. An
    // unknown label is refused before any platform call.
    static void window(AppCore& core, Invoke& invoke, std::string_view command) {
        auto label = optional_string(invoke, "label");
        if (!label) {
            return invoke.responder.reject(label.error());
        }
        std::string target = label->value_or(invoke.window_label);
        if (!core.has_window(target)) {
            return invoke.responder.reject(window_not_found(target));
        }
        Platform& platform = *core.platform();
        // Both lambdas capture by reference and are only called within this function, while the
        // captured values still live.
        auto answer_void = [&](std::expected<void, std::string> done) {
            done ? invoke.responder.resolve(nullptr) : invoke.responder.reject(done.error());
        };
        auto answer_query = [&](WindowQuery query) {
            auto value = platform.window_query(target, query);
            value ? invoke.responder.resolve(*value) : invoke.responder.reject(value.error());
        };
        if (command == "close") {
            // Posted: the close request runs the window-event handler, which may close this page.
            auto weak = core.weak_from_this();
            // The task holds only a weak pointer, so it does not keep the core alive and does
            // nothing once the core is gone. The page's answer reports only whether the post
            // succeeded, not whether the window closed.
            auto posted = core.post([weak, target] {
                if (auto self = weak.lock()) {
                    (void)self->close_window(target);
                }
            });
            return answer_void(posted);
        }
        if (command == "minimize") {
            return answer_void(platform.window_do(target, WindowOp::Minimize));
        }
        // Reads the current state and asks for the opposite one; a failed read rejects without
        // acting. Both names behave the same.
        if (command == "toggle_maximize" || command == "internal_toggle_maximize") {
            auto maximized = platform.window_query(target, WindowQuery::Maximized);
            if (!maximized) {
                return invoke.responder.reject(maximized.error());
            }
            return answer_void(platform.window_do(target, *maximized ? WindowOp::Unmaximize : WindowOp::Maximize));
        }
        if (command == "is_maximized") {
            return answer_query(WindowQuery::Maximized);
        }
        if (command == "is_minimized") {
            return answer_query(WindowQuery::Minimized);
        }
        if (command == "is_visible") {
            return answer_query(WindowQuery::Visible);
        }
        if (command == "is_focused") {
            return answer_query(WindowQuery::Focused);
        }
        if (command == "title") {
            auto title = platform.title(target);
            return title ? invoke.responder.resolve(*title) : invoke.responder.reject(title.error());
        }
        invoke.responder.reject(command_not_found_message(invoke.command));
    }

    // Answers come from the package data and config held in the core's context; the calling window
    // plays no part.
    static void app(AppCore& core, Invoke& invoke, std::string_view command) {
        const AppConfig& config = core.context().config;
        if (command == "name") {
            return invoke.responder.resolve(core.context().package.name);
        }
        if (command == "version") {
            return invoke.responder.resolve(core.context().package.version);
        }
        if (command == "identifier") {
            return invoke.responder.resolve(config.identifier);
        }
        invoke.responder.reject(command_not_found_message(invoke.command));
    }
};

// Each path through the dispatch answers the responder once before it returns, including close,
// which only posts its work.
void AppCore::handle_plugin_call(Invoke& invoke) {
    PluginCommands::handle(*this, invoke);
}

}  // namespace framework::detail
