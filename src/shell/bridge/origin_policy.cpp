#include "bridge/origin_policy.hpp"

#include <charconv>
#include <string>

namespace bridge::origin_policy {
namespace {

std::optional<std::string> host_text(const support::url::Url& url) {
  if (!url.has_host()) {
    return std::nullopt;
  }
  return url.hostname();
}

// The parser writes every IPv4 host as four decimal octets, so the first octet is the text
// before the first dot when the whole host has that form.
bool is_ipv4_loopback(std::string_view host) {
  int octets = 0;
  unsigned first = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = host.find('.', at);
    const std::size_t end = dot == std::string_view::npos ? host.size() : dot;
    const std::string_view part = host.substr(at, end - at);
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size() || value > 255) {
      return false;
    }
    if (octets == 0) {
      first = value;
    }
    ++octets;
    if (dot == std::string_view::npos) {
      break;
    }
    at = dot + 1;
  }
  return octets == 4 && first == 127;
}

}  // namespace

bool is_loopback_host(std::optional<std::string_view> host) {
  if (!host) {
    return false;
  }
  if (*host == "localhost" || *host == "[::1]") {
    return true;
  }
  return is_ipv4_loopback(*host);
}

bool tray_origin_decision(const support::url::Url& backend, const support::url::Url& page) {
  // Same scheme, host and effective port only. Another loopback name or address on the same port
  // (127.0.0.2, [::1], localhost for 127.0.0.1) may be a socket of another local program, not the
  // backend's.
  return backend.scheme() == page.scheme() && host_text(backend) == host_text(page) &&
         backend.effective_port() == page.effective_port();
}

}  // namespace bridge::origin_policy
