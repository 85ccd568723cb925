// The startup page in a real WebKit page: its modes, its error state, the repair button, the
// language from navigator.language, and a screenshot of each state that must not be blank.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/test_support.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/platform_gtk.hpp"
#include "page_eval.hpp"
#include "startup/app_runtime.hpp"
#include "startup/startup_page.hpp"
#include "window/startup_loading.hpp"

namespace {

using framework::Json;
using namespace std::chrono_literals;

using shell_gui_test::Slot;
using shell_gui_test::WAIT_LIMIT;

std::filesystem::path source_root() { return test_support::source_root(); }

// The shell's own scripts for the page (the mode push and the error display), as the shell sends
// them.
std::string mode_push(const Json& mode) {
  return "if (typeof window !== 'undefined' && typeof window.__velmoraSetStartupMode === "
         "'function') { window.__velmoraSetStartupMode(" + mode.dump() + "); }";
}
std::string error_display(const std::string& message, bool repair) {
  return "(() => { const message = " + Json(message).dump() +
         "; window.__velmoraPendingStartupError = message; window.__velmoraStartupRepairAvailable = " +
         (repair ? "true" : "false") +
         "; if (typeof window.__velmoraShowStartupError === 'function') { "
         "window.__velmoraShowStartupError(message); } })();";
}

// What the page shows, read from the DOM.
constexpr std::string_view PAGE_STATE = R"JS(JSON.stringify({
  title: document.getElementById("startup-title").textContent,
  desc: document.getElementById("startup-desc").textContent,
  status: document.getElementById("startup-status").textContent,
  error: document.querySelector(".panel").classList.contains("error"),
  buttonHidden: document.getElementById("startup-repair-install").hidden,
  buttonDisabled: document.getElementById("startup-repair-install").disabled,
  buttonText: document.getElementById("startup-repair-install").textContent,
  barShown: getComputedStyle(document.querySelector(".bar-wrap")).display !== "none",
  language: navigator.language
}))JS";

struct PageState {
  std::string title, desc, status, button_text, language;
  bool error = false, button_hidden = true, button_disabled = false, bar_shown = true;
};

// Compresses a file for an asset provider.
std::vector<std::uint8_t> brotli(const std::string& raw) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// The startup page as built, with a script placed before the page's own scripts: it stands in for
// what the shell or the web view would have set up before the page script runs. Every page of it
// also takes its language from a "lang" query parameter when there is one, since the machine's
// locales decide navigator.language otherwise.
std::shared_ptr<const framework::AssetProvider> test_assets(const std::string& early_script = "") {
  auto embedded = startup_page::embedded_assets();
  auto assets = std::make_shared<framework::AssetProvider>();
  for (const auto& key : embedded->keys()) {
    auto file = embedded->load(key);
    EXPECT_TRUE(file) << key;
    std::string bytes = file->bytes;
    if (key == "/index.html") {
      const auto head = bytes.find("</head>");
      EXPECT_NE(head, std::string::npos);
      bytes.insert(head,
                   "<script>(() => { const lang = new URLSearchParams(location.search).get('lang');"
                   " if (lang !== null) { Object.defineProperty(Navigator.prototype, 'language',"
                   " { get: () => lang, configurable: true }); } })();" +
                       early_script + "</script>");
    }
    assets->insert(key, brotli(bytes), file->content_type);
  }
  return assets;
}

class StartupPageGui : public testing::Test {
 protected:
  using Scenario = std::function<void(const framework::AppHandle&)>;

