#pragma once
// The application's custom URI scheme ("app://localhost/index.html"), served from the embedded
// assets.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "framework/assets.hpp"

namespace framework::gtk {

struct SchemeOptions {
    std::string scheme;
    std::shared_ptr<const AssetProvider> assets;
    std::optional<std::string> content_security_policy; // sent with every page of the scheme
    // The body of a path that no asset holds ("text/plain"), asked for in `view`; nullopt: 404.
    // Asked only while the view shows a page of the scheme: a page of another origin in the
    // view, or a request from a view that shows none, gets 404 without it being asked.
    std::function<std::optional<std::string>(WebKitWebView* view, std::string_view path)> page_resource;
};

// Registers the scheme on `context` as secure and CORS-enabled. An unknown path answers 404.
// Must be called before any web view of the context loads a page of the scheme.
void register_app_scheme(WebKitWebContext* context, SchemeOptions options);

} // namespace framework::gtk
