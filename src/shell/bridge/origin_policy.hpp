#pragma once
// Which page is which, and what it may do: the one place the shell answers it.
//
// - The dashboard is the page of the backend's own origin (scheme, host and effective port), and
//   nothing else: another loopback name or address on the backend's port, or another port, may be
//   a socket of any local program. The dashboard receives the page bridge script (the page-load
//   handlers ask page_of_backend_origin) and may run the bridge commands. The script checks the
//   same rule again inside the page, against its own address (bridge/injection.cpp): a load that
//   starts is reported while the document being left still runs scripts.
// - The application's own pages (the startup page, under the application scheme) never receive
//   the bridge script, but may run the bridge commands: the startup page's repair button sends
//   the repair command through the framework's page object.
// - Every other page does neither. Which pages may call into the shell at all is the framework's
//   permission set's decision, made before these rules are asked.

#include <string_view>

#include "support/url.hpp"

namespace bridge::origin_policy {

// True when `page` belongs to the backend at `backend`: same scheme, host and effective port. Pure:
// it reads nothing but its two arguments.
[[nodiscard]] bool tray_origin_decision(const support::url::Url& backend,
                                        const support::url::Url& page);

// Whether the page at `page_url` gets the page bridge script: both addresses are parsed afresh,
// and one that does not parse means no.
[[nodiscard]] bool page_of_backend_origin(std::string_view backend_url, std::string_view page_url);

// Whether a call from the page at `page_url` may run a bridge command: a page of the backend's
// origin, or one of the application's own pages. An address that has no origin to write (about:,
// data:, javascript:, an empty one) is neither, also when the backend's address has none either.
[[nodiscard]] bool page_may_run_commands(std::string_view backend_url, std::string_view page_url);

}  // namespace bridge::origin_policy