  void SetUp() override {
    // GTK, WebKit and Mesa write into these: keep them in a scratch folder.
    m_scratch = std::filesystem::temp_directory_path() /
                ("velmora-shell-gui-" + std::to_string(::getpid()));
    std::filesystem::create_directories(m_scratch / "cache");
    ::setenv("XDG_CACHE_HOME", (m_scratch / "cache").c_str(), 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(m_scratch, ignored);
  }

  // The application context the shell builds, with the main window shown so that it renders.
  static framework::Context context(std::shared_ptr<const framework::AssetProvider> assets,
                                    const std::string& language = "") {
    auto context = app_runtime::generate_context(std::move(assets));
    context.config.windows.at(0).visible = true;
    if (!language.empty()) {
      context.config.windows.at(0).url = "index.html?lang=" + language;
    }
    context.config.identifier = "app.velmora.desktop.gui-test";
    return context;
  }

  // Runs the page until the scenario (on a worker, started after the first finished load of the
  // startup page) returns. The loop runs on this thread.
  void run(framework::Context context, Scenario scenario) {
    framework::Builder builder;
    builder.invoke_handler([this](const framework::AppHandle&, framework::Invoke& invoke) {
      return repair_command && invoke.command == "desktop_bridge_open_repair_install" &&
             repair_command(invoke);
    });
    builder.on_app_resource([this](const framework::Window& window, std::string_view path) {
      EXPECT_EQ(window.label(), "main");
      EXPECT_EQ(path, window::startup_loading::STARTUP_MODE_PATH);
      ++mode_asks;
      return mode_answer;
    });
    std::thread worker;
    bool started = false;
    builder.on_page_load([&](const framework::Window& window, const framework::PageLoadEvent& load) {
      if (started || load.kind != framework::PageLoadEvent::Kind::Finished) {
        return;
      }
      started = true;
      worker = std::thread([scenario, app = window.app_handle()] {
        scenario(app);
        app.exit(0);
      });
    });
    auto app = builder.build(std::move(context), platform);
    ASSERT_TRUE(app) << app.error();
    shell_gui_test::run_with_watchdog(app->handle(), std::chrono::seconds(90), [&] { return app->run(); });
    if (worker.joinable()) {
      worker.join();
    }
  }

  // Evaluates a script in the page from the scenario thread and waits for its JSON result.
  std::optional<Json> eval(const framework::AppHandle& app, const std::string& script) {
    return shell_gui_test::eval_in_page(platform, app, "main", script);
  }

  PageState state(const framework::AppHandle& app) {
    PageState state;
    const auto text = eval(app, std::string(PAGE_STATE));
    if (!text || !text->is_string()) {
      ADD_FAILURE() << "no page state";
      return state;
    }
    const Json json = Json::parse(text->get<std::string>());
    state.title = json["title"];
    state.desc = json["desc"];
    state.status = json["status"];
    state.error = json["error"];
    state.button_hidden = json["buttonHidden"];
    state.button_disabled = json["buttonDisabled"];
    state.button_text = json["buttonText"];
    state.bar_shown = json["barShown"];
    state.language = json["language"];
    return state;
  }

  // Waits (bounded) until a page expression is true; an expiry names it.
  testing::AssertionResult await_true(const framework::AppHandle& app, const std::string& expression) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(WAIT_LIMIT);
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(app, "(" + expression + ") === true") == Json(true)) {
        return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(20ms);
    }
    return testing::AssertionFailure() << "the page did not make this true within " << test_support::scaled(WAIT_LIMIT)
                                       << ": " << expression;
  }

  // Waits (bounded) until the status line shows `text`; an expiry names it and what it showed.
  testing::AssertionResult await_status(const framework::AppHandle& app, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(WAIT_LIMIT);
    std::string shown;
    while (std::chrono::steady_clock::now() < deadline) {
      shown = state(app).status;
      if (shown == text) {
        return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(20ms);
    }
    return testing::AssertionFailure() << "the status line did not show \"" << text << "\" within "
                                       << test_support::scaled(WAIT_LIMIT) << "; it last showed \"" << shown << "\"";
  }

  // Writes test-artifacts/<name>.png and checks that the page rendered: more than one colour,
  // and at least `min_red` pixels of the error red where the error state shows.
  void screenshot(const framework::AppHandle& app, const std::string& name, std::size_t min_red = 0) {
    // Two animation frames, so that what the scripts changed has been painted.
    ASSERT_TRUE(eval(app, "window.__painted = false; requestAnimationFrame(() => "
                          "requestAnimationFrame(() => { window.__painted = true; })); 1"));
    ASSERT_TRUE(await_true(app, "window.__painted === true"));
    const auto folder = source_root() / "test-artifacts";
    std::filesystem::create_directories(folder);
    const auto file = folder / (name + ".png");
    std::filesystem::remove(file);
    Slot done;
    auto posted = app.run_on_main_thread([&] {
      auto started = platform.snapshot_png("main", file, [&](std::expected<void, std::string> result) {
        done.set(result ? Json(true) : Json(result.error()));
      });
      if (!started) {
        done.set(Json(started.error()));
      }
    });
    ASSERT_TRUE(posted);
    const auto result = done.wait();
    ASSERT_TRUE(result.has_value()) << "no snapshot";
    ASSERT_EQ(*result, Json(true)) << result->dump();
    // ImageMagick turns the PNG, whatever its pixel format, into raw 8-bit RGBA.
    const std::string command = "convert '" + file.string() + "' -depth 8 rgba:-";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string pixels;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      pixels.append(buffer, n);
    }
    ASSERT_EQ(::pclose(pipe), 0) << command;
    ASSERT_GT(pixels.size(), 4u) << file;
    std::set<std::uint32_t> colours;
    std::size_t red = 0;
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(&pixels[i]);
      colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
      red += p[0] > 150 && p[1] < 80 && p[2] < 80;
    }
    EXPECT_GT(colours.size(), 1u) << file << " is blank";
    EXPECT_GE(red, min_red) << file;
  }

  framework::gtk::GtkPlatform platform;
  // Answers the page's repair command; unset: the command does not exist.
  std::function<bool(framework::Invoke&)> repair_command;
  // The application's answer to the page's question for its mode; unset: not found.
  std::optional<std::string> mode_answer;
  std::atomic<int> mode_asks{0};

 private:
  std::filesystem::path m_scratch;
};


