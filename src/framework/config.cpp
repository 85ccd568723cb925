/*
 * Builds an app URL from APP_ORIGIN, a slash and the path without its leading slashes.
 */
#include "framework/config.hpp"

namespace framework {

std::string app_url(std::string_view path) {
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    std::string url(APP_ORIGIN);
    url += '/';
    url += path;
    return url;
}

}  // namespace framework
