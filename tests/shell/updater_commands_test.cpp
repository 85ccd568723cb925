// The update commands on the headless platform: the channel-aware updater against a loopback
// release server run by the test, packages signed by the real minisign program, and an
// installation laid out in a scratch folder (bundles made by tools/make_bundle.py).
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "backend/app_types.hpp"
#include "backend/launch.hpp"
#include "backend/launch_plan.hpp"
#include "bridge/updater_commands.hpp"
#include "bridge/updater_progress.hpp"
#include "bridge/updater_types.hpp"
#include "common/update_fixture.hpp"
#include "framework/harness.hpp"
#include "framework/updater_manifest.hpp"
#include "framework/updater_minisign.hpp"
#include "lifecycle/events.hpp"
#include "shell_test_support.hpp"
#include "startup/app_context.hpp"
#include "startup/app_runtime.hpp"
#include "startup/startup_page.hpp"

namespace {

namespace fs = std::filesystem;
using bridge::updater_progress::AppUpdateProgress;
using bridge::updater_progress::DownloadProgress;
using bridge::updater_types::DesktopAppUpdateResult;
using framework::Json;
using test_support::Bytes;
using test_support::HttpRoute;

// The version the laid-out installation reports and its bundle claims. Every check expects it as
// currentVersion, and a check that finds nothing or is refused echoes it as latestVersion too.
constexpr std::string_view RUNNING = "4.29.3";
// The stable and nightly manifests sit on different paths of the one loopback server, so the
// per-path request counts show which channel a check actually asked.
const std::string STABLE_PATH = "/desktop/channels/stable/latest.json";
const std::string NIGHTLY_PATH = "/releases/download/nightly/latest-nightly.json";

// An application folder of `version`: the program (a script that prints the version) and the
// packaged bundle, whose manifest names `bundle_version` as its Desktop version.
void make_release_folder(const fs::path& folder, const std::string& version, const std::string& bundle_version) {
  // The bundle tool is found relative to the source tree, not the working folder, so the test runs
  // from any build directory.
  const fs::path source = test_support::source_root();
  // The program is a shell script that prints its version. After a successful install, the test
  // reads this file back to see that the new version's script replaced it.
  test_support::write_file(folder / "bin/velmora-desktop", "#!/bin/sh\necho " + version + "\n");
  // The permissions amount to 0755, so the script can be run as the installed program.
  fs::permissions(folder / "bin/velmora-desktop", fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec);
  // The bundle is built from the demo backend and WebUI with desktop and core versions both set to
  // `bundle_version`. Passing a different `bundle_version` gives a package whose contents disagree
  // with the version it is published as. A failed ASSERT here returns only from this helper.
  ASSERT_EQ(test_support::run_program({"python3", (source / "tools/make_bundle.py").string(), "--backend",
                                       test_support::demo_backend_script().string(), "--webui",
                                       test_support::demo_webui_dir().string(), "--out",
                                       (folder / "resources").string(), "--desktop-version", bundle_version,
                                       "--core-version", bundle_version, "--python", "/bin/true"}),
            0);
}

// Archives the folder's contents rather than the folder itself (`-C folder .`), so entries are
// relative to the package root. The archive is written beside the folder, not inside it, so a
// later `listing` of the folder does not include it.
Bytes tar_folder(const fs::path& folder) {
  const fs::path archive = folder.string() + ".tar.gz";
  // EXPECT rather than ASSERT, because this helper returns a value; a failed tar is recorded and
  // the test goes on with whatever bytes were read.
  EXPECT_EQ(test_support::run_program({"tar", "-czf", archive.string(), "-C", folder.string(), "."}), 0);
  const std::string bytes = test_support::read_file(archive);
  return Bytes(bytes.begin(), bytes.end());
}

// Builds a manifest with a single platform entry keyed by `current_target()`, so the updater
// running on this host finds its own entry pointing at `url` with `signature`.
std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature) {
  Json manifest = {{"version", version},
                   {"pubDate", "2026-12-12T10:00:00Z"},
                   {"notes", "test release"},
                   {"platforms", {{std::string(framework::updater::current_target()),
                                   {{"url", url}, {"signature", signature}}}}}};
  return manifest.dump();
}

// The exact JSON text of one progress event, so expectations compare strings with the dumped
// payloads that `progress_events` returns. An absent total becomes `totalBytes: null`.
std::string progress(const std::string& phase, std::uint64_t bytes, std::optional<std::uint64_t> total) {
  return AppUpdateProgress{phase, bytes, total}.to_json();
}

// Each test gets fresh temporary folders, a new signing key, a loopback server and channel
// endpoint variables pointing at that server. Members are initialised in declaration order, so
// `server` exists before the two `ScopedEnv` members read its URLs.
class UpdaterCommandsTest : public ::testing::Test {
 protected:
  // The listing is taken before the application starts, so any later change to the installation,
  // including one made by a refused install, shows up as a difference.
  void SetUp() override {
    make_release_folder(install, std::string(RUNNING), std::string(RUNNING));
    installed_before = listing(install);
    start_app();
  }

  // `adjust` lets a test change the generated context before the app is built. `handler` receives
  // the run events, and the tests that exercise quitting pass the shell's own handler. Without a
  // handler, an exit decision is left to the harness.
  void start_app(std::function<void(framework::Context&)> adjust = {}, framework::RunEventHandler handler = {}) {
    framework::Context context = app_runtime::generate_context(startup_page::embedded_assets());
    // The test key goes into both the typed pubkey field and the raw updater section, so signature
    // checks made from either place use the key that signed the served packages.
    context.config.updater.pubkey = key.pubkey_config();
    context.config.updater.section["pubkey"] = key.pubkey_config();
    if (adjust) {
      adjust(context);
    }
    framework::Builder builder;
    builder.plugin(framework::UpdaterPlugin{});
    builder.emplace_state<BackendState>();
    // Emplacing into the optional destroys any application started earlier, which is how
    // `start_with_exit_handling` replaces the one from SetUp.
    running.emplace(std::move(builder), std::move(context), install / "bin/velmora-desktop");
    running->start(std::move(handler));
    // The dashboard listens for the progress events, as the page script does during an install.
    const auto listening = running->platform.invoke(
        "main", "plugin:event|listen",
        Json{{"event", bridge::updater_progress::APP_UPDATE_PROGRESS_EVENT}, {"target", {{"kind", "Any"}}}, {"handler", 7}},
        "http://127.0.0.1:6185/");
    // Being an ASSERT inside a helper, a failure here ends only `start_app`; the test itself goes
    // on and later expectations report the consequences.
    ASSERT_TRUE(listening && listening->ok);
  }

