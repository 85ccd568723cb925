#pragma once
// The startup page's two modes and how the shell chooses one: from VELMORA_DESKTOP_STARTUP_MODE
// when it is set, otherwise from whether the launch plan's WebUI folder holds an "index.html".
// Both resolvers are pure apart from the file test and log nothing: they return the line their
// caller logs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace startup_mode {

enum class StartupMode { Loading, PanelUpdate };

inline constexpr std::string_view STARTUP_MODE_ENV = "VELMORA_DESKTOP_STARTUP_MODE";

// "loading" or "panel-update": the text the page receives.
[[nodiscard]] std::string_view startup_mode_text(StartupMode mode);
// The mode of an exact text as startup_mode_text writes it; nullopt for anything else.
[[nodiscard]] std::optional<StartupMode> startup_mode_from_text(std::string_view text);

struct ResolvedStartupMode {
  StartupMode mode = StartupMode::Loading;
  std::optional<std::string> log_message;

  friend bool operator==(const ResolvedStartupMode&, const ResolvedStartupMode&) = default;
};

// The mode a value of the variable asks for; `name` is the variable's name for the warning.
[[nodiscard]] ResolvedStartupMode resolve_mode_from_env(std::string_view value,
                                                        std::string_view name);
// "loading" when the folder holds a regular "index.html" (links followed), else "panel-update".
[[nodiscard]] ResolvedStartupMode resolve_mode_from_webui_dir(
    const std::optional<std::filesystem::path>& webui_dir);

}  // namespace startup_mode
