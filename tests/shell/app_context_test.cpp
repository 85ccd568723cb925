/*
 * Checks the application context the shell is built from: the permission set and what the
 * framework's authority decides with it, the application and package configuration with its
 * updater section and public key, and the embedded startup page with its logo. Most tests read
 * values straight from `app_context`, `startup_page` and `app_runtime` and compare them with fixed
 * numbers. The last tests build an application from assets that lack the logo, and feed the PNG
 * decoder bytes it must refuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "framework/headless/headless_platform.hpp"
#include "framework/permissions.hpp"
#include "shell_test_support.hpp"
#include "startup/app_context.hpp"
#include "startup/app_runtime.hpp"
#include "startup/startup_page.hpp"
#include "support/semver.hpp"

namespace {

// Each of the 99 commands is checked for its grants, and its group is counted. Of these commands,
// 98 have 3 grants and `plugin:window|is_maximized` has 6, which gives 98 × 3 + 6 = 300 entries.
// The group counts likewise add up to 99.
TEST(PermissionSet, NinetyNineCommandsForTheMainWindowWithThreeEntriesEach) {
  const auto set = app_context::permission_set().value();
  EXPECT_EQ(set.allowed.size(), 99u);
  EXPECT_TRUE(set.denied.empty());
  std::size_t entries = 0;
  std::map<std::string, int> groups;
  for (const auto& [command, grants] : set.allowed) {
    entries += grants.size();
    ASSERT_TRUE(command.starts_with("plugin:"));
    // "plugin:" is 7 characters long, so the group is the text between it and the '|'. For
    // example, in "plugin:window|close" the '|' is at 13, so substr(7, 6) gives "window".
    ++groups[command.substr(7, command.find('|') - 7)];
    // `plugin:window|is_maximized` holds its three-grant pattern twice, which is why the `i % 3`
    // check below still fits all six of its grants.
    const std::size_t expected = command == "plugin:window|is_maximized" ? 6 : 3;
    ASSERT_EQ(grants.size(), expected) << command;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const auto& grant = grants[i];
      EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(grant.webviews.empty());
      EXPECT_FALSE(grant.scope.has_value());
      switch (i % 3) {
        case 0:
          EXPECT_TRUE(std::holds_alternative<framework::LocalContext>(grant.context));
          break;
        case 1:
          EXPECT_EQ(std::get<framework::RemoteContext>(grant.context).pattern.text(),
                    "http://127.0.0.1:*");
          break;
        case 2:
          EXPECT_EQ(std::get<framework::RemoteContext>(grant.context).pattern.text(),
                    "http://localhost:*");
          break;
      }
    }
  }
  EXPECT_EQ(entries, 300u);
  EXPECT_EQ(groups, (std::map<std::string, int>{{"app", 7},
                                                {"dialog", 3},
                                                {"event", 4},
                                                {"image", 5},
                                                {"menu", 22},
                                                {"path", 8},
                                                {"resources", 1},
                                                {"tray", 11},
                                                {"updater", 4},
                                                {"webview", 4},
                                                {"window", 30}}));
}

TEST(PermissionSet, AuthorityDecisions) {
  const framework::Authority authority(app_context::permission_set().value());
  const std::string startup_page = framework::app_url("index.html");
  const struct {
    std::string_view command;
    std::string_view window;
    std::string page;
    bool allowed;
  } cases[] = {
      {"plugin:event|listen", "main", "http://127.0.0.1:6185/", true},
      {"plugin:event|listen", "main", "http://localhost:6185/#/chat?x=1", true},
      {"plugin:event|listen", "main", "http://localhost/", true},
      {"plugin:event|listen", "main", "https://127.0.0.1:6185/", false},
      {"plugin:event|listen", "main", "http://127.0.0.2:6185/", false},
      {"plugin:event|listen", "main", "http://[::1]:6185/", false},
      {"plugin:event|listen", "main", "http://example.com/", false},
      {"plugin:event|listen", "other", "http://127.0.0.1:6185/", false},
      {"plugin:event|listen", "other", startup_page, false},
      {"plugin:window|close", "main", startup_page, true},
      {"plugin:window|minimize", "main", startup_page, true},
      {"plugin:window|start_dragging", "main", "http://127.0.0.1:6185/", true},
      {"plugin:window|toggle_maximize", "main", "http://127.0.0.1:6185/", true},
      {"plugin:window|is_maximized", "main", "http://localhost:1/", true},
      {"plugin:updater|check", "main", startup_page, true},
      {"plugin:window|set_title", "main", startup_page, false},
      {"plugin:autostart|enable", "main", startup_page, false},
      {"plugin:autostart|disable", "main", "http://127.0.0.1:6185/", false},
      {"plugin:autostart|is_enabled", "main", "http://127.0.0.1:6185/", false},
      {"plugin:process|exit", "main", startup_page, false},
      {"plugin:process|restart", "main", "http://127.0.0.1:6185/", false},
      {"desktop_bridge_restart_backend", "main", "http://127.0.0.1:6185/", false},
  };
  // The streamed text names the command, window and page, so that a failing case can be told apart
  // in the output.
  for (const auto& c : cases) {
    EXPECT_EQ(authority.check(c.command, c.window, c.page), c.allowed)
        << c.command << " " << c.window << " " << c.page;
  }
  // Every granted command is granted to the startup page, as to every local page.
  for (const auto command : app_context::granted_commands()) {
    EXPECT_TRUE(authority.check(command, "main", startup_page)) << command;
  }
}

// The updater section is compared with the config's own fields, so a change to either side shows
// up. "endpoints" holds only the stable channel's address.
TEST(ApplicationConfig, UpdaterSectionAndVersion) {
  const auto config = app_context::application_config();
  EXPECT_EQ(config.product_name, "Velmora");
  EXPECT_EQ(config.version, "4.29.3");
  EXPECT_TRUE(support::semver::Version::parse(config.version).has_value());
  EXPECT_FALSE(config.content_security_policy.has_value());
  ASSERT_EQ(config.windows.size(), 1u);
  EXPECT_EQ(config.windows[0].label, "main");
  EXPECT_EQ(config.windows[0].url, "index.html");

  const auto& section = config.updater.section;
  const std::string stable = section["channelEndpoints"]["stable"];
  const std::string nightly = section["channelEndpoints"]["nightly"];
  EXPECT_TRUE(stable.starts_with("https://"));
  EXPECT_TRUE(stable.ends_with("/desktop/channels/stable/latest.json"));
  EXPECT_TRUE(nightly.ends_with("releases/download/nightly/latest-nightly.json"));
  EXPECT_EQ(section["endpoints"], framework::Json::array({stable}));
  EXPECT_EQ(config.updater.endpoints, std::vector<std::string>{stable});
  EXPECT_EQ(section["windows"], (framework::Json{{"installMode", "passive"}}));
  EXPECT_EQ(section["pubkey"], config.updater.pubkey);

  // The key is a whole minisign public key file: a comment line naming the key id, then "Ed",
  // the same 8-byte key id and a 32-byte Ed25519 key.
  const std::string pubkey = config.updater.pubkey;
  // 152 base64 characters decode to 152 / 4 × 3 = 114 bytes, and the buffer sized to the input is
  // large enough for that.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string decoded(pubkey.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(pubkey.data()),
                                     static_cast<int>(pubkey.size()));
  ASSERT_GT(length, 0);
  decoded.resize(static_cast<std::size_t>(length));
  // EVP_DecodeBlock counts the padding in its result and writes zero bytes for it. These zero
  // bytes are trimmed here before the text is split into lines.
  while (!decoded.empty() && decoded.back() == '\0') {
    decoded.pop_back();
  }
  const auto lines = shell_test::split_lines(decoded);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("untrusted comment: minisign public key "));
  std::string key(lines[1].size(), '\0');
  const int key_length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                                         reinterpret_cast<const unsigned char*>(lines[1].data()),
                                         static_cast<int>(lines[1].size()));
  // 42 bytes are 2 for "Ed", 8 for the key id and 32 for the Ed25519 key, as the comment above
  // lays out.
  ASSERT_EQ(key_length, 42);
  EXPECT_EQ(key.substr(0, 2), "Ed");

  const auto package = app_context::package_info();
  EXPECT_EQ(package.name, "Velmora");
  EXPECT_EQ(package.version, "4.29.3");
  EXPECT_EQ(package.authors, "Velmora");
}

// The three keys are the only files the startup page embeds. The script that index.html loads must
// match the source tree's copy byte for byte.
TEST(StartupPage, EmbeddedFilesAndTheLogoPixels) {
  const auto assets = startup_page::embedded_assets();
  EXPECT_THAT(assets->keys(), testing::UnorderedElementsAre("/index.html", "/startup-copy.js",
                                                            "/velmora-logo.png"));
  const auto index = assets->load("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type.substr(0, 9), "text/html");
  EXPECT_THAT(index->bytes, testing::HasSubstr("<script src=\"./startup-copy.js\"></script>"));
  EXPECT_EQ(assets->load("/startup-copy.js")->bytes,
            shell_test::read_file(test_support::source_root() / "ui" / "startup-copy.js"));

  const auto logo = startup_page::logo_icon(*assets).value();
  EXPECT_EQ(logo.width, 512u);
  EXPECT_EQ(logo.height, 512u);
  // 512 × 512 pixels × 4 bytes of RGBA = 1,048,576.
  ASSERT_EQ(logo.rgba.size(), 1'048'576u);
  // Transparent corner, blue background, white figure in the middle.
  EXPECT_EQ(logo.rgba[3], 0);
  // Pixel (x, y) starts at byte (y × 512 + x) × 4. For example, (256, 160) starts at (160 × 512 +
  // 256) × 4 = 328,704.
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = &logo.rgba[(y * 512 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // (40, 256) lies on the left edge halfway down. It must be opaque, with more blue than red.
  EXPECT_EQ(pixel(40, 256)[3], 255);
  EXPECT_LT(pixel(40, 256)[0], pixel(40, 256)[2]);
  EXPECT_EQ(pixel(256, 160), (std::array<int, 4>{255, 255, 255, 255}));

  // The generated context must carry the decoded logo as the window icon, and it must hold the
  // very same asset provider, not a copy.
  const auto context = app_runtime::generate_context(assets);
  ASSERT_TRUE(context.window_icon.has_value());
  EXPECT_EQ(context.window_icon->rgba, logo.rgba);
  EXPECT_EQ(context.assets, assets);
}

// EXPECT_EXIT runs the build in a child process. The child must exit with 101, and its error
// output must match both lines: the logo failure first, then the context failure.
TEST(StartupPage, ContextThatCannotBeBuiltEndsTheProcessWith101) {
  shell_test::ShellEnvironment env;
  framework::headless::HeadlessPlatform platform;
  // No logo in the assets: the window icon cannot be made.
  auto assets = std::make_shared<framework::AssetProvider>();
  // An empty AssetProvider has no /velmora-logo.png. The null runtime is never reached, because
  // building the context fails first.
  EXPECT_EXIT((void)app_runtime::build_application(platform, {.runtime = nullptr, .assets = assets}),
              testing::ExitedWithCode(101),
              "failed to load the compiled-in logo: asset not found: /velmora-logo.png\n"
              "the generated application context failed during its creation");
}

TEST(StartupPage, PngDecoderRefusesWhatItCannotRead) {
  const std::vector<std::uint8_t> not_png{'n', 'o', 't'};
  EXPECT_EQ(startup_page::decode_png_rgba(not_png).error(), "not a PNG file");
  // The eight-byte PNG signature is followed by only two bytes, fewer than a chunk's length and
  // type need. So the signature check passes and the chunk read fails.
  const std::vector<std::uint8_t> truncated{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  EXPECT_EQ(startup_page::decode_png_rgba(truncated).error(), "truncated PNG chunk");
}

}  // namespace