  [[nodiscard]] const framework::AppHandle handle() const { return running->handle(); }

  // Publishes a package on `channel_path`'s manifest as `version`.
  void publish(const std::string& manifest_path, const std::string& version, const Bytes& package,
               std::optional<std::string> signature = {}, HttpRoute route = {}) {
    // The package is always served at one path, so each publish replaces the previous package. Any
    // pacing or length options the caller put in `route` are kept and only the body is set.
    route.body = std::string(package.begin(), package.end());
    server.route("/packages/pkg.tar.gz", route);
    // Without an explicit signature, the served bytes are signed with the test key. Cases that
    // want a mismatch pass a signature made over other bytes or with another key.
    server.route(manifest_path, HttpRoute::answer(200, manifest_json(version, "/packages/pkg.tar.gz",
                                                                     signature.value_or(key.sign(package)))));
  }

  // The scratch folder's name carries both versions, so different combinations do not overwrite
  // each other. A test can list the folder to get the exact tree a successful install should leave
  // behind.
  Bytes release_package(const std::string& version, const std::string& bundle_version) {
    const fs::path folder = scratch / ("release-" + version + "-" + bundle_version);
    make_release_folder(folder, version, bundle_version);
    return tar_folder(folder);
  }

  // An update that the channel's updater found, with its downloaded package.
  struct FetchedUpdate {
    framework::updater::Update update;
    framework::updater::PackageFile package;
  };

  // Publishes `package` as 4.29.4 on the stable channel, and finds and downloads it through the
  // channel's updater; the failure of the step that failed.
  std::expected<FetchedUpdate, std::string> publish_and_download(const Bytes& package) {
    publish(STABLE_PATH, "4.29.4", package);
    // The updater is built from the running app's configuration and stored channel, the same way
    // the commands build it, so the check goes to STABLE_PATH through the stable endpoint
    // variable.
    auto updater = bridge::commands::build_channel_aware_updater(handle());
    if (!updater) {
      return std::unexpected(updater.error());
    }
    // `check` returns an expected holding an optional update. The outer level is the request
    // failing; the inner level is the manifest offering nothing newer.
    auto found = updater->check();
    if (!found) {
      return std::unexpected(found.error());
    }
    if (!found->has_value()) {
      return std::unexpected(std::string("the check found no update"));
    }
    framework::updater::Update update = std::move(**found);
    // Downloading directly, with default arguments, bypasses the install command, so the tests
    // that use this helper drive `install_then_restart` themselves with a ready package.
    auto downloaded = update.download({}, {});
    if (!downloaded) {
      return std::unexpected(downloaded.error());
    }
    return FetchedUpdate{std::move(update), std::move(*downloaded)};
  }

  // The progress events sent so far, as their JSON texts.
  [[nodiscard]] std::vector<std::string> progress_events() const {
    std::vector<std::string> events;
    for (const auto& event : running->platform.emitted_events()) {
      if (event.event == bridge::updater_progress::APP_UPDATE_PROGRESS_EVENT) {
        events.push_back(event.payload.dump());
      }
    }
    return events;
  }

  // Runs the install command, then lets the event loop deliver what it posted.
  DesktopAppUpdateResult install_update() {
    DesktopAppUpdateResult result = bridge::commands::desktop_bridge_install_app_update(handle());
    (void)running->platform.drain();
    return result;
  }

  // Each entry becomes "relative/path=contents", with an empty content for folders and links, e.g.
  // "bin/velmora-desktop=#!/bin/sh\necho 4.29.3\n". Sorting makes the text independent of
  // iteration order, so two listings are equal exactly when paths and file contents match.
  // Permissions are not compared.
  static std::string listing(const fs::path& root) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      lines.push_back(it->path().lexically_relative(root).generic_string() + "=" +
                      (it->is_regular_file() ? test_support::read_file(it->path()) : std::string()));
    }
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const auto& line : lines) {
      text += line + "\n";
    }
    return text;
  }

  // What lies in the installation's parent folder: "Velmora" alone once no install is under way.
  [[nodiscard]] std::vector<std::string> beside_installation() const {
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(apps.path())) {
      beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    return beside;
  }

  // Checks three things: the installation's files and contents equal the SetUp snapshot, nothing
  // lies beside it, and no exit was requested.
  void expect_installation_untouched() {
    EXPECT_EQ(listing(install), installed_before);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"Velmora"});
    EXPECT_TRUE(running->platform.running()) << "the application must not restart";
  }

  // Starts the application again with the shell's exit handling and a backend child (a sleeping
  // program) for a quit to stop; answers the child's process id.
  pid_t start_with_exit_handling() {
    start_app({}, app_runtime::handle_run_event);
    launch_plan::LaunchPlan plan;
    plan.cmd = "sleep";
    plan.args = {"60"};
    plan.cwd = scratch.path();
    BackendState& state = handle().state<BackendState>();
    EXPECT_TRUE(state.start_backend_process(handle(), plan).has_value());
    // `child` is read under its lock; the guard is released when the function returns.
    auto child = state.child.lock();
    return child->has_value() ? (*child)->pid() : -1;
  }

  // The status-bar menu's quit, on the event loop as the menu runs it.
  void quit() {
    ASSERT_TRUE(running->platform.run_on_loop([this] { lifecycle::events::handle_tray_quit(handle()); }));
  }

  // The backend child was stopped, reaped and forgotten.
  void expect_no_backend_left(pid_t pid) {
    // `kill(pid, 0)` still succeeds for an unreaped zombie. A result of -1 therefore shows that
    // the child was both stopped and reaped, while the first expectation shows that the state no
    // longer holds it.
    EXPECT_FALSE(handle().state<BackendState>().child.lock()->has_value());
    EXPECT_EQ(::kill(pid, 0), -1);
  }

  shell_test::ShellEnvironment env;
  // The installation's parent folder. `beside_installation` lists it to catch staging, spare or
  // record entries left next to the installation.
  test_support::TempDir apps{"velmora-apps"};
  // Holds release folders and their archives, and serves as the backend child's working folder and
  // as the target of the link in the journal case.
  test_support::TempDir scratch{"velmora-releases"};
  fs::path install = apps / "Velmora";
  std::string installed_before;
  test_support::SigningKey key;
  test_support::HttpTestServer server;
  test_support::ScopedEnv stable_env{std::string(update_channel::STABLE_ENDPOINT_ENV), server.url(STABLE_PATH)};
  test_support::ScopedEnv nightly_env{std::string(update_channel::NIGHTLY_ENDPOINT_ENV), server.url(NIGHTLY_PATH)};
  // Optional, so the app can be replaced mid-test by emplacing a new one.
  std::optional<framework::testing::RunningApp> running;
};

