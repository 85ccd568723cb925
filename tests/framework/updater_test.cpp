// The self-update facility against a loopback server run by the test, with packages signed by
// the real minisign program and key pairs made here.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "common/update_fixture.hpp"
#include "framework/headless/headless_platform.hpp"
#include "framework/updater.hpp"
#include "framework/updater_journal.hpp"
#include "framework/updater_manifest.hpp"
#include "framework/updater_minisign.hpp"
#include "framework/app.hpp"
#include "framework/file_calls.hpp"
#include "framework/harness.hpp"

namespace {

namespace fs = std::filesystem;
using framework::updater::Bytes;
using test_support::HttpRoute;
using test_support::PackageEntry;
using Kind = test_support::PackageEntry::Kind;

// The name the install records of the application under test open with.
constexpr std::string_view JOURNAL_NAME = "velmora-update-journal";
// What the application under test names as its package marker and its requests' User-Agent.
constexpr std::string_view PACKAGE_MARKER = "share/test-app/package-managed";
// All three names reach the application together through context.config.updater.names in make_app.
constexpr std::string_view USER_AGENT = "Test-App-Updater";

// Copies the bytes one by one into a string, the form the HTTP routes take as a body.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The manifest lists a package only under current_target(), so the updater on this host finds it;
// the url is relative, and the first test expects it resolved to the server's /pkg.tar.gz.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
    framework::Json manifest = {{"version", version},
                                {"pubDate", "2026-12-12T10:00:00Z"},
                                {"notes", "test release"},
                                {"platforms", {{std::string(framework::updater::current_target()),
                                                {{"url", url}, {"signature", signature}}}}}};
    return manifest.dump();
}

// Every file below `root` as "path=content" (links as "path->target"), to see that an
// installation was left exactly as it was.
std::string tree_listing(const fs::path& root) {
    // Sorting makes the listing independent of the directory iteration order; file contents and
    // link targets are included, so any changed byte or retargeted link changes it.
    // recursive_directory_iterator does not descend through linked folders by default, so a link
    // is listed once, as a link.
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string relative = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) {
            lines.push_back(relative + "->" + fs::read_symlink(it->path()).string());
        } else if (it->is_regular_file()) {
            lines.push_back(relative + "=" + test_support::read_file(it->path()));
        } else {
            // Folders, and anything that is neither a link nor a regular file, appear as the path
            // with a trailing slash.
            lines.push_back(relative + "/");
        }
    }
    std::sort(lines.begin(), lines.end());
    std::string listing;
    for (const std::string& line : lines) {
        listing += line + "\n";
    }
    return listing;
}

// The names in a folder, sorted.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// `bytes` as a downloaded package beside `installation`.
framework::updater::PackageFile package_file(const fs::path& installation, const Bytes& bytes) {
    // Creates the package file beside the installation and writes the whole package into it; a
    // failure throws, since no install test can go on without it.
    auto file = framework::updater::PackageFile::create(installation);
    if (!file || !file->append(bytes)) {
        throw std::runtime_error("cannot write a package file beside " + installation.string());
    }
    return std::move(*file);
}

// Lays the entries out in their given order, so a folder's entries may follow it; links keep
// entry.data verbatim as their target, and files get entry.mode only after they are written.
void lay_out(const fs::path& root, const std::vector<PackageEntry>& entries) {
    for (const PackageEntry& entry : entries) {
        fs::path path = root / entry.path;
        if (entry.kind == Kind::Dir) {
            fs::create_directories(path);
        } else if (entry.kind == Kind::Symlink) {
            fs::create_directories(path.parent_path());
            fs::create_symlink(entry.data, path);
        } else {
            test_support::write_file(path, entry.data);
            ::chmod(path.c_str(), static_cast<mode_t>(entry.mode));
        }
    }
}

// Each test starts from an installation of version 1.2.3 and an application configured with the
// test key, the three names and a program path inside that installation.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override { make_app("1.2.3", key.pubkey_config()); }

    // app is reset before its folder is removed and laid out again, so the previous application is
    // gone before its installation changes; EndpointAndConfigurationRules calls this a second time
    // with an unusable key.
    void make_app(const std::string& running_version, const std::string& pubkey) {
        app.reset();
        fs::remove_all(install);
        lay_out(install, test_support::app_folder_entries(running_version));
        framework::Context context = framework::testing::basic_context();
        context.package.version = running_version;
        context.config.updater.pubkey = pubkey;
        context.config.updater.names = {std::string(PACKAGE_MARKER), std::string(JOURNAL_NAME), std::string(USER_AGENT)};
        framework::Builder builder;
        builder.plugin(framework::UpdaterPlugin{}).executable_path(install / "bin" / "velmora-desktop");
        auto built = builder.build(std::move(context), platform);
        ASSERT_TRUE(built.has_value()) << built.error();
        app.emplace(std::move(*built));
    }

    // Builds an updater with one endpoint, the server's /latest.json, and the given comparator;
    // EXPECT is used because an ASSERT cannot leave a function that returns a value.
    framework::updater::Updater updater(framework::updater::VersionComparator comparator = {}) {
        auto builder = app->handle().updater_builder();
        auto endpoint = support::url::Url::parse(server.url("/latest.json"));
        EXPECT_TRUE(builder.endpoints({*endpoint}).has_value());
        builder.version_comparator(std::move(comparator));
        auto built = builder.build();
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
        return std::move(*built);
    }

    // Publishes `package` as version `version`, signed with `signature` (by default the test key's).
    void publish(const std::string& version, const Bytes& package, std::optional<std::string> signature = {},
                 HttpRoute route = {}) {
        // Whatever body the route had is replaced by the package, so a caller's route only sets
        // how it is served; value_or evaluates its argument, so the package is signed even when a
        // signature is passed in.
        route.body = as_text(package);
        server.route("/pkg.tar.gz", route);
        // Both routes are replaced on each call, so a loop of cases can publish again and again
        // over one server.
        server.route("/latest.json", HttpRoute::answer(200, manifest_json(version, "pkg.tar.gz", signature.value_or(key.sign(package)))));
    }

    // check() answers an expected holding an optional: an error, no newer release, or the update.
    framework::updater::Update checked_update() {
        auto found = updater().check();
        EXPECT_TRUE(found.has_value()) << (found ? "" : found.error());
        EXPECT_TRUE(found->has_value());
        return std::move(**found);
    }

    // Download, verify and install; the failure of the first step that failed.
    std::expected<framework::updater::InstalledUpdate, std::string> run_install() {
        auto update = checked_update();
        auto bytes = update.download({}, {});
        if (!bytes) {
            return std::unexpected("download: " + bytes.error());
        }
        if (auto verified = update.verify(*bytes); !verified) {
            return std::unexpected("verify: " + verified.error());
        }
        auto installed = update.install(*bytes);
        if (!installed) {
            return std::unexpected("install: " + installed.error());
        }
        return installed;
    }

    // Nothing but the installation lies beside it (no staging or previous folder left over).
    void expect_nothing_beside_installation() {
        // The root folder's only entry must be the installation, which rules out staging folders,
        // spare folders and set-aside records alike.
        EXPECT_EQ(folder_names(root.path()), std::vector<std::string>{"Velmora"});
    }

    // Members are initialized in declaration order, so root exists before install is derived from
    // it; app is declared last and so destroyed first, before the platform, the server and the
    // temporary folder.
    test_support::TempDir root{"velmora-updater"};
    fs::path install = root / "Velmora";
    test_support::SigningKey key;
    test_support::HttpTestServer server;
    framework::headless::HeadlessPlatform platform;
    std::optional<framework::App> app;
};

TEST_F(UpdaterTest, OffersANewerReleaseAndInstallsItOverTheInstallationUntilCommitted) {
    // Publishes 1.3.0 over the running 1.2.3 as a complete application folder.
    publish("1.3.0", test_support::make_package(test_support::app_folder_entries("1.3.0")));
    auto update = checked_update();
    EXPECT_EQ(update.version(), "1.3.0");
    EXPECT_EQ(update.release().package_url, server.url("/pkg.tar.gz"));

    std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
    bool finished = false;
    // The progress callback gets each chunk's length and the length the server announced; the
    // finish callback runs once the whole body arrived.
    auto bytes = update.download([&](std::size_t length, std::optional<std::uint64_t> announced) {
        chunks.emplace_back(length, announced);
    }, [&] { finished = true; });
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_TRUE(finished);
    ASSERT_FALSE(chunks.empty());
    std::size_t total = 0;
    // Every call reports the same announced length, the final size, and the chunk lengths add up
    // to it.
    for (auto [length, announced] : chunks) {
        total += length;
        EXPECT_EQ(announced, bytes->size());
    }
    EXPECT_EQ(total, bytes->size());
    ASSERT_TRUE(update.verify(*bytes).has_value());

    // The install replaces the installation in place; the previous version waits in the folder
    // previous() names until a commit or a rollback.
    auto installed = update.install(*bytes);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(test_support::read_file(install / "resources/version.txt"), "1.3.0");
    EXPECT_EQ(test_support::read_file(install / "resources/current"), "1.3.0");
    // The previous installation waits beside it until the commit.
    EXPECT_EQ(test_support::read_file(installed->previous() / "resources/version.txt"), "1.2.3");
    // commit() removes the previous version; afterwards only the installation lies in root.
    installed->commit();
    EXPECT_FALSE(fs::exists(installed->previous()));
    EXPECT_EQ(test_support::read_file(install / "bin/velmora-desktop"), "#!/bin/sh\necho 1.3.0\n");
    expect_nothing_beside_installation();

    // After a commit the application restarts into the new version: no second install.
    auto again = checked_update().download({}, {});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "an update was installed; the application restarts to use it");
}