TEST_F(StartupPageGui, LoadingInChinese) {
  run(context(test_assets(), "zh-CN"), [&](const framework::AppHandle& app) {
    const auto page = state(app);
    EXPECT_THAT(page.language, testing::StartsWith("zh"));
    EXPECT_EQ(page.title, "Velmora Desktop");
    EXPECT_EQ(page.desc, "正在准备运行环境，请稍候。");
    EXPECT_EQ(page.status, "正在启动核心服务...");
    EXPECT_FALSE(page.error);
    EXPECT_TRUE(page.button_hidden);
    EXPECT_TRUE(page.bar_shown);
    screenshot(app, "startup-loading-zh");
  });
}

TEST_F(StartupPageGui, LanguageFollowsNavigatorLanguage) {
  const struct {
    std::string language;
    std::string status;
  } cases[] = {
      {"en-GB", "Starting core services..."}, {"EN", "Starting core services..."},
      {"fr-FR", "正在启动核心服务..."},       {"zh-TW", "正在启动核心服务..."},
      {"", "正在启动核心服务..."},
  };
  run(context(test_assets(), "en-US"), [&](const framework::AppHandle& app) {
    for (const auto& c : cases) {
      const auto window = app.get_window("main");
      ASSERT_TRUE(window.has_value());
      ASSERT_TRUE(window->navigate(framework::app_url("index.html") + "?lang=" + c.language));
      EXPECT_TRUE(await_true(app, "navigator.language === " + Json(c.language).dump() +
                                      " && document.getElementById('startup-status').textContent !== ''"))
          << c.language;
      EXPECT_EQ(state(app).status, c.status) << c.language;
    }
  });
}

