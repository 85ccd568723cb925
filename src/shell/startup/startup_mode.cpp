/*
 * Converts the startup mode to and from the text the page receives, and resolves it either from an
 * environment value or from a WebUI folder. Each resolver returns the mode together with an
 * optional line for its caller to log.
 */
#include "startup/startup_mode.hpp"

#include <fmt/format.h>

#include <system_error>

#include "support/text.hpp"

namespace startup_mode {

std::string_view startup_mode_text(StartupMode mode) {
  return mode == StartupMode::PanelUpdate ? "panel-update" : "loading";
}

std::optional<StartupMode> startup_mode_from_text(std::string_view text) {
  if (text == "loading") {
    return StartupMode::Loading;
  }
  if (text == "panel-update") {
    return StartupMode::PanelUpdate;
  }
  return std::nullopt;
}

// Surrounding spaces are trimmed and case is ignored, so " Panel-Update " forces panel-update. An
// empty value means loading with nothing to log, and anything else, say "fast", falls back to
// loading with a warning naming the variable.
ResolvedStartupMode resolve_mode_from_env(std::string_view value, std::string_view name) {
  const std::string_view trimmed = support::text::trim(value);
  if (trimmed.empty() || support::text::equals_ignore_ascii_case(trimmed, "loading")) {
    return {StartupMode::Loading, std::nullopt};
  }
  if (support::text::equals_ignore_ascii_case(trimmed, "panel-update")) {
    return {StartupMode::PanelUpdate, "startup mode forced to panel-update by env"};
  }
  return {StartupMode::Loading,
          fmt::format("invalid startup mode in {}: {}, fallback to loading", name, trimmed)};
}

ResolvedStartupMode resolve_mode_from_webui_dir(
    const std::optional<std::filesystem::path>& webui_dir) {
  if (!webui_dir) {
    return {StartupMode::PanelUpdate,
            "startup mode set to panel-update: launch plan does not provide webui_dir"};
  }
  // A failed file test leaves is_regular_file false, so it counts as a missing index.
  std::error_code error;
  if (std::filesystem::is_regular_file(*webui_dir / "index.html", error)) {
    return {StartupMode::Loading, std::nullopt};
  }
  return {StartupMode::PanelUpdate,
          fmt::format("startup mode set to panel-update: webui index is unavailable at {}",
                      webui_dir->string())};
}

}  // namespace startup_mode
