#pragma once
// The page channel, the window side of the command bridge: the injected page object, and the user
// messages that the page channel's module in WebKit's web process (web_extension/) sends for it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/invoke.hpp"
#include "framework/json.hpp"
#include <webkit2/webkit2.h>

#include "framework/gtk/loop_gtk.hpp"

namespace framework::gtk {

struct ReplySlot;

// The answer to one page call. Move-only; resolve or reject from any thread, once. An answer for
// a page or view that is gone goes nowhere. Dropping it unanswered rejects the call.
class PendingReply {
public:
    PendingReply(std::shared_ptr<MainLoop> loop, std::weak_ptr<void> lease, std::unique_ptr<ReplySlot> slot);
    PendingReply(PendingReply&&) noexcept;
    PendingReply& operator=(PendingReply&&) noexcept;
    ~PendingReply();

    void resolve(const framework::Json& value);
    void reject(std::string_view error);
    [[nodiscard]] bool answered() const { return m_slot == nullptr; }

private:
    void send(std::string text);
    std::shared_ptr<MainLoop> m_loop;
    std::weak_ptr<void> m_lease;
    std::unique_ptr<ReplySlot> m_slot;
};

// One call from a page, as the script sent it and where it came from.
struct PageCall {
    std::string command;
    framework::Json args;
    std::string window_label;
    // The address committed for the calling document (never a provisional or redirected one, and
    // not what the page claims).
    std::string page_url;
};

using PageCallHandler = std::function<void(PageCall call, PendingReply reply)>;

struct PageChannelNames {
    std::string global = std::string(framework::PAGE_OBJECT); // window property of the page object
};

// Connects one web view to the page channel. Destroying the channel disconnects it and revokes its
// lease, so late answers are dropped.
//
// `pages` are the WebKit URL patterns ("<scheme>://<host>/<path>", any port) of the top-level
// documents that get the page object; nullopt gives it to every one. Calls are judged
// by the address committed for the calling document: the window reports each main-frame commit
// with document_committed(), and a call from a document of another origin than the committed one
// (a page being left, whose calls arrive after its successor committed) is refused.
class PageChannel {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<PageChannel>, std::string>
    attach(WebKitWebView* view, std::string window_label, std::shared_ptr<MainLoop> loop, PageChannelNames names,
           std::optional<std::vector<std::string>> pages, PageCallHandler handler);
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // The main frame committed a document at `uri` (webkit_web_view_get_uri at WEBKIT_LOAD_COMMITTED).
    void document_committed(std::string_view uri);

    // The page object with the markers filled in, and the script that takes the native call
    // function away from the top-level documents that get no page object.
    [[nodiscard]] static std::string page_script(const PageChannelNames& names);
    [[nodiscard]] static std::string native_call_remover();

    struct Private;
    explicit PageChannel(std::unique_ptr<Private> state);

private:
    std::unique_ptr<Private> m_state;
};

} // namespace framework::gtk