// Walks through the channel rules. Without a stored channel the check uses stable. On stable, any
// version greater than the running one is offered, even one labelled nightly. On nightly, a
// nightly of the running base version counts as an update, while a plain release is never offered
// and latestVersion stays at the current version.
TEST_F(UpdaterCommandsTest, ChecksFollowTheChannelInForceAndItsOfferRule) {
  const Bytes package = test_support::to_bytes("the check does not download");
  struct Case {
    const char* name;
    std::optional<std::string> stored_channel;
    std::string stable_offer;
    std::string nightly_offer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stable, same version", std::nullopt, "4.29.3", "4.29.4-nightly.20261212.abcd1234",
       R"({"ok":true,"reason":null,"currentVersion":"4.29.3","latestVersion":"4.29.3","hasUpdate":false,"manualDownloadRequired":false})"},
      {"stable, newer release", std::nullopt, "4.29.4", "4.29.4-nightly.20261212.abcd1234",
       R"({"ok":true,"reason":null,"currentVersion":"4.29.3","latestVersion":"4.29.4","hasUpdate":true,"manualDownloadRequired":false})"},
      {"stable, newer nightly by version order", "stable", "4.29.4-nightly.20261212.abcd1234", "4.29.9",
       R"({"ok":true,"reason":null,"currentVersion":"4.29.3","latestVersion":"4.29.4-nightly.20261212.abcd1234","hasUpdate":true,"manualDownloadRequired":false})"},
      {"nightly, same base", "nightly", "4.29.9", "4.29.3-nightly.20261212.abcd1234",
       R"({"ok":true,"reason":null,"currentVersion":"4.29.3","latestVersion":"4.29.3-nightly.20261212.abcd1234","hasUpdate":true,"manualDownloadRequired":false})"},
      {"nightly, a release is never offered", "nightly", "4.29.9", "4.30.0",
       R"({"ok":true,"reason":null,"currentVersion":"4.29.3","latestVersion":"4.29.3","hasUpdate":false,"manualDownloadRequired":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state file is written only when a case names a channel, so a channel stored by an
    // earlier case stays in force; the cases are ordered so that this carries over consistently.
    if (c.stored_channel) {
      test_support::write_file(env.state_path(), R"({"updateChannel": ")" + *c.stored_channel + R"("})");
    }
    publish(STABLE_PATH, c.stable_offer, package);
    publish(NIGHTLY_PATH, c.nightly_offer, package);
    // Counting before and after the check shows that exactly one manifest was fetched, and only
    // from the channel in force. With "nightly" stored, for example, stable's count is unchanged
    // and nightly's grows by one.
    const std::size_t stable_before = server.requests(STABLE_PATH);
    const std::size_t nightly_before = server.requests(NIGHTLY_PATH);
    EXPECT_EQ(bridge::commands::desktop_bridge_check_app_update(handle()).to_json(), c.expected);
    // Comparing the optional with an engaged optional treats an absent channel as stable.
    const bool nightly = c.stored_channel == std::optional<std::string>("nightly");
    EXPECT_EQ(server.requests(STABLE_PATH) - stable_before, nightly ? 0u : 1u);
    EXPECT_EQ(server.requests(NIGHTLY_PATH) - nightly_before, nightly ? 1u : 0u);
  }
  // The runtime log names the endpoint used for each channel. Since both channels were exercised
  // above, both lines must be present.
  const auto used = env.log("runtime");
  EXPECT_NE(std::find(used.begin(), used.end(), "Using updater manifest for nightly channel: " + server.url(NIGHTLY_PATH)),
            used.end());
  EXPECT_NE(std::find(used.begin(), used.end(), "Using updater manifest for stable channel: " + server.url(STABLE_PATH)),
            used.end());
  // A check never starts a download, so it must never emit progress events.
  EXPECT_TRUE(progress_events().empty());
}

// A failed check still reports the running version as both current and latest, with no update and
// no manual download, and gives the failure as the reason.
TEST_F(UpdaterCommandsTest, FailedChecksKeepTheCurrentVersion) {
  server.route(STABLE_PATH, HttpRoute::answer(200, "{not json"));
  const auto broken = bridge::commands::desktop_bridge_check_app_update(handle());
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.current_version, "4.29.3");
  EXPECT_EQ(broken.latest_version, "4.29.3");
  EXPECT_FALSE(broken.has_update);
  EXPECT_FALSE(broken.manual_download_required);
  EXPECT_TRUE(broken.reason->starts_with("Failed to check updates: the release manifest is not valid JSON: "))
      << *broken.reason;

  // The nested `ScopedEnv` overrides the fixture's stable endpoint until the end of the test. The
  // later `elsewhere` override shadows this one in turn.
  test_support::ScopedEnv not_a_url(std::string(update_channel::STABLE_ENDPOINT_ENV), "not a url");
  EXPECT_EQ(bridge::commands::desktop_bridge_check_app_update(handle()).to_json(),
            R"({"ok":false,"reason":"Invalid updater endpoint: relative URL without a base","currentVersion":"4.29.3","latestVersion":"4.29.3","hasUpdate":false,"manualDownloadRequired":false})");
  // A plain-http endpoint on a non-loopback host is refused when the updater is configured. The
  // install command's result carries only `ok` and `reason`, unlike a check result.
  test_support::ScopedEnv elsewhere(std::string(update_channel::STABLE_ENDPOINT_ENV), "http://example.com/latest.json");
  EXPECT_EQ(bridge::commands::desktop_bridge_install_app_update(handle()).to_json(),
            R"({"ok":false,"reason":"Failed to configure updater endpoint: the update endpoint http://example.com/latest.json is neither https nor http on a loopback host"})");
  EXPECT_TRUE(progress_events().empty());
}

