#pragma once
// The first line against top-level navigations that a window does not allow: they are refused when
// WebKit asks the view to decide them, before any request goes out and while the document shown
// stays as it is. The window's load events stay the second line (window_gtk.cpp).
//
// WebKit asks the view about the navigations of every frame alike: the navigation action names no
// frame, and a frame may well load what the top-level document may not. So a navigation that the
// top-level document may not make is held while the view asks the page channel's module whether
// the document shown has frames of its own. Without any, the navigation can only be the top-level
// document's, and it is refused; otherwise (or without an answer within a bound) it goes on, and
// the load events judge it if it was the top-level document's after all. Frames in closed shadow
// trees are out of every script's sight: a document whose only frames lie there has their
// navigations to pages it may not load itself refused.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "framework/gtk/gobject_ptr.hpp"

namespace framework::gtk {

class NavigationGate {
public:
    struct Hooks {
        // Whether the top-level document may load `url` (see WebWindow::may_load).
        std::function<bool(const std::string& url)> may_load;
        // A navigation decision that goes on, just before WebKit has it.
        std::function<void(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)> passing;
        // A navigation of the top-level document to `url` was refused before its request;
        // `redirect` when it was the redirect of a load under way (which then fails).
        std::function<void(const std::string& url, bool redirect)> refused;
    };

    NavigationGate(WebKitWebView* view, Hooks hooks);
    // Decisions still held are refused: the window is going.
    ~NavigationGate();
    NavigationGate(const NavigationGate&) = delete;
    NavigationGate& operator=(const NavigationGate&) = delete;

    // The view's "decide-policy": true when the gate has taken the decision over (made or held);
    // false leaves it to WebKit's own handling, which lets it go on.
    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    struct Held;

private:
    void settle(const std::shared_ptr<Held>& held, bool frames_possible);

    WebKitWebView* m_view;
    Hooks m_hooks;
    GObjectPtr<GCancellable> m_cancel;
    // The decisions held until the module answers: the only owners of each.
    std::vector<std::shared_ptr<Held>> m_held;
};

} // namespace framework::gtk