// The product's names come from the application's configuration: the marker it names makes the
// installation the package manager's (no other path does), and the record an install keeps opens
// with the name it gives, so that a record under another name is not taken for its own.
TEST_F(UpdaterTest, TheMarkerAndTheRecordAreTheOnesTheApplicationNames) {
    // No marker yet: nothing refuses the install. A marker under another application's share
    // folder is ignored; only the configured PACKAGE_MARKER path makes the refusal PackageManaged.
    EXPECT_EQ(app->handle().updater_builder().install_refusal(), std::nullopt);
    test_support::write_file(install / "share/other-app/package-managed", "");
    EXPECT_EQ(app->handle().updater_builder().install_refusal(), std::nullopt);
    test_support::write_file(install / std::string(PACKAGE_MARKER), "");
    auto refusal = app->handle().updater_builder().install_refusal();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->kind, framework::updater::InstallRefusal::Kind::PackageManaged);
    // Removing share takes the marker away again; the record checks below need no installation.
    fs::remove_all(install / "share");

    // The record's text opens with the configured name and 2 on its first line; parsing it under
    // another name refuses it with the message shown.
    framework::updater::InstallJournal journal;
    journal.previous = {1, 2};
    journal.staging = ".Velmora.update-1";
    journal.spare = ".Velmora.swap-1";
    const std::string text = journal.to_text(JOURNAL_NAME);
    EXPECT_TRUE(text.starts_with(std::string(JOURNAL_NAME) + " 2\n")) << text;
    EXPECT_TRUE(framework::updater::InstallJournal::parse(text, JOURNAL_NAME).has_value());
    EXPECT_EQ(framework::updater::InstallJournal::parse(text, "other-update-journal"),
              std::unexpected(std::string("the update record is not one this program writes")));
}

TEST_F(UpdaterTest, ARollbackPutsThePreviousInstallationBack) {
    std::string before = tree_listing(install);
    publish("1.3.0", test_support::make_package(test_support::app_folder_entries("1.3.0")));
    {
        auto installed = run_install();
        ASSERT_TRUE(installed.has_value()) << installed.error();
        EXPECT_NE(tree_listing(install), before);
        // rollback() answers whether it put the previous version back.
        ASSERT_TRUE(installed->rollback().has_value());
    }
    // The rollback restored every file, link and content byte the listing holds, and the second
    // block must end the same way.
    EXPECT_EQ(tree_listing(install), before);
    expect_nothing_beside_installation();
    {
        // Dropping an installed update without a verdict rolls it back as well.
        auto installed = run_install();
        ASSERT_TRUE(installed.has_value()) << installed.error();
    }
    EXPECT_EQ(tree_listing(install), before);
    expect_nothing_beside_installation();
}

TEST_F(UpdaterTest, NoUpdateWhenTheComparatorDeclinesOrTheReleaseIsNotNewer) {
    // The same version is served first: check succeeds but offers nothing.
    Bytes package = test_support::make_package(test_support::app_folder_entries("1.2.3"));
    publish("1.2.3", package);
    auto same = updater().check();
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_FALSE(same->has_value());

    publish("2.0.0", package);
    std::vector<std::string> seen;
    // The comparator sees the running version, the offered version and the target; answering false
    // declines 2.0.0 although it is newer, and it is asked exactly once for this check.
    auto declined = updater([&](const support::semver::Version& current, const framework::updater::Release& release) {
                        seen.push_back(current.to_string() + " " + release.version.to_string() + " " + release.target);
                        return false;
                    }).check();
    ASSERT_TRUE(declined.has_value()) << declined.error();
    EXPECT_FALSE(declined->has_value());
    EXPECT_EQ(seen, std::vector<std::string>{"1.2.3 2.0.0 " + std::string(framework::updater::current_target())});
}

TEST_F(UpdaterTest, SignatureRefusals) {
    // Each case serves a package and a signature and checks verify's verdict; an empty expected
    // text means the signature must verify.
    Bytes package = test_support::make_package(test_support::app_folder_entries("1.3.0"));
    test_support::SigningKey other_key;
    std::string good = key.sign(package);
    // A second signature over the same package, made with its own trusted comment and the last
    // argument true; it must verify as well as the default one.
    std::string legacy = key.sign(package, "legacy signed", true);
    // The trusted comment line changed after signing: the global signature no longer covers it.
    std::string changed_comment = good;
    // The line break plus "trusted comment: " is 18 characters, so the 8 characters right after
    // that prefix are replaced by the 8 of TAMPERED, keeping the text's length and line layout.
    changed_comment.replace(changed_comment.find("\ntrusted comment: ") + 18, 8, "TAMPERED");
    Bytes tampered = package;
    // Flips the lowest bit of the middle byte, a one-bit change the signature must catch.
    tampered[tampered.size() / 2] ^= 0x01;
    // Both key ids are read to build the expected message, which names the signing key and the
    // configured one.
    auto other_id = framework::updater::PublicKey::parse_file(test_support::read_file(other_key.pub()));
    auto own_id = framework::updater::PublicKey::parse_config(key.pubkey_config());
    ASSERT_TRUE(other_id && own_id);

    struct Case {
        const char* name;
        Bytes served;
        std::string signature;
        std::string expected;  // empty: verifies
    };
    std::vector<Case> cases = {
        {"prehashed", package, good, ""},
        {"legacy", package, legacy, ""},
        {"tampered package", tampered, good, "the package does not match its signature"},
        {"tampered package, legacy", tampered, legacy, "the package does not match its signature"},
        {"another key", package, other_key.sign(package),
         "the signature was made with key " + framework::updater::key_id_text(other_id->key_id) +
             ", but the configured key is " + framework::updater::key_id_text(own_id->key_id)},
        {"changed trusted comment", package, changed_comment, "the trusted comment does not match its signature"},
        {"not a signature", package, "hello",
         "the release's signature is unusable: the signature is not a minisign signature file (comment, signature, "
         "trusted comment, global signature)"},
    };
    // Each case republishes package and manifest, and the download must succeed, so that only
    // verify can refuse.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("1.3.0", c.served, c.signature);
        auto update = checked_update();
        auto bytes = update.download({}, {});
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        auto verified = update.verify(*bytes);
        if (c.expected.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error();
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_EQ(verified.error(), c.expected);
        }
    }
}

