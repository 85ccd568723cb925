// The main window's move from the startup page to the backend's dashboard.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "startup/ui_dispatch.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "window/main_window.hpp"

namespace window::main_window {

// Query pairs are kept in order apart from the bundle parameter. For example,
// "a=1&velmora_bundle=old" with identity "x" becomes "a=1&velmora_bundle=x", and a query without
// the parameter just gains it at the end.
std::expected<std::string, std::string> backend_dashboard_url(std::string_view backend_url,
                                                              std::string_view resource_identity) {
  auto url = support::url::Url::parse(backend_url);
  if (!url) {
    return std::unexpected(fmt::format("Invalid backend dashboard URL {}: {}",
                                       support::text::debug_quoted(backend_url), url.error()));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& pair : url->query_pairs()) {
    // Every existing pair with this name is dropped, so repeated ones all go and only the new one
    // remains.
    if (pair.first != DASHBOARD_BUNDLE_PARAMETER) {
      pairs.push_back(std::move(pair));
    }
  }
  pairs.emplace_back(std::string(DASHBOARD_BUNDLE_PARAMETER), std::string(resource_identity));
  url->set_query_pairs(pairs);
  return url->href();
}

std::expected<void, std::string> navigate_main_window_to_backend(
    const framework::AppHandle& app, std::string_view backend_url,
    const std::optional<std::string>& resource_identity) {
  std::string target;
  // The identity is trimmed first. An absent identity, or one that is only whitespace, leaves the
  // URL unparsed and used exactly as given.
  const std::string_view identity =
      resource_identity ? support::text::trim(*resource_identity) : std::string_view();
  if (!identity.empty()) {
    auto dashboard = backend_dashboard_url(backend_url, identity);
    if (!dashboard) {
      return std::unexpected(std::move(dashboard.error()));
    }
    target = std::move(*dashboard);
  } else {
    target = std::string(backend_url);
  }
  // The target goes into the script as a JSON string literal. location.replace swaps the page
  // without adding a history entry, so the startup page cannot be gone back to.
  const std::string script =
      fmt::format("window.location.replace({});", ui_dispatch::json_string_literal(target));

  // The URL is built before the window lookup, so an unparsable URL is reported even when the
  // window is missing.
  const auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    return std::unexpected(std::string("Main window is unavailable after backend startup."));
  }
  if (auto done = window->eval(script); !done) {
    return std::unexpected(fmt::format("Failed to navigate to backend dashboard: {}", done.error()));
  }
  return {};
}

}  // namespace window::main_window
