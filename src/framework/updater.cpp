/*
 * Finds, downloads, verifies and installs application updates, and repairs an interrupted install
 * at launch. UpdaterBuilder checks the endpoints, public key and running version, then produces an
 * Updater whose check() asks the endpoints in order for a release manifest. An Update carries one
 * offered release through download, verify and install. Every Update from one builder shares an
 * UpdaterShared whose gate allows one download-or-install at a time and refuses all further ones
 * once an install has been committed. The gate is held by the Update and then handed to the
 * installation's completion callback.
 */
#include "framework/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "framework/config.hpp"
#include "framework/process.hpp"
#include "framework/updater_manifest.hpp"
#include "framework/updater_minisign.hpp"
#include "support/text.hpp"

namespace framework::updater {
namespace {

// Manifest fetches use the smaller of the configured timeout and 30 s. Packages use the configured
// timeout, or 30 minutes when none was set. With timeout(5 min), manifests get 30 s and packages 5
// min.
constexpr std::chrono::milliseconds MANIFEST_TIMEOUT{30'000};
constexpr std::chrono::milliseconds PACKAGE_TIMEOUT{30 * 60 * 1000};

// Trims whitespace and drops one leading v or V, so " v1.2.3 " parses as 1.2.3. The error quotes
// the untrimmed text.
std::expected<support::semver::Version, std::string> parse_running_version(std::string_view text) {
    std::string_view trimmed = support::text::trim(text);
    if (trimmed.starts_with('v') || trimmed.starts_with('V')) {
        trimmed.remove_prefix(1);
    }
    auto version = support::semver::Version::parse(trimmed);
    if (!version) {
        return std::unexpected(
            fmt::format("the running version {} is not a semantic version: {}", text, version.error()));
    }
    return version;
}

}  // namespace

// The installation is two levels above the executable: /opt/app/bin/app gives /opt/app and
// bin/app. The executable is stat'ed before and after recovery. A replacement is reported only
// when recovery did something and both stats succeeded, by comparing device and inode. A file
// renamed into the same path therefore counts as replaced.
LaunchRecovery recover_at_launch(const UpdaterNames& names) {
    LaunchRecovery recovery;
    auto executable = current_executable();
    if (!executable) {
        recovery.failure = executable.error();
        return recovery;
    }
    recovery.executable = *executable;
    struct stat before {};
    const bool known = ::stat(executable->c_str(), &before) == 0;
    const std::filesystem::path installation = executable->parent_path().parent_path();
    auto done = recover_unfinished_install(installation, executable->lexically_relative(installation),
                                           names.journal_name);
    if (!done) {
        recovery.failure = done.error();
        return recovery;
    }
    recovery.done = std::move(*done);
    struct stat after {};
    if (!recovery.done.empty() && known && ::stat(executable->c_str(), &after) == 0) {
        recovery.program_replaced = after.st_dev != before.st_dev || after.st_ino != before.st_ino;
    }
    return recovery;
}

// --- UpdaterShared ------------------------------------------------------------------------------

UpdaterShared::UpdaterShared(const UpdaterConfig& config, std::string current_version, std::filesystem::path executable)
    : m_pubkey(config.pubkey), m_names(config.names), m_current_version(std::move(current_version)), m_executable(std::move(executable)) {}

std::filesystem::path UpdaterShared::installation() const {
    return m_executable.parent_path().parent_path();
}

std::filesystem::path UpdaterShared::executable_relative() const {
    return m_executable.lexically_relative(installation());
}

// committed is tested before busy, so once an install has been committed every later claim fails,
// even when nothing is running.
std::expected<void, std::string> UpdaterShared::claim() {
    std::lock_guard lock(m_mutex);
    if (m_committed) {
        return std::unexpected("an update was installed; the application restarts to use it");
    }
    if (m_busy) {
        return std::unexpected("another update install is already running");
    }
    m_busy = true;
    return {};
}

// committed is sticky: a later release(false) never clears an earlier commit.
void UpdaterShared::release(bool committed) {
    std::lock_guard lock(m_mutex);
    m_busy = false;
    m_committed = m_committed || committed;
}

// --- Update -----------------------------------------------------------------------------------

Update::Update(std::shared_ptr<UpdaterShared> shared, Release release, std::string signature,
               std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> stall_timeout)
    : m_shared(std::move(shared)),
      m_release(std::move(release)),
      m_signature(std::move(signature)),
      m_timeout(timeout),
      m_stall_timeout(stall_timeout) {}

// Gate ownership moves with the object. The source's flag is cleared, so its destructor does not
// release the gate a second time.
Update::Update(Update&& other) noexcept
    : m_shared(std::move(other.m_shared)),
      m_release(std::move(other.m_release)),
      m_signature(std::move(other.m_signature)),
      m_timeout(other.m_timeout),
      m_stall_timeout(other.m_stall_timeout),
      m_holds_gate(std::exchange(other.m_holds_gate, false)) {}

Update& Update::operator=(Update&& other) noexcept {
    if (this != &other) {
        // A gate this object already holds is released before it takes over other's state, so
        // assignment cannot leak a claim.
        if (m_holds_gate && m_shared) {
            m_shared->release(false);
        }
        m_shared = std::move(other.m_shared);
        m_release = std::move(other.m_release);
        m_signature = std::move(other.m_signature);
        m_timeout = other.m_timeout;
        m_stall_timeout = other.m_stall_timeout;
        m_holds_gate = std::exchange(other.m_holds_gate, false);
    }
    return *this;
}

Update::~Update() {
    if (m_holds_gate && m_shared) {
        m_shared->release(false);
    }
}

// Idempotent for one Update, so a download followed by an install on the same object claims the
// gate only once.
std::expected<void, std::string> Update::claim_gate() {
    if (m_holds_gate) {
        return {};
    }
    if (auto claimed = m_shared->claim(); !claimed) {
        return claimed;
    }
    m_holds_gate = true;
    return {};
}

// After the claim, the gate stays held by this Update even if the download fails. It is released
// only by install, destruction or move-assignment. The package file is created inside the
// installation folder. Each chunk is appended to it, and on_chunk also sees it. on_finished runs
// only after a complete fetch.
std::expected<PackageFile, std::string> Update::download(const ChunkCallback& on_chunk,
                                                         const std::function<void()>& on_finished) {
    if (auto claimed = claim_gate(); !claimed) {
        return std::unexpected(claimed.error());
    }
    auto file = PackageFile::create(m_shared->installation());
    if (!file) {
        return std::unexpected(file.error());
    }
    FetchLimits limits;
    limits.max_bytes = MAX_PACKAGE_BYTES;
    limits.user_agent = m_shared->names().user_agent;
    limits.total_timeout = m_timeout;
    if (m_stall_timeout) {
        limits.stall_timeout = *m_stall_timeout;
    }
    auto fetched = fetch_into(
        m_release.package_url, limits, [&file](std::span<const std::uint8_t> chunk) { return file->append(chunk); },
        on_chunk);
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    if (on_finished) {
        on_finished();
    }
    return std::move(*file);
}

// Does not take the gate. It reparses the configured key and the release's signature on every
// call.
std::expected<void, std::string> Update::verify(const PackageFile& package) const {
    auto key = PublicKey::parse_config(m_shared->pubkey());
    if (!key) {
        return std::unexpected("the configured public key is unusable: " + key.error());
    }
    auto signature = Signature::parse(m_signature);
    if (!signature) {
        return std::unexpected("the release's signature is unusable: " + signature.error());
    }
    if (signature->algorithm == SignatureAlgorithm::Prehashed) {
        // A prehashed signature is checked against the file's BLAKE2b digest, so the bytes are not
        // read here.
        return verify_prehashed(*key, *signature, package.blake2b());
    }
    // A legacy signature covers the bytes themselves: the file is mapped, not copied (the kernel
    // can drop its pages again at any time).
    if (package.size() == 0) {
        return framework::updater::verify(*key, *signature, {});
    }
    const auto length = static_cast<std::size_t>(package.size());
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, package.fd(), 0);
    if (mapped == MAP_FAILED) {
        return std::unexpected(fmt::format("the package file cannot be read: {}", support::text::os_error_text(errno)));
    }
    auto verified = framework::updater::verify(
        *key, *signature, std::span(static_cast<const std::uint8_t*>(mapped), length));
    ::munmap(mapped, length);
    return verified;
}

// Claims the gate if download did not already do it.
std::expected<InstalledUpdate, std::string> Update::install(const PackageFile& package,
                                                            const InstallOptions& options) {
    if (auto claimed = claim_gate(); !claimed) {
        return std::unexpected(claimed.error());
    }
    // The gate passes to the installation, which opens it when it is committed or rolled back.
    m_holds_gate = false;
    return install_package(package, m_shared->installation(), m_shared->executable_relative(),
                           m_shared->names().journal_name,
                           [shared = m_shared](bool committed) { shared->release(committed); }, options);
}

// --- Updater ----------------------------------------------------------------------------------

std::expected<std::optional<Update>, std::string> Updater::check() const {
    // Endpoints are tried in order. Fetch and parse failures are collected and the next endpoint
    // is tried. The first manifest that parses decides the result, even when it offers nothing
    // newer, and no further endpoint is asked. If every endpoint fails, their errors are joined
    // with "; ".
    std::vector<std::string> failures;
    for (const support::url::Url& endpoint : m_endpoints) {
        FetchLimits limits;
        limits.max_bytes = MAX_MANIFEST_BYTES;
        limits.user_agent = m_shared->names().user_agent;
        limits.total_timeout = std::min(m_timeout, MANIFEST_TIMEOUT);
        if (m_stall_timeout) {
            limits.stall_timeout = *m_stall_timeout;
        }
        auto text = fetch(endpoint.href(), limits);
        if (!text) {
            failures.push_back(text.error());
            continue;
        }
        auto manifest = parse_release_manifest(
            std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), endpoint, current_target());
        if (!manifest) {
            failures.push_back(fmt::format("{} ({})", manifest.error(), endpoint.href()));
            continue;
        }
        Release release{std::move(manifest->version), std::move(manifest->pub_date), std::move(manifest->notes),
                        std::string(current_target()), std::move(manifest->package_url)};
        // Without a custom comparator only a strictly greater version is offered. A release equal
        // to the running version yields an empty optional.
        bool offered = m_comparator ? m_comparator(m_current, release) : release.version > m_current;
        if (!offered) {
            return std::optional<Update>();
        }
        return std::optional<Update>(Update(m_shared, std::move(release), std::move(manifest->signature),
                                            m_timeout, m_stall_timeout));
    }
    return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
}

