#pragma once
// The address of the web page that offers the latest release for download, which the repair
// command opens in the system browser.

#include <string>
#include <string_view>

namespace bridge::updater_messages {

// The web page that offers the latest release for download, used when the environment names none.
inline constexpr std::string_view DEFAULT_DESKTOP_MANUAL_DOWNLOAD_URL =
    "https://github.com/velmora-ai/velmora-desktop/releases/latest";

// VELMORA_DESKTOP_MANUAL_DOWNLOAD_URL trimmed, when it is set, valid UTF-8 and not blank; else the
// built-in address. Not validated here: the caller parses it before opening it.
[[nodiscard]] std::string resolve_desktop_manual_download_url();

}  // namespace bridge::updater_messages
