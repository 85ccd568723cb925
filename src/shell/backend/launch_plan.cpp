#include "backend/launch_plan.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "backend/config.hpp"
#include "backend/launch_plan_manifest.hpp"
#include "backend/packaged_webui.hpp"
#include "backend/runtime_paths.hpp"
#include "log/app_helpers.hpp"
#include "support/fd.hpp"
#include "support/semver.hpp"
#include "support/sha256.hpp"
#include "support/shell_words.hpp"
#include "support/text.hpp"

namespace launch_plan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DEFAULT_SHELL_LOCALE = "zh-CN";

using backend::config::env_unicode;

std::string path_text(const fs::path& path) {
  return support::text::from_utf8_lossy(path.native());
}

std::optional<fs::path> heartbeat_path_for(const std::optional<fs::path>& root_dir) {
  if (!root_dir) {
    return std::nullopt;
  }
  return *root_dir / backend::config::STARTUP_HEARTBEAT_RELATIVE_PATH;
}

// Calls `visit` with each component of a relative path as the manifest rules see them: the parts
// between "/", where empty parts and "." parts after the first are dropped. A leading "." stays a
// component of its own and a leading "/" becomes one, so that both can be refused. Nothing is
// allocated: thousands of entry paths pass through here on every resolution.
template <typename Visit>
void for_each_component(std::string_view path, const Visit& visit) {
  if (path.starts_with('/')) {
    visit(std::string_view("/"));
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    // "." counts only as the very first part of the text.
    if (!part.empty() && (part != "." || start == 0)) {
      visit(part);
    }
    start = end + 1;
  }
}

bool is_canonical_relative(std::string_view path) {
  bool any = false;
  bool plain = true;
  for_each_component(path, [&](std::string_view component) {
    any = true;
    plain = plain && component != "/" && component != "." && component != "..";
  });
  return any && plain;
}

// The extension of the last component: the part after its last ".", none for a name whose only
// "." is its first character, for "..", and for a name without a dot.
std::optional<std::string_view> extension_of(std::string_view path) {
  std::optional<std::string_view> name;
  for_each_component(path, [&](std::string_view component) { name = component; });
  if (!name || *name == ".." || *name == "." || *name == "/") {
    return std::nullopt;
  }
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return std::nullopt;
  }
  return name->substr(dot + 1);
}

// `text` without white space at either end. A text that begins and ends with a printable ASCII
// character other than the blank (the usual path or digest) is returned as it is without
// decoding it.
std::string_view trimmed(std::string_view text) {
  const auto printable = [](char c) { return c > ' ' && c < 0x7F; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) {
    return text;
  }
  return support::text::trim(text);
}

bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// True when every component of `folder` begins `file`.
bool lies_within(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty() && std::next(d) == folder.end()) {
      break;  // a trailing separator
    }
    if (f == file.end() || *f != *d) {
      return false;
    }
  }
  return true;
}

// The whole of a small bundle file (the manifest, the version marker): bounded, and refused
// without blocking when it is a FIFO or device.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto bytes = support::fd::read_regular_file(path);
  if (!bytes) {
    return std::unexpected(std::move(bytes.error().text));
  }
  return std::move(*bytes);
}

}  // namespace

std::string_view location_label(PackagedResourceLocation location) noexcept {
  return location == PackagedResourceLocation::Direct ? "direct" : "_up_/resources";
}

// --- Custom plan -------------------------------------------------------------------------------

