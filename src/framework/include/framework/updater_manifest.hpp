// The release manifest that an update endpoint serves: a small JSON document.
//
//   {
//     "version": "4.29.4",
//     "pubDate": "2026-12-12T10:00:00Z",
//     "notes": "What changed.",
//     "platforms": {
//       "linux-x86_64": {
//         "url": "example-4.29.4-linux-x86_64.tar.gz",
//         "signature": "untrusted comment: ...\n...\ntrusted comment: ...\n...\n"
//       }
//     }
//   }
//
// "version" is a semantic version (one leading "v" and white space around it are allowed);
// "pubDate" and "notes" are optional texts; each platform names its package's address (absolute,
// or relative to the manifest's own address) and the whole text of its minisign signature file.
// A key given twice in one object makes the document unreadable; other keys are ignored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/semver.hpp"
#include "support/url.hpp"

namespace framework::updater {

// The platform target of this build, for example "linux-x86_64".
[[nodiscard]] std::string_view current_target();

// Manifests larger than this are refused before they are read.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;

struct ReleaseManifest {
    support::semver::Version version;
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    // The package for the requested target.
    std::string package_url;
    std::string signature;
};

// Reads a manifest fetched from `manifest_url` and picks the package of `target`.
[[nodiscard]] std::expected<ReleaseManifest, std::string> parse_release_manifest(
    std::string_view text, const support::url::Url& manifest_url, std::string_view target);

// Updates travel over https, or over plain http to a loopback host (a local test server); the
// signature protects the package either way.
[[nodiscard]] std::expected<void, std::string> check_update_address(const support::url::Url& url);

}  // namespace framework::updater