TEST_F(UpdaterTest, DownloadRefusalsNameTheFault) {
    Bytes package = test_support::make_package(test_support::app_folder_entries("1.3.0"));
    struct Case {
        const char* name;
        HttpRoute route;
        std::string expected_start;
    };
    // The 404 route answers with its own short body; the truncated route announces 1000 bytes more
    // than the package it sends.
    HttpRoute missing = HttpRoute::answer(404, "gone");
    HttpRoute truncated;
    truncated.announced_length = package.size() + 1000;
    std::vector<Case> cases = {
        {"404", missing, "the server answered HTTP status 404 for " + server.url("/pkg.tar.gz")},
        {"truncated", truncated, "transfer closed with 1000 bytes remaining to read"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.route.body;
        publish("1.3.0", package, std::nullopt, c.route);
        // publish replaced the 404 route's body with the package, so the route is set again with
        // its own body; the truncated route keeps the package as its body.
        if (c.route.status != 200) {
            server.route("/pkg.tar.gz", c.route);
        }
        bool finished = false;
        // The finish callback must not run when a download fails.
        auto bytes = checked_update().download({}, [&] { finished = true; });
        ASSERT_FALSE(bytes.has_value());
        EXPECT_TRUE(bytes.error().starts_with(c.expected_start)) << bytes.error();
        EXPECT_FALSE(finished);
    }
}

// The limits a release server must respect on a package: its size (here announced beyond the
// limit), what it unpacks to (an entry header announcing one byte more than the limit is refused
// before any data is read; one at the limit passes that check), a transfer that stalls, and
// redirects (never to plain http, at most five).
TEST_F(UpdaterTest, PackageLimits) {
    const std::string package_url = server.url("/pkg.tar.gz");
    HttpRoute oversized;
    // The server announces one byte over the limit while sending only a few: the refusal comes
    // from the announced length, and the message gives that length, the limit and the package
    // address.
    oversized.announced_length = framework::updater::MAX_PACKAGE_BYTES + 1;
    publish("1.3.0", test_support::to_bytes("only a little"), std::nullopt, oversized);
    auto refused = checked_update().download({}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the server announced " + std::to_string(framework::updater::MAX_PACKAGE_BYTES + 1) +
                                   " bytes, more than the limit of " +
                                   std::to_string(framework::updater::MAX_PACKAGE_BYTES) + " (" + package_url + ")");

    const std::string before = tree_listing(install);
    // One byte over the unpack limit must be refused with the limit message; exactly the limit
    // passes that check and fails later for another cause, so its message must not start that way.
    // Either way the installation is unchanged.
    for (const std::uint64_t size : {framework::updater::MAX_UNPACKED_BYTES + 1, framework::updater::MAX_UNPACKED_BYTES}) {
        SCOPED_TRACE(size);
        publish("1.3.0", test_support::tar_with_announced_size("resources/huge", size));
        auto installed = run_install();
        ASSERT_FALSE(installed.has_value());
        const bool over = size > framework::updater::MAX_UNPACKED_BYTES;
        EXPECT_EQ(installed.error().starts_with("install: the package unpacks to more than " +
                                                std::to_string(framework::updater::MAX_UNPACKED_BYTES) + " bytes"),
                  over)
            << installed.error();
        EXPECT_EQ(tree_listing(install), before);
        expect_nothing_beside_installation();
    }

    // A package that stops moving is abandoned after the stall bound (here one second).
    Bytes package = test_support::make_package(test_support::app_folder_entries("1.3.0"));
    HttpRoute stalled;
    // One byte, then sixty seconds of nothing: with a stall timeout of one second the download
    // ends long before the next chunk.
    stalled.chunk_size = 1;  // one byte, then nothing
    stalled.chunk_delay = std::chrono::seconds(60);
    publish("1.3.0", package, std::nullopt, stalled);
    {
        // A builder of its own, since updater() sets no stall timeout.
        auto builder = app->handle().updater_builder();
        ASSERT_TRUE(builder.endpoints({*support::url::Url::parse(server.url("/latest.json"))}).has_value());
        builder.stall_timeout(std::chrono::seconds(1));
        auto built = builder.build();
        ASSERT_TRUE(built.has_value()) << built.error();
        auto found = built->check();
        ASSERT_TRUE(found && found->has_value());
        auto stall = (*found)->download({}, {});
        ASSERT_FALSE(stall.has_value());
        // The message is the transfer library's own low-speed text, checked by its start.
        EXPECT_TRUE(stall.error().starts_with("Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds"))
            << stall.error();
    }

    // A redirect is followed to https only: not to plain http, even on a loopback host (and so
    // never round a loop of such addresses).
    for (const std::string& location : {server.url("/elsewhere.tar.gz"), package_url}) {
        SCOPED_TRACE(location);
        // The other address would serve the package, so a followed redirect would succeed and
        // raise its request count.
        server.route("/elsewhere.tar.gz", HttpRoute::answer(200, as_text(package)));
        HttpRoute redirect = HttpRoute::answer(302, "");
        redirect.location = location;
        publish("1.3.0", package, std::nullopt, redirect);
        // publish put the package into the redirect's body; the route is set again as the bare
        // 302.
        server.route("/pkg.tar.gz", redirect);
        // Counted before the download, so the checks below see only this download's requests:
        // exactly one for the package address, none elsewhere.
        const std::size_t requests = server.requests("/pkg.tar.gz");
        auto moved = checked_update().download({}, {});
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error(), "Protocol \"http\" not supported or disabled in libcurl (" + package_url + ")");
        EXPECT_EQ(server.requests("/elsewhere.tar.gz"), 0u);
        EXPECT_EQ(server.requests("/pkg.tar.gz"), requests + 1);
    }
}

// A manifest of exactly its limit is read, whether its length is announced or not.
TEST_F(UpdaterTest, AManifestOfExactlyItsLimitIsRead) {
    // Padded with spaces, which JSON allows after the object, to exactly MAX_MANIFEST_BYTES; the
    // limit is inclusive both when announced and when counted.
    std::string manifest = manifest_json("1.3.0", "pkg.tar.gz", "x");
    manifest.resize(framework::updater::MAX_MANIFEST_BYTES, ' ');
    for (const bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "announced" : "not announced");
        HttpRoute route = HttpRoute::answer(200, manifest);
        // Without an announced length the limit must be applied while the body is read.
        route.announce_length = announce;
        server.route("/latest.json", route);
        auto found = updater().check();
        ASSERT_TRUE(found.has_value()) << found.error();
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->version(), "1.3.0");
    }
}

TEST_F(UpdaterTest, ManifestRefusals) {
    std::string target(framework::updater::current_target());
    struct Case {
        const char* name;
        std::string manifest;
        std::string expected_start;
    };
    // Each message must start with the given text and end with the manifest's address in
    // parentheses; a repeated key is refused rather than one value winning, and a plain http
    // package address is accepted only on a loopback host.
    std::vector<Case> cases = {
        {"not JSON", "{\"version\": ", "the release manifest is not valid JSON: EOF while parsing a value"},
        {"array", "[]", "the release manifest is not a JSON object"},
        {"no version", R"({"platforms": {}})", "the release manifest has no version"},
        {"bad version", R"({"version": "1.3", "platforms": {}})",
         "the release manifest's version \"1.3\" is not a semantic version"},
        {"duplicate key", R"({"version": "1.3.0", "version": "1.4.0", "platforms": {}})",
         "the release manifest is not valid JSON: duplicate"},
        {"no target", R"({"version": "1.3.0", "platforms": {"windows-x86_64": {}}})",
         "the release manifest lists no package for " + target},
        {"no signature", R"({"version": "1.3.0", "platforms": {")" + target + R"(": {"url": "p.tar.gz"}}})",
         "the release manifest has no " + target + ".signature"},
        {"plain http elsewhere",
         R"({"version": "1.3.0", "platforms": {")" + target + R"(": {"url": "http://example.com/p.tar.gz", "signature": "x"}}})",
         "the release manifest's package address http://example.com/p.tar.gz is neither https nor http on a loopback host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("/latest.json", HttpRoute::answer(200, c.manifest));
        auto found = updater().check();
        ASSERT_FALSE(found.has_value());
        EXPECT_TRUE(found.error().starts_with(c.expected_start)) << found.error();
        EXPECT_TRUE(found.error().ends_with("(" + server.url("/latest.json") + ")")) << found.error();
    }
    // A manifest beyond its limit is refused, whether the server announces its length or not.
    const std::string limit = std::to_string(framework::updater::MAX_MANIFEST_BYTES);
    for (const bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "announced" : "not announced");
        // One byte over the limit: with an announced length the refusal names the announced size,
        // without one it comes from counting the body.
        HttpRoute huge = HttpRoute::answer(200, std::string(framework::updater::MAX_MANIFEST_BYTES + 1, ' '));
        huge.announce_length = announce;
        server.route("/latest.json", huge);
        auto oversized = updater().check();
        ASSERT_FALSE(oversized.has_value());
        EXPECT_EQ(oversized.error(),
                  (announce ? "the server announced " + std::to_string(framework::updater::MAX_MANIFEST_BYTES + 1) +
                                  " bytes, more than the limit of " + limit
                            : "the body is larger than the limit of " + limit + " bytes") +
                      " (" + server.url("/latest.json") + ")");
    }
    // A missing manifest is named by its status and address.
    server.route("/latest.json", HttpRoute::answer(404, "no"));
    auto missing = updater().check();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the server answered HTTP status 404 for " + server.url("/latest.json"));
}

TEST_F(UpdaterTest, EndpointAndConfigurationRules) {
    struct Case {
        const char* endpoint;
        bool accepted;
    };
    for (const Case& c : {Case{"https://releases.example.com/latest.json", true},
                          Case{"http://127.0.0.1:9/latest.json", true}, Case{"http://localhost:9/l.json", true},
                          Case{"http://[::1]:9/l.json", true}, Case{"http://example.com/latest.json", false},
                          Case{"ftp://127.0.0.1/latest.json", false}, Case{"file:///tmp/latest.json", false}}) {
        SCOPED_TRACE(c.endpoint);
        auto builder = app->handle().updater_builder();
        auto set = builder.endpoints({*support::url::Url::parse(c.endpoint)});
        EXPECT_EQ(set.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(set.error().starts_with("the update endpoint ")) << set.error();
        }
    }
    auto builder = app->handle().updater_builder();
    // A builder without any endpoint cannot build.
    auto empty = builder.build();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "no update endpoint is configured");

    // The application still builds with an unusable key; the key is refused only when an updater
    // is built.
    make_app("1.2.3", "not base64!");
    builder = app->handle().updater_builder();
    ASSERT_TRUE(builder.endpoints({*support::url::Url::parse(server.url("/latest.json"))}).has_value());
    auto bad_key = builder.build();
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_TRUE(bad_key.error().starts_with("the configured public key is unusable: ")) << bad_key.error();
}