// An installation this user cannot replace is not self-updated: the check and the install say
// why, before any request to the release server and without a progress event. Among the reasons:
// a folder that holds more than an application folder, and the record of an interrupted install
// that the recovery cannot follow (which would stop every install), named with its place.
TEST_F(UpdaterCommandsTest, InstallationsTheUserCannotReplaceAreNotUpdated) {
  // A valid newer release is published, so each refusal can only come from the installation
  // itself. The request counts then show that neither the manifest nor the package was ever
  // fetched.
  publish(STABLE_PATH, "4.29.4", release_package("4.29.4", "4.29.4"));
  // The record's path is derived from the installation folder, and the expected reason quotes it
  // twice.
  const fs::path record = framework::updater::journal_path(install);
  // The spare folder sits beside the installation, where an interrupted swap would have left the
  // previous installation.
  const fs::path spare = apps / ".Velmora.swap-1";
  struct Case {
    const char* name;
    std::function<void()> lay;
    std::function<void()> clear;
    std::string reason;
    // Cases that rely on file permissions are skipped when running as root, since permissions do
    // not bind root.
    bool binds_root = true;  // permissions do not bind root
  };
  // Returns a closure that makes the folder owner read and execute only, so the install can look
  // inside but not write.
  auto read_only = [](const fs::path& folder) {
    return [folder] { fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec); };
  };
  auto writable = [](const fs::path& folder) { return [folder] { fs::permissions(folder, fs::perms::owner_all); }; };
  const std::vector<Case> cases = {
      {"package manager",
       [&] { test_support::write_file(install / std::string(app_context::PACKAGE_MANAGED_MARKER), ""); },
       [&] { fs::remove_all(install / "share"); }, "Updates for this installation come from the system package manager."},
      {"parent not writable", read_only(apps.path()), writable(apps.path()),
       "Updates cannot be installed here: " + apps.path().string() + " is not writable by this user.", false},
      {"installation not writable", read_only(install), writable(install),
       "Updates cannot be installed here: " + install.string() + " is not writable by this user.", false},
      {"a folder holding more than the application",
       [&] { test_support::write_file(install / "CMakeCache.txt", "build tree"); },
       [&] { fs::remove(install / "CMakeCache.txt"); },
       "Updates cannot be installed here: the installation folder " + install.string() +
           " holds CMakeCache.txt, which is not part of an application folder."},
      {"an interrupted install whose spare folder is a link",
       [&] {
         // A record of a swap in progress whose spare folder is named beside the installation.
         // Once the spare is made a symbolic link below, the recovery refuses to follow the
         // record, and every install is refused until the record is removed.
         framework::updater::InstallJournal journal;
         journal.previous = *framework::updater::folder_id(install);
         journal.staging = ".Velmora.update-1";
         journal.spare = spare.filename().string();
         journal.swap = framework::updater::InstallJournal::Swap::Entries;
         journal.previous_entries = {"bin", "resources"};
         journal.previous_program_folder = {"velmora-desktop"};
         ASSERT_TRUE(framework::updater::write_journal(install, journal, app_context::UPDATE_JOURNAL_NAME).has_value());
         fs::create_symlink(scratch.path(), spare);
       },
       [&] {
         fs::remove(record);
         fs::remove(spare);
       },
       "Updates cannot be installed here: an earlier update was interrupted and cannot be finished (the update "
       "record " + record.string() + " cannot be followed: " + spare.string() + " is a link). Its record is " +
           record.string() + "; look at the installation, then remove the record to install updates again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.binds_root && ::geteuid() == 0) {
      continue;
    }
    c.lay();
    // The manifest and package request counts are summed before the commands run; an unchanged sum
    // afterwards shows that neither command reached the server.
    const std::size_t requests = server.requests(STABLE_PATH) + server.requests("/packages/pkg.tar.gz");
    const auto check = bridge::commands::desktop_bridge_check_app_update(handle());
    const auto installed = install_update();
    // Each case's changes are undone before the expectations run, so read-only folders and stray
    // files do not leak into later cases or into the untouched-installation check.
    c.clear();
    // The refused check result in field order: not ok, the reason, current and latest both 4.29.3,
    // no update and no manual download.
    const bridge::updater_types::DesktopAppUpdateCheckResult refused{false, c.reason, "4.29.3", "4.29.3", false, false};
    EXPECT_EQ(check.to_json(), refused.to_json());
    EXPECT_EQ(installed.to_json(), DesktopAppUpdateResult::failure(c.reason).to_json());
    EXPECT_EQ(server.requests(STABLE_PATH) + server.requests("/packages/pkg.tar.gz"), requests);
    EXPECT_TRUE(progress_events().empty());
    expect_installation_untouched();
  }
}

