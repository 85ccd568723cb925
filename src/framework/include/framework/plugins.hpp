// The plug-ins an application registers on the builder, and the managers the application handle
// gives access to.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace framework {

namespace detail {
class AppCore;
}
class AppHandle;

// Launch at login through an XDG autostart entry.
struct AutostartPlugin {
    std::vector<std::string> args;  // extra arguments on the entry's command line
};
// Native dialogs (the folder picker).
struct DialogPlugin {};
// Process control: exit and restart are on the application handle; registering it only records it.
struct ProcessPlugin {};
// One running instance per user. The first instance's callback runs on a worker thread of the
// async run time with the second launch's arguments and working directory; the second launch ends
// with exit code 0. `folder` holds the socket; empty is the user's default folder (see
// single_instance.hpp), the same for every launch of the user. Another folder (it must be private
// to the user too) makes a separate group of instances, as test runs side by side need.
// With the default folder, one that someone else has taken is replaced by the user's private
// folder (private_single_instance_folder, the same for every launch of the user), and every launch
// looks for the running instance in both. What the claim refused, a launch that could not be
// handed over (the running instance is busy, or the arguments are too large; the launch then ends
// with exit code 1), and the running instance's own word on a hand-over it did not take, are
// written to standard error and given to `report` (a log line, without prefix; the running
// instance's come from the listener's thread).
struct SingleInstancePlugin {
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> callback;
    std::filesystem::path folder{};
    std::function<void(const std::string&)> report{};
    // The fallback of the default folder; empty: private_single_instance_folder (tests name one of
    // their own so as not to touch the user's home).
    std::filesystem::path fallback{};
};
// The self-update facility; its endpoints and public key come from AppConfig::updater.
struct UpdaterPlugin {};
using Plugin = std::variant<AutostartPlugin, DialogPlugin, ProcessPlugin, UpdaterPlugin, SingleInstancePlugin>;

// The XDG autostart entry "$XDG_CONFIG_HOME/autostart/<identifier>.desktop" (XDG_CONFIG_HOME
// defaulting to "$HOME/.config"), looked up afresh on every call. Errors carry a display text.
class AutostartManager {
public:
    // Asked before each operation ("autostart_is_enabled", "autostart_enable",
    // "autostart_disable"); an answer is that operation's error text instead of the real work.
    // This is how the headless twin injects failures; GTK never answers.
    using FaultSource = std::function<std::optional<std::string>(std::string_view operation)>;

    AutostartManager(std::string identifier, std::string app_name, std::filesystem::path executable,
                     std::vector<std::string> args, FaultSource faults = {});

    [[nodiscard]] std::expected<bool, std::string> is_enabled() const;
    [[nodiscard]] std::expected<void, std::string> enable() const;
    [[nodiscard]] std::expected<void, std::string> disable() const;
    [[nodiscard]] std::expected<std::filesystem::path, std::string> entry_path() const;
    // The text of the entry that enable() writes.
    [[nodiscard]] std::string entry_text() const;

private:
    // `action` on the entry's path, unless the fault source answers `operation` or the path
    // cannot be found.
    template <class Action>
    auto at_entry(std::string_view operation, Action action) const -> decltype(action(std::filesystem::path()));

    std::string m_identifier;
    std::string m_app_name;
    std::filesystem::path m_executable;
    std::vector<std::string> m_args;
    FaultSource m_faults;
};

struct FolderPickerOptions {
    std::optional<std::filesystem::path> start_folder;
    std::optional<std::string> title;
    std::optional<std::string> parent_window;  // label
};

class DialogManager {
public:
    explicit DialogManager(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}
    // Shows the folder picker and waits for the user. nullopt when the user cancels. Must not be
    // called on the main thread (the picker needs it); that fails with an error text.
    [[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string>
    blocking_pick_folder(FolderPickerOptions options = {}) const;

private:
    std::shared_ptr<detail::AppCore> m_core;
};

}  // namespace framework
