#pragma once
// The application's custom URI scheme ("app://localhost/index.html"), served from the embedded
// assets.

#include <memory>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "framework/assets.hpp"

namespace framework::gtk {

struct SchemeOptions {
    std::string scheme;
    std::shared_ptr<const AssetProvider> assets;
    std::optional<std::string> content_security_policy; // sent with every page of the scheme
};

// Registers the scheme on `context` as secure and CORS-enabled. An unknown path answers 404.
// Must be called before any web view of the context loads a page of the scheme.
void register_app_scheme(WebKitWebContext* context, SchemeOptions options);

} // namespace framework::gtk