// Resolution order, as the cases show. A non-blank, trimmed environment variable wins even without
// a section, and its value is not validated. Otherwise the trimmed `channelEndpoints` entry for
// the channel is used, then, for stable only, the trimmed `endpoints[0]`. A missing or non-object
// section is its own failure.
TEST(UpdaterEndpoints, ResolutionRules) {
  // Both channel variables are unset first, so values from the surrounding environment cannot
  // decide any case.
  test_support::ScopedEnv stable_env(std::string(update_channel::STABLE_ENDPOINT_ENV), std::nullopt);
  test_support::ScopedEnv nightly_env(std::string(update_channel::NIGHTLY_ENDPOINT_ENV), std::nullopt);
  const Json full = Json::parse(R"({"channelEndpoints": {"stable": " https://s.example/stable.json ",
      "nightly": "https://n.example/nightly.json"}, "endpoints": ["https://e.example/first.json"]})");
  const Json only_list = Json::parse(R"({"endpoints": ["https://e.example/first.json"]})");
  const Json blank_stable = Json::parse(R"({"channelEndpoints": {"stable": "  "}, "endpoints": [" https://e.example/first.json"]})");
  const Json not_object = Json::parse(R"(["https://e.example/first.json"])");
  const std::string missing_nightly =
      "Missing updater endpoint for 'nightly' channel. Configure plugins.updater.channelEndpoints.nightly or set "
      "VELMORA_DESKTOP_UPDATER_NIGHTLY_ENDPOINT.";
  const std::string missing_stable =
      "Missing updater endpoint for 'stable' channel. Configure plugins.updater.channelEndpoints.stable, "
      "plugins.updater.endpoints[0], or set VELMORA_DESKTOP_UPDATER_STABLE_ENDPOINT.";
  struct Case {
    const char* name;
    UpdateChannel channel;
    std::optional<std::string> env;
    // nullptr stands for an absent updater section.
    const Json* section;
    std::string expected;  // the endpoint, or the failure text
  };
  const std::vector<Case> cases = {
      {"stable from channelEndpoints, trimmed", UpdateChannel::Stable, std::nullopt, &full, "https://s.example/stable.json"},
      {"nightly from channelEndpoints", UpdateChannel::Nightly, std::nullopt, &full, "https://n.example/nightly.json"},
      {"stable falls back to endpoints[0]", UpdateChannel::Stable, std::nullopt, &only_list, "https://e.example/first.json"},
      {"blank stable entry falls back", UpdateChannel::Stable, std::nullopt, &blank_stable, "https://e.example/first.json"},
      {"nightly never uses endpoints", UpdateChannel::Nightly, std::nullopt, &only_list, missing_nightly},
      {"stable with nothing", UpdateChannel::Stable, std::nullopt, &blank_stable.at("channelEndpoints"), missing_stable},
      {"blank variable is ignored", UpdateChannel::Stable, " \t ", &full, "https://s.example/stable.json"},
      {"variable wins, trimmed", UpdateChannel::Stable, " http://127.0.0.1:1/x.json\n", &full, "http://127.0.0.1:1/x.json"},
      {"variable wins over a missing section", UpdateChannel::Nightly, "anything", nullptr, "anything"},
      {"no section", UpdateChannel::Stable, std::nullopt, nullptr,
       "Missing plugins.updater configuration for 'stable' channel updater resolution."},
      {"section not an object", UpdateChannel::Nightly, std::nullopt, &not_object,
       "Missing plugins.updater configuration for 'nightly' channel updater resolution."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = c.channel == UpdateChannel::Stable ? update_channel::STABLE_ENDPOINT_ENV
                                                         : update_channel::NIGHTLY_ENDPOINT_ENV;
    // Only the case's own channel variable is set or unset; the other one stays cleared.
    test_support::ScopedEnv variable(std::string(name), c.env);
    const auto endpoint = update_channel::resolve_manifest_endpoint_with_override(c.channel, c.section);
    // A success and a failure compare against the same `expected` text, so one column holds either
    // the endpoint or the message.
    EXPECT_EQ(endpoint ? *endpoint : endpoint.error(), c.expected);
  }
}

// A successful install emits one downloading event with zero bytes, then downloading events with
// growing byte counts, then verifying and installing, each with zero bytes. It then requests a
// restart into the installed program.
TEST_F(UpdaterCommandsTest, InstallSendsItsPhasesInOrderAndRestartsIntoTheNewVersion) {
  publish(STABLE_PATH, "4.29.4", release_package("4.29.4", "4.29.4"));
  const auto result = install_update();
  EXPECT_EQ(result.to_json(), R"({"ok":true,"reason":null})");
  const auto events = progress_events();
  // At least four events guarantees that at least one counting downloading event lies between the
  // first event and the last two.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), progress("downloading", 0, std::nullopt));
  EXPECT_EQ(events[events.size() - 2], progress("verifying", 0, std::nullopt));
  EXPECT_EQ(events.back(), progress("installing", 0, std::nullopt));
  std::uint64_t last = 0;
  // The loop covers indices 1 through size-3, i.e. only the counting events, and requires each to
  // report more bytes than the one before.
  for (std::size_t i = 1; i + 2 < events.size(); ++i) {
    const Json event = Json::parse(events[i]);
    EXPECT_EQ(event["phase"], "downloading");
    EXPECT_GT(event["downloadedBytes"].get<std::uint64_t>(), last);
    last = event["downloadedBytes"].get<std::uint64_t>();
  }
  // The restart request ends the loop and starts the installed program.
  ASSERT_EQ(running->wait_for_exit(), std::optional<int>(0));
  // Exactly one relaunch, of the installed program's path, which now holds the new script.
  EXPECT_EQ(running->platform.relaunches(), std::vector<fs::path>{install / "bin/velmora-desktop"});
  EXPECT_EQ(test_support::read_file(install / "bin/velmora-desktop"), "#!/bin/sh\necho 4.29.4\n");
  // The bundle's runtime manifest now names 4.29.4, so the resources were replaced along with the
  // program.
  EXPECT_NE(test_support::read_file(install / "resources/backend/runtime-manifest.json").find("\"4.29.4\""),
            std::string::npos);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(apps.path())) {
    beside.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"Velmora"});
}

// Each refused install must leave the installation, its parent folder and the running app as they
// were. The cases cover failing checks, downloads, signatures, package layout, version and bundle
// validation, and each records how far the progress events got before the failure.
TEST_F(UpdaterCommandsTest, RefusedInstallsLeaveTheInstallationAndTheApplicationAlone) {
  const Bytes good = release_package("4.29.4", "4.29.4");
  Bytes tampered = good;
  // Flipping one bit a third of the way into the package leaves its size unchanged but breaks the
  // match with the signature made over `good`.
  tampered[tampered.size() / 3] ^= 0x20;
  test_support::SigningKey other_key;
  std::string changed_comment = key.sign(good);
  // "\ntrusted comment: " is 18 characters (the newline plus 17), so the offset lands on the first
  // character of the comment text. Its first four characters become "EDIT" while the signature
  // lines stay the same.
  changed_comment.replace(changed_comment.find("\ntrusted comment: ") + 18, 4, "EDIT");
  // Both public keys are parsed so the expected message can quote their key ids exactly as the
  // updater formats them.
  const auto own = framework::updater::PublicKey::parse_config(key.pubkey_config());
  const auto other = framework::updater::PublicKey::parse_file(test_support::read_file(other_key.pub()));
  ASSERT_TRUE(own && other);
  const std::string package_url = server.url("/packages/pkg.tar.gz");
  HttpRoute truncated;
  // The route announces 1000 bytes more than it sends, which yields the "1000 bytes remaining"
  // failure.
  truncated.announced_length = good.size() + 1000;

  const std::string downloading0 = progress("downloading", 0, std::nullopt);
  const std::string verifying = progress("verifying", 0, std::nullopt);
  const std::string installing = progress("installing", 0, std::nullopt);
  // How far the progress events get before a failure. None: no download starts. DownloadOnly: only
  // the first zero-byte event. DownloadWithoutVerifying: downloading events only. UpToVerifying:
  // ends at verifying. UpToInstalling: ends with verifying then installing.
  enum class Phases { None, DownloadOnly, DownloadWithoutVerifying, UpToVerifying, UpToInstalling };
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string reason;
    Phases phases;
    // When set, only the start of the reason is compared, because the rest quotes digests that
    // change with every build of the bundle.
    bool reason_is_prefix = false;  // the rest names digests
  };
  const std::vector<Case> cases = {
      {"no update", [&] { publish(STABLE_PATH, "4.29.3", good); }, "No update available.", Phases::None},
      {"manifest does not parse", [&] { server.route(STABLE_PATH, HttpRoute::answer(200, "[1,")); },
       "Failed to check updates: the release manifest is not valid JSON: EOF while parsing a value at line 1 column 3 (" +
           server.url(STABLE_PATH) + ")",
       Phases::None},
      {"package 404",
       [&] {
         publish(STABLE_PATH, "4.29.4", good);
         server.route("/packages/pkg.tar.gz", HttpRoute::answer(404, "gone"));
       },
       "Failed to download update: the server answered HTTP status 404 for " + package_url, Phases::DownloadOnly},
      {"truncated download", [&] { publish(STABLE_PATH, "4.29.4", good, std::nullopt, truncated); },
       "Failed to download update: transfer closed with 1000 bytes remaining to read (" + package_url + ")",
       Phases::DownloadWithoutVerifying},
      {"tampered package", [&] { publish(STABLE_PATH, "4.29.4", tampered, key.sign(good)); },
       "Failed to download update: the package does not match its signature", Phases::UpToVerifying},
      {"another key", [&] { publish(STABLE_PATH, "4.29.4", good, other_key.sign(good)); },
       "Failed to download update: the signature was made with key " + framework::updater::key_id_text(other->key_id) +
           ", but the configured key is " + framework::updater::key_id_text(own->key_id),
       Phases::UpToVerifying},
      {"changed trusted comment", [&] { publish(STABLE_PATH, "4.29.4", good, changed_comment); },
       "Failed to download update: the trusted comment does not match its signature", Phases::UpToVerifying},
      {"path escaping the folder",
       [&] {
         publish(STABLE_PATH, "4.29.4",
                 test_support::make_package({{"bin/velmora-desktop", test_support::PackageEntry::Kind::File, "x", 0755},
                                             {"../escaped", test_support::PackageEntry::Kind::File, "x"}}));
       },
       "Failed to install update: the package entry ../escaped climbs out of the package", Phases::UpToInstalling},
      {"link out of the folder",
       [&] {
         publish(STABLE_PATH, "4.29.4",
                 test_support::make_package({{"bin/velmora-desktop", test_support::PackageEntry::Kind::File, "x", 0755},
                                             {"resources", test_support::PackageEntry::Kind::Symlink, "../.."}}));
       },
       "Failed to install update: the package link resources points out of the package", Phases::UpToInstalling},
      // A replayed package of another version, refused before it goes live.
      {"package of another version", [&] { publish(STABLE_PATH, "4.29.4", release_package("4.29.4", "4.29.5")); },
       "Failed to install update: the package holds version 4.29.5, but the release offers version 4.29.4",
       Phases::UpToInstalling},
      // A bundle whose WebUI does not match its attestation, found in the staging folder.
      {"bundle fails the validation",
       [&] {
         // The bundle is built intact and then its WebUI index is edited. The archive still
         // carries the original attestation, so validation of the staged resources reports a
         // digest mismatch.
         const fs::path folder = scratch / "release-broken-webui";
         make_release_folder(folder, "4.29.4", "4.29.4");
         test_support::write_file(folder / "resources/webui/index.html", "<html>changed</html>");
         publish(STABLE_PATH, "4.29.4", tar_folder(folder));
       },
       "Failed to validate installed resources: installed packaged resources are unavailable for Desktop 4.29.4: "
       "direct: WebUI index digest mismatch: expected ",
       Phases::UpToInstalling, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the events this case adds are judged; earlier cases' events are erased below.
    const std::size_t events_before = progress_events().size();
    c.serve();
    const DesktopAppUpdateResult result = install_update();
    if (c.reason_is_prefix) {
      EXPECT_FALSE(result.ok);
      EXPECT_TRUE(result.reason.value_or("").starts_with(c.reason)) << result.to_json();
    } else {
      EXPECT_EQ(result.to_json(), DesktopAppUpdateResult::failure(c.reason).to_json());
    }
    auto events = progress_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events_before));
    switch (c.phases) {
      case Phases::None:
        EXPECT_TRUE(events.empty());
        break;
      case Phases::DownloadOnly:
        EXPECT_EQ(events, std::vector<std::string>{downloading0});
        break;
      case Phases::DownloadWithoutVerifying:
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), downloading0);
        for (const auto& event : events) {
          EXPECT_EQ(Json::parse(event)["phase"], "downloading");
        }
        break;
      case Phases::UpToVerifying:
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), downloading0);
        EXPECT_EQ(events.back(), verifying);
        break;
      case Phases::UpToInstalling:
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(events.front(), downloading0);
        EXPECT_EQ(events[events.size() - 2], verifying);
        EXPECT_EQ(events.back(), installing);
        break;
    }
    expect_installation_untouched();
  }
  // None of the refusals may request a restart.
  EXPECT_TRUE(running->platform.relaunches().empty());
}