TEST_F(UpdaterTest, HostilePackagesAreRefusedAndTheInstallationIsUntouched) {
    auto base = test_support::app_folder_entries("1.3.0");
    // Adds extra entries to a complete 1.3.0 folder, so each case fails only for the entries it
    // adds.
    auto with = [&](std::vector<PackageEntry> extra) {
        std::vector<PackageEntry> entries = base;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Case {
        const char* name;
        std::vector<PackageEntry> entries;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"absolute path", with({{"/tmp/evil", Kind::File, "x"}}), "the package entry /tmp/evil has an absolute path"},
        {"dot-dot", with({{"resources/../../evil", Kind::File, "x"}}),
         "the package entry resources/../../evil climbs out of the package"},
        {"absolute link", with({{"resources/etc", Kind::Symlink, "/etc"}}),
         "the package link resources/etc points to the absolute path /etc"},
        {"link climbing out", with({{"resources/up", Kind::Symlink, "../../.."}}),
         "the package link resources/up points out of the package"},
        // Each link alone stays inside, but "loop/.." through the first one leaves the folder.
        {"link through a link", with({{"loop", Kind::Symlink, "."}, {"escape", Kind::Symlink, "loop/../outside"}}),
         "the link escape leads out of the package"},
        {"write through a link", with({{"resources/dir", Kind::Symlink, "."}, {"resources/dir/x", Kind::File, "x"}}),
         "the package entry resources/dir/x cannot be written: "},
        {"hard link out", with({{"resources/hard", Kind::Hardlink, "../outside"}}),
         "the package hard link resources/hard: the package entry ../outside climbs out of the package"},
        // A hard link whose target passes through a link that leaves the folder: linking (and
        // writing its data into) the running installation's program.
        {"hard link through a link", with({{"loop", Kind::Symlink, "."}, {"up", Kind::Symlink, "loop/.."},
                                           {"resources/hard", Kind::Hardlink, "up/Velmora/bin/velmora-desktop", 0755, "overwritten"}}),
         "the package entry resources/hard cannot be written: "},
        {"hard link through a link, no data", with({{"loop", Kind::Symlink, "."}, {"up", Kind::Symlink, "loop/.."},
                                                     {"resources/hard", Kind::Hardlink, "up/Velmora/bin/velmora-desktop"}}),
         "the package entry resources/hard cannot be written: "},
        {"fifo", with({{"resources/fifo", Kind::Fifo, ""}}), "the package entry resources/fifo is a device, FIFO or socket"},
        {"device", with({{"resources/null", Kind::CharDevice, ""}}),
         "the package entry resources/null is a device, FIFO or socket"},
        {"no program", {{"resources/version.txt", Kind::File, "1.3.0"}}, "the package holds no executable bin/velmora-desktop"},
        {"program not executable", {{"bin/velmora-desktop", Kind::File, "x", 0644}},
         "the package holds no executable bin/velmora-desktop"},
    };
    // Every refusal must leave the installation exactly as listed here, nothing beside it, and no
    // file named outside in root, where several of the cases' targets lead.
    std::string before = tree_listing(install);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("1.3.0", test_support::make_package(c.entries));
        auto installed = run_install();
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().starts_with("install: " + c.expected)) << installed.error();
        EXPECT_EQ(tree_listing(install), before);
        expect_nothing_beside_installation();
        EXPECT_FALSE(fs::exists(root / "outside"));
    }
    // Not a package at all.
    publish("1.3.0", test_support::to_bytes("plain text, not gzip"));
    auto garbage = run_install();
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().starts_with("install: the package cannot be read: ")) << garbage.error();
    EXPECT_EQ(tree_listing(install), before);
}

// The update replaces the whole folder: one that holds more than an application folder (the
// program run from a build tree, say) is left alone.
TEST_F(UpdaterTest, AFolderHoldingMoreThanTheApplicationIsNotReplaced) {
    // A file under share belongs to an application folder and does not block the install on its
    // own; the file at the folder's top level does.
    test_support::write_file(install / "share/applications/app.velmora.desktop.desktop", "[Desktop Entry]\n");
    test_support::write_file(install / "CMakeCache.txt", "build tree");
    const std::string before = tree_listing(install);
    publish("1.3.0", test_support::make_package(test_support::app_folder_entries("1.3.0")));
    auto refused = run_install();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "install: the installation folder " + install.string() +
                                   " holds CMakeCache.txt, which is not part of an application folder");
    EXPECT_EQ(tree_listing(install), before);
    expect_nothing_beside_installation();

    // bin, resources and share are the application's own.
    fs::remove(install / "CMakeCache.txt");
    // With the top-level file gone, the same install succeeds and commits.
    auto installed = run_install();
    ASSERT_TRUE(installed.has_value()) << installed.error();
    installed->commit();
    EXPECT_EQ(test_support::read_file(install / "resources/version.txt"), "1.3.0");
}

TEST_F(UpdaterTest, ASecondInstallIsRefusedWhileOneRuns) {
    Bytes package = test_support::make_package(test_support::app_folder_entries("1.3.0"));
    // Half a second of download (longer where every step is slower), in which the second install
    // is asked for.
    HttpRoute slow;
    // About ten chunks of a tenth of the package each, at least one byte so a tiny package still
    // moves, with 50 ms (scaled) between them: roughly half a second of download.
    slow.chunk_size = std::max<std::size_t>(1, package.size() / 10);
    slow.chunk_delay = test_support::scaled(std::chrono::milliseconds(50));
    publish("1.3.0", package, std::nullopt, slow);

    auto first = checked_update();
    std::promise<void> started;
    // The first download runs on a thread of its own; get() below waits for it, as the future's
    // destructor would.
    auto first_download = std::async(std::launch::async, [&] {
        // A promise may be set only once (a second set_value throws), so only the first progress
        // call signals.
        bool signalled = false;
        return first.download([&](std::size_t, std::optional<std::uint64_t>) {
            if (!signalled) {
                signalled = true;
                started.set_value();
            }
        }, {});
    });
    // Waits for the first chunk, so the second download below surely starts while the first still
    // runs.
    ASSERT_EQ(started.get_future().wait_for(test_support::scaled(std::chrono::seconds(20))), std::future_status::ready)
        << "the first download reported no progress";
    // A second update from a fresh check is refused while the first holds the install gate.
    auto second = checked_update().download({}, {});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "another update install is already running");

    auto bytes = first_download.get();
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    {
        // The gate stays closed from the install until its verdict, not only during the download.
        auto installed = first.install(*bytes);
        ASSERT_TRUE(installed.has_value()) << installed.error();
        auto during = checked_update().download({}, {});
        ASSERT_FALSE(during.has_value());
        EXPECT_EQ(during.error(), "another update install is already running");
        ASSERT_TRUE(installed->rollback().has_value());
    }
    // After a rollback the gate is open again.
    auto later = run_install();
    EXPECT_TRUE(later.has_value()) << later.error();
}

TEST(UpdaterFormats, EntryPathsAndLinkTargets) {
    using framework::updater::check_link_target;
    using framework::updater::normalize_entry_path;
    struct PathCase {
        std::string name;
        std::optional<std::string> normalized;
    };
    // "./" parts, repeated slashes and a trailing slash vanish, and "./" becomes the empty top;
    // names that merely contain dots pass. Empty names, absolute names, any ".." part, an embedded
    // NUL and a name of 1025 characters are refused.
    for (const PathCase& c : std::vector<PathCase>{{"bin/app", "bin/app"},
                                                   {"./bin//./app/", "bin/app"},
                                                   {"./", ""},
                                                   {"a..b/c..", "a..b/c.."},
                                                   {"", std::nullopt},
                                                   {"/abs", std::nullopt},
                                                   {"a/../b", std::nullopt},
                                                   {"..", std::nullopt},
                                                   {std::string("a\0b", 3), std::nullopt},
                                                   {std::string(1025, 'a'), std::nullopt}}) {
        auto normalized = normalize_entry_path(c.name);
        EXPECT_EQ(normalized ? std::optional<std::string>(*normalized) : std::nullopt, c.normalized) << c.name;
    }
    struct LinkCase {
        const char* link;
        const char* target;
        bool accepted;
    };
    // Targets are resolved from the link's folder: from a/b, "../../c" reaches c at the top and
    // passes while "../../../c" goes above it; from a, "x/../../y" goes to x, a, the top, then y
    // and passes, one more ".." fails. A top-level link to ".." fails, to "." passes; absolute and
    // empty targets fail.
    for (const LinkCase& c : {LinkCase{"a/b/link", "../c", true}, LinkCase{"a/b/link", "../../c", true},
                              LinkCase{"a/b/link", "../../../c", false}, LinkCase{"link", "..", false},
                              LinkCase{"link", ".", true}, LinkCase{"a/link", "x/../../y", true},
                              LinkCase{"a/link", "x/../../../y", false}, LinkCase{"a/link", "/etc", false},
                              LinkCase{"a/link", "", false}}) {
        EXPECT_EQ(check_link_target(c.link, c.target).has_value(), c.accepted) << c.link << " -> " << c.target;
    }
}

// The two versions of the install tests below. The previous one has a link in bin and a folder
// the new one lacks; the new one a file in bin and a folder the previous one lacks: a swap entry by
// entry then moves out, moves in, places and removes.
std::vector<PackageEntry> previous_version() {
    // Version 1.2.3 plus a link in bin to the program and a file in share.
    auto entries = test_support::app_folder_entries("1.2.3");
    entries.push_back({"bin/old-tool", Kind::Symlink, "velmora-desktop", 0777});
    entries.push_back({"share/old.txt", Kind::File, "old", 0644});
    return entries;
}

// Version 1.3.0 plus an executable in bin and a doc folder the previous version lacks.
std::vector<PackageEntry> new_version() {
    auto entries = test_support::app_folder_entries("1.3.0");
    entries.push_back({"bin/new-tool", Kind::File, "new", 0755});
    entries.push_back({"doc/readme", Kind::File, "new", 0644});
    return entries;
}

