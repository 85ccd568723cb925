#pragma once
// Which pages receive the page bridge script: the backend's own origin, and on loopback the same
// port under another loopback name or under the other of http and https.

#include <optional>
#include <string_view>

#include "support/url.hpp"

namespace bridge::origin_policy {

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (given with the brackets
// of the URL form), as the URL parser serialises hosts. Absent is not loopback.
[[nodiscard]] bool is_loopback_host(std::optional<std::string_view> host);

// True when `page` belongs to the backend at `backend`: same scheme, host and effective port; or
// both http(s), both hosts loopback and the same effective port.
[[nodiscard]] bool tray_origin_decision(const support::url::Url& backend,
                                        const support::url::Url& page);

}  // namespace bridge::origin_policy
