#pragma once
// The compiled-in application context: configuration, package information and the permission set
// that decides which plug-in commands the main window's pages may call.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "framework/config.hpp"
#include "framework/permissions.hpp"

namespace app_context {

inline constexpr std::string_view PRODUCT_NAME = "Velmora";
// The package version, set by the build (VELMORA_APP_VERSION, by default the project's version).
extern const std::string_view APP_VERSION;
inline constexpr std::string_view BUNDLE_IDENTIFIER = "app.velmora.desktop";
inline constexpr std::string_view STABLE_UPDATE_ENDPOINT =
    "https://releases.velmora.app/desktop/channels/stable/latest.json";
inline constexpr std::string_view NIGHTLY_UPDATE_ENDPOINT =
    "https://github.com/velmora-ai/velmora-desktop/releases/download/nightly/latest-nightly.json";
// The minisign public key file (comment line and key line), base64-encoded, that update packages
// must be signed with. Set by the build (VELMORA_UPDATER_PUBKEY, by default the release key's);
// only the public half of the signing key pair lives in the program, the secret key never enters
// the repository.
extern const std::string_view UPDATER_PUBKEY;
// Laid in the installation by the Debian package, so that the program is never self-updated there
// (packaging/ and scripts/ lay it under this path).
inline constexpr std::string_view PACKAGE_MANAGED_MARKER = "share/velmora-desktop/package-managed";
// The first word of the record an update install keeps beside the installation, and the
// User-Agent of the updater's requests. Records left by a crash and servers already know them.
inline constexpr std::string_view UPDATE_JOURNAL_NAME = "velmora-update-journal";
inline constexpr std::string_view UPDATER_USER_AGENT = "Velmora-Desktop-Updater";

// The origins every grant covers: the application's own pages, then plain HTTP on the loopback
// host under either name, any port.
inline constexpr std::string_view LOOPBACK_IP_PATTERN = "http://127.0.0.1:*";
inline constexpr std::string_view LOOPBACK_NAME_PATTERN = "http://localhost:*";

// The 99 plug-in commands granted to the window "main", "plugin:<group>|<command>".
[[nodiscard]] std::span<const std::string_view> granted_commands() noexcept;

[[nodiscard]] framework::AppConfig application_config();
[[nodiscard]] framework::PackageInfo package_info();
// The resolved grants; a compiled-in pattern that does not parse is the failure (it cannot
// happen with the patterns above).
[[nodiscard]] std::expected<framework::PermissionSet, std::string> permission_set();

}  // namespace app_context