// The listing of a version laid out in a scratch folder.
std::string version_listing(const fs::path& scratch, const std::vector<PackageEntry>& entries) {
    // The listing is relative to the scratch folder, so it compares with the installation's
    // listing; the scratch folder is removed so only the installation remains in root.
    lay_out(scratch, entries);
    std::string listing = tree_listing(scratch);
    fs::remove_all(scratch);
    return listing;
}

// The staging folder of the install running beside `installation`.
fs::path staging_folder(const fs::path& installation) {
    // Staging folders share their prefix with one other name, which is skipped; in sorted order
    // the first match is the answer, and an empty path means none was found.
    for (const std::string& name : folder_names(installation.parent_path())) {
        if (name.starts_with(".Velmora.update-") && name != ".Velmora.update-journal") {
            return installation.parent_path() / name;
        }
    }
    return {};
}

// A step of the swap entry by entry that fails (a staged entry vanished) is undone from the record
// before the install answers: the previous version is in place and nothing lies beside it.
TEST(UpdaterInstall, AFailedSwapEntryByEntryIsUndone) {
    struct Case {
        const char* at;
        const char* vanishing;
    };
    test_support::TempDir root{"velmora-swap"};
    const fs::path install = root / "Velmora";
    const std::string old_listing = version_listing(root / "reference", previous_version());
    const Bytes package = test_support::make_package(new_version());
    for (const Case& c : {Case{"swap: moved out resources", "resources"},
                          Case{"swap: placed bin/new-tool", "bin/velmora-desktop"}}) {
        SCOPED_TRACE(c.at);
        fs::remove_all(install);
        lay_out(install, previous_version());
        // Entry-by-entry mode, where entries move one at a time, so a step can fail halfway
        // through the swap.
        framework::updater::InstallOptions options;
        options.atomic_exchange = false;
        // At step c.at the hook removes c.vanishing from the staging folder, so a later move of
        // the swap finds it missing.
        options.at_step = [&](std::string_view reached) {
            if (reached == c.at) {
                fs::remove_all(staging_folder(install) / c.vanishing);
            }
        };
        std::optional<bool> ended;
        // The end callback receives whether the install ended committed; it must be called with
        // false once the failed swap was undone.
        auto installed = framework::updater::install_package(package_file(install, package), install,
                                                             "bin/velmora-desktop", JOURNAL_NAME,
                                                             [&](bool committed) { ended = committed; }, options);
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().starts_with("cannot swap ")) << installed.error();
        EXPECT_EQ(ended, false);
        EXPECT_EQ(tree_listing(install), old_listing);
        EXPECT_EQ(folder_names(root.path()), std::vector<std::string>{"Velmora"});
    }
}

// An install ended by SIGKILL at each step boundary, in both swap modes: the program is at its
// path at every boundary (so that a launch runs the recovery); after the recovery that the next
// launch runs, one complete version is in place (the previous one unless the commit was
// recorded) and nothing is left beside it.
TEST(UpdaterCrashSafety, AnInstallKilledAtAnyStepIsFinishedOrUndone) {
    using framework::updater::InstallOptions;
    // Verdict is what the install is given once it returns; Modes says in which swap modes a step
    // is reached.
    enum class Verdict { Commit, Rollback };
    enum class Modes { Both, Exchange, Entries };
    struct Case {
        const char* step;
        Verdict verdict;
        bool new_version_kept;
        Modes modes;
    };
    // new_version_kept holds only from committed on: a kill before the commit is recorded must
    // bring the previous version back, even in the middle of committing.
    const std::vector<Case> cases = {
        {"staging", Verdict::Commit, false, Modes::Both},
        {"staged", Verdict::Commit, false, Modes::Both},
        {"swap: recorded", Verdict::Commit, false, Modes::Entries},
        {"swap: preserved bin", Verdict::Commit, false, Modes::Entries},
        {"swap: moved in doc", Verdict::Commit, false, Modes::Entries},
        {"swap: moved out resources", Verdict::Commit, false, Modes::Entries},
        {"swap: moved in resources", Verdict::Commit, false, Modes::Entries},
        {"swap: moved out share", Verdict::Commit, false, Modes::Entries},
        {"swap: placed bin/new-tool", Verdict::Commit, false, Modes::Entries},
        {"swap: placed bin/velmora-desktop", Verdict::Commit, false, Modes::Entries},
        {"swap: removed bin/old-tool", Verdict::Commit, false, Modes::Entries},
        {"swapped", Verdict::Commit, false, Modes::Both},
        {"committing", Verdict::Commit, false, Modes::Both},
        {"committed", Verdict::Commit, true, Modes::Both},
        {"cleaned", Verdict::Commit, true, Modes::Both},
        {"rollback: restored bin/old-tool", Verdict::Rollback, false, Modes::Entries},
        {"rollback: restored bin/velmora-desktop", Verdict::Rollback, false, Modes::Entries},
        {"rollback: removed bin/new-tool", Verdict::Rollback, false, Modes::Entries},
        {"rollback: removed doc", Verdict::Rollback, false, Modes::Entries},
        {"rollback: restored resources", Verdict::Rollback, false, Modes::Entries},
        {"rollback: restored share", Verdict::Rollback, false, Modes::Entries},
        {"rolled back", Verdict::Rollback, false, Modes::Both},
    };
    const Bytes package = test_support::make_package(new_version());
    test_support::TempDir root{"velmora-crash"};
    const fs::path install = root / "Velmora";
    const std::string old_listing = version_listing(root / "reference", previous_version());
    const std::string new_listing = version_listing(root / "reference", new_version());
    // Installs the new version with the given mode and step hook, then commits or rolls back;
    // false when the install itself failed.
    auto install_and = [&](bool atomic, Verdict verdict, std::function<void(std::string_view)> at_step) {
        InstallOptions options;
        options.atomic_exchange = atomic;
        options.at_step = std::move(at_step);
        auto installed = framework::updater::install_package(package_file(install, package), install,
                                                             "bin/velmora-desktop", JOURNAL_NAME, {}, options);
        if (!installed) {
            return false;
        }
        if (verdict == Verdict::Commit) {
            installed->commit();
        } else {
            (void)installed->rollback();
        }
        return true;
    };

    for (const bool atomic : {true, false}) {
        const Modes mode = atomic ? Modes::Exchange : Modes::Entries;
        // The table holds every boundary the install reaches in this mode, in order.
        std::vector<std::string> reached;
        for (const Verdict verdict : {Verdict::Commit, Verdict::Rollback}) {
            fs::remove_all(install);
            lay_out(install, previous_version());
            ASSERT_TRUE(install_and(atomic, verdict, [&](std::string_view step) {
                if (std::find(reached.begin(), reached.end(), step) == reached.end()) {
                    reached.emplace_back(step);
                }
            }));
        }
        std::vector<std::string> listed;
        for (const Case& c : cases) {
            if (c.modes == Modes::Both || c.modes == mode) {
                listed.emplace_back(c.step);
            }
        }
        EXPECT_EQ(reached, listed) << (atomic ? "exchange" : "entry by entry");

        for (const Case& c : cases) {
            if (c.modes != Modes::Both && c.modes != mode) {
                continue;
            }
            SCOPED_TRACE(std::string(atomic ? "exchange, " : "entry by entry, ") + c.step);
            fs::remove_all(install);
            lay_out(install, previous_version());
            // The child runs the install and kills itself with SIGKILL at the step, as a crash
            // would; _exit skips the exit handlers and stdio flushing it shares with the test, and
            // its code 3 fails the parent's signal check.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const std::string step = c.step;
                install_and(atomic, c.verdict, [step](std::string_view reached_step) {
                    if (reached_step == step) {
                        ::kill(::getpid(), SIGKILL);
                    }
                });
                ::_exit(3);  // the step never came
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
            // At every boundary the record exists and the program can be run, so a launch finds
            // something to start and something to recover.
            EXPECT_TRUE(fs::exists(framework::updater::journal_path(install)));
            EXPECT_EQ(::access((install / "bin/velmora-desktop").c_str(), X_OK), 0)
                << "no program to launch before the recovery";

            // The recovery describes what it did; the installation matches the previous or the new
            // reference listing exactly, and a second recovery answers an empty string.
            auto recovered = framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME);
            ASSERT_TRUE(recovered.has_value()) << recovered.error();
            EXPECT_FALSE(recovered->empty());
            EXPECT_EQ(tree_listing(install), c.new_version_kept ? new_listing : old_listing);
            EXPECT_EQ(folder_names(root.path()), std::vector<std::string>{"Velmora"});
            // Nothing is left for a second recovery.
            auto again = framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME);
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_EQ(*again, "");
        }
    }
}

