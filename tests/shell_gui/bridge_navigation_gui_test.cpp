// Navigation from the dashboard in the real shell on GTK (fixture: bridge_page_fixture.hpp): links
// and window.open routed to the system browser, top-level navigations that leave the covered
// pages, and the shell's own loads while the old page keeps navigating.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "bridge_page_fixture.hpp"

namespace {

using namespace bridge_page_gui;

TEST_F(BridgePageGui, NavigationRouting) {
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    const std::string other = "http://localhost:" + backend_url.substr(backend_url.rfind(':') + 1);
    const std::string external = other + "docs";
    ASSERT_TRUE(eval(app, "var a = document.createElement('a'); a.id = 'ext'; a.href = " + Json(external).dump() +
                          "; a.textContent = 'ext'; document.body.appendChild(a);"
                          "var b = document.createElement('a'); b.id = 'same'; b.href = '/docs'; document.body.appendChild(b);"
                          "var d = document.createElement('a'); d.id = 'dl'; d.href = " + Json(external + "?dl").dump() +
                          "; d.setAttribute('download', ''); document.body.appendChild(d);"
                          "var s = document.createElement('span'); a.appendChild(s); 1"));
    const auto click = [&](const std::string& id, const std::string& init) {
      return eval(app, "window.__clicks = []; document.getElementById('" + id +
                           "').dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, " +
                           init + "))); window.__clicks[0]");
    };
    // A plain click on another origin's link goes to the system browser, also from a child node.
    EXPECT_EQ(click("ext", "{}"), Json(true));
    ASSERT_TRUE(test_support::wait_until([&] { return opened().size() == 1; })) << "xdg-open was not run once; it got: " << testing::PrintToString(opened());
    EXPECT_EQ(opened().back(), external);
    EXPECT_EQ(eval(app, "window.__clicks = []; document.querySelector('#ext span').dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true})); window.__clicks[0]"),
              Json(true));
    ASSERT_TRUE(test_support::wait_until([&] { return opened().size() == 2; })) << "xdg-open was not run twice; it got: " << testing::PrintToString(opened());
    // Same origin, modifier and middle clicks, downloads and clicks already handled stay.
    EXPECT_EQ(click("same", "{}"), Json(false));
    for (const char* init : {"{metaKey: true}", "{ctrlKey: true}", "{shiftKey: true}", "{altKey: true}", "{button: 1}"}) {
      EXPECT_EQ(click("ext", init), Json(false)) << init;
    }
    EXPECT_EQ(click("dl", "{}"), Json(false));
    ASSERT_TRUE(eval(app, "window.__preventFirst = e => e.preventDefault(); window.addEventListener('click', window.__preventFirst, true); 1"));
    EXPECT_EQ(click("ext", "{}"), Json(true));  // prevented by the page, not routed
    ASSERT_TRUE(eval(app, "window.removeEventListener('click', window.__preventFirst, true); 1"));

    // window.open: another origin gets the light handle, "_self" and same-origin go to the page's own.
    EXPECT_EQ(eval(app, "var h = window.open(" + Json(external + "?open").dump() +
                        "); [h.closed, h.location.href, h.opener, (h.close(), h.closed)]"),
              (Json{false, external + "?open", nullptr, true}));
    EXPECT_EQ(eval(app, "window.open(" + Json(external + "?self").dump() + ", '_self'); window.open('/local'); window.__nativeOpens"),
              Json::array({Json::array({external + "?self", "_self"}), Json::array({"/local"})}));
    EXPECT_EQ(eval(app, "window.__velmoraNativeWindowOpen === undefined ? 'missing' : typeof window.__velmoraNativeWindowOpen"),
              Json("function"));
    EXPECT_EQ(eval(app, "Object.getOwnPropertyDescriptor(window, '__velmoraNativeWindowOpen').enumerable"), Json(false));
    // openExternalUrl with a blank text sends nothing.
    recorder.clear();
    EXPECT_EQ(await_value(app, "window.velmoraDesktop.openExternalUrl('   ')"), (Json{{"ok", true}, {"reason", nullptr}}));
    EXPECT_TRUE(sent_commands().empty());
    // The web view keeps its own location members (they cannot be replaced); same-origin
    // navigation through them still works.
    EXPECT_EQ(eval(app, "typeof location.assign"), Json("function"));
    ASSERT_TRUE(test_support::wait_until([&] { return opened().size() == 3; })) << "xdg-open was not run three times; it got: " << testing::PrintToString(opened());
    EXPECT_EQ(opened().back(), external + "?open");
    EXPECT_EQ(eval(app, "location.href"), Json(backend_url));

    // The location's members cannot be replaced in this web view: a development build of the
    // dashboard is told so, and the page keeps working with its own members. A build is a
    // development one when __DEV__ is true or its NODE_ENV is not "production" (absent included).
    const Json refused = Json::array({"velmoraDesktop: failed to patch location.assign",
                                      "velmoraDesktop: failed to patch location.replace",
                                      "velmoraDesktop: failed to patch location.href"});
    const struct {
      const char* search;
      Json warnings;
    } builds[] = {
        {"?dev", refused},
        {"?dev&prod", refused},  // __DEV__ with a production NODE_ENV
        {"?node", refused},      // a process.env without NODE_ENV
        {"?prod", Json::array()},
    };
    for (const auto& build : builds) {
      ASSERT_TRUE(app.get_window("main")->navigate(backend_url + build.search));
      ASSERT_TRUE(await_true(app, "location.search === " + Json(build.search).dump() +
                                      " && !!window.velmoraDesktop && document.readyState === 'complete'"));
      EXPECT_EQ(eval(app, "window.__warnings.filter(w => w[0].startsWith('velmoraDesktop: failed to patch')).map(w => w[0])"),
                build.warnings)
          << build.search;
    }
    EXPECT_EQ(eval(app, "typeof window.open === 'function' && window.open !== window.__velmoraNativeWindowOpen"), Json(true));
  });
}