std::expected<LaunchPlan, std::string> resolve_custom_launch(std::string_view command) {
  auto words = support::shell_words::split(command);
  if (!words) {
    return std::unexpected(fmt::format("Invalid VELMORA_BACKEND_CMD: {}", command));
  }
  if (words->empty()) {
    return std::unexpected(std::string("VELMORA_BACKEND_CMD is empty."));
  }
  LaunchPlan plan;
  plan.cmd = std::move(words->front());
  plan.args.assign(std::make_move_iterator(words->begin() + 1),
                   std::make_move_iterator(words->end()));
  if (auto cwd = env_unicode("VELMORA_BACKEND_CWD")) {
    plan.cwd = fs::path(*cwd);
  } else if (auto source = runtime_paths::detect_velmora_source_root()) {
    plan.cwd = *source;
  } else {
    plan.cwd = runtime_paths::workspace_root_dir();
  }
  if (auto root = env_unicode("VELMORA_ROOT")) {
    plan.root_dir = fs::path(*root);
  }
  if (auto webui = env_unicode("VELMORA_WEBUI_DIR")) {
    plan.webui_dir = fs::path(*webui);
  }
  plan.startup_heartbeat_path = heartbeat_path_for(plan.root_dir);
  plan.packaged = false;
  return plan;
}

// --- Packaged plan -----------------------------------------------------------------------------

std::expected<PackagedResourceCandidate, PackagedResourceFailure>
resolve_packaged_resource_candidate(const AppResources& app, PackagedResourceLocation location) {
  const std::string label(location_label(location));
  auto backend_dir = runtime_paths::resolve_packaged_resource_path(app, location, "backend");
  if (!backend_dir) {
    return std::unexpected(PackagedResourceFailure{backend_dir.error(), label});
  }
  auto webui_dir = runtime_paths::resolve_packaged_resource_path(app, location, "webui");
  if (!webui_dir) {
    return std::unexpected(PackagedResourceFailure{webui_dir.error(), label});
  }
  return PackagedResourceCandidate{std::move(*backend_dir), std::move(*webui_dir), label};
}

std::string packaged_resources_unavailable_error(
    std::string_view desktop_version, const std::vector<PackagedResourceFailure>& failures) {
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) {
      joined += "; ";
    }
    joined += fmt::format("{}: {}", failure.label, failure.reason);
  }
  return fmt::format(
      "{}{}. {}. Please run the Desktop update again or reinstall Velmora with the matching full "
      "installer.",
      PACKAGED_RESOURCES_UNAVAILABLE_PREFIX, desktop_version, joined);
}

std::expected<LaunchPlan, std::string> resolve_packaged_launch(
    const AppResources& app, std::string_view default_locale, const Logger& log,
    std::string_view expected_manifest_digest) {
  const std::string& desktop_version = app.desktop_version;

  // Both locations are resolved before either is validated.
  std::vector<std::expected<PackagedResourceCandidate, PackagedResourceFailure>> candidates;
  for (const auto location : PACKAGED_RESOURCE_LOCATIONS) {
    candidates.push_back(resolve_packaged_resource_candidate(app, location));
  }

  std::vector<PackagedResourceFailure> failures;
  std::optional<ValidatedPackagedResources> selected;
  for (auto& candidate : candidates) {
    if (!candidate) {
      failures.push_back(std::move(candidate.error()));
      continue;
    }
    auto validated =
        validate_packaged_resource_candidate(*candidate, desktop_version, expected_manifest_digest);
    if (!validated) {
      failures.push_back(PackagedResourceFailure{std::move(validated.error()), candidate->label});
      continue;
    }
    selected = std::move(*validated);
    break;
  }
  if (!selected) {
    return std::unexpected(packaged_resources_unavailable_error(desktop_version, failures));
  }

  for (const auto& failure : failures) {
    log(fmt::format("rejected packaged resource candidate {}: {}", failure.label, failure.reason));
  }
  log(fmt::format("using {} packaged resource bundle for Desktop {}, Core {}", selected->label,
                  desktop_version, selected->core_version));
  if (std::getenv("VELMORA_WEBUI_DIR") != nullptr) {
    log("ignoring VELMORA_WEBUI_DIR in packaged mode to preserve Backend/WebUI bundle identity");
  }

  std::optional<fs::path> root_dir;
  if (auto root = env_unicode("VELMORA_ROOT")) {
    root_dir = fs::path(*root);
  } else {
    root_dir = app_helpers::default_root_dir();
  }

  fs::path cwd;
  if (auto value = env_unicode("VELMORA_BACKEND_CWD")) {
    cwd = fs::path(*value);
  } else if (root_dir) {
    cwd = *root_dir;
  } else {
    cwd = selected->entrypoint_path.parent_path();
  }

  auto webui_dir =
      packaged_webui::resolve_packaged_webui_dir(selected->webui_dir, root_dir, default_locale, log);
  if (!webui_dir) {
    return std::unexpected(std::move(webui_dir.error()));
  }
  if (!std::ranges::equal(*webui_dir, selected->webui_dir)) {
    return std::unexpected(std::string(
        "Selected packaged WebUI became unavailable; refusing to use data/dist outside the "
        "selected resource bundle. Please run the Desktop update again or reinstall Velmora."));
  }

  LaunchPlan plan;
  plan.cmd = path_text(selected->python_path);
  plan.args = {path_text(selected->entrypoint_path), "--webui-dir", path_text(*webui_dir)};
  plan.cwd = std::move(cwd);
  plan.root_dir = root_dir;
  plan.webui_dir = std::move(*webui_dir);
  plan.resource_identity = "v1-" + selected->manifest_sha256;
  plan.expected_version = selected->core_version;
  plan.expected_webui_index_sha256 = selected->webui_index_sha256;
  plan.expected_webui_entry_digests = std::move(selected->webui_entry_digests);
  plan.startup_heartbeat_path = heartbeat_path_for(root_dir);
  plan.packaged = true;
  return plan;
}