// The next install recovers as well: one killed after the swap is undone before the new one starts.
TEST(UpdaterCrashSafety, TheNextInstallUndoesAnUnfinishedOne) {
    test_support::TempDir root{"velmora-crash"};
    const fs::path install = root / "Velmora";
    // Kills the child at swapped in the default mode: the new version is in place and the verdict
    // never came.
    lay_out(install, test_support::app_folder_entries("1.2.3"));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        framework::updater::InstallOptions options;
        options.at_step = [](std::string_view reached) {
            if (reached == "swapped") {
                ::kill(::getpid(), SIGKILL);
            }
        };
        (void)framework::updater::install_package(
            package_file(install, test_support::make_package(test_support::app_folder_entries("1.3.0"))), install,
            "bin/velmora-desktop", JOURNAL_NAME, {}, options);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    // The broken new version is live until a recovery; this install puts the old one back first.
    EXPECT_EQ(test_support::read_file(install / "resources/version.txt"), "1.3.0");
    bool ended = false;
    // The package cannot be read, but this install runs the recovery first, so the previous
    // version is back and the end callback runs although nothing was installed.
    auto refused = framework::updater::install_package(package_file(install, test_support::to_bytes("not a package")),
                                                       install, "bin/velmora-desktop", JOURNAL_NAME, [&](bool) { ended = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(ended);
    EXPECT_EQ(test_support::read_file(install / "resources/version.txt"), "1.2.3");
    EXPECT_EQ(folder_names(root.path()), std::vector<std::string>{"Velmora"});
}

// The record and the names beside the installation come from a folder others may write to: a
// record that is a link or names folders that are not the install's own is refused and nothing is
// removed (a staging folder lies beside, so that the record may still matter); leftovers without a
// record (an older crash) are removed.
TEST(UpdaterCrashSafety, RecoveryTrustsOnlyItsOwnRecordAndNames) {
    test_support::TempDir root{"velmora-recover"};
    const fs::path install = root / "Velmora";
    lay_out(install, test_support::app_folder_entries("1.2.3"));
    // A folder of someone else's beside the installation and a leftover staging folder with
    // partial content; every refused case must leave all three untouched.
    test_support::write_file(root / "other/keep", "keep");
    test_support::write_file(root / ".Velmora.update-left/bin/x", "partial");
    const fs::path journal = framework::updater::journal_path(install);
    auto names = [&] { return folder_names(root.path()); };
    struct Case {
        const char* name;
        std::function<void()> lay;
        std::string expected_error_start;
    };
    // Lays a record of this program's format with the given lines after its first.
    auto record = [&](std::string lines) {
        // The returned lambda keeps lines by value and journal by reference, which stays valid for
        // the whole test; each record opens with the configured name and 2, as to_text writes it.
        return [&journal, lines] { test_support::write_file(journal, std::string(JOURNAL_NAME) + " 2\n" + lines); };
    };
    // Refused: a record that is a link, a staging name without the installation's prefix, a
    // staging name that climbs with "..", an entry name the record encodes as "..", and text that
    // is not a record.
    const std::vector<Case> cases = {
        {"a link", [&] { fs::create_symlink(root / "other/keep", journal); }, "cannot read the update record "},
        {"foreign staging name",
         record("state pending\nprevious 1 2\nstaging other\nspare .Velmora.swap-1\nswap folder\nentries\nbin\n"),
         "the update record " + journal.string() + " names foreign folders"},
        {"climbing name",
         record("state committed\nprevious 1 2\nstaging .Velmora.update-/../other\nspare .Velmora.swap-1\n"
                "swap folder\nentries\nbin\n"),
         "the update record " + journal.string() + " names foreign folders"},
        {"climbing entry name (\"..\" in hex)",
         record("state pending\nprevious 1 2\nstaging .Velmora.update-1\nspare .Velmora.swap-1\nswap entries\n"
                "entries 62696e 2e2e\nbin\n"),
         "the update record is not one this program writes"},
        {"not a record", [&] { test_support::write_file(journal, "hello\n"); },
         "the update record is not one this program writes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lays the case's record; the journal is removed at the end of each iteration, so the next
        // case starts without one.
        c.lay();
        auto recovered = framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME);
        ASSERT_FALSE(recovered.has_value());
        EXPECT_TRUE(recovered.error().starts_with(c.expected_error_start)) << recovered.error();
        // The check before an install names the same cause.
        EXPECT_EQ(framework::updater::unfinished_install_blocker(install, "bin/velmora-desktop", JOURNAL_NAME), recovered.error());
        EXPECT_EQ(test_support::read_file(root / "other/keep"), "keep");
        EXPECT_EQ(test_support::read_file(install / "resources/version.txt"), "1.2.3");
        EXPECT_EQ(test_support::read_file(root / ".Velmora.update-left/bin/x"), "partial");
        fs::remove(journal);
    }
    // Without a record: the staging and spare folders of the installation go, nothing else.
    fs::create_directory(root / ".Velmora.swap-abc");
    fs::create_directory(root / ".Other.update-abc");
    auto recovered = framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME);
    ASSERT_TRUE(recovered.has_value()) << recovered.error();
    EXPECT_TRUE(recovered->starts_with("removed what an interrupted update left beside ")) << *recovered;
    EXPECT_EQ(names(), (std::vector<std::string>{".Other.update-abc", "Velmora", "other"}));

    // A record that cannot be read, with no staging or spare folder beside it, describes nothing
    // that could still be finished or undone: it is set aside (a link as the link), and installs
    // go on.
    const fs::path aside = framework::updater::set_aside_journal_path(install);
    for (const auto& [name, lay, kept] : std::vector<std::tuple<std::string, std::function<void()>, std::string>>{
             {"not a record", [&] { test_support::write_file(journal, "hello\n"); }, "hello\n"},
             {"a link", [&] { fs::create_symlink(root / "other/keep", journal); }, "keep"}}) {
        SCOPED_TRACE(name);
        lay();
        // No blocker: an unreadable record without leftovers does not stop installs.
        EXPECT_EQ(framework::updater::unfinished_install_blocker(install, "bin/velmora-desktop", JOURNAL_NAME), std::nullopt);
        auto set_aside = framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME);
        ASSERT_TRUE(set_aside.has_value()) << set_aside.error();
        EXPECT_TRUE(set_aside->starts_with("set aside an update record that cannot be read")) << *set_aside;
        // symlink_status also sees a dangling link, so the record is gone whatever it was.
        EXPECT_FALSE(fs::exists(fs::symlink_status(journal)));
        // In the link case the set-aside record is read through the link and gives keep; it
        // replaced the one set aside in the first case, and only one set-aside name remains below.
        EXPECT_EQ(test_support::read_file(aside), kept);
        EXPECT_EQ(test_support::read_file(root / "other/keep"), "keep");
        // Once the record is set aside, recovery has nothing left and answers an empty string.
        EXPECT_EQ(framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME), std::string());
    }
    EXPECT_EQ(names(), (std::vector<std::string>{".Other.update-abc", ".Velmora.unreadable-update-journal", "Velmora",
                                                 "other"}));
    EXPECT_EQ(test_support::read_file(install / "resources/version.txt"), "1.2.3");
}

// Runs an install of `package` over `installation` in a child process that SIGKILL ends when the
// install reaches `step`: what a crash at that moment leaves.
void install_killed_at(const fs::path& installation, const Bytes& package, bool atomic, const std::string& step) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        framework::updater::InstallOptions options;
        options.atomic_exchange = atomic;
        options.at_step = [step](std::string_view reached) {
            if (reached == step) {
                ::kill(::getpid(), SIGKILL);
            }
        };
        // When the step is not reached during the install, the commit gives later steps their
        // chance; reaching neither ends with code 3, which the parent's check refuses.
        auto installed = framework::updater::install_package(package_file(installation, package), installation,
                                                             "bin/velmora-desktop", JOURNAL_NAME, {}, options);
        if (installed) {
            installed->commit();
        }
        ::_exit(3);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// The folder beside `installation` whose name starts with `prefix` (the install's spare folder).
fs::path beside_named(const fs::path& installation, std::string_view prefix) {
    // The first name with the prefix in sorted order; an empty path if none.
    for (const std::string& name : folder_names(installation.parent_path())) {
        if (name.starts_with(prefix)) {
            return installation.parent_path() / name;
        }
    }
    return {};
}