TEST_F(BridgePageGui, TopNavigationsLeavingTheCoveredPagesOpenInTheSystemBrowser) {
  const OtherOriginServer foreign({}, {.host = "127.0.0.2"});
  ASSERT_TRUE(foreign.started());
  // A covered page (another port) whose redirect leaves for the foreign origin.
  const OtherOriginServer redirecting({}, {.redirect_to = foreign.origin() + "/redirected"});
  ASSERT_TRUE(redirecting.started());
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    const auto mark = eval(app, "window.__documentMark");
    const struct {
      std::string script;  // run in the dashboard
      std::string target;  // where the navigation would go
      bool opened;         // http(s): opened in the system browser
    } rows[] = {
        {"location.href = " + Json(foreign.origin() + "/self").dump(), foreign.origin() + "/self", true},
        {"location.href = " + Json(redirecting.origin() + "/go").dump(), foreign.origin() + "/redirected", true},
        {"location.href = 'data:text/html,<title>data</title>'", "data:text/html,<title>data</title>", false},
        // It would commit at once: the dashboard must not be replaced, nor loaded again.
        {"location.href = 'about:blank'", "about:blank", false},
    };
    std::size_t opened_before = 0;
    for (const auto& row : rows) {
      ASSERT_TRUE(eval(app, row.script + "; 1")) << row.script;
      const std::string refused = "navigation of window main away from the covered pages refused: " + row.target;
      ASSERT_TRUE(await_log(refused)) << row.target;
      if (row.opened) {
        ASSERT_TRUE(test_support::wait_until([&] { return opened().size() == opened_before + 1; })) << row.target;
        EXPECT_EQ(opened().back(), row.target);
        opened_before += 1;
      }
      EXPECT_EQ(eval(app, "window.__documentMark"), mark) << row.target;
      EXPECT_EQ(eval(app, "location.href"), Json(backend_url)) << row.target;
      EXPECT_EQ(await_value(app, "window.velmoraDesktop.isDesktopRuntime()"), Json(true)) << row.target;
      EXPECT_EQ(std::ranges::count(log(), refused), 1) << row.target;
    }
    EXPECT_EQ(opened().size(), 2u);
    // Same-origin navigations load.
    ASSERT_TRUE(eval(app, "location.href = " + Json(backend_url + "?same").dump() + "; 1"));
    ASSERT_TRUE(await_true(app, "location.search === '?same' && document.readyState === 'complete' && !!window.velmoraDesktop"));
    EXPECT_NE(eval(app, "window.__documentMark"), mark);
  });
}

// A covered page whose frame navigates every millisecond: while the shell's own load of another
// page is on its way (all the longer when a new site needs a new web process), the old page keeps
// asking for navigations of its own. Rows: a foreign page the shell asks for itself (another site)
// and the dashboard (the same site).
constexpr std::string_view BUSY_PAGE = R"html(<!doctype html><title>Busy</title><iframe id="f" src="/frame.html"></iframe><script>
  var n = 0;
  setInterval(function () { document.getElementById("f").src = "/frame.html?" + (++n); }, 1);
</script>)html";

TEST_F(BridgePageGui, TheShellsOwnLoadsStayItsOwnWhileTheOldPageNavigates) {
  const OtherOriginServer covered({{"busy.html", std::string(BUSY_PAGE)}, {"frame.html", "<!doctype html>frame"}});
  const OtherOriginServer foreign({{"plain.html", "<!doctype html><title>Plain</title>"}}, {.host = "127.0.0.2"});
  ASSERT_TRUE(covered.started());
  ASSERT_TRUE(foreign.started());
  run([&](const framework::AppHandle& app) {
    ASSERT_TRUE(await_dashboard(app));
    const std::string rows[] = {foreign.origin() + "/plain.html", backend_url + "?again"};
    for (int t = 0; t < 8; ++t) {
      for (const auto& target : rows) {
        ASSERT_TRUE(app.get_window("main")->navigate(covered.origin() + "/busy.html"));
        ASSERT_TRUE(await_true(app, "location.pathname === '/busy.html' && document.readyState === 'complete'")) << t;
        ASSERT_TRUE(app.get_window("main")->navigate(target));
        ASSERT_TRUE(await_true(app, "location.href === " + Json(target).dump() + " && document.readyState === 'complete'"))
            << t << " " << target << "; the desktop log: " << testing::PrintToString(log());
      }
    }
  });
  EXPECT_THAT(opened(), testing::IsEmpty()) << "the desktop log: " << testing::PrintToString(log());
  // No frame's navigation is reported as the window's load.
  EXPECT_THAT(log(), testing::Not(testing::Contains(testing::HasSubstr("/frame.html"))));
}

}  // namespace
