#include "bridge/injection.hpp"

#include <fmt/format.h>

#include "backend/app_types.hpp"
#include "bridge/desktop.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "log/app_helpers.hpp"

namespace bridge::injection {
namespace {

// The origin rule of bridge::origin_policy in the page's own URL parser, which follows the same
// standard: same scheme, host and effective port. A page without the framework's page object (one
// that no capability covers) gets no bridge either: it could not send a single command.
constexpr std::string_view ORIGIN_CHECK = R"js(
  var backendUrl = __VELMORA_BACKEND_URL__;
  var pageUrl = String(window.location.href);
  function effectivePort(url) {
    if (url.port !== "") { return url.port; }
    if (url.protocol === "http:" || url.protocol === "ws:") { return "80"; }
    if (url.protocol === "https:" || url.protocol === "wss:") { return "443"; }
    if (url.protocol === "ftp:") { return "21"; }
    return null;
  }
  function hostText(url) { return url.host === "" && url.hostname === "" ? null : url.hostname; }
  var allowed = false;
  try {
    var backend = new URL(backendUrl);
    var page = new URL(pageUrl);
    allowed = backend.protocol === page.protocol && hostText(backend) === hostText(page) &&
      effectivePort(backend) === effectivePort(page);
  } catch (_) {
    allowed = false;
  }
  if (!allowed || typeof window.__APP_IPC__ !== "object" || window.__APP_IPC__ === null) { return; }
)js";

}  // namespace

std::string guarded_bridge_script(std::string_view backend_url, std::string_view script) {
  std::string check(ORIGIN_CHECK);
  const std::string placeholder = "__VELMORA_BACKEND_URL__";
  check.replace(check.find(placeholder), placeholder.size(), framework::Json(std::string(backend_url)).dump());
  return fmt::format("(function () {{{}\n{}\n}})();", check, script);
}

}  // namespace bridge::injection

namespace app_helpers {

void inject_desktop_bridge(const framework::Window& window) {
  const auto app = window.app_handle();
  const auto& script = bridge::desktop::desktop_bridge_bootstrap_script();
  auto evaluated = window.eval(
      bridge::injection::guarded_bridge_script(app.state<BackendState>().backend_url, script));
  if (!evaluated) {
    append_desktop_log(fmt::format("failed to inject desktop bridge script: {}", evaluated.error()));
  }
}

}  // namespace app_helpers