TEST_F(StartupPageGui, ModePushes) {
  // The page exactly as built, in the machine's own language as the web view reports it.
  run(context(startup_page::embedded_assets()), [&](const framework::AppHandle& app) {
    const bool english = state(app).language.starts_with("en");
    const std::string loading_status = english ? "Starting core services..." : "正在启动核心服务...";
    EXPECT_EQ(state(app).status, loading_status);
    ASSERT_TRUE(eval(app, mode_push("panel-update")));
    auto page = state(app);
    EXPECT_EQ(page.title, "Velmora Desktop");
    EXPECT_EQ(page.desc, english ? "A new panel version is available and is being downloaded and applied."
                                 : "检测到新面板版本，正在下载并应用。");
    EXPECT_EQ(page.status, english ? "Syncing panel assets..." : "正在同步面板资源...");
    screenshot(app, "startup-panel-update");

    // The same mode again does not touch the status line (no new live-region announcement).
    ASSERT_TRUE(eval(app, R"JS(window.__statusMutations = 0;
      new MutationObserver(list => { window.__statusMutations += list.length; })
        .observe(document.getElementById("startup-status"),
                 { childList: true, characterData: true, subtree: true }); 1)JS"));
    ASSERT_TRUE(eval(app, mode_push("panel-update")));
    // Observers report at the end of the task: a later evaluation sees every record.
    EXPECT_EQ(eval(app, "window.__statusMutations"), Json(0));

    // Modes are compared exactly; anything else is "loading".
    for (const Json& mode : {Json("PANEL-UPDATE"), Json("Loading"), Json(5), Json(nullptr)}) {
      ASSERT_TRUE(eval(app, mode_push("panel-update")));
      ASSERT_TRUE(eval(app, mode_push(mode)));
      EXPECT_EQ(state(app).status, loading_status) << mode.dump();
    }
  });
}

TEST_F(StartupPageGui, ThePageAsksTheApplicationForItsMode) {
  mode_answer = "panel-update";
  // The page exactly as built, in the machine's own language as the web view reports it.
  run(context(startup_page::embedded_assets()), [&](const framework::AppHandle& app) {
    const bool english = state(app).language.starts_with("en");
    EXPECT_TRUE(await_status(app, english ? "Syncing panel assets..." : "正在同步面板资源..."))
        << "the answered mode was not shown";
    EXPECT_EQ(state(app).desc, english ? "A new panel version is available and is being downloaded and applied."
                                       : "检测到新面板版本，正在下载并应用。");
    EXPECT_EQ(mode_asks.load(), 1);
  });
}

TEST_F(StartupPageGui, ErrorWithRepairKeepsItsMessageAndOpensTheDownloadPage) {
  int calls = 0;
  repair_command = [&](framework::Invoke& invoke) {
    ++calls;
    invoke.responder.resolve(Json{{"ok", true}, {"reason", nullptr}});
    return true;
  };
  const std::string message = "  Packaged resources are unavailable for Velmora Desktop 4.29.3\n  second line ";
  run(context(test_assets(), "en-US"), [&](const framework::AppHandle& app) {
    ASSERT_TRUE(eval(app, error_display(message, true) + " 1"));
    auto page = state(app);
    EXPECT_TRUE(page.error);
    EXPECT_FALSE(page.bar_shown);
    EXPECT_EQ(page.title, "Velmora failed to start");
    EXPECT_EQ(page.desc, message);
    EXPECT_EQ(page.status, "Resolve the issue above, then restart Velmora Desktop.");
    EXPECT_FALSE(page.button_hidden);
    EXPECT_FALSE(page.button_disabled);
    EXPECT_EQ(page.button_text, "Download full installer");

    // A later mode push (every finished load of this page brings one) leaves the error showing.
    ASSERT_TRUE(eval(app, mode_push("loading")));
    page = state(app);
    EXPECT_EQ(page.title, "Velmora failed to start");
    EXPECT_EQ(page.desc, message);
    screenshot(app, "startup-error-repair-en", 200);

    // No page bridge object here: the click goes through the framework's page object.
    ASSERT_TRUE(eval(app, "document.getElementById('startup-repair-install').click(); 1"));
    EXPECT_TRUE(await_status(
        app, "Download page opened. Run the full installer, then restart Velmora Desktop."));
    EXPECT_TRUE(state(app).button_disabled);
  });
  EXPECT_EQ(calls, 1);
}

TEST_F(StartupPageGui, RepairFailuresShowTheirReasonAndEnableTheButtonAgain) {
  std::string answer;
  repair_command = [&](framework::Invoke& invoke) {
    if (answer == "reject") {
      return false;  // not a command: the framework rejects the call
    }
    invoke.responder.resolve(Json{{"ok", false}, {"reason", answer.empty() ? Json() : Json(answer)}});
    return true;
  };
  run(context(test_assets(), "zh-CN"), [&](const framework::AppHandle& app) {
    ASSERT_TRUE(eval(app, error_display("A different or stale Velmora WebUI is already serving", true) + " 1"));
    const struct {
      std::string answer;
      std::string status;
    } cases[] = {
        {"no download address", "无法打开下载页面：no download address"},
        {"", "无法打开下载页面：桌面端桥接不可用。"},
        {"reject", "无法打开下载页面：command desktop_bridge_open_repair_install not found"},
    };
    for (const auto& c : cases) {
      answer = c.answer;
      ASSERT_TRUE(eval(app, "document.getElementById('startup-repair-install').click(); 1"));
      EXPECT_TRUE(await_status(app, c.status)) << "now: " << state(app).status;
      EXPECT_FALSE(state(app).button_disabled);
    }
    // A page bridge object, where one exists, answers instead.
    ASSERT_TRUE(eval(app, R"JS(window.velmoraDesktop = { openRepairInstall: () =>
        Promise.resolve({ ok: false, reason: "from the bridge object" }) }; 1)JS"));
    ASSERT_TRUE(eval(app, "document.getElementById('startup-repair-install').click(); 1"));
    EXPECT_TRUE(await_status(app, "无法打开下载页面：from the bridge object"));
  });
}

TEST_F(StartupPageGui, BlankMessageAndRepairFlagsThatAreNotTrue) {
  run(context(test_assets(), "zh-CN"), [&](const framework::AppHandle& app) {
    ASSERT_TRUE(eval(app, error_display(" \n\t ", false) + " 1"));
    auto page = state(app);
    EXPECT_EQ(page.title, "Velmora 启动失败");
    EXPECT_EQ(page.desc, "启动时发生未知错误。");
    EXPECT_EQ(page.status, "请按上方提示处理后，重新启动 Velmora 桌面端。");
    EXPECT_TRUE(page.button_hidden);
    screenshot(app, "startup-error-blank-zh", 200);

    for (const char* flag : {"\"true\"", "1"}) {
      ASSERT_TRUE(eval(app, std::string("window.__velmoraStartupRepairAvailable = ") + flag +
                                "; window.__velmoraShowStartupError('again'); 1"));
      EXPECT_TRUE(state(app).button_hidden) << flag;
    }
    // A second error replaces the texts, and the button follows the flag at that moment.
    ASSERT_TRUE(eval(app, error_display("second error", true) + " 1"));
    page = state(app);
    EXPECT_EQ(page.desc, "second error");
    EXPECT_FALSE(page.button_hidden);
    EXPECT_FALSE(page.button_disabled);
    EXPECT_EQ(page.button_text, "下载完整安装包");
  });
}

TEST_F(StartupPageGui, ErrorSetBeforeThePageScriptRunsIsShownAtOnce) {
  const auto assets = test_assets(
      "window.__velmoraPendingStartupError = \"set early\"; "
      "window.__velmoraStartupRepairAvailable = true;");
  run(context(assets, "en-US"), [&](const framework::AppHandle& app) {
    const auto page = state(app);
    EXPECT_TRUE(page.error);
    EXPECT_EQ(page.title, "Velmora failed to start");
    EXPECT_EQ(page.desc, "set early");
    EXPECT_FALSE(page.button_hidden);
    screenshot(app, "startup-error-pending-en", 200);
  });
}

}  // namespace