// --- UpdaterBuilder ---------------------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(std::shared_ptr<UpdaterShared> shared) : m_shared(std::move(shared)) {}

// Checks run in this order: a package-manager marker in the folder, then write and search access
// for the parent and the installation folder, then an unfinished install that blocks. lstat means
// a marker that is a symlink also counts. faccessat with AT_EACCESS tests the effective ids.
std::optional<InstallRefusal> UpdaterBuilder::install_refusal() const {
    const std::filesystem::path installation = m_shared->installation();
    const std::string& marker = m_shared->names().package_marker;
    struct stat status {};
    if (!marker.empty() && ::lstat((installation / marker).c_str(), &status) == 0) {
        return InstallRefusal{InstallRefusal::Kind::PackageManaged, installation, {}};
    }
    for (const std::filesystem::path& folder : {installation.parent_path(), installation}) {
        if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
            return InstallRefusal{InstallRefusal::Kind::NotWritable, folder, {}};
        }
    }
    if (auto blocker = unfinished_install_blocker(installation, m_shared->executable_relative(),
                                                  m_shared->names().journal_name)) {
        return InstallRefusal{InstallRefusal::Kind::UnfinishedUpdate, journal_path(installation), std::move(*blocker)};
    }
    // An install that the recovery will undo may have left entries of the new version in the
    // folder; only without one does the folder show what it holds.
    auto record = read_journal(installation, m_shared->names().journal_name);
    // The folder contents are judged only when the journal was read and holds no record. A read
    // error or a pending record skips this check.
    if (record && !record->has_value()) {
        if (auto application = check_application_folder(installation); !application) {
            return InstallRefusal{InstallRefusal::Kind::NotApplicationFolder, installation, application.error()};
        }
    }
    return std::nullopt;
}

