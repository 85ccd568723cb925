#pragma once
// The page side of the command bridge: the injected page object and the WebKit script message
// handler with reply behind it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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
    std::uint64_t id = 0;
    std::string command;
    framework::Json args;
    std::string window_label;
    std::string page_url; // the view's URI when the message arrived (not what the page claims)
};

using PageCallHandler = std::function<void(PageCall call, PendingReply reply)>;

struct BridgeNames {
    std::string global = std::string(framework::PAGE_OBJECT); // window property of the page object
    std::string handler = "appIpc";     // script message handler name
};

// Connects one web view's content manager to the bridge. Destroying the channel disconnects it
// and revokes its lease, so late answers are dropped.
class PageChannel {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<PageChannel>, std::string>
    attach(WebKitWebView* view, std::string window_label, std::shared_ptr<MainLoop> loop, BridgeNames names,
           PageCallHandler handler);
    ~PageChannel();
    PageChannel(const PageChannel&) = delete;
    PageChannel& operator=(const PageChannel&) = delete;

    // The page script with the markers filled in for a channel's secret token.
    [[nodiscard]] static std::string page_script(const BridgeNames& names, std::string_view token);

    struct Private;
    explicit PageChannel(std::unique_ptr<Private> state);

private:
    std::unique_ptr<Private> m_state;
};

} // namespace framework::gtk
