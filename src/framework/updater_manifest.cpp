/*
 * Turns the text of a release manifest into a ReleaseManifest for one target platform, stopping at
 * the first problem with a message that names the faulty member. parse_release_manifest checks
 * size, UTF-8 and strict JSON before it reads any member, and uses member and optional_text for
 * lookups. It resolves the package address against the manifest's own URL, and
 * check_update_address then judges the result. current_target supplies the platform key that the
 * build was compiled for.
 */
#include "framework/updater_manifest.hpp"

#include <fmt/format.h>

#include "support/json.hpp"
#include "support/text.hpp"

namespace framework::updater {
namespace {

using support::json::Value;

// Looks up a required member. `where` goes before the key in the error, so where "linux-x86_64."
// and key "url" give "the release manifest has no linux-x86_64.url". The returned pointer refers
// into `object`.
std::expected<const Value*, std::string> member(const Value& object, std::string_view key, std::string_view where) {
    auto found = object.find(std::string(key));
    if (found == object.end()) {
        return std::unexpected(fmt::format("the release manifest has no {}{}", where, key));
    }
    return &*found;
}

// An absent member and a JSON null both give none; any other value that is not a string is an
// error.
std::expected<std::optional<std::string>, std::string> optional_text(const Value& object, std::string_view key) {
    auto found = object.find(std::string(key));
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        return std::unexpected(fmt::format("the release manifest's {} is not a text", key));
    }
    return found->get<std::string>();
}

}  // namespace

// Chosen at compile time from the architecture macros; this is the key looked up under the
// manifest's platforms.
std::string_view current_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}

// An https address needs a host, and plain http passes only on a loopback host; every other scheme
// is refused.
std::expected<void, std::string> check_update_address(const support::url::Url& url) {
    if (url.scheme() == "https" && url.has_host()) {
        return {};
    }
    if (url.scheme() == "http" && support::url::has_loopback_host(url)) {
        return {};
    }
    return std::unexpected(fmt::format("{} is neither https nor http on a loopback host", url.href()));
}

std::expected<ReleaseManifest, std::string> parse_release_manifest(std::string_view text,
                                                                   const support::url::Url& manifest_url,
                                                                   std::string_view target) {
    if (text.size() > MAX_MANIFEST_BYTES) {
        return std::unexpected("the release manifest is too large");
    }
    if (!support::text::is_valid_utf8(text)) {
        return std::unexpected("the release manifest is not UTF-8 text");
    }
    auto document = support::json::parse_strict(text);
    if (!document) {
        return std::unexpected("the release manifest is not valid JSON: " + document.error());
    }
    const Value& root = *document;
    if (!root.is_object()) {
        return std::unexpected("the release manifest is not a JSON object");
    }

    ReleaseManifest manifest;
    auto version = member(root, "version", "");
    if (!version) {
        return std::unexpected(version.error());
    }
    if (!(*version)->is_string()) {
        return std::unexpected("the release manifest's version is not a text");
    }
    // Whitespace and one leading v or V are dropped before the semantic-version parse, so "
    // v1.2.3" parses as 1.2.3. The error still quotes the untrimmed text.
    std::string_view version_text = support::text::trim((*version)->get_ref<const std::string&>());
    if (version_text.starts_with('v') || version_text.starts_with('V')) {
        version_text.remove_prefix(1);
    }
    auto parsed = support::semver::Version::parse(version_text);
    if (!parsed) {
        return std::unexpected(fmt::format("the release manifest's version {} is not a semantic version: {}",
                                           support::text::debug_quoted((*version)->get_ref<const std::string&>()),
                                           parsed.error()));
    }
    manifest.version = std::move(*parsed);

    auto pub_date = optional_text(root, "pubDate");
    if (!pub_date) {
        return std::unexpected(pub_date.error());
    }
    manifest.pub_date = std::move(*pub_date);
    auto notes = optional_text(root, "notes");
    if (!notes) {
        return std::unexpected(notes.error());
    }
    manifest.notes = std::move(*notes);

    auto platforms = member(root, "platforms", "");
    if (!platforms) {
        return std::unexpected(platforms.error());
    }
    if (!(*platforms)->is_object()) {
        return std::unexpected("the release manifest's platforms is not an object");
    }
    // Only the target's entry is examined; entries for other platforms are never validated.
    auto platform = (*platforms)->find(std::string(target));
    if (platform == (*platforms)->end()) {
        return std::unexpected(fmt::format("the release manifest lists no package for {}", target));
    }
    if (!platform->is_object()) {
        return std::unexpected(fmt::format("the release manifest's entry for {} is not an object", target));
    }
    std::string where = fmt::format("{}.", target);
    auto url = member(*platform, "url", where);
    if (!url) {
        return std::unexpected(url.error());
    }
    auto signature = member(*platform, "signature", where);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    if (!(*url)->is_string() || !(*signature)->is_string()) {
        return std::unexpected(fmt::format("the release manifest's url and signature for {} must be texts", target));
    }
    // The url is trimmed and resolved against the manifest's address, so a relative path inherits
    // that scheme and host before check_update_address judges it.
    auto package_url =
        support::url::Url::parse(support::text::trim((*url)->get_ref<const std::string&>()), &manifest_url);
    if (!package_url) {
        return std::unexpected(fmt::format("the release manifest's package address for {} is not a URL: {}",
                                           target, package_url.error()));
    }
    if (auto allowed = check_update_address(*package_url); !allowed) {
        return std::unexpected("the release manifest's package address " + allowed.error());
    }
    manifest.package_url = package_url->href();
    // The signature text is stored exactly as given, untrimmed and not yet parsed.
    manifest.signature = (*signature)->get<std::string>();
    return manifest;
}

}  // namespace framework::updater
