#include "bridge/origin_policy.hpp"

#include <optional>
#include <string>

#include "framework/config.hpp"
#include "framework/permissions.hpp"

namespace bridge::origin_policy {
namespace {

// The application's own pages, as WebKit writes their addresses.
const std::string LOCAL_ORIGIN = std::string(framework::APP_SCHEME) + "://localhost/";

std::optional<std::string> host_text(const support::url::Url& url) {
  if (!url.has_host()) {
    return std::nullopt;
  }
  return url.hostname();
}

}  // namespace

bool tray_origin_decision(const support::url::Url& backend, const support::url::Url& page) {
  // Same scheme, host and effective port only. Another loopback name or address on the same port
  // (127.0.0.2, [::1], localhost for 127.0.0.1) may be a socket of another local program, not the
  // backend's.
  return backend.scheme() == page.scheme() && host_text(backend) == host_text(page) &&
         backend.effective_port() == page.effective_port();
}

bool page_of_backend_origin(std::string_view backend_url, std::string_view page_url) {
  const auto backend = support::url::Url::parse(backend_url);
  if (!backend) {
    return false;
  }
  const auto page = support::url::Url::parse(page_url);
  return page && tray_origin_decision(*backend, *page);
}

bool page_may_run_commands(std::string_view backend_url, std::string_view page_url) {
  // Every call of the dashboard comes this way: the same origin written the same way is the same
  // origin, which spares parsing both addresses. An address without an origin to write shares
  // none. Anything else is parsed and compared properly.
  if (framework::same_written_origin(page_url, LOCAL_ORIGIN) ||
      framework::same_written_origin(page_url, backend_url)) {
    return true;
  }
  const auto page = support::url::Url::parse(page_url);
  if (!page) {
    return false;
  }
  if (framework::is_local_page(*page)) {
    return true;
  }
  const auto backend = support::url::Url::parse(backend_url);
  return backend && tray_origin_decision(*backend, *page);
}

}  // namespace bridge::origin_policy