// All or nothing: one rejected address leaves the previously set endpoints unchanged.
std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<support::url::Url> endpoints) {
    if (endpoints.empty()) {
        return std::unexpected("no update endpoint was given");
    }
    for (const support::url::Url& endpoint : endpoints) {
        if (auto allowed = check_update_address(endpoint); !allowed) {
            return std::unexpected("the update endpoint " + allowed.error());
        }
    }
    m_endpoints = std::move(endpoints);
    return {};
}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
    m_comparator = std::move(comparator);
    return *this;
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
    m_timeout = limit;
    return *this;
}

UpdaterBuilder& UpdaterBuilder::stall_timeout(std::chrono::milliseconds limit) {
    m_stall_timeout = limit;
    return *this;
}

// Repeats the endpoint check and parses the key only to validate it; verify parses it again. The
// running version is parsed once here and kept in m_current for check().
std::expected<Updater, std::string> UpdaterBuilder::build() const {
    if (m_endpoints.empty()) {
        return std::unexpected("no update endpoint is configured");
    }
    if (auto key = PublicKey::parse_config(m_shared->pubkey()); !key) {
        return std::unexpected("the configured public key is unusable: " + key.error());
    }
    auto current = parse_running_version(m_shared->current_version());
    if (!current) {
        return std::unexpected(current.error());
    }
    Updater updater;
    updater.m_shared = m_shared;
    updater.m_endpoints = m_endpoints;
    updater.m_comparator = m_comparator;
    updater.m_current = std::move(*current);
    // An unset timeout becomes the package default. The stall timeout stays unset unless it was
    // given.
    updater.m_timeout = m_timeout.value_or(PACKAGE_TIMEOUT);
    updater.m_stall_timeout = m_stall_timeout;
    return updater;
}

}  // namespace framework::updater