// A second install requested while the first is still downloading is refused at once, and the
// first one then runs to its own end.
TEST_F(UpdaterCommandsTest, ASecondInstallWhileOneRunsIsRefused) {
  // Because this package fails validation, the first install ends without a restart and the app
  // stays up for the checks that follow.
  const Bytes package = release_package("4.29.4", "4.29.5");  // fails its validation: nothing restarts
  // Half a second of download (longer where every step is slower), in which the second
  // install is asked for.
  HttpRoute slow;
  // The package is split into about 20 chunks, 25 ms apart, for roughly half a second of download;
  // `scaled` lengthens the delay on slower machines.
  slow.chunk_size = package.size() / 20 + 1;
  slow.chunk_delay = test_support::scaled(std::chrono::milliseconds(25));
  publish(STABLE_PATH, "4.29.4", package, std::nullopt, slow);
  // The first install runs on a separate thread so the test thread can issue the second one while
  // it downloads.
  auto first = std::async(std::launch::async, [&] { return bridge::commands::desktop_bridge_install_app_update(handle()); });
  // Two progress events means the first install has started its download: the initial zero-byte
  // event plus at least one counting event.
  ASSERT_TRUE(test_support::wait_until([&] { return progress_events().size() >= 2; })) << "fewer than two progress events arrived: " << progress_events().size();
  EXPECT_EQ(bridge::commands::desktop_bridge_install_app_update(handle()).to_json(),
            DesktopAppUpdateResult::failure("Failed to download update: another update install is already running").to_json());
  const auto result = first.get();
  // The first install is not disturbed by the refused second one and fails only at its own
  // validation of the 4.29.5 bundle.
  EXPECT_TRUE(result.reason->starts_with("Failed to install update: the package holds version 4.29.5")) << *result.reason;
  expect_installation_untouched();
}

