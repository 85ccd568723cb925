// The self-update facility (the updater plug-in). The application's code takes a builder from the
// application handle, gives it the endpoints of release manifests and a version comparator,
// builds an updater, checks for an update, downloads and verifies its package, and installs it
// over the installation, which then waits for a commit or a rollback.
//
// The installation is the folder that holds the executable's folder ("<root>/bin/<program>"); the
// package is a .tar.gz of such a folder (see updater_install.hpp), signed with minisign by the key
// whose public half the configuration holds (AppConfig::updater.pubkey, see updater_minisign.hpp);
// the manifest format is in updater_manifest.hpp.
//
// One install at a time: from the moment a package download starts until its installation is
// committed or rolled back, another download or install is refused; after a commit none is
// accepted (the application is about to restart into the new version).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/config.hpp"
#include "framework/updater_download.hpp"
#include "framework/updater_install.hpp"
#include "support/semver.hpp"
#include "support/url.hpp"

namespace framework {

namespace updater {

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = 1024ULL * 1024 * 1024;

// What the facility shares between the updaters of one application: its configuration and the
// install gate. Made by the application when the plug-in is registered.
class UpdaterShared;

// A release that a manifest offers, as the version comparator sees it.
struct Release {
    support::semver::Version version;
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    std::string target;
    std::string package_url;
};

using VersionComparator = std::function<bool(const support::semver::Version& current, const Release& release)>;

class Update {
public:
    [[nodiscard]] const Release& release() const { return m_release; }
    [[nodiscard]] std::string version() const { return m_release.version.to_string(); }
    [[nodiscard]] const std::string& signature() const { return m_signature; }

    // Downloads the package into a file beside the installation, hashing it on the way.
    // `on_chunk` runs for every chunk received, `on_finished` once when the whole body has
    // arrived. Claims the install gate, which the Update holds until install() hands it on or the
    // Update goes.
    [[nodiscard]] std::expected<PackageFile, std::string> download(const ChunkCallback& on_chunk,
                                                                   const std::function<void()>& on_finished);
    // The package against the release's signature and the configured public key: a prehashed
    // signature by the digest taken during the download, a legacy one by reading the file.
    [[nodiscard]] std::expected<void, std::string> verify(const PackageFile& package) const;
    // Unpacks the package beside the installation and swaps it in; the result keeps the previous
    // installation until it is committed.
    [[nodiscard]] std::expected<InstalledUpdate, std::string> install(const PackageFile& package,
                                                                      const InstallOptions& options = {});

    Update(Update&&) noexcept;
    Update& operator=(Update&&) noexcept;
    ~Update();

private:
    friend class Updater;
    Update(std::shared_ptr<UpdaterShared> shared, Release release, std::string signature,
           std::chrono::milliseconds timeout, std::optional<std::chrono::milliseconds> stall_timeout);
    [[nodiscard]] std::expected<void, std::string> claim_gate();

    std::shared_ptr<UpdaterShared> m_shared;
    Release m_release;
    std::string m_signature;
    std::chrono::milliseconds m_timeout;
    std::optional<std::chrono::milliseconds> m_stall_timeout;
    bool m_holds_gate = false;
};

class Updater {
public:
    // Fetches the manifests in endpoint order until one answers, and offers its release when the
    // comparator says so (by default: when it is newer than the running version).
    [[nodiscard]] std::expected<std::optional<Update>, std::string> check() const;

    [[nodiscard]] const support::semver::Version& current_version() const { return m_current; }

private:
    friend class UpdaterBuilder;
    std::shared_ptr<UpdaterShared> m_shared;
    std::vector<support::url::Url> m_endpoints;
    VersionComparator m_comparator;
    support::semver::Version m_current;
    std::chrono::milliseconds m_timeout;
    std::optional<std::chrono::milliseconds> m_stall_timeout;
};

// Why the running user cannot replace this installation, so that it is not self-updated.
struct InstallRefusal {
    enum class Kind {
        // The installation holds the package marker (UpdaterNames::package_marker): a system
        // package manager owns it.
        PackageManaged,
        // `folder` (the installation's parent, where staging and the swap happen, or the
        // installation itself) is not writable by this user.
        NotWritable,
        // An earlier install was interrupted and its record (`folder`) cannot be followed (see
        // updater_journal.hpp); `reason` says why. Every install would stop there.
        UnfinishedUpdate,
        // The installation folder (`folder`) holds more than an application folder; `reason`
        // names what (check_application_folder).
        NotApplicationFolder,
    };
    Kind kind = Kind::NotWritable;
    std::filesystem::path folder;
    std::string reason;
};

class UpdaterBuilder {
public:
    explicit UpdaterBuilder(std::shared_ptr<UpdaterShared> shared);

    // Whether the installation can be self-updated by this user; asks nothing of the network.
    [[nodiscard]] std::optional<InstallRefusal> install_refusal() const;

    // Fails when the list is empty or an address is neither https nor http on a loopback host.
    [[nodiscard]] std::expected<void, std::string> endpoints(std::vector<support::url::Url> endpoints);
    UpdaterBuilder& version_comparator(VersionComparator comparator);
    // The longest a manifest fetch or a package download may take (default: 30 s for a manifest,
    // 30 min for a package; this sets both).
    UpdaterBuilder& timeout(std::chrono::milliseconds limit);
    // How long a transfer may move no data before it is abandoned (default 30 s; whole seconds,
    // at least one).
    UpdaterBuilder& stall_timeout(std::chrono::milliseconds limit);
    // Fails without endpoints, with an unusable public key, or when the running version is not a
    // semantic version.
    [[nodiscard]] std::expected<Updater, std::string> build() const;

private:
    std::shared_ptr<UpdaterShared> m_shared;
    std::vector<support::url::Url> m_endpoints;
    VersionComparator m_comparator;
    std::optional<std::chrono::milliseconds> m_timeout;
    std::optional<std::chrono::milliseconds> m_stall_timeout;
};

// What the recovery at launch did for the installation of the running executable.
struct LaunchRecovery {
    // What was finished or undone ("" when nothing).
    std::string done;
    std::optional<std::string> failure;
    // The running executable ("<installation>/bin/<program>").
    std::filesystem::path executable;
    // The file at the executable's path is no longer the program that runs (the previous version
    // was put back): the caller starts it in place of this process.
    bool program_replaced = false;
};

// Finishes or undoes an install of the running executable's installation that a crash
// interrupted (see updater_journal.hpp), whose record opens with `names.journal_name`. Run early
// at launch, before anything reads the installation's resources.
[[nodiscard]] LaunchRecovery recover_at_launch(const UpdaterNames& names);

class UpdaterShared {
public:
    // `executable` is the installed program, "<installation>/bin/<program>".
    UpdaterShared(const UpdaterConfig& config, std::string current_version, std::filesystem::path executable);

    [[nodiscard]] const std::string& pubkey() const { return m_pubkey; }
    [[nodiscard]] const std::string& current_version() const { return m_current_version; }
    [[nodiscard]] const UpdaterNames& names() const { return m_names; }
    [[nodiscard]] std::filesystem::path installation() const;
    [[nodiscard]] std::filesystem::path executable_relative() const;

    // The install gate. claim() fails with the reason when an install runs or one was committed.
    [[nodiscard]] std::expected<void, std::string> claim();
    void release(bool committed);

private:
    std::string m_pubkey;
    UpdaterNames m_names;
    std::string m_current_version;
    std::filesystem::path m_executable;
    std::mutex m_mutex;
    bool m_busy = false;
    bool m_committed = false;
};

}  // namespace updater
}  // namespace framework
