#pragma once
// Names shared by the window side of the page channel (page_channel_gtk.cpp) and its part in
// WebKit's web process (web_extension/page_channel_extension.cpp).

#include <string_view>

namespace framework::gtk {

// The web-process module that carries page calls, and the folder WebKit loads it from: beside the
// executable (installed, and in the build tree).
inline constexpr std::string_view WEB_EXTENSION_MODULE = "libpage-channel-web-extension.so";
inline constexpr std::string_view WEB_EXTENSION_DIR = "web-extensions";

// The window property under which the module hands the native call function to the page object of
// a top-level document. The page object takes it (and deletes the property) before any script of
// the page runs; every other top-level document has it deleted the same way.
inline constexpr std::string_view NATIVE_CALL_PROPERTY = "__APP_IPC_NATIVE__";

// The user message of one page call: parameters (document address, call text); the reply's
// parameter is the answer's JSON text.
inline constexpr std::string_view PAGE_CALL_MESSAGE = "app-ipc-call";
inline constexpr std::string_view PAGE_REPLY_MESSAGE = "app-ipc-reply";

// The view's question to the module before it refuses a navigation that only the top-level
// document may not make: whether the document shown has frames of its own (WebKit asks the view
// about every frame's navigations alike). The reply's parameter is a boolean, true also when the
// module cannot tell.
inline constexpr std::string_view FRAMES_QUERY_MESSAGE = "app-ipc-has-frames";

} // namespace framework::gtk