// A quit while the installed bundle is being validated: the exit waits for the verdict, so the
// process ends with either the new installation committed or the previous one back, nothing
// beside it, exit code 0 and the backend stopped. The quit wins over the restart into the update.
TEST_F(UpdaterCommandsTest, AQuitWhileTheInstallValidatesWaitsForTheVerdict) {
  using namespace std::chrono_literals;
  const Bytes package = release_package("4.29.4", "4.29.4");
  // The release folder's listing is exactly what the installation must hold once the new version
  // has been committed.
  const std::string released = listing(scratch / "release-4.29.4-4.29.4");
  const std::string waiting = "shutdown|waiting for the running update install to reach its verdict before stopping backend";
  struct Case {
    const char* name;
    bool valid;
  };
  for (const Case c : {Case{"the bundle is refused: the previous installation comes back", false},
                       Case{"the bundle is sound: the new installation stays", true}}) {
    SCOPED_TRACE(c.name);
    // Each round starts a new app with exit handling and a fresh backend child, so the quit of the
    // previous round does not carry over.
    const pid_t pid = start_with_exit_handling();
    ASSERT_GT(pid, 0);
    // This round's log lines.
    const auto from = static_cast<std::ptrdiff_t>(env.log().size());
    auto lines = [&] {
      auto all = env.log();
      return std::vector<std::string>(all.begin() + std::min(from, static_cast<std::ptrdiff_t>(all.size())), all.end());
    };
    auto fetched = publish_and_download(package);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();

    // `validating` tells the test that the install has reached validation; `verdict` holds the
    // validation back until the test has quit.
    std::promise<void> validating;
    std::promise<void> verdict;
    std::shared_future<void> verdict_allowed = verdict.get_future().share();
    auto installing = std::async(std::launch::async, [&] {
      bridge::commands::InstallChecks checks;
      // The validation hook signals, waits (bounded, so a failing test cannot hang forever), and
      // then either refuses or runs the real packaged-resource validation for 4.29.4.
      checks.validate_installed = [&]() -> std::expected<void, std::string> {
            validating.set_value();
            (void)verdict_allowed.wait_for(test_support::scaled(30s));
            if (!c.valid) {
              return std::unexpected("the held bundle is refused");
            }
            return launch_plan::validate_packaged_resources_after_install(backend::launch::app_resources(handle()),
                                                                          "4.29.4");
          };
      return bridge::commands::install_then_restart(fetched->package, fetched->update, handle(), checks);
    });
    // Once the hook has been reached, the new installation is swapped in and the verdict is
    // pending.
    ASSERT_EQ(validating.get_future().wait_for(test_support::scaled(30s)), std::future_status::ready);
    // Swapped in, waiting for the verdict: the previous installation and the install's record
    // lie beside it.
    EXPECT_EQ(beside_installation().size(), 3u) << testing::PrintToString(beside_installation());
    quit();
    // The shutdown path logs that it is waiting for the install exactly once, and it does so
    // before stopping anything.
    ASSERT_TRUE(test_support::wait_until([&] { return std::ranges::count(lines(), waiting) == 1; }))
        << testing::PrintToString(lines());
    // The exit holds back while the verdict is pending: the backend and the event loop still run.
    EXPECT_FALSE(running->platform.wait_until_stopped(300ms)) << "the event loop stopped while the verdict was pending";
    EXPECT_EQ(::kill(pid, 0), 0);

    verdict.set_value();
    ASSERT_EQ(running->wait_for_exit(30s), std::optional<int>(0));
    // When the process would end, the verdict has been carried out.
    EXPECT_EQ(listing(install), c.valid ? released : installed_before);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"Velmora"});
    expect_no_backend_left(pid);
    const auto log = lines();
    const auto waited = std::ranges::find(log, waiting);
    const auto stopped = std::ranges::find(log, "shutdown|backend stop finished, exiting desktop process");
    ASSERT_NE(stopped, log.end());
    // The wait for the verdict is logged before the backend stop finishes, so the backend is
    // stopped only after the install is settled.
    EXPECT_LT(waited, stopped);

    const DesktopAppUpdateResult result = installing.get();
    EXPECT_EQ(result.ok, c.valid) << result.to_json();
    // Even when the install succeeds, the quit wins and no relaunch is requested.
    EXPECT_TRUE(running->platform.relaunches().empty());
  }
}

