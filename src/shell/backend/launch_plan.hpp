#pragma once
// How the backend child is launched: a custom command from the environment, or the packaged
// bundle (Python runtime, backend program, prebuilt WebUI) in the installation's resources, which
// is accepted only when its runtime manifest is the one this executable was built with and every
// file the manifest attests still has its recorded digest.
//
// Nothing here is cached or locked: every call reads the environment and the bundle afresh, so
// plans may be resolved on several threads at once.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launch_plan {

// The SHA-256 (64 lowercase hexadecimal characters) of the "runtime-manifest.json" built together
// with this executable. Fixed at build time (see tools/bundle.cmake); only a bundle whose manifest
// has exactly this digest is selected for a packaged launch.
extern const std::string_view EXPECTED_RUNTIME_MANIFEST_DIGEST;

// One attested WebUI entry asset: "path" relative to the WebUI folder with forward slashes, and
// "sha256". As read from the manifest the fields are as written; after validation the path is
// normalised and the digest is lowercase.
struct RuntimeWebuiEntryDigest {
  std::string path;
  std::string sha256;
  friend bool operator==(const RuntimeWebuiEntryDigest&, const RuntimeWebuiEntryDigest&) = default;
};

struct LaunchPlan {
  std::string cmd;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> root_dir;
  std::optional<std::filesystem::path> webui_dir;
  // "v1-" followed by the manifest digest; packaged plans only.
  std::optional<std::string> resource_identity;
  std::optional<std::string> expected_version;
  std::optional<std::string> expected_webui_index_sha256;
  std::optional<std::vector<RuntimeWebuiEntryDigest>> expected_webui_entry_digests;
  std::optional<std::filesystem::path> startup_heartbeat_path;
  bool packaged = false;
};

// Where a bundle may lie in the installation's resource directory, in the order they are tried.
enum class PackagedResourceLocation { Direct, UpResources };
inline constexpr PackagedResourceLocation PACKAGED_RESOURCE_LOCATIONS[] = {
    PackagedResourceLocation::Direct, PackagedResourceLocation::UpResources};
// "direct" or "_up_/resources".
[[nodiscard]] std::string_view location_label(PackagedResourceLocation location) noexcept;

// One bundle location before validation.
struct PackagedResourceCandidate {
  std::filesystem::path backend_dir;
  std::filesystem::path webui_dir;
  std::string label;
};

// Why a bundle location was not used.
struct PackagedResourceFailure {
  std::string reason;
  std::string label;
  friend bool operator==(const PackagedResourceFailure&, const PackagedResourceFailure&) = default;
};

// The WebUI attestation of the runtime manifest.
struct RuntimeWebuiAttestation {
  std::string version;
  std::string index_sha256;
  std::vector<RuntimeWebuiEntryDigest> entry_assets;
  friend bool operator==(const RuntimeWebuiAttestation&, const RuntimeWebuiAttestation&) = default;
};

// The runtime manifest as read; absent and null keys are empty optionals.
struct RuntimeManifest {
  std::optional<std::string> python;
  std::optional<std::string> entrypoint;
  std::optional<std::string> desktop_version;
  std::optional<std::string> core_version;
  std::optional<RuntimeWebuiAttestation> webui;
  friend bool operator==(const RuntimeManifest&, const RuntimeManifest&) = default;
};

// What a successful candidate validation yields.
struct ValidatedPackagedResources {
  std::string core_version;
  std::filesystem::path python_path;      // canonical
  std::filesystem::path entrypoint_path;  // canonical
  std::filesystem::path webui_dir;        // the candidate's folder as given
  std::string manifest_sha256;
  std::string webui_index_sha256;
  std::vector<RuntimeWebuiEntryDigest> webui_entry_digests;
  std::string label;
};

struct WebuiAttestationDigests {
  std::string index_sha256;
  std::vector<RuntimeWebuiEntryDigest> entries;
};

// Writes one desktop-log line (category runtime) for the routines that log.
using Logger = std::function<void(std::string_view)>;

// What the packaged resolution needs from the application: the framework's resource-path
// resolver (a path relative to the installation's resource directory, or the resolver's error
// text) and the running Desktop version (the package information's version).
struct AppResources {
  std::function<std::expected<std::filesystem::path, std::string>(const std::filesystem::path&)>
      resolve_resource;
  std::string desktop_version;
};

// --- Plans ---------------------------------------------------------------------------------

// The custom plan for VELMORA_BACKEND_CMD (already trimmed).
[[nodiscard]] std::expected<LaunchPlan, std::string> resolve_custom_launch(std::string_view command);

// The packaged plan: the first bundle location that validates against `expected_manifest_digest`.
[[nodiscard]] std::expected<LaunchPlan, std::string> resolve_packaged_launch(
    const AppResources& app, std::string_view default_locale, const Logger& log,
    std::string_view expected_manifest_digest = EXPECTED_RUNTIME_MANIFEST_DIGEST);

// VELMORA_BACKEND_CMD when usable, else the packaged plan with the default shell locale.
[[nodiscard]] std::expected<LaunchPlan, std::string> resolve_launch_plan(
    const AppResources& app, const Logger& log,
    std::string_view expected_manifest_digest = EXPECTED_RUNTIME_MANIFEST_DIGEST);

[[nodiscard]] std::expected<PackagedResourceCandidate, PackagedResourceFailure>
resolve_packaged_resource_candidate(const AppResources& app, PackagedResourceLocation location);

// "Packaged resources are unavailable for Velmora Desktop {}. {}. Please run ..."
[[nodiscard]] std::string packaged_resources_unavailable_error(
    std::string_view desktop_version, const std::vector<PackagedResourceFailure>& failures);

// The shared beginning of the message above, matched by the startup page's repair offer.
inline constexpr std::string_view PACKAGED_RESOURCES_UNAVAILABLE_PREFIX =
    "Packaged resources are unavailable for Velmora Desktop ";

// --- Validation ----------------------------------------------------------------------------

[[nodiscard]] std::expected<ValidatedPackagedResources, std::string>
validate_packaged_resource_candidate(const PackagedResourceCandidate& candidate,
                                     std::string_view running_desktop_version,
                                     std::string_view expected_manifest_digest);

// Parses the manifest bytes; the error is the JSON reader's description with line and column.
[[nodiscard]] std::expected<RuntimeManifest, std::string> parse_runtime_manifest(
    std::string_view bytes);

[[nodiscard]] std::expected<WebuiAttestationDigests, std::string> validate_webui_attestation(
    const std::filesystem::path& webui_dir, std::string_view core_version,
    RuntimeWebuiAttestation attestation);

[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_manifest_file(
    const std::filesystem::path& bundle_dir, std::string_view relative_path,
    std::string_view field_name, std::string_view label);

[[nodiscard]] std::expected<std::string, std::string> required_manifest_version(
    const std::optional<std::string>& value, std::string_view field_name);
[[nodiscard]] std::expected<std::string, std::string> normalize_resource_version(
    std::string_view value, std::string_view label);
[[nodiscard]] std::expected<std::string, std::string> normalize_sha256(std::string_view value,
                                                                      std::string_view label);
[[nodiscard]] std::expected<std::string, std::string> sha256_file(
    const std::filesystem::path& path);

// The check the update install runs on a freshly installed bundle ("direct" location only),
// against the installed manifest's own digest.
[[nodiscard]] std::expected<void, std::string> validate_packaged_resources_after_install(
    const AppResources& app, std::string_view installed_version);

}  // namespace launch_plan