std::expected<LaunchPlan, std::string> resolve_launch_plan(
    const AppResources& app, const Logger& log, std::string_view expected_manifest_digest) {
  if (auto command = env_unicode("VELMORA_BACKEND_CMD")) {
    const auto trimmed = support::text::trim(*command);
    if (!trimmed.empty()) {
      return resolve_custom_launch(trimmed);
    }
  }
  return resolve_packaged_launch(app, DEFAULT_SHELL_LOCALE, log, expected_manifest_digest);
}

// --- Versions and digests ----------------------------------------------------------------------

std::expected<std::string, std::string> normalize_resource_version(std::string_view value,
                                                                   std::string_view label) {
  auto trimmed = support::text::trim(value);
  if (trimmed.starts_with('v') || trimmed.starts_with('V')) {
    trimmed.remove_prefix(1);
  }
  if (trimmed.empty()) {
    return std::unexpected(fmt::format("{} is empty", label));
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> required_manifest_version(
    const std::optional<std::string>& value, std::string_view field_name) {
  if (!value) {
    return std::unexpected(fmt::format("runtime-manifest.json is missing {}", field_name));
  }
  return normalize_resource_version(*value, fmt::format("runtime-manifest.json {}", field_name));
}

namespace {

// Each byte's lowercase form when it is a hexadecimal digit, else 0.
constexpr std::array<char, 256> HEX_DIGIT_LOWER = [] {
  std::array<char, 256> table{};
  for (char c = '0'; c <= '9'; ++c) {
    table[static_cast<unsigned char>(c)] = c;
  }
  for (char c = 'a'; c <= 'f'; ++c) {
    table[static_cast<unsigned char>(c)] = c;
    table[static_cast<unsigned char>(c - 'a' + 'A')] = c;
  }
  return table;
}();

// normalize_sha256 on a text of the caller's, which becomes the digest text (its content is
// unspecified after a failure).
std::expected<void, std::string> normalize_sha256_in_place(std::string& value,
                                                           std::string_view label) {
  if (const auto kept = trimmed(value); kept.size() != value.size()) {
    value = std::string(kept);
  }
  bool valid = value.size() == 64;
  for (char& c : value) {
    c = HEX_DIGIT_LOWER[static_cast<unsigned char>(c)];
    valid = valid && c != '\0';
  }
  if (!valid) {
    return std::unexpected(fmt::format("{} must be a SHA-256 digest", label));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> normalize_sha256(std::string_view value,
                                                         std::string_view label) {
  std::string digest(value);
  if (auto valid = normalize_sha256_in_place(digest, label); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return digest;
}

namespace {

using support::sha256::Digest;

// True when `hex` is the lowercase hexadecimal text of `digest`.
bool hex_equals(const Digest& digest, std::string_view hex) {
  static constexpr char HEX[] = "0123456789abcdef";
  if (hex.size() != digest.size() * 2) {
    return false;
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (hex[2 * i] != HEX[digest[i] >> 4] || hex[2 * i + 1] != HEX[digest[i] & 0xF]) {
      return false;
    }
  }
  return true;
}

// The buffer that file digests read their blocks into. One validation hashes thousands of small
// files through one buffer: a block of this size allocated and freed for each file makes the
// allocator merge all its small free chunks on every free.
class HashBuffer {
 public:
  // Every byte of a block is written by read() before it is hashed: no need to clear it first.
  HashBuffer() : m_bytes(std::make_unique_for_overwrite<char[]>(support::sha256::FILE_BLOCK_SIZE)) {}
  [[nodiscard]] char* data() const noexcept { return m_bytes.get(); }

 private:
  std::unique_ptr<char[]> m_bytes;
};

// The digest of an open regular file, read in blocks until a read returns nothing. `path_of()`
// gives the file's path for a message.
template <typename PathOf>
std::expected<Digest, std::string> sha256_descriptor(int fd, const HashBuffer& buffer,
                                                     const PathOf& path_of) {
  auto hasher = support::sha256::Sha256::create();
  if (!hasher) {
    return std::unexpected(fmt::format("cannot hash {}: {}", path_text(path_of()), hasher.error()));
  }
  for (;;) {
    const auto n = ::read(fd, buffer.data(), support::sha256::FILE_BLOCK_SIZE);
    if (n < 0) {
      // Any read error ends the digest at once; an interrupted read is one too.
      const int error = errno;
      return std::unexpected(
          fmt::format("cannot hash {}: {}", path_text(path_of()), support::text::os_error_text(error)));
    }
    if (n == 0) {
      break;
    }
    hasher->update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto digest = hasher->finish();
  if (!digest) {
    return std::unexpected(fmt::format("cannot hash {}: {}", path_text(path_of()), digest.error()));
  }
  return *digest;
}

std::expected<Digest, std::string> sha256_path(const fs::path& path, const HashBuffer& buffer) {
  // Only a regular file is hashed: a FIFO or device put in a file's place would never end.
  auto file = support::fd::open_regular_file(path);
  if (!file) {
    return std::unexpected(
        fmt::format("cannot open {} for hashing: {}", path_text(path), file.error().text));
  }
  return sha256_descriptor(file->get(), buffer, [&path] { return path; });
}

}  // namespace

std::expected<std::string, std::string> sha256_file(const fs::path& path) {
  auto digest = sha256_path(path, HashBuffer());
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  return support::sha256::to_hex(*digest);
}

// --- Files named by the manifest ---------------------------------------------------------------

namespace {

// A bundle folder whose canonical form is resolved when one of its files is first checked, then
// kept for the rest of one validation, with the folder itself opened once: resolving and walking
// its whole path again for each of thousands of entry assets would cost more than hashing them.
class BundleFolder {
 public:
  explicit BundleFolder(const fs::path& dir) : m_dir(dir) {}

  [[nodiscard]] const fs::path& path() const noexcept { return m_dir; }

  [[nodiscard]] std::expected<std::reference_wrapper<const fs::path>, std::string> canonical() {
    if (!m_canonical) {
      std::error_code ec;
      fs::path resolved = fs::canonical(m_dir, ec);
      if (ec) {
        return std::unexpected(fmt::format("cannot resolve packaged resource directory {}: {}",
                                           path_text(m_dir), ec.message()));
      }
      m_canonical = std::move(resolved);
    }
    return std::cref(*m_canonical);
  }

  // The canonical folder, opened to look files up beneath it; -1 when it cannot be.
  [[nodiscard]] int handle() {
    if (!m_handle_tried) {
      m_handle_tried = true;
      if (auto canonical_dir = canonical()) {
        m_handle = support::fd::UniqueFd(
            ::open(canonical_dir->get().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
    }
    return m_handle.get();
  }

 private:
  const fs::path& m_dir;
  std::optional<fs::path> m_canonical;
  support::fd::UniqueFd m_handle;
  bool m_handle_tried = false;
};

// A file named by the manifest: open when it was found beneath its folder without links (its
// canonical path is then made only when asked for, see canonical_path); otherwise `checked_path`
// holds the canonical path that was checked step by step.
struct ManifestFile {
  support::fd::UniqueFd fd;
  fs::path checked_path;

  [[nodiscard]] std::expected<Digest, std::string> sha256(const HashBuffer& buffer,
                                                          const auto& path_of) const {
    return fd ? sha256_descriptor(fd.get(), buffer, path_of) : sha256_path(checked_path, buffer);
  }
};

// Opens the regular file at `relative` beneath the folder `dir` when no symbolic link lies on the
// way (the kernel refuses any), without blocking on a FIFO or device. Such a file's canonical
// path is the folder's followed by the components of `relative`, and it cannot lie outside the
// folder. Nothing is returned when that does not hold or the kernel cannot tell (openat2 needs
// Linux 5.6): the caller then checks the path step by step.
support::fd::UniqueFd open_beneath_without_links(int dir, const std::string& relative) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  if (fd < 0) {
    return {};
  }
  support::fd::UniqueFd file(static_cast<int>(fd));
  struct stat status{};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return {};
  }
  return file;
}

std::expected<ManifestFile, std::string> open_manifest_file(BundleFolder& folder,
                                                            const std::string& relative_path,
                                                            std::string_view field_name,
                                                            std::string_view label) {
  if (!is_canonical_relative(relative_path)) {
    return std::unexpected(
        fmt::format("runtime-manifest.json {} must be a canonical relative path inside {}",
                    field_name, path_text(folder.path())));
  }
  if (const int dir = folder.handle(); dir >= 0) {
    if (auto file = open_beneath_without_links(dir, relative_path)) {
      return ManifestFile{std::move(file), {}};
    }
  }
  const fs::path joined = folder.path() / fs::path(relative_path);
  if (!is_regular_file_followed(joined)) {
    return std::unexpected(fmt::format("{} is missing: {}", label, path_text(joined)));
  }
  auto canonical_dir = folder.canonical();
  if (!canonical_dir) {
    return std::unexpected(std::move(canonical_dir.error()));
  }
  std::error_code ec;
  fs::path canonical_file = fs::canonical(joined, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot resolve packaged resource file {}: {}",
                                       path_text(joined), ec.message()));
  }
  if (!lies_within(canonical_file, canonical_dir->get())) {
    return std::unexpected(fmt::format("runtime-manifest.json {} escapes packaged resource directory {}",
                                       field_name, path_text(folder.path())));
  }
  return ManifestFile{{}, std::move(canonical_file)};
}

// The canonical path of `file`, opened by open_manifest_file with `relative_path` inside `folder`:
// for a file found beneath the folder without links, the folder's canonical path followed by the
// components of the relative path.
fs::path canonical_path(BundleFolder& folder, const ManifestFile& file,
                        std::string_view relative_path) {
  if (!file.fd) {
    return file.checked_path;
  }
  std::string canonical_file = folder.canonical()->get().native();
  for_each_component(relative_path, [&](std::string_view component) {
    if (!canonical_file.ends_with('/')) {
      canonical_file += '/';
    }
    canonical_file += component;
  });
  return fs::path(std::move(canonical_file));
}

// The key under which the duplicate check files an entry path: its components joined by "/". Two
// paths get the same key exactly when their components are equal (no component is empty or holds
// a "/" but the leading "/" itself). A path written that way already (the usual case) is its own
// key, and `spelled` is left empty; otherwise the key is spelled out into `spelled`.
std::string_view component_key(std::string_view path, std::string& spelled) {
  std::size_t expected_at = 0;
  bool as_written = true;
  for_each_component(path, [&](std::string_view component) {
    as_written = as_written && component.data() == path.data() + expected_at;
    expected_at += component.size() + 1;
  });
  if (as_written && (path.empty() || expected_at == path.size() + 1)) {
    return path;
  }
  for_each_component(path, [&spelled](std::string_view component) {
    if (!spelled.empty()) {
      spelled += '/';
    }
    spelled += component;
  });
  return spelled;
}

}  // namespace

std::expected<fs::path, std::string> resolve_manifest_file(const fs::path& bundle_dir,
                                                           std::string_view relative_path,
                                                           std::string_view field_name,
                                                           std::string_view label) {
  BundleFolder folder(bundle_dir);
  const std::string relative(relative_path);
  auto file = open_manifest_file(folder, relative, field_name, label);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  return canonical_path(folder, *file, relative);
}

// --- Validation --------------------------------------------------------------------------------

std::expected<WebuiAttestationDigests, std::string> validate_webui_attestation(
    const fs::path& webui_dir, std::string_view core_version, RuntimeWebuiAttestation attestation) {
  auto version = normalize_resource_version(attestation.version, "WebUI bundle attestation version");
  if (!version) {
    return std::unexpected(std::move(version.error()));
  }
  if (*version != core_version) {
    return std::unexpected(fmt::format(
        "Core/WebUI attestation version mismatch: Core is {}, attestation is {}", core_version,
        *version));
  }
  BundleFolder folder(webui_dir);
  const std::string index_path = "index.html";
  auto index = open_manifest_file(folder, index_path, "webui.index", "WebUI index");
  if (!index) {
    return std::unexpected(std::move(index.error()));
  }
  // The attested digests become the result's once the files are found to match them.
  std::string index_sha256 = std::move(attestation.index_sha256);
  if (auto valid = normalize_sha256_in_place(index_sha256, "runtime-manifest.json webui.indexSha256");
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const HashBuffer buffer;
  auto index_digest =
      index->sha256(buffer, [&] { return canonical_path(folder, *index, index_path); });
  if (!index_digest) {
    return std::unexpected(std::move(index_digest.error()));
  }
  if (!hex_equals(*index_digest, index_sha256)) {
    return std::unexpected(fmt::format("WebUI index digest mismatch: expected {}, got {}",
                                       index_sha256, support::sha256::to_hex(*index_digest)));
  }

  WebuiAttestationDigests result{std::move(index_sha256), {}};
  // The keys of the paths so far: views of the paths kept in the result (which never moves, as it
  // has room for every entry from the start) or of the spelled-out keys.
  std::unordered_set<std::string_view> seen;
  seen.reserve(attestation.entry_assets.size());
  std::deque<std::string> spelled_keys;
  result.entries.reserve(attestation.entry_assets.size());
  bool has_script = false;
  for (auto& entry : attestation.entry_assets) {
    // A path that normalising leaves as it is (the usual case) is taken over, and serves as the
    // path as written in messages too.
    std::string normalized;
    const auto kept = trimmed(entry.path);
    const bool as_written = kept.size() == entry.path.size() && !kept.contains('\\');
    if (as_written) {
      normalized = std::move(entry.path);
    } else {
      normalized = std::string(kept);
      std::ranges::replace(normalized, '\\', '/');
    }
    const std::string_view written = as_written ? std::string_view(normalized) : entry.path;

    std::string spelled;
    if (seen.contains(component_key(normalized, spelled))) {
      return std::unexpected(fmt::format(
          "runtime-manifest.json contains duplicate WebUI entry asset: {}", written));
    }
    const auto extension = extension_of(normalized);
    const bool is_js = extension && support::text::equals_ignore_ascii_case(*extension, "js");
    const bool is_css = extension && support::text::equals_ignore_ascii_case(*extension, "css");
    if (!is_js && !is_css) {
      return std::unexpected(fmt::format(
          "runtime-manifest.json contains unsupported WebUI entry asset: {}", written));
    }
    auto file = open_manifest_file(folder, normalized, "webui.entryAssets[].path",
                                   "WebUI entry asset");
    if (!file) {
      return std::unexpected(std::move(file.error()));
    }
    if (auto valid = normalize_sha256_in_place(entry.sha256,
                                               "runtime-manifest.json webui.entryAssets[].sha256");
        !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    auto digest = file->sha256(buffer, [&] { return canonical_path(folder, *file, normalized); });
    if (!digest) {
      return std::unexpected(std::move(digest.error()));
    }
    if (!hex_equals(*digest, entry.sha256)) {
      return std::unexpected(
          fmt::format("WebUI entry asset digest mismatch for {}: expected {}, got {}", written,
                      entry.sha256, support::sha256::to_hex(*digest)));
    }
    has_script = has_script || is_js;
    result.entries.push_back(RuntimeWebuiEntryDigest{std::move(normalized), std::move(entry.sha256)});
    if (spelled.empty()) {
      seen.insert(result.entries.back().path);
    } else {
      seen.insert(spelled_keys.emplace_back(std::move(spelled)));
    }
  }
  if (!has_script) {
    return std::unexpected(std::string("WebUI bundle attestation has no JavaScript entry asset"));
  }
  return result;
}

std::expected<ValidatedPackagedResources, std::string> validate_packaged_resource_candidate(
    const PackagedResourceCandidate& candidate, std::string_view running_desktop_version,
    std::string_view expected_manifest_digest) {
  const fs::path manifest_path = candidate.backend_dir / "runtime-manifest.json";
  auto bytes = read_text_file(manifest_path);
  if (!bytes) {
    return std::unexpected(fmt::format("cannot read backend manifest {}: {}",
                                       path_text(manifest_path), bytes.error()));
  }
  auto expected =
      normalize_sha256(expected_manifest_digest, "executable packaged runtime manifest identity");
  if (!expected) {
    return std::unexpected(std::move(expected.error()));
  }
  auto manifest_sha256 = support::sha256::hex_digest(*bytes);
  if (!manifest_sha256) {
    return std::unexpected(fmt::format("cannot hash backend manifest {}: {}",
                                       path_text(manifest_path), manifest_sha256.error()));
  }
  if (*manifest_sha256 != *expected) {
    return std::unexpected(fmt::format(
        "Packaged runtime manifest identity mismatch: executable expects {}, candidate has {}",
        *expected, *manifest_sha256));
  }
  auto manifest = parse_runtime_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(fmt::format("cannot parse backend manifest {}: {}",
                                       path_text(manifest_path), manifest.error()));
  }
  auto running = normalize_resource_version(running_desktop_version, "running Desktop version");
  if (!running) {
    return std::unexpected(std::move(running.error()));
  }
  auto desktop = required_manifest_version(manifest->desktop_version, "desktopVersion");
  if (!desktop) {
    return std::unexpected(std::move(desktop.error()));
  }
  if (*desktop != *running) {
    return std::unexpected(fmt::format(
        "Desktop version mismatch: manifest has {}, running executable is {}", *desktop, *running));
  }
  auto core = required_manifest_version(manifest->core_version, "coreVersion");
  if (!core) {
    return std::unexpected(std::move(core.error()));
  }
  auto semantic = support::semver::Version::parse(*running);
  if (!semantic) {
    return std::unexpected(fmt::format("running Desktop version {} is not valid semantic version: {}",
                                       *running, semantic.error()));
  }
  if (semantic->pre.empty() && *core != *running) {
    return std::unexpected(fmt::format("Stable Desktop/Core version mismatch: Desktop is {}, Core is {}",
                                       *running, *core));
  }
  BundleFolder backend_folder(candidate.backend_dir);
  const std::string python_relative = manifest->python.value_or("python/bin/python3");
  auto python = open_manifest_file(backend_folder, python_relative, "python",
                                   "backend Python executable");
  if (!python) {
    return std::unexpected(std::move(python.error()));
  }
  const std::string entrypoint_relative = manifest->entrypoint.value_or("launch_backend.py");
  auto entrypoint = open_manifest_file(backend_folder, entrypoint_relative, "entrypoint",
                                       "backend entrypoint");
  if (!entrypoint) {
    return std::unexpected(std::move(entrypoint.error()));
  }
  if (!manifest->webui) {
    return std::unexpected(
        std::string("runtime-manifest.json is missing the WebUI bundle attestation"));
  }
  auto attested = validate_webui_attestation(candidate.webui_dir, *core, std::move(*manifest->webui));
  if (!attested) {
    return std::unexpected(std::move(attested.error()));
  }
  const fs::path marker_path = candidate.webui_dir / "assets" / "version";
  auto marker = read_text_file(marker_path);
  if (marker && !support::text::is_valid_utf8(*marker)) {
    marker = std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  if (!marker) {
    return std::unexpected(fmt::format("cannot read WebUI version marker {}: {}",
                                       path_text(marker_path), marker.error()));
  }
  auto webui_version = normalize_resource_version(*marker, "WebUI version marker");
  if (!webui_version) {
    return std::unexpected(std::move(webui_version.error()));
  }
  if (*webui_version != *core) {
    return std::unexpected(
        fmt::format("Core/WebUI version mismatch: Core is {}, WebUI is {}", *core, *webui_version));
  }
  return ValidatedPackagedResources{
      .core_version = std::move(*core),
      .python_path = canonical_path(backend_folder, *python, python_relative),
      .entrypoint_path = canonical_path(backend_folder, *entrypoint, entrypoint_relative),
      .webui_dir = candidate.webui_dir,
      .manifest_sha256 = std::move(*manifest_sha256),
      .webui_index_sha256 = std::move(attested->index_sha256),
      .webui_entry_digests = std::move(attested->entries),
      .label = candidate.label,
  };
}

std::expected<void, std::string> validate_packaged_resources_after_install(
    const AppResources& app, std::string_view installed_version) {
  auto candidate = resolve_packaged_resource_candidate(app, PackagedResourceLocation::Direct);
  if (!candidate) {
    return std::unexpected(
        fmt::format("installed packaged resources are unavailable for Desktop {}: {}: {}",
                    installed_version, candidate.error().label, candidate.error().reason));
  }
  const fs::path manifest_path = candidate->backend_dir / "runtime-manifest.json";
  auto digest = sha256_file(manifest_path);
  if (!digest) {
    return std::unexpected(fmt::format(
        "installed packaged resources are unavailable for Desktop {}: direct: {}",
        installed_version,
        fmt::format("cannot hash installed backend manifest {}: {}", path_text(manifest_path),
                    digest.error())));
  }
  auto validated = validate_packaged_resource_candidate(*candidate, installed_version, *digest);
  if (!validated) {
    return std::unexpected(
        fmt::format("installed packaged resources are unavailable for Desktop {}: direct: {}",
                    installed_version, validated.error()));
  }
  return {};
}

}  // namespace launch_plan