// A quit right after the install's commit, while the restart into the new version is asked for:
// the quit wins. The process ends with 0 and the backend stopped, without starting afresh; the new
// version is in place for the next launch.
TEST_F(UpdaterCommandsTest, AQuitRightAfterTheCommitEndsTheApplicationInsteadOfRestarting) {
  using namespace std::chrono_literals;
  const Bytes package = release_package("4.29.4", "4.29.4");
  const std::string released = listing(scratch / "release-4.29.4-4.29.4");
  struct Case {
    const char* name;
    std::function<void()> quit;
  };
  const std::vector<Case> cases = {
      {"the menu's quit", [&] { quit(); }},
      {"SIGTERM", [&] { ASSERT_TRUE(running->platform.send_termination_signal(SIGTERM)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case committed 4.29.4, so the installation is rebuilt at the running version
    // before the next one.
    fs::remove_all(install);
    make_release_folder(install, std::string(RUNNING), std::string(RUNNING));
    const pid_t pid = start_with_exit_handling();
    ASSERT_GT(pid, 0);
    auto fetched = publish_and_download(package);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    // The reply goes to the page after the commit and just before the restart request.
    const DesktopAppUpdateResult result = bridge::commands::install_then_restart(
        fetched->package, fetched->update, handle(), bridge::commands::native_install_checks(handle(), "4.29.4"),
        [&](const DesktopAppUpdateResult&) { c.quit(); });
    EXPECT_TRUE(result.ok) << result.to_json();
    ASSERT_EQ(running->wait_for_exit(test_support::scaled(30s)), std::optional<int>(0));
    EXPECT_TRUE(running->platform.relaunches().empty());
    expect_no_backend_left(pid);
    EXPECT_EQ(listing(install), released);
    EXPECT_EQ(beside_installation(), std::vector<std::string>{"Velmora"});
  }
}

// A quit while the package downloads: the exit does not wait for the download, and the install
// that would follow gives up without touching the installation.
TEST_F(UpdaterCommandsTest, AQuitDuringTheDownloadLeavesTheInstallationAlone) {
  using namespace std::chrono_literals;
  const Bytes package = release_package("4.29.4", "4.29.4");
  // About four seconds (longer where every step is slower), which the exit must not wait for.
  HttpRoute slow;
  // About 100 chunks, 40 ms apart, for roughly four seconds of download, which is well past the
  // time the exit is allowed to take.
  slow.chunk_size = package.size() / 100 + 1;
  slow.chunk_delay = test_support::scaled(40ms);
  publish(STABLE_PATH, "4.29.4", package, std::nullopt, slow);
  const pid_t pid = start_with_exit_handling();
  ASSERT_GT(pid, 0);
  auto installing =
      std::async(std::launch::async, [&] { return bridge::commands::desktop_bridge_install_app_update(handle()); });
  ASSERT_TRUE(test_support::wait_until([&] { return progress_events().size() >= 2; })) << "fewer than two progress events arrived: " << progress_events().size();
  quit();
  ASSERT_EQ(running->wait_for_exit(30s), std::optional<int>(0));
  // The install has not finished when the app has already exited, so the exit did not wait for the
  // download.
  EXPECT_EQ(installing.wait_for(0s), std::future_status::timeout) << "the exit waited for the download";
  expect_no_backend_left(pid);
  // The "waiting for the running update" line appears only for an install past its download; it
  // must not appear here.
  EXPECT_EQ(std::ranges::count_if(env.log("shutdown"),
                                  [](const std::string& line) { return line.starts_with("waiting for the running update"); }),
            0);

  // `get` blocks until the download ends on its own; only then does the install find the quit and
  // return the cancellation reason.
  EXPECT_EQ(installing.get().to_json(),
            DesktopAppUpdateResult::failure(std::string(bridge::commands::UPDATE_INSTALL_CANCELLED_BY_QUIT)).to_json());
  EXPECT_EQ(listing(install), installed_before);
  EXPECT_EQ(beside_installation(), std::vector<std::string>{"Velmora"});
  EXPECT_TRUE(running->platform.relaunches().empty());
}

// The progress rule, event by event, on a clock the test moves.
TEST(UpdaterProgress, OneDownloadingEventPer100MillisecondsExceptFirstAndComplete) {
  using namespace std::chrono_literals;
  // Times are offsets from one base point, so each step's timestamp is t0 plus its `at`.
  const auto t0 = DownloadProgress::Clock::time_point{} + 1h;
  struct Step {
    std::uint64_t chunk;
    std::optional<std::uint64_t> announced;
    std::chrono::milliseconds at;
    std::optional<std::string> event;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
      {"with a length",
       {{10, 100, 0ms, progress("downloading", 10, 100)},
        {10, 100, 10ms, std::nullopt},
        {10, 100, 99ms, std::nullopt},
        {10, 100, 100ms, progress("downloading", 40, 100)},
        {10, 100, 150ms, std::nullopt},
        {60, 100, 160ms, progress("downloading", 110, 100)},
        {5, 100, 170ms, progress("downloading", 115, 100)}}},
      {"without a length, or a length of 0",
       {{7, std::nullopt, 0ms, progress("downloading", 7, std::nullopt)},
        {7, 0, 50ms, std::nullopt},
        {7, 0, 120ms, progress("downloading", 21, std::nullopt)},
        {7, std::nullopt, 219ms, std::nullopt},
        {7, std::nullopt, 220ms, progress("downloading", 35, std::nullopt)}}},
      {"saturating count",
       {{std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt, 0ms,
         progress("downloading", std::numeric_limits<std::uint64_t>::max() - 1, std::nullopt)},
        {5, std::nullopt, 100ms, progress("downloading", std::numeric_limits<std::uint64_t>::max(), std::nullopt)}}},
  };
  for (const auto& [name, steps] : runs) {
    SCOPED_TRACE(name);
    // A fresh state per run, so each run's first chunk emits.
    DownloadProgress state;
    for (const Step& step : steps) {
      // Each chunk is given with its size, the announced length and its arrival time, and yields
      // either an event or nothing.
      const auto event = state.on_chunk(step.chunk, step.announced, t0 + step.at);
      EXPECT_EQ(event ? std::optional<std::string>(event->to_json()) : std::nullopt, step.event)
          << "at " << step.at.count() << " ms";
    }
  }
}

// The same rule against a server that sends a chunk every 10 ms.
TEST_F(UpdaterCommandsTest, ChunksTenMillisecondsApartGiveAboutOneEventPer100Milliseconds) {
  // This package fails validation after its download, so neither round restarts the app and the
  // loop can run twice.
  const Bytes package = release_package("4.29.4", "4.29.5");  // fails its validation: nothing restarts
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with a length" : "without a length");
    HttpRoute paced;
    paced.announce_length = announce;
    // About 60 chunks, 10 ms apart. Without a limit that would be some 60 events; with one per 100
    // ms it is around 6 to 8.
    paced.chunk_size = package.size() / 60 + 1;  // about 60 chunks, 10 ms apart: 0.6 s
    paced.chunk_delay = std::chrono::milliseconds(10);
    publish(STABLE_PATH, "4.29.4", package, std::nullopt, paced);
    const std::size_t before = progress_events().size();
    const auto started = std::chrono::steady_clock::now();
    (void)install_update();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    auto events = progress_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<Json> downloading;
    // Index 0 is the zero-byte event emitted before any chunk arrives, so counting starts at 1;
    // the verifying and installing events are filtered out by phase.
    for (std::size_t i = 1; i < events.size(); ++i) {
      const Json event = Json::parse(events[i]);
      if (event["phase"] == "downloading") {
        downloading.push_back(event);
      }
    }
    ASSERT_FALSE(downloading.empty());
    // The first chunk's event, then one per 100 ms (and, with a length, the completing chunk's).
    const auto max_events = static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)) + 2;
    EXPECT_LE(downloading.size(), max_events);
    // At least four events shows that events kept coming during the download, and fewer than 30
    // shows that they were limited.
    EXPECT_GE(downloading.size(), 4u);
    EXPECT_LT(downloading.size(), 30u) << "events were not limited";
    for (const Json& event : downloading) {
      // Every event carries the announced size as its total when a length was sent, and null
      // otherwise.
      EXPECT_EQ(event["totalBytes"], announce ? Json(package.size()) : Json(nullptr));
    }
    if (announce) {
      // With a known length, the completing chunk's event is always sent, so the last one reports
      // the whole package.
      EXPECT_EQ(downloading.back()["downloadedBytes"], package.size());
    }
  }
}

}  // namespace
