#pragma once
// Evaluating the page bridge script in a web view (the page-load handlers' step).

#include <string>
#include <string_view>

#include "framework/window.hpp"

namespace app_helpers {

// Evaluates the page bridge script in the window's page. A failure is logged (runtime) as
// "failed to inject desktop bridge script: {}".
//
// The script runs only in a document of the backend's origin (the same rule as
// bridge::origin_policy::tray_origin_decision, applied by the page to its own address) that has
// the framework's page object: a load that starts is reported while the document being left is
// still the one that runs scripts, and that document may be the startup page or a page of another
// origin.
void inject_desktop_bridge(const framework::Window& window);

}  // namespace app_helpers

namespace bridge::injection {

// The bridge script wrapped in the page-side origin check for `backend_url`.
[[nodiscard]] std::string guarded_bridge_script(std::string_view backend_url, std::string_view script);

}  // namespace bridge::injection
