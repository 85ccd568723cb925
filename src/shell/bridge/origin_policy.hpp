#pragma once
// Which pages receive the page bridge script and may run its commands: the backend's own origin
// (scheme, host and port), nothing else.

#include <optional>
#include <string_view>

#include "support/url.hpp"

namespace bridge::origin_policy {

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (given with the brackets
// of the URL form), as the URL parser serialises hosts. Absent is not loopback.
[[nodiscard]] bool is_loopback_host(std::optional<std::string_view> host);

// True when `page` belongs to the backend at `backend`: same scheme, host and effective port.
// Another loopback name or address on the backend's port is not the backend: any local program
// may listen there.
[[nodiscard]] bool tray_origin_decision(const support::url::Url& backend,
                                        const support::url::Url& page);

}  // namespace bridge::origin_policy