// The recovery trusts the record no further than it can check it. Each case starts from a real
// interrupted install (or a record laid by hand), then changes what the record names the way
// someone else could have: the recovery never moves or removes through a link or what another
// user owns (it refuses, and nothing at all changes), puts back only a version that holds the
// program, and removes nothing when it has nothing to put back.
TEST(UpdaterCrashSafety, RecoveryFollowsNoLinkAndPutsBackOnlyTheProgram) {
    const std::string program = "bin/velmora-desktop";
    const Bytes package = test_support::make_package(new_version());
    test_support::TempDir scratch{"velmora-distrust"};
    // Refused: recovery answers an error and nothing under the case's root changes. KeptAsItIs:
    // there is nothing to put back, so the new version stays and only the installation remains.
    enum class Outcome { Refused, KeptAsItIs };
    struct Case {
        const char* name;
        // Lays the installation and the record in `root`; `documents` is a folder of the user's.
        std::function<void(const fs::path& root, const fs::path& install, const fs::path& documents)> lay;
        Outcome outcome;
        // Only root may hand a folder to another owner, so that case is skipped for other users.
        bool needs_root = false;
    };
    // The state a crash leaves after a swap entry by entry, its spare folder holding the
    // previous version.
    // A pending record of a folder swap, laid by hand: the previous version is the folder `name`
    // beside the installation.
    auto record_folder_swap = [](const fs::path& install, const std::string& name) {
        // The record names the folder both by name and by its folder_id, so the folder passes an
        // identity check and the refusal must come from what it holds.
        framework::updater::InstallJournal record;
        // folder_id is taken of the folder as it stands, so the folder must be laid before this
        // call.
        record.previous = *framework::updater::folder_id(install.parent_path() / name);
        record.staging = name;
        record.spare = ".Velmora.swap-mine";
        ASSERT_TRUE(framework::updater::write_journal(install, record, JOURNAL_NAME).has_value());
    };
    // Kills an entry-by-entry install at swapped and returns the spare folder beside the
    // installation, which then holds the previous version.
    auto swapped_entry_by_entry = [&](const fs::path& install) {
        lay_out(install, previous_version());
        install_killed_at(install, package, false, "swapped");
        return beside_named(install, ".Velmora.swap-");
    };
    const std::vector<Case> cases = {
        {"the spare folder is a link to a folder of the user's",
         [&](const fs::path&, const fs::path& install, const fs::path& documents) {
             // The spare folder's content moves to documents and a link to it takes the spare
             // folder's place; a recovery following it would move the user's folder.
             const fs::path spare = swapped_entry_by_entry(install);
             fs::rename(spare, documents);
             fs::create_symlink(documents, spare);
         },
         Outcome::Refused},
        {"the spare folder's bin and resources are links",
         [&](const fs::path&, const fs::path& install, const fs::path& documents) {
             const fs::path spare = swapped_entry_by_entry(install);
             fs::create_directory(documents);
             // bin and resources move into documents and are linked back, so the folder itself is
             // real but what it holds lies elsewhere.
             for (const char* name : {"bin", "resources"}) {
                 fs::rename(spare / name, documents / name);
                 fs::create_symlink(documents / name, spare / name);
             }
         },
         Outcome::Refused},
        {"the spare folder belongs to another user",
         [&](const fs::path&, const fs::path& install, const fs::path&) {
             const fs::path spare = swapped_entry_by_entry(install);
             // Hands the spare folder to other ids, which needs root.
             ASSERT_EQ(::chown(spare.c_str(), 65534, 65534), 0);
         },
         Outcome::Refused, true},
        {"a folder swap names a folder the user made, with its identity",
         [&](const fs::path& root, const fs::path& install, const fs::path&) {
             lay_out(install, previous_version());
             // The named folder holds only a file of the user's and no program.
             test_support::write_file(root / ".Velmora.update-mine/notes.txt", "the user's");
             record_folder_swap(install, ".Velmora.update-mine");
         },
         Outcome::Refused},
        {"a folder swap names a folder whose program lies behind a link",
         [&](const fs::path& root, const fs::path& install, const fs::path& documents) {
             lay_out(install, previous_version());
             // A complete application folder lies in documents; the named folder's bin is a link
             // to it, so the program is reached only through a link.
             lay_out(documents, test_support::app_folder_entries("6.6.6"));
             fs::create_directories(root / ".Velmora.update-mine/resources");
             fs::create_symlink(documents / "bin", root / ".Velmora.update-mine/bin");
             record_folder_swap(install, ".Velmora.update-mine");
         },
         Outcome::Refused},
        {"the spare folder is gone",
         [&](const fs::path&, const fs::path& install, const fs::path&) { fs::remove_all(swapped_entry_by_entry(install)); },
         Outcome::KeptAsItIs},
        {"the spare folder is empty",
         [&](const fs::path&, const fs::path& install, const fs::path&) {
             const fs::path spare = swapped_entry_by_entry(install);
             fs::remove_all(spare);
             // An empty bin holds no program, so it also counts as nothing to put back.
             fs::create_directories(spare / "bin");
         },
         Outcome::KeptAsItIs},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) {
            continue;  // only root can give a folder to another user
        }
        // Each case has its own root, so earlier cases leave nothing behind for later ones.
        const fs::path root = scratch / std::to_string(i);
        const fs::path install = root / "Velmora";
        c.lay(root, install, root / "Documents");
        // Taken before recovery: the whole root for the refusal checks, the installation alone for
        // the kept checks.
        const std::string everything = tree_listing(root);
        const std::string installation = tree_listing(install);

        const auto recovered = framework::updater::recover_unfinished_install(install, program, JOURNAL_NAME);
        // Both outcomes become one string, so one comparison prints what happened whichever it
        // was.
        const std::string answer = recovered ? "done: " + *recovered : "refused: " + recovered.error();
        if (c.outcome == Outcome::Refused) {
            const std::string start = "refused: the update record " +
                                      framework::updater::journal_path(install).string() + " cannot be followed: ";
            EXPECT_TRUE(answer.starts_with(start)) << answer;
            // On a refusal the pre-install check gives the same text, and nothing under root,
            // documents included, may change.
            EXPECT_EQ(framework::updater::unfinished_install_blocker(install, program, JOURNAL_NAME),
                      recovered ? std::nullopt : std::optional<std::string>(recovered.error()));
            EXPECT_EQ(tree_listing(root), everything);
        } else {
            // The new version stays exactly as it was, and the leftovers beside it are gone.
            EXPECT_EQ(answer, "done: undid an interrupted update of " + install.string() +
                                  ": nothing had been swapped, the installation is kept as it is");
            EXPECT_EQ(tree_listing(install), installation);
            EXPECT_EQ(folder_names(root), std::vector<std::string>{"Velmora"});
        }
    }
}

// The commit records itself before it removes the previous version: a crash in the middle of that
// removal finds the new version kept, complete, and nothing beside it.
TEST(UpdaterCrashSafety, TheCommitIsRecordedBeforeThePreviousVersionGoes) {
    const Bytes package = test_support::make_package(new_version());
    test_support::TempDir root{"velmora-commit"};
    const fs::path install = root / "Velmora";
    const std::string new_listing = version_listing(root / "reference", new_version());
    for (const bool atomic : {true, false}) {
        SCOPED_TRACE(atomic ? "exchange" : "entry by entry");
        fs::remove_all(install);
        lay_out(install, previous_version());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            framework::updater::InstallOptions options;
            options.atomic_exchange = atomic;
            auto installed = framework::updater::install_package(package_file(install, package), install,
                                                                 "bin/velmora-desktop", JOURNAL_NAME, {}, options);
            if (installed) {
                // The child is killed at the first removal inside previous(), once the commit has
                // begun to remove the previous version.
                file_calls::kill_at_first_removal_in(installed->previous());
                installed->commit();
            }
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        // Recovery finishes the commit in both modes: the new version, complete, and nothing
        // beside it.
        auto recovered = framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME);
        ASSERT_TRUE(recovered.has_value()) << recovered.error();
        EXPECT_EQ(tree_listing(install), new_listing);
        EXPECT_EQ(folder_names(root.path()), std::vector<std::string>{"Velmora"});
    }
}

// Every record reaches the disk before it is renamed into place (a power loss cannot leave an
// empty record there), and the folder is flushed after the rename.
TEST(UpdaterCrashSafety, EachRecordIsFlushedBeforeItIsRenamedIntoPlace) {
    test_support::TempDir root{"velmora-flush"};
    // canonical resolves the temporary folder's path, so the paths built here can match the
    // recorded calls character for character.
    const fs::path install = fs::canonical(root.path()) / "Velmora";
    lay_out(install, previous_version());
    framework::updater::InstallOptions options;
    options.atomic_exchange = false;  // the most records: the start, the entries, the commit
    file_calls::start_recording();
    {
        auto installed = framework::updater::install_package(
            package_file(install, test_support::make_package(new_version())), install, "bin/velmora-desktop", JOURNAL_NAME, {},
            options);
        ASSERT_TRUE(installed.has_value()) << installed.error();
        installed->commit();
    }
    const std::vector<std::string> calls = file_calls::stop_recording();
    const std::string record = framework::updater::journal_path(install).string();
    const std::string temporary = record + ".tmp";
    std::size_t renames = 0;
    std::size_t from = 0;
    // Each rename of the temporary record onto the record closes a window: an fsync of the
    // temporary file must appear between the previous rename and this one, and an fsync of the
    // folder above the installation somewhere after it; from marks where the next window starts.
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i] != "rename " + temporary + " " + record) {
            continue;
        }
        ++renames;
        SCOPED_TRACE("record " + std::to_string(renames));
        const auto written = calls.begin() + static_cast<std::ptrdiff_t>(from);
        const auto renamed = calls.begin() + static_cast<std::ptrdiff_t>(i);
        EXPECT_NE(std::find(written, renamed, "fsync " + temporary), renamed) << testing::PrintToString(calls);
        EXPECT_NE(std::find(renamed, calls.end(), "fsync " + install.parent_path().string()), calls.end());
        from = i + 1;
    }
    // Three records for an entry-by-entry install followed by its commit.
    EXPECT_EQ(renames, 3u) << testing::PrintToString(calls);
}

// An install holds its lock from its first record to its verdict. Meanwhile the recovery of another
// process (a second launch) leaves it alone, and an install there is refused; the install then
// commits as if nothing had happened.
TEST(UpdaterCrashSafety, ARunningInstallIsLeftAloneByAnotherProcess) {
    test_support::TempDir root{"velmora-lock"};
    const fs::path install = root / "Velmora";
    const std::string new_listing = version_listing(root / "reference", new_version());
    lay_out(install, previous_version());
    const Bytes package = test_support::make_package(new_version());
    // reached carries one byte from child to parent at swapped; go_on carries one byte back to let
    // the child finish.
    int reached[2];
    int go_on[2];
    ASSERT_EQ(::pipe(reached), 0);
    ASSERT_EQ(::pipe(go_on), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        framework::updater::InstallOptions options;
        // At swapped the child signals, then waits up to sixty scaled seconds for go_on; without
        // it, it exits with code 4 rather than wait forever.
        options.at_step = [&](std::string_view step) {
            if (step == "swapped") {
                char byte = 0;
                (void)!::write(reached[1], "s", 1);
                pollfd wait{go_on[0], POLLIN, 0};
                if (::poll(&wait, 1, static_cast<int>(test_support::scaled(std::chrono::seconds(60)).count())) != 1 ||
                    ::read(go_on[0], &byte, 1) != 1) {
                    ::_exit(4);
                }
            }
        };
        auto installed = framework::updater::install_package(package_file(install, package), install,
                                                             "bin/velmora-desktop", JOURNAL_NAME, {}, options);
        if (!installed) {
            ::_exit(2);
        }
        installed->commit();
        ::_exit(0);
    }
    // Kills and reaps the child if the test returns early through a failed ASSERT; pid is set to
    // -1 once the child was reaped normally.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{child};
    // Waits until the child is paused at swapped, its install still running.
    pollfd wait{reached[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, static_cast<int>(test_support::scaled(std::chrono::seconds(60)).count())), 1)
        << "the install did not reach its swap";
    const std::string swapped = tree_listing(root.path());

    // This recovery leaves the running install alone: it answers an empty string and nothing
    // changes.
    EXPECT_EQ(framework::updater::recover_unfinished_install(install, "bin/velmora-desktop", JOURNAL_NAME), std::string());
    EXPECT_EQ(tree_listing(root.path()), swapped);
    bool ended = false;
    // An install from this process is refused by name, and its end callback reports that nothing
    // was committed.
    auto refused = framework::updater::install_package(package_file(install, package), install, "bin/velmora-desktop", JOURNAL_NAME,
                                                       [&](bool committed) { ended = !committed; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "another process is installing an update of " + install.string());
    EXPECT_TRUE(ended);
    EXPECT_EQ(tree_listing(root.path()), swapped);

    // Lets the child go on; it must commit and exit with 0.
    ASSERT_EQ(::write(go_on[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(tree_listing(install), new_listing);
    EXPECT_EQ(folder_names(root.path()), std::vector<std::string>{"Velmora"});
    // All four pipe ends are closed here; the child's copies ended with it.
    for (int fd : {reached[0], reached[1], go_on[0], go_on[1]}) {
        ::close(fd);
    }
}

// A disk that fills up while the package is unpacked: the install says that the disk is full, and
// leaves the installation as it was and nothing beside it. The disk is a small tmpfs in a mount
// namespace of a child process.
TEST(UpdaterInstall, AFullDiskIsNamed) {
    test_support::TempDir mount_point{"velmora-full"};
    std::vector<PackageEntry> large = test_support::app_folder_entries("1.3.0");
    // 2 * 1024 * 1024 = 2097152 bytes, four times the 512 KiB tmpfs mounted below, so unpacking it
    // fills the disk.
    large.push_back({"resources/large", Kind::File, std::string(2 * 1024 * 1024, 'x'), 0644});
    const Bytes package = test_support::make_package(large);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        // Root makes a mount namespace of its own; another user first a user namespace, in which
        // it is root.
        if (::unshare(CLONE_NEWNS) != 0) {
            // Without the right to a mount namespace, a user namespace comes first, in which the
            // process maps itself to root; deny must be written to setgroups before an
            // unprivileged process may write its gid_map.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                ::_exit(77);
            }
            test_support::write_file("/proc/self/setgroups", "deny");
            test_support::write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            test_support::write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Making every mount private keeps the tmpfs from propagating to the parent's namespace;
        // failure in either step ends with code 77, which the parent turns into a skip.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=512k") != 0) {
            ::_exit(77);
        }
        // The installation and its package file both lie on the small tmpfs.
        const fs::path install = mount_point / "Velmora";
        lay_out(install, test_support::app_folder_entries("1.2.3"));
        const std::string before = tree_listing(install);
        auto installed =
            framework::updater::install_package(package_file(install, package), install, "bin/velmora-desktop", JOURNAL_NAME, {});
        // The result and two checks travel to the parent as text, since checks in the child would
        // not reach the parent's test.
        std::string outcome = installed ? std::string("installed") : installed.error();
        outcome += tree_listing(install) == before ? "\nuntouched" : "\nchanged";
        outcome += folder_names(mount_point.path()) == std::vector<std::string>{"Velmora"} ? "\nnothing beside"
                                                                                            : "\nleft beside";
        (void)!::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char chunk[512];
    // Reads until end of file, which comes only once the child exits, because the parent closed
    // its own write end just above.
    for (ssize_t got; (got = ::read(report[0], chunk, sizeof chunk)) > 0;) {
        outcome.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace for a small disk here";
    }
    EXPECT_EQ(outcome, "the package entry resources/large cannot be written: the disk is full\nuntouched\nnothing beside");
}

// The record keeps names of any bytes but "/" and NUL (spaces, line breaks, non-ASCII) as they are.
TEST(UpdaterFormats, TheInstallRecordKeepsAnyEntryName) {
    framework::updater::InstallJournal journal;
    // Every field is set, including entry names with a space, a line break and a two-byte UTF-8
    // character; parsing the text and writing it again must give the same text and fields.
    journal.state = framework::updater::InstallJournal::State::Committed;
    journal.previous = {12, 34};
    journal.staging = ".Velmora.update-1";
    journal.spare = ".Velmora.swap-1";
    journal.swap = framework::updater::InstallJournal::Swap::Entries;
    journal.previous_entries = {"bin", "resources"};
    journal.previous_program_folder = {"a b", "line\nbreak", "\xc3\xbc", "velmora-desktop"};
    auto parsed = framework::updater::InstallJournal::parse(journal.to_text(JOURNAL_NAME), JOURNAL_NAME);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->to_text(JOURNAL_NAME), journal.to_text(JOURNAL_NAME));
    EXPECT_EQ(parsed->previous_program_folder, journal.previous_program_folder);
    EXPECT_EQ(parsed->previous, journal.previous);
    EXPECT_EQ(parsed->swap, journal.swap);
    EXPECT_EQ(parsed->state, journal.state);
}

TEST(UpdaterFormats, MinisignTextsAreReadStrictly) {
    using framework::updater::PublicKey;
    using framework::updater::Signature;
    test_support::SigningKey key;
    std::string pub = test_support::read_file(key.pub());
    auto parsed = PublicKey::parse_file(pub);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // minisign names the key id at the end of the public key's comment line, in hex without
    // leading zeros.
    const std::string comment = test_support::split_lines(pub).at(0);
    // The key id is the last word of the comment line, padded on the left to 16 hex digits: 12345
    // would become eleven zeros then 12345, before comparison with key_id_text.
    std::string named = comment.substr(comment.rfind(' ') + 1);
    named.insert(0, 16 - std::min<std::size_t>(16, named.size()), '0');
    EXPECT_EQ(named, framework::updater::key_id_text(parsed->key_id)) << pub;
    EXPECT_TRUE(PublicKey::parse_config(key.pubkey_config()).has_value());

    // Each of these texts must fail to parse as a public key file.
    for (const char* bad : {"", "untrusted comment: x\n", "untrusted comment: x\nRWQ=\n", "comment\nRWQ\n",
                            "untrusted comment: x\n!!!!\n"}) {
        EXPECT_FALSE(PublicKey::parse_file(bad).has_value()) << bad;
    }
    // Base64 reads one text per byte string: padding in its place only, no stray bits before it.
    for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"Zg==", true}, {"Zm8=", true}, {"Zm9v", true}, {"Zh==", false}, {"Zm9=", false},
             {"Zg=", false}, {"Z===", false}, {"Zg==Zg==", false}, {"Zm 8", false}}) {
        EXPECT_EQ(framework::updater::decode_base64(text).has_value(), ok) << text;
    }
    std::string signature = key.sign(test_support::to_bytes("data"));
    ASSERT_TRUE(Signature::parse(signature).has_value());
    std::vector<std::string> lines = test_support::split_lines(signature);
    // A signature file has exactly four lines: the untrusted comment, the signature, the trusted
    // comment and the global signature.
    ASSERT_EQ(lines.size(), 4u);
    // Refused: the global signature missing, a character added to the signature line, a trusted
    // comment line without its prefix, and 20000 bytes of one character.
    EXPECT_FALSE(Signature::parse(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n").has_value());
    EXPECT_FALSE(Signature::parse(lines[0] + "\n" + lines[1] + "A\n" + lines[2] + "\n" + lines[3]).has_value());
    EXPECT_FALSE(Signature::parse(lines[0] + "\n" + lines[1] + "\nuntrusted: x\n" + lines[3]).has_value());
    EXPECT_FALSE(Signature::parse(std::string(20000, 'a')).has_value());
}

}  // namespace
